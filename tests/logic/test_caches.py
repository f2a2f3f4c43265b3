"""Fetching through the process-wide tariff and holiday caches."""

import datetime
import types

import pytest
from logic_support import POWER, logic_internals, tariff, window

import zedozevaza.bindings.logic as logic
from zedozevaza import models

START, END = window("2025-01-06T00:00:00+01:00", "2025-01-07T00:00:00+01:00")


@pytest.fixture
def internals():
    return logic_internals()


@pytest.fixture
def power_tariff(service):
    return service.add(tariff("fixed_monthly_fee.json", "monthly_power_fee.json"))


async def active(b, tariff_id, use_cache=True, start=START, end=END):
    return await b._get_active_components(tariff_id, start, end, use_cache=use_cache)


async def test_caches_are_shared_across_instances(service, power_tariff):
    first = await logic.LogicBindings("key-1").get_input_datasets(power_tariff, START, END)
    second = await logic.LogicBindings("key-2").get_input_datasets(power_tariff, START, END)
    assert first == second == [POWER]
    assert service.tariff_requests == [power_tariff]
    components = await active(logic.LogicBindings("key-3"), power_tariff)
    await logic.LogicBindings("key-4")._fetch_holidays(components, START, END, use_cache=True)
    await logic.LogicBindings("key-5")._fetch_holidays(components, START, END, use_cache=True)
    assert len(service.holiday_requests) == 1


@pytest.mark.parametrize("age, refetched", [(3599.0, False), (3600.0, False), (3600.001, True)])
async def test_tariff_expiry_through_the_clock(service, power_tariff, clock, age, refetched):
    b = logic.LogicBindings("k")
    await active(b, power_tariff)
    clock.now += age
    await active(b, power_tariff)
    assert len(service.tariff_requests) == (2 if refetched else 1)


async def test_holiday_expiry_through_the_clock(service, power_tariff, clock):
    b = logic.LogicBindings("k")
    components = await active(b, power_tariff)
    await b._fetch_holidays(components, START, END, use_cache=True)
    clock.now += 3600.5
    await b._fetch_holidays(components, START, END, use_cache=True)
    assert len(service.holiday_requests) == 2


async def test_use_cache_false_refetches_and_stores(service, power_tariff, internals):
    b = logic.LogicBindings("k")
    await active(b, power_tariff)
    replacement = tariff("fixed_monthly_fee.json")
    service.tariffs[power_tariff] = replacement
    assert len(await active(b, power_tariff, use_cache=False)) == 1
    assert internals._tariff_cache.get(power_tariff) is replacement
    assert len(await active(b, power_tariff)) == 1  # served from the replaced entry
    assert len(service.tariff_requests) == 2

    components = await active(b, service.add(tariff("monthly_power_fee.json")))
    first = await b._fetch_holidays(components, START, END, use_cache=False)
    (key,) = internals._holiday_cache._store
    stored = internals._holiday_cache.get(key)
    again = await b._fetch_holidays(components, START, END, use_cache=False)
    assert first == again and len(service.holiday_requests) == 2
    assert internals._holiday_cache.get(key) is not stored


async def test_tariff_cache_holds_the_raw_object_under_the_callers_key(service, power_tariff, internals):
    await logic.LogicBindings("k").get_input_datasets(power_tariff, START, END)
    assert internals._tariff_cache._store[power_tariff][0] is service.tariffs[power_tariff]


async def test_holiday_key_and_request(service, internals):
    tid = service.add(tariff("monthly_power_fee.json"))
    start, end = window("2025-03-01T00:00:00+01:00", "2025-04-01T00:00:00+02:00")
    b = logic.LogicBindings("k")
    components = await active(b, tid, start=start, end=end)
    occurrences = await b._fetch_holidays(components, start, end, use_cache=True)
    ((start_year, end_year, wanted),) = service.holiday_requests
    assert (start_year, end_year) == (2024, 2027)
    assert wanted == sorted(wanted) and all(type(h) is models.Holiday for h in wanted)
    assert list(internals._holiday_cache._store) == [(2024, 2027, frozenset(wanted))]
    assert occurrences and all(type(o) is logic.domain.HolidayOccurrence for o in occurrences)
    assert {o.holiday.value for o in occurrences} == {h.value for h in wanted}


