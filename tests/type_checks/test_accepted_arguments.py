"""The argument forms that the stubs accept run, and a variables mapping that
they refuse is refused at run time too."""

import types

import highspy
import pytest
from accepted_arguments import END, ENERGY, START, TARIFF_ID, main

from zedozevaza.bindings.logic import LogicBindings


async def test_accepted_forms_run():
    await main()


async def test_variables_of_a_dataset_are_exactly_a_dict():
    model = highspy.Highs()
    columns = types.MappingProxyType({START: model.addVariable(lb=0.0, ub=5.0)})
    coro = LogicBindings("demo-key").add_to_highs_model(TARIFF_ID, START, END, {}, {ENERGY: columns}, model)
    with pytest.raises(TypeError, match="expected dict, got mappingproxy"):
        await coro
