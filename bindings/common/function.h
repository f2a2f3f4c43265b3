// Python-visible functions and methods backed by C++.
//
// Every function or method the modules expose is a real Python function
// object (so pydantic, enum, typing.Protocol and typing.override treat it as
// an ordinary def), created once at load from one shared template
//
//     def <name>(*args, **kwargs): return impl(*args, **kwargs)
//
// (or `def <name>(self): return impl(self)` for a method that takes nothing
// but the instance), where `impl` is a vectorcall builtin that parses the arguments against a
// FunctionSpec and runs the C++ implementation. The function carries the
// spec's name, qualified name, module, defaults, annotation texts and an
// inspect.Signature, so introspection sees the declared parameters while the
// argument errors are the parser's own texts.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "ref.h"

namespace zz {

// How a parameter's value is tested or converted before the C++ body runs.
enum class Kind : uint8_t {
  Object,    // anything, unchanged
  Str,       // exactly str
  List,      // exactly list
  Dict,      // exactly dict
  Tuple,     // exactly tuple
  Int,       // any number, converted with int()
  Bool,      // truth value, stored as True/False
  Float,     // float conversion of numbers (text refused)
  Instance,  // instance of `type` or a subclass, None refused
};

struct Param {
  const char* name;
  const char* annotation = nullptr;  // annotation text; nullptr: none
  Kind kind = Kind::Object;
  const char* default_expr = nullptr;  // evaluated once in the module namespace; nullptr: required
  bool kw_only = false;
  const StaticRef* type = nullptr;  // Kind::Instance: the class
  const char* type_name = nullptr;  // Kind::Instance: name in messages (default: class tp_name)
  bool var_positional = false;      // *name: collects the remaining positional arguments (a tuple)
  bool var_keyword = false;         // **name: collects unknown keywords (a dict)
};

enum class Binding : uint8_t { Function, Method, ClassMethod, StaticMethod };

class Args;
// The C++ body: returns a new reference, or throws PyError (or
// std::bad_alloc); returning NULL with an exception set is accepted too.
using Impl = PyObject* (*)(Args& args);

inline constexpr size_t kMaxParams = 16;

struct FunctionSpec {
  const char* name;
  Impl impl;
  std::vector<Param> params;  // without self/cls
  const char* returns = nullptr;
  Binding binding = Binding::Function;
  // Filled at load: one entry per parameter, the default value or NULL.
  StaticRef defaults{};
  // Methods: the class whose instances (or subclasses') `self` must be. The
  // parser refuses any other first argument, as the interpreter does for a
  // method descriptor, so no body reads another object's memory as its own.
  const StaticRef* self_type = nullptr;
};

// Parsed arguments: one value per declared parameter, defaults filled in.
class Args {
 public:
  PyObject* self = nullptr;            // self or cls for methods, NULL for functions
  const FunctionSpec* spec = nullptr;  // the function being called
  // Borrowed value of parameter i (never NULL after a successful parse).
  PyObject* operator[](size_t i) const { return vals_[i]; }
  size_t size() const { return n_; }
  // The values as named locals: `auto [tz, start, end] = a.unpack<3>();`.
  // N must be the spec's parameter count (checked on every call).
  template <size_t N>
  std::array<PyObject*, N> unpack() const {
    if (N != n_) unpack_mismatch(N);
    std::array<PyObject*, N> out;
    for (size_t i = 0; i < N; ++i) out[i] = vals_[i];
    return out;
  }

 private:
  friend void parse_args(const FunctionSpec&, PyObject* const*, Py_ssize_t, PyObject*, Args&);
  [[noreturn]] void unpack_mismatch(size_t n) const;
  PyObject* vals_[kMaxParams] = {};
  Ref owned_[kMaxParams];
  size_t n_ = 0;
};

// C values of parsed arguments, read from the named locals of unpack():
// an int of Kind::Int (OverflowError beyond long long), a truth value of
// Kind::Bool, a float of Kind::Float.
long long as_int(PyObject* value);
inline bool as_bool(PyObject* value) { return value == Py_True; }
double as_double(PyObject* value);

// Binds and checks arguments in the vectorcall layout: the count, keyword
// and type errors carry the interpreter's texts for a def, and the type tests
// above. Throws PyError (a TypeError set) on a refused call.
void parse_args(const FunctionSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                Args& out);

// The same for a call that arrives as a tuple and a dict (a type's tp_new or
// tp_init, a dict of named inputs): the `leading` values first (the instance
// of a method), then the items of `args` (a tuple, or NULL), then the
// entries of `kwargs` (a dict, or NULL) as keywords. A key that is not a str
// raises the interpreter's TypeError "keywords must be strings". The values
// stay borrowed from `args` and `kwargs`.
void parse_call(const FunctionSpec& spec, std::initializer_list<PyObject*> leading, PyObject* args,
                PyObject* kwargs, Args& out);

// How "got ..." names the type of a refused value: its tp_name (the
// parser's form), or `module.qualname` with built-in types bare.
enum class GotName : uint8_t { TypeName, Qualified };

// Raises "Argument '...' has incorrect type (expected ..., got ...)"; adds the
// note on rejected subclasses when `value` is an instance of a subclass of
// `exact` (may be NULL). Leaves the exception set and returns; a body then
// throws PyError.
void raise_incorrect_type(const char* param, const char* expected, PyObject* value,
                          PyTypeObject* exact = nullptr, GotName got = GotName::TypeName);

// Raises "descriptor '<method>' for '<type>' objects doesn't apply to a
// '<type of obj>' object", the interpreter's text for a method called with a
// foreign instance.
void raise_descriptor_mismatch(const char* method, PyTypeObject* type, PyObject* obj);

// Creates the function object for `spec`. `globals` is the module namespace
// (defaults are evaluated there; the function's __module__ is its __name__).
// `owner_qualname` prefixes the qualified name of methods (NULL for module
// functions). The result is the plain function, not wrapped for binding.
// The two throw PyError.
Ref make_function(FunctionSpec& spec, PyObject* globals, const char* owner_qualname);

// make_function, wrapped in classmethod/staticmethod as the spec's binding
// says, and stored in `target` (a class namespace dict, a class or a module
// dict) under spec.name.
void add_function(PyObject* target, FunctionSpec& spec, PyObject* globals, const char* owner_qualname);

}  // namespace zz
