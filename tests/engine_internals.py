"""The _engine functions that are no module attributes (internal helpers and
builders), loaded through the shared object's one exported entry point."""

import ctypes

import zedozevaza.bindings._engine as _engine

# The same, as the first lines of a script run in a subprocess.
INTERNALS = "from engine_internals import engine_internals\ninternals = engine_internals()\n"


def engine_internals():
    entry = ctypes.PyDLL(_engine.__file__).zz_engine_internals
    entry.restype = ctypes.py_object
    return entry()
