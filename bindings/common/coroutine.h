// A native coroutine object whose body is a C++ state machine.
//
// The object behaves as the interpreter's own coroutines do for an event
// loop: it offers send, throw, close, __await__ and __next__ (and the
// am_send slot), and is registered as a collections.abc.Coroutine, so
// asyncio.run, create_task, gather and asyncio.iscoroutine accept it.
//
// The body runs between awaits. Each resume returns either an awaitable to
// wait on or the final result; while an awaitable is pending the coroutine
// delegates to it as `yield from` does: values it yields go to the event
// loop, send/throw/close are forwarded to it (so cancellation reaches the
// awaited call), and its result is the value the body resumes with. An error
// from an awaited object ends the coroutine with that error; bodies never
// catch across an await.
#pragma once

#include <memory>

#include "ref.h"

namespace zz {

// What a body does next: wait on `awaitable`, or finish with `result`.
struct Step {
  Ref awaitable;
  Ref result;
  static Step wait(Ref a) { return Step{std::move(a), Ref()}; }
  static Step done(Ref r) { return Step{Ref(), std::move(r)}; }
};

class CoroutineBody {
 public:
  virtual ~CoroutineBody() = default;
  // The first call receives None; later calls the result of the last awaited
  // object. Throws PyError (exception set) to end the coroutine with it.
  virtual Step resume(PyObject* value) = 0;
  // Every reference the body holds, for cyclic garbage collection.
  struct RefVisitor {
    virtual void operator()(Ref& r) = 0;
  };
  virtual void for_each_ref(RefVisitor& v) = 0;
};

// Visits each of a body's references: in for_each_ref,
// `visit_all(v, self_, data_, ...)`.
template <class... R>
void visit_all(CoroutineBody::RefVisitor& v, R&... refs) {
  (v(refs), ...);
}

// Creates the coroutine type of this extension module (named
// "<module>.coroutine", not bound in the module) and registers it with
// collections.abc.Coroutine. Kept in a StaticRef, so a failed load forgets it.
void create_coroutine_type(PyObject* module, const char* module_name);

// A new coroutine object running `body`; `name` and `qualname` are its
// __name__ and __qualname__ (borrowed, kept by the object).
Ref make_coroutine(std::unique_ptr<CoroutineBody> body, PyObject* name, PyObject* qualname);

}  // namespace zz
