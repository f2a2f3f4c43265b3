// The module state of _engine in one place: interned attribute names, the
// one lookup of a module global, and globals read once and kept (classes and
// enumeration members that never change after loading).
//
// Everything here throws PyError with the Python exception set, like the rest
// of the engine; only entry points turn that into a NULL return.
#pragma once

#include "common/call.h"
#include "common/loader.h"
#include "common/ref.h"

namespace zz::engine {

// Interned names and attribute reads by them (common/call.h).
using zz::attr;
using zz::Name;

// The inventory of interned names (interned.def): names::resolution, ...
namespace names {
#define ZZ_NAME(name) extern Name name;
#define ZZ_NAME_AS(name, text) extern Name name;
#include "_engine/interned.def"
#undef ZZ_NAME
#undef ZZ_NAME_AS
}  // namespace names

// The module global `name` at the time of the call (common/loader.h), also
// by an interned name for lookups on every call of a hot path.
using zz::global;
inline PyObject* global(Name& name) { return zz::global(name.get()); }

// A module global read on first use and kept: the module's classes and the
// members of its enumerations, which loading defines once. Names a caller
// may replace (library functions the adapters call, for instance) are read
// with global() at call time instead.
class Global {
 public:
  explicit Global(const char* name) : name_(name) {}
  PyObject* get();  // borrowed

 private:
  const char* name_;
  StaticRef ref_;
};

// A member of one of the module's classes (such as Unit.KW), read once.
class ClassMember {
 public:
  ClassMember(const char* cls, const char* name) : cls_(cls), name_(name) {}
  PyObject* get();  // borrowed

 private:
  const char* cls_;
  const char* name_;
  StaticRef ref_;
};

// isinstance(obj, cls) with the class's own __instancecheck__.
bool is_instance(PyObject* obj, PyObject* cls);
inline bool is_instance(PyObject* obj, Global& cls) { return is_instance(obj, cls.get()); }

}  // namespace zz::engine
