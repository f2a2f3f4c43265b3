"""Native core of the SDK: the _engine, timed_cache and logic extension modules."""
