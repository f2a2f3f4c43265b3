#include "call.h"

namespace zz {
namespace detail {

Ref vectorcall(PyObject* callable, PyObject* const* args, size_t npos, const Kw* kws,
               size_t nkw) {
  if (nkw == 0) return Ref(PyObject_Vectorcall(callable, args, npos, nullptr));
  PyObject* stack[32];
  if (npos + nkw > 32) {
    PyErr_SetString(PyExc_SystemError, "too many arguments in a native call");
    return Ref();
  }
  for (size_t i = 0; i < npos; ++i) stack[i] = args[i];
  Ref names(PyTuple_New(static_cast<Py_ssize_t>(nkw)));
  if (!names) return Ref();
  for (size_t i = 0; i < nkw; ++i) {
    PyObject* name = PyUnicode_InternFromString(kws[i].name);
    if (!name) return Ref();
    PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), name);
    stack[npos + i] = kws[i].value;
  }
  return Ref(PyObject_Vectorcall(callable, stack, npos, names.get()));
}

}  // namespace detail

Ref getattr(PyObject* obj, const char* name) {
  return Ref(PyObject_GetAttrString(obj, name));
}
bool setattr(PyObject* obj, const char* name, PyObject* value) {
  return PyObject_SetAttrString(obj, name, value) == 0;
}
Ref getitem(PyObject* obj, PyObject* key) { return Ref(PyObject_GetItem(obj, key)); }
Ref getitem(PyObject* obj, const char* key) {
  Ref k = str(key);
  if (!k) return k;
  return getitem(obj, k.get());
}
Ref import(const char* module) { return Ref(PyImport_ImportModule(module)); }

Ref str(std::string_view s) {
  return Ref(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
Ref integer(long long v) { return Ref(PyLong_FromLongLong(v)); }
Ref floating(double v) { return Ref(PyFloat_FromDouble(v)); }
Ref boolean(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
Ref none() { return Ref::borrow(Py_None); }

Ref tuple(std::initializer_list<PyObject*> items) {
  Ref t(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  if (!t) return t;
  Py_ssize_t i = 0;
  for (PyObject* o : items) PyTuple_SET_ITEM(t.get(), i++, Py_NewRef(o));
  return t;
}
Ref list(std::initializer_list<PyObject*> items) {
  Ref l(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!l) return l;
  Py_ssize_t i = 0;
  for (PyObject* o : items) PyList_SET_ITEM(l.get(), i++, Py_NewRef(o));
  return l;
}

Borrowed lookup_global(PyObject* dict, PyObject* key) {
  PyObject* v = PyDict_GetItemWithError(dict, key);
  if (v == nullptr) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
    throw PyError{};
  }
  return {v};
}

Borrowed lookup_global(PyObject* dict, const char* name) {
  Ref key = check(PyUnicode_FromString(name));
  return lookup_global(dict, key.get());
}

}  // namespace zz
