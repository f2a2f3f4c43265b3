/*
 * Wraps interpreter calls, lookups and object creation so that a failed C API result becomes a
 * thrown PyError and new objects come back owned by a Ref. Calls made through the templates in the
 * header end in vectorcall, and tuple unpacking ends in unpack_into. The exception to owned
 * results is lookup_global, which hands out a pointer the dict still owns.
 */
#include "call.h"

namespace zz {
namespace detail {

// Keyword values follow the positional ones in one array, and their names go in a tuple. For f(a,
// b, x=c), npos is 2, stack holds a, b, c and names is ("x",).
Ref vectorcall(PyObject* callable, PyObject* const* args, size_t npos, const Kw* kws, size_t nkw) {
  if (nkw == 0) return check(PyObject_Vectorcall(callable, args, npos, nullptr));
  PyObject* stack[32];
  // Must run before the copies below, which write to a fixed array: 30 positional and 2 keyword
  // arguments fit, one more throws. Calls without keywords skip the array and this limit.
  if (npos + nkw > 32) {
    PyErr_SetString(PyExc_SystemError, "too many arguments in a native call");
    throw PyError{};
  }
  for (size_t i = 0; i < npos; ++i) stack[i] = args[i];
  Ref names = check(PyTuple_New(static_cast<Py_ssize_t>(nkw)));
  for (size_t i = 0; i < nkw; ++i) {
    PyObject* name = check(PyUnicode_InternFromString(kws[i].name)).release();
    // The tuple steals the reference, hence the release() above.
    PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), name);
    stack[npos + i] = kws[i].value;
  }
  return check(PyObject_Vectorcall(callable, stack, npos, names.get()));
}

void unpack_into(PyObject* obj, Ref* out, Py_ssize_t n) {
  // Exact types only, since a subclass may define its own __iter__. A wrong length falls through
  // to the iterator path, which raises the error.
  if ((PyTuple_CheckExact(obj) || PyList_CheckExact(obj)) && Py_SIZE(obj) == n) {
    const bool is_tuple = PyTuple_CheckExact(obj);
    for (Py_ssize_t i = 0; i < n; ++i)
      out[i] = Ref::borrow(is_tuple ? PyTuple_GET_ITEM(obj, i) : PyList_GET_ITEM(obj, i));
    return;
  }
  Ref it(PyObject_GetIter(obj));
  if (!it) {
    // Other errors stay as raised, including a TypeError from the object's own __iter__.
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(obj)->tp_iter == nullptr && !PySequence_Check(obj))
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(obj)->tp_name);
    throw PyError{};
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    out[i] = Ref(PyIter_Next(it.get()));
    // An empty result means either exhaustion or an error, and only PyErr_Occurred tells them
    // apart. On exhaustion i counts the items drawn: n = 3 with two items reports "expected 3, got
    // 2".
    if (out[i]) continue;
    if (!PyErr_Occurred())
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, i);
    throw PyError{};
  }
  Ref extra(PyIter_Next(it.get()));
  if (!extra) {
    if (PyErr_Occurred()) throw PyError{};
    return;
  }
#if PY_VERSION_HEX >= 0x030E0000
  // Since 3.14 the interpreter names the length of a sized built-in.
  if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj) || PyDict_CheckExact(obj)) {
    const Py_ssize_t len = PyDict_CheckExact(obj) ? PyDict_Size(obj) : Py_SIZE(obj);
    if (len > n) {
      PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd, got %zd)", n, len);
      throw PyError{};
    }
  }
#endif
  PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
  throw PyError{};
}

}  // namespace detail

Ref getattr(PyObject* obj, const char* name) { return check(PyObject_GetAttrString(obj, name)); }
void setattr(PyObject* obj, const char* name, PyObject* value) {
  check_status(PyObject_SetAttrString(obj, name, value));
}
Ref getitem(PyObject* obj, PyObject* key) { return check(PyObject_GetItem(obj, key)); }
Ref getitem(PyObject* obj, const char* key) {
  Ref k = str(key);
  return getitem(obj, k.get());
}
Ref import(const char* module) { return check(PyImport_ImportModule(module)); }

Ref str(std::string_view s) {
  return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
Ref integer(long long v) { return check(PyLong_FromLongLong(v)); }
Ref floating(double v) { return check(PyFloat_FromDouble(v)); }
Ref boolean(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
Ref none() { return Ref::borrow(Py_None); }

Ref tuple(std::initializer_list<PyObject*> items) {
  Ref t = check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  // The tuple steals a reference per slot, so each item gets a new one and the caller keeps its
  // own.
  for (PyObject* o : items) PyTuple_SET_ITEM(t.get(), i++, Py_NewRef(o));
  return t;
}
Ref list(std::initializer_list<PyObject*> items) {
  Ref l = check(PyList_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (PyObject* o : items) PyList_SET_ITEM(l.get(), i++, Py_NewRef(o));
  return l;
}

Borrowed lookup_global(PyObject* dict, PyObject* key) {
  PyObject* v = PyDict_GetItemWithError(dict, key);
  if (v == nullptr) {
    // A missing key sets no exception by itself, while a failed hash or comparison does and is
    // kept.
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
    throw PyError{};
  }
  return {v};
}

Borrowed lookup_global(PyObject* dict, const char* name) {
  Ref key = check(PyUnicode_FromString(name));
  return lookup_global(dict, key.get());
}

PyObject* Name::get() {
  if (!ref_) ref_.set(check(PyUnicode_InternFromString(text_)));
  return ref_.get();
}

Ref attr(PyObject* obj, Name& name) { return check(PyObject_GetAttr(obj, name.get())); }

bool same_form(PyObject* got, PyObject* expected, std::initializer_list<const char*> attributes) {
  for (const char* a : attributes) {
    Ref x = getattr(got, a), y = getattr(expected, a);
    // Identical objects count as equal here without their __eq__ being called.
    const int same = PyObject_RichCompareBool(x.get(), y.get(), Py_EQ);
    if (same < 0) throw PyError{};
    if (!same) return false;
  }
  // The type test comes first, so equals() runs only on an exact class match. Its result must be
  // True itself, not merely truthy.
  return Py_IS_TYPE(got, Py_TYPE(expected)) && call_method(got, "equals", expected).get() == Py_True;
}

}  // namespace zz
