// Owning reference to a Python object, plus the error convention of the
// native code: a failing C API call leaves a Python exception set, and C++
// code that cannot return NULL directly throws PyError to unwind to the
// entry point, which returns NULL with that exception still set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>
#include <utility>

namespace zz {

// Thrown when a Python exception is already set; carries nothing.
struct PyError {};

class Ref {
 public:
  Ref() noexcept = default;
  // Takes ownership of a new reference (may be NULL).
  explicit Ref(PyObject* owned) noexcept : p_(owned) {}
  Ref(const Ref& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
  Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  Ref& operator=(const Ref& other) noexcept {
    Ref tmp(other);
    std::swap(p_, tmp.p_);
    return *this;
  }
  Ref& operator=(Ref&& other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  // A new owner of a borrowed reference.
  static Ref borrow(PyObject* borrowed) noexcept {
    Py_XINCREF(borrowed);
    return Ref(borrowed);
  }

  PyObject* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Hands the reference to the caller.
  [[nodiscard]] PyObject* release() noexcept {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  // A new reference for the caller, this owner keeps its own.
  PyObject* new_ref() const noexcept {
    Py_XINCREF(p_);
    return p_;
  }
  void reset(PyObject* owned = nullptr) noexcept {
    PyObject* old = p_;
    p_ = owned;
    Py_XDECREF(old);
  }

 private:
  PyObject* p_ = nullptr;
};

// Throws PyError when `r` is empty (the failed call set the exception).
inline Ref check(Ref r) {
  if (!r) throw PyError{};
  return r;
}
inline Ref check(PyObject* owned) { return check(Ref(owned)); }
inline void check_status(int status) {
  if (status < 0) throw PyError{};
}

// Runs `body` (returning a new reference or NULL) at an entry point from the
// interpreter: C++ exceptions become Python exceptions and never cross.
template <class F>
PyObject* guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const PyError&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "native error without exception");
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  }
  return nullptr;
}

// A Ref that lives in static storage of one extension module. Every such
// reference registers itself so that a failed module load can drop them all
// and leave the module loadable again (see module.h).
class StaticRef {
 public:
  StaticRef() noexcept;
  StaticRef(const StaticRef&) = delete;
  StaticRef& operator=(const StaticRef&) = delete;

  // Deliberately no destructor work: module statics outlive the interpreter.
  ~StaticRef() = default;

  PyObject* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  void set(Ref r) noexcept {
    PyObject* old = p_;
    p_ = r.release();
    Py_XDECREF(old);
  }
  void clear() noexcept { set(Ref()); }

 private:
  friend void clear_static_refs() noexcept;
  PyObject* p_ = nullptr;
  StaticRef* next_;
};

// Drops every StaticRef of this extension module.
void clear_static_refs() noexcept;

}  // namespace zz
