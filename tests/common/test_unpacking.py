"""The native `a, b = value` raises what the interpreter raises."""

import pytest


def interpreters(value):
    """The outcome of the interpreter's own unpacking into two targets."""
    try:
        first, second = value
    except Exception as exc:  # noqa: BLE001 - compared, type and text
        return type(exc), str(exc)
    return first, second


def natives(unpack, value):
    try:
        return unpack(value)
    except Exception as exc:  # noqa: BLE001
        return type(exc), str(exc)


class Items:
    """A sequence by __getitem__ only: iterated by index."""

    def __init__(self, n):
        self.n = n

    def __getitem__(self, i):
        if i < self.n:
            return i
        raise IndexError(i)


class BrokenIterator:
    def __iter__(self):
        return self

    def __next__(self):
        raise KeyError("broken")


class IterRaisesTypeError:
    def __iter__(self):
        raise TypeError("my own iteration error")


def generator(n):
    yield from range(n)


CASES = {
    "tuple of two": lambda: (1, 2),
    "tuple of one": lambda: (1,),
    "empty tuple": lambda: (),
    "tuple of three": lambda: (1, 2, 3),
    "list of three": lambda: [1, 2, 3],
    "list of one": lambda: [1],
    "dict of three": lambda: {1: 0, 2: 0, 3: 0},
    "str of two": lambda: "ab",
    "str of three": lambda: "abc",
    "generator of one": lambda: generator(1),
    "generator of three": lambda: generator(3),
    "getitem sequence of three": lambda: Items(3),
    "int": lambda: 5,
    "None": lambda: None,
    "iterator that fails": lambda: BrokenIterator(),
    "own iteration TypeError": lambda: IterRaisesTypeError(),
}


@pytest.mark.parametrize("make", CASES.values(), ids=CASES.keys())
def test_unpacking_matches_the_interpreter(commontest, make):
    assert natives(commontest.unpack_pair, make()) == interpreters(make())


def test_an_iterator_is_drawn_once_past_the_targets(commontest):
    values = iter(range(5))
    with pytest.raises(ValueError):
        commontest.unpack_pair(values)
    assert list(values) == [3, 4]
