/*
 * Defines the interned names and fills each kept reference on first get(); a lookup that throws
 * stores nothing, so the next call tries again.
 */
#include "_engine/state.h"

#include "_engine/engine.h"
#include "common/call.h"

namespace zz::engine {

namespace names {
#define ZZ_NAME(name) Name name{#name};
#define ZZ_NAME_AS(name, text) Name name{text};
#include "_engine/interned.def"
#undef ZZ_NAME
#undef ZZ_NAME_AS
}  // namespace names

PyObject* Global::get() {
  if (!ref_) ref_.set(Ref::borrow(global(name_)));
  return ref_.get();
}

PyObject* ClassMember::get() {
  // Once kept, later rebinding of the class or member goes unseen.
  if (!ref_) ref_.set(getattr(global(cls_), name_));
  return ref_.get();
}

bool is_instance(PyObject* obj, PyObject* cls) {
  int r = PyObject_IsInstance(obj, cls);
  // -1 means the check itself raised; as a plain truth value it would pass for a match.
  if (r < 0) throw PyError{};
  return r != 0;
}

}  // namespace zz::engine
