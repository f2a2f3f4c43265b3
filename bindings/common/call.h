// Small helpers for calling into the interpreter. Each returns a non-empty
// Ref, or throws PyError with the Python exception set.
#pragma once

#include <array>
#include <initializer_list>
#include <string_view>
#include <type_traits>

#include "ref.h"

namespace zz {

// A keyword argument for call().
struct Kw {
  const char* name;
  PyObject* value;
};
inline Kw kw(const char* name, PyObject* value) { return {name, value}; }
inline Kw kw(const char* name, const Ref& value) { return {name, value.get()}; }

namespace detail {
inline PyObject* arg_ptr(PyObject* o) { return o; }
inline PyObject* arg_ptr(const Ref& r) { return r.get(); }
Ref vectorcall(PyObject* callable, PyObject* const* args, size_t npos, const Kw* kws, size_t nkw);
}  // namespace detail

// call(f, a, b, kw("name", v)): positional arguments first, then keywords.
template <class... A>
Ref call(PyObject* callable, const A&... a) {
  constexpr size_t n = sizeof...(A);
  PyObject* pos[n + 1] = {};
  Kw kws[n + 1] = {};
  size_t npos = 0, nkw = 0;
  auto put = [&](const auto& x) {
    using T = std::decay_t<decltype(x)>;
    if constexpr (std::is_same_v<T, Kw>)
      kws[nkw++] = x;
    else
      pos[npos++] = detail::arg_ptr(x);
  };
  (put(a), ...);
  (void)put;
  return detail::vectorcall(callable, pos, npos, kws, nkw);
}
template <class... A>
Ref call(const Ref& callable, const A&... a) {
  return call(callable.get(), a...);
}

// obj.name(args...)
template <class... A>
Ref call_method(PyObject* obj, const char* name, const A&... a);

Ref getattr(PyObject* obj, const char* name);
inline Ref getattr(const Ref& obj, const char* name) { return getattr(obj.get(), name); }
void setattr(PyObject* obj, const char* name, PyObject* value);
Ref getitem(PyObject* obj, PyObject* key);
Ref getitem(PyObject* obj, const char* key);
Ref import(const char* module);
// A name of a namespace dict (module globals, a class body), borrowed from
// the dict: NameError "name '<name>' is not defined" when it is absent, or the
// dict lookup's own error; both thrown as PyError. The dict must be kept alive
// by the caller for as long as the result is used.
struct Borrowed {
  PyObject* p;
  PyObject* get() const { return p; }
};
Borrowed lookup_global(PyObject* dict, const char* name);
// The same with the key as a str (an interned name on hot paths).
Borrowed lookup_global(PyObject* dict, PyObject* key);

// An attribute or key name, interned on first use. Kept in a StaticRef, so a
// failed load that is retried interns it again.
class Name {
 public:
  explicit Name(const char* text) : text_(text) {}
  PyObject* get();  // borrowed
  const char* text() const { return text_; }

 private:
  const char* text_;
  StaticRef ref_;
};

// obj.<name>, a new reference.
Ref attr(PyObject* obj, Name& name);

// Whether `got` is of exactly the class of `expected`, equal to it by its
// equals() method and in each of `attributes` (a check that an internal
// constructor gives what a public one gives); throws on errors.
bool same_form(PyObject* got, PyObject* expected, std::initializer_list<const char*> attributes);

// New objects from C values.
Ref str(std::string_view s);
Ref integer(long long v);
Ref floating(double v);
Ref boolean(bool v);
Ref none();
Ref tuple(std::initializer_list<PyObject*> items);  // borrows items
Ref list(std::initializer_list<PyObject*> items);   // borrows items

namespace detail {
void unpack_into(PyObject* obj, Ref* out, Py_ssize_t n);
}  // namespace detail

// `a, b, ... = obj` with N targets: the interpreter's own steps (exactly N
// items drawn, then one more to prove the end) and its errors, texts
// included ("cannot unpack non-iterable ...", "not enough values to unpack
// (expected N, got k)", "too many values to unpack (expected N...)").
template <size_t N>
std::array<Ref, N> unpack_tuple(PyObject* obj) {
  std::array<Ref, N> out;
  detail::unpack_into(obj, out.data(), static_cast<Py_ssize_t>(N));
  return out;
}

template <class... A>
Ref call_method(PyObject* obj, const char* name, const A&... a) {
  Ref m = getattr(obj, name);
  return call(m.get(), a...);
}

}  // namespace zz
