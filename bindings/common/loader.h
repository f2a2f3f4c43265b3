// The module namespace: what a loader binds into it (the import table) and
// how code reads it when a call runs. Every extension module has its own
// copy of common, so "the module" is always the one this code is part of.
#pragma once

#include <initializer_list>
#include <span>
#include <type_traits>

#include "ref.h"

namespace zz {

// One line of a loader's import table: `import module as alias` when `alias`
// is set, else `from module import names...`.
struct Import {
  const char* module;
  const char* alias;
  std::initializer_list<const char*> names;
};

// Runs the table in order into the namespace `d`; throws PyError.
void run_imports(PyObject* d, std::span<const Import> imports);

// The module global `name` at the time of the call, borrowed from the module
// namespace: a caller may replace or delete it, and a deleted one raises
// NameError "name '<name>' is not defined" as the interpreter would. Throws
// PyError.
PyObject* global(const char* name);
// The same with the key as a str (an interned name on hot paths).
PyObject* global(PyObject* key);

// global(name).path[0].path[1]..., each read at the time of the call; a new
// reference. Throws PyError.
Ref global_attr(const char* name, std::initializer_list<const char*> path);
template <class... P>
  requires(sizeof...(P) > 0 && (std::is_convertible_v<P, const char*> && ...))
Ref global_attr(const char* name, P... path) {
  return global_attr(name, {static_cast<const char*>(path)...});
}

// np.<name> and pd.<name>: numpy and pandas as the module binds them (np,
// pd), read when the call runs as the module's own Python would read them.
// The one way engine and logic code reach either library.
inline Ref np(const char* name) { return global_attr("np", {name}); }
inline Ref pd(const char* name) { return global_attr("pd", {name}); }

// An answer about the installed pandas, asked once and kept: how it behaves
// (the resolution date_range gives, how nlargest tops up a group), or
// whether its internal constructors give what the public ones give (the
// constructors themselves are kept in StaticRefs, set by `ask` only once
// checked). Asking runs Python code, which can let another thread in: no
// guard is held while asking (a thread waiting on one while holding the GIL
// would wait forever), so threads asking at once each ask, and the first
// answer stored is the one kept. An `ask` that throws stores nothing. The
// public-constructors switch below is never part of an answer.
template <class T>
class Asked {
 public:
  template <class Ask>
  T get(Ask&& ask) {
    if (!known_) {
      const T answer = ask();
      if (!known_) {
        value_ = answer;
        known_ = true;
      }
    }
    return value_;
  }

 private:
  T value_{};
  bool known_ = false;
};

// Wherever a pending error is read as "no" (an `ask`'s catch of PyError, a
// fast path's check that hands the call to the literal form, a lookup whose
// failure means "not this kind of object"): clears the exception when it
// answers "no" (an Exception: pandas lacks or refuses what was tried). An
// interruption or exhaustion (KeyboardInterrupt or another BaseException,
// MemoryError, RecursionError) says nothing about the object asked and is
// rethrown, so the call fails, nothing is stored, and the next call asks
// again. Call it only with an exception set.
void clear_refusal();

// pandas' public constructors only: a test switch (`use_public_pandas` of a
// module's internals) that runs the public fallback of every internal
// constructor. Each module has its own (common is compiled into each); every
// choice of an internal constructor reads it when it is made.
void use_public_pandas(bool on);
bool public_pandas_only();
// The internal function `use_public_pandas(on)` that sets it, for a module's
// internals (function.h defines FunctionSpec).
struct FunctionSpec;
FunctionSpec public_pandas_switch();

}  // namespace zz
