"""Checked setters of the shared record type: each writable field applies
its constructor test on assignment; a refused value leaves the field as it was."""

import pytest


class Truthless:
    def __bool__(self):
        raise RuntimeError("no truth value")


class Items(tuple):
    pass


def cases(m):
    class SubMarker(m.Marker):
        pass

    marker, sub = m.Marker(), SubMarker()
    value = object()
    # field, value, stored (or the exception type), message
    return [
        ("anything", value, value, None),
        ("anything", None, None, None),
        ("marker", marker, marker, None),
        ("marker", sub, sub, None),
        ("marker", None, None, None),
        ("marker", 1, TypeError, "Cannot convert int to Marker"),
        ("marker", "x", TypeError, "Cannot convert str to Marker"),
        ("items", (1, 2), (1, 2), None),
        ("items", None, None, None),
        ("items", [1, 2], TypeError, "Expected tuple, got list"),
        ("items", Items(), TypeError, "Expected tuple, got Items"),
        ("flag", 1, True, None),
        ("flag", [], False, None),
        ("flag", "x", True, None),
        ("flag", Truthless(), RuntimeError, "no truth value"),
        ("fixed", 1, AttributeError, None),
    ]


@pytest.mark.parametrize("case", range(16))
def test_checked_setter(commontest, case):
    field, value, expected, message = cases(commontest)[case]
    record = commontest.Checked("a", commontest.Marker(), (), True, 5)
    before = getattr(record, field)
    if isinstance(expected, type) and issubclass(expected, Exception):
        with pytest.raises(expected) as info:
            setattr(record, field, value)
        if message is not None:
            assert str(info.value) == message
        assert getattr(record, field) is before
    else:
        setattr(record, field, value)
        assert getattr(record, field) is expected


@pytest.mark.parametrize("field", ["anything", "marker", "items", "flag", "fixed"])
def test_fields_cannot_be_deleted(commontest, field):
    record = commontest.Checked("a", None, (), True, 5)
    before = getattr(record, field)
    with pytest.raises(AttributeError):
        delattr(record, field)
    assert getattr(record, field) is before


def test_constructor_applies_the_same_tests(commontest):
    with pytest.raises(TypeError, match="Cannot convert int to Marker"):
        commontest.Checked("a", 1, (), True, 5)
    with pytest.raises(TypeError, match="Expected tuple, got list"):
        commontest.Checked("a", None, [], True, 5)
    assert commontest.Checked("a", None, None, 2, 5).flag is True
