"""The _engine functions that are no module attributes (internal helpers and
builders), loaded through the shared object's one exported entry point."""

INTERNALS = (
    "import ctypes, zedozevaza.bindings._engine as _e\n"
    "_f = ctypes.PyDLL(_e.__file__).zz_engine_internals\n"
    "_f.restype = ctypes.py_object\n"
    "internals = _f()\n"
)


def engine_internals():
    namespace = {}
    exec(INTERNALS, namespace)
    return namespace["internals"]
