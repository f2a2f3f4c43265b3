"""The _engine functions that are no module attributes (internal helpers and
builders), loaded through the shared object's one exported entry point."""

import ctypes

import zedozevaza.bindings._engine as _engine

# The same, as the first lines of a script run in a subprocess.
INTERNALS = "from engine_internals import engine_internals\ninternals = engine_internals()\n"

# A process-wide probe of a library failing once with each of these, and what
# a script prints of the first call's outcome and the next call's answer. The
# library lacking what was tried is a "no" kept for the process; an
# interruption or exhaustion says nothing of it: it reaches the caller, and
# the next call asks again.
PROBE_FAILURES = {
    "AttributeError": "False False",
    "KeyboardInterrupt": "KeyboardInterrupt True",
    "MemoryError": "MemoryError True",
    "RecursionError": "RecursionError True",
}


def engine_internals():
    entry = ctypes.PyDLL(_engine.__file__).zz_engine_internals
    entry.restype = ctypes.py_object
    return entry()
