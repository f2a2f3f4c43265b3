import inspect
import time
import typing

import pytest

from zedozevaza.bindings import timed_cache
from zedozevaza.bindings.timed_cache import TimedCache


class Clock:
    def __init__(self, now=100.0):
        self.now = now
        self.reads = 0

    def __call__(self):
        self.reads += 1
        return self.now


def test_module_contents():
    assert [n for n in vars(timed_cache) if not n.startswith("__")] == [
        "time",
        "Callable",
        "Generic",
        "TypeVar",
        "K",
        "V",
        "TimedCache",
    ]
    assert TimedCache.__orig_bases__ == (typing.Generic[timed_cache.K, timed_cache.V],)
    assert TimedCache[str, int] is not None
    assert TimedCache.__doc__ is None
    assert [n for n in ("__init__", "get", "put", "clear")] == [
        n for n in vars(TimedCache) if n in ("__init__", "get", "put", "clear")
    ]


def test_signatures():
    assert str(inspect.signature(TimedCache.__init__)) == (
        "(self, ttl_seconds: 'float', now: 'Callable[[], float]' = <built-in function monotonic>) -> 'None'"
    )
    assert TimedCache.get.__annotations__ == {"key": "K", "return": "V | None"}
    assert TimedCache.put.__annotations__ == {"key": "K", "value": "V", "return": "None"}
    assert TimedCache.clear.__annotations__ == {"return": "None"}
    assert TimedCache.__init__.__defaults__ == (time.monotonic,)


def test_constructor():
    cache = TimedCache(5)
    assert cache._ttl_seconds == 5.0 and type(cache._ttl_seconds) is float
    assert cache._now is time.monotonic and cache._store == {}
    clock = Clock()
    assert TimedCache(ttl_seconds=1, now=clock)._now is clock
    with pytest.raises(TypeError):
        TimedCache("5")
    with pytest.raises(TypeError):
        TimedCache()
    with pytest.raises(TypeError):
        TimedCache(1, clock, 3)


@pytest.mark.parametrize(
    "ttl, age, alive",
    [(5, 0, True), (5, 5, True), (5, 5.001, False), (0, 0, True), (0, 1e-9, False), (-1, 0, False)],
)
def test_expiry(ttl, age, alive):
    clock = Clock()
    cache = TimedCache(ttl, clock)
    cache.put("k", "v")
    clock.now += age
    assert cache.get("k") == ("v" if alive else None)
    assert ("k" in cache._store) == alive
    reads = clock.reads
    assert cache.get("k") == ("v" if alive else None)
    assert clock.reads == reads + (1 if alive else 0)


def test_missing_key_does_not_read_the_clock():
    clock = Clock()
    cache = TimedCache(5, clock)
    assert cache.get("nope") is None and clock.reads == 0


def test_put_replaces_an_expired_entry_and_restarts_its_life():
    clock = Clock()
    cache = TimedCache(5, clock)
    cache.put("k", 1)
    clock.now += 10
    cache.put("k", 2)
    assert cache._store["k"] == (2, 110.0)
    clock.now += 5
    assert cache.get("k") == 2


def test_none_value_stays_stored():
    cache = TimedCache(5, Clock())
    cache.put("k", None)
    assert cache.get("k") is None and "k" in cache._store


def test_clear():
    clock = Clock()
    cache = TimedCache(5, clock)
    cache.clear()
    cache.put(1, 1)
    cache.put(2, 2)
    reads = clock.reads
    cache.clear()
    assert clock.reads == reads and cache.get(1) is None and cache._store == {}


def test_errors_leave_the_store_unchanged():
    clock = Clock()
    cache = TimedCache(5, clock)
    with pytest.raises(TypeError):
        cache.put([], 1)
    with pytest.raises(TypeError):
        cache.get({})
    cache.put("k", 1)

    def broken():
        raise OSError("clock")

    cache._now = broken
    with pytest.raises(OSError):
        cache.get("k")
    with pytest.raises(OSError):
        cache.put("j", 1)
    cache._now = lambda: "text"
    with pytest.raises(TypeError):
        cache.get("k")
    assert cache._store == {"k": (1, 100.0)}


def test_reinitialisation_is_refused(python_subprocess):
    out = python_subprocess(
        "import sys\n"
        "import zedozevaza.bindings.timed_cache\n"
        "del sys.modules['zedozevaza.bindings.timed_cache']\n"
        "try:\n"
        "    import zedozevaza.bindings.timed_cache\n"
        "except RuntimeError as e:\n"
        "    print(e)\n"
    )
    assert out.stdout.strip() == (
        "Module 'timed_cache' has already been imported. Re-initialisation is not supported."
    )


@pytest.mark.parametrize(
    "entry", [(1,), (1, 100.0, 3), [1, 100.0, 3], 5], ids=["short", "long", "list", "int"]
)
def test_stored_entry_unpacks_as_the_interpreter_does(entry):
    # `value, stored_at = entry`: the same error, type and text.
    cache = TimedCache(5, Clock())
    cache._store["k"] = entry
    with pytest.raises(Exception) as native:
        cache.get("k")
    with pytest.raises(Exception) as interpreter:
        value, stored_at = entry
    assert (type(native.value), str(native.value)) == (type(interpreter.value), str(interpreter.value))