async def test_holiday_years_follow_the_first_components_zone(service):
    b = logic.LogicBindings("k")
    tid = service.add(tariff("monthly_power_fee.json", "time_of_use_energy.json"))
    start = datetime.datetime(2024, 12, 31, 23, 30, tzinfo=datetime.UTC)  # 2025 in Stockholm
    components = await active(b, tid, start=start, end=start + datetime.timedelta(days=2))
    await b._fetch_holidays(components, start, start + datetime.timedelta(days=2), use_cache=True)
    assert service.holiday_requests[0][:2] == (2024, 2027)


async def test_same_holidays_in_another_order_share_one_entry(service, internals):
    b = logic.LogicBindings("k")
    tid = service.add(tariff("monthly_power_fee.json", "time_of_use_energy.json"))
    components = await active(b, tid)
    await b._fetch_holidays(components, START, END, use_cache=True)
    await b._fetch_holidays(list(reversed(components)), START, END, use_cache=True)
    assert len(service.holiday_requests) == 1 and len(internals._holiday_cache._store) == 1


async def test_no_holiday_request_without_holiday_conditions(service, internals, clock):
    b = logic.LogicBindings("k")
    tid = service.add(tariff("fixed_monthly_fee.json", "tiered_fuse_fee.json"))
    components = await active(b, tid)
    reads = clock.reads
    assert await b._fetch_holidays(components, START, END, use_cache=True) == []
    assert await b._fetch_holidays([], None, None, use_cache=True) == []
    assert service.holiday_requests == [] and clock.reads == reads


async def test_window_outside_every_component(service):
    b = logic.LogicBindings("k")
    tid = service.add(tariff("monthly_power_fee.json"))  # 2025 only
    start, end = window("2026-02-01T00:00:00+01:00", "2026-03-01T00:00:00+01:00")
    assert await active(b, tid, start=start, end=end) == []
    assert await b.get_input_datasets(tid, start, end) == []


async def test_components_are_converted_anew_on_every_call(service, power_tariff):
    b = logic.LogicBindings("k")
    first, second = await active(b, power_tariff), await active(b, power_tariff)
    assert [c.id for c in first] != [c.id for c in second]
    assert [c.name for c in first] == [c.name for c in second]


async def test_failing_conversion_keeps_failing_until_refetched(service, clock):
    b = logic.LogicBindings("k")
    broken = types.SimpleNamespace(tariff_components=[object()])
    tid = service.add(tariff("fixed_monthly_fee.json"))
    service.tariffs[tid] = broken
    for _ in range(2):
        with pytest.raises(AttributeError):
            await active(b, tid)
    assert len(service.tariff_requests) == 1
    service.tariffs[tid] = tariff("fixed_monthly_fee.json")
    assert len(await active(b, tid, use_cache=False)) == 1
    assert len(await active(b, tid)) == 1
    assert len(service.tariff_requests) == 2


async def test_none_tariff_is_stored_and_counts_as_absent(service, internals):
    b = logic.LogicBindings("k")
    tid = service.add(tariff("fixed_monthly_fee.json"))
    good = service.tariffs[tid]
    service.tariffs[tid] = None
    with pytest.raises(AttributeError):
        await active(b, tid)
    assert tid in internals._tariff_cache._store
    service.tariffs[tid] = good
    assert len(await active(b, tid)) == 1
    assert len(service.tariff_requests) == 2


async def test_client_errors_store_nothing(service, internals, power_tariff):
    service.fail = LookupError("gone")
    with pytest.raises(LookupError, match="gone"):
        await logic.LogicBindings("k").calculate_cost(power_tariff, START, END, {})
    assert internals._tariff_cache._store == {}


async def test_input_datasets_are_distinct_and_ordered_by_id(service):
    b = logic.LogicBindings("k")
    tid = service.add(
        tariff(
            "time_of_use_energy.json",
            "monthly_power_fee.json",
            "tiered_fuse_fee.json",
            "monthly_power_fee.json",
        )
    )
    start, end = window("2025-01-06T00:00:00+01:00", "2025-01-07T00:00:00+01:00")
    result = await b.get_input_datasets(tid, start, end)
    assert [d.id for d in result] == sorted(d.id for d in result)
    assert len(result) == len(set(result))
    assert all(type(d) is models.Dataset for d in result)
