"""An expiring key/value cache."""

from collections.abc import Callable
from typing import Generic, TypeVar

K = TypeVar("K")
V = TypeVar("V")

class TimedCache(Generic[K, V]):
    """A key/value store whose entries expire ``ttl_seconds`` after they were stored.

    Age is measured with ``now`` (by default the monotonic clock, in seconds).
    Expired entries are dropped when looked up. No size bound and no lock.
    """
    def __init__(self, ttl_seconds: float, now: Callable[[], float] = ...) -> None: ...
    def get(self, key: K) -> V | None:
        """The value stored under ``key``, or None when absent or expired."""
        ...
    def put(self, key: K, value: V) -> None:
        """Stores ``value`` under ``key`` now, replacing an earlier entry."""
        ...
    def clear(self) -> None:
        """Removes every entry."""
        ...
