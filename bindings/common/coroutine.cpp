#include "coroutine.h"

#include <frameobject.h>

#include <cstdint>
#include <new>
#include <string>

#include "call.h"

namespace zz {
namespace {

enum class State : uint8_t { Created, Suspended, Running, Finished };

struct CoroutineObject {
  PyObject_HEAD CoroutineBody* body;
  PyObject* awaiting;  // the iterator of the awaited object while suspended
  PyObject* name;
  PyObject* qualname;
  PyObject* frame;  // made on the first read of cr_frame, dropped at the end
  State state;
};

StaticRef g_type;
std::string g_file;  // co_filename of the frames: "<module name>"

CoroutineObject* as_coroutine(PyObject* o) { return reinterpret_cast<CoroutineObject*>(o); }

// Ends the coroutine: drops the body and whatever it awaited. Dropping
// references can run arbitrary code, so the pending exception is kept aside.
void finish(CoroutineObject* c) {
  c->state = State::Finished;
  CoroutineBody* body = c->body;
  PyObject* awaiting = c->awaiting;
  PyObject* frame = c->frame;
  c->body = nullptr;
  c->awaiting = nullptr;
  c->frame = nullptr;
  PyObject* exc = PyErr_GetRaisedException();
  delete body;
  Py_XDECREF(awaiting);
  Py_XDECREF(frame);
  PyErr_SetRaisedException(exc);
}

bool is_native(PyObject* o) { return Py_TYPE(o) == reinterpret_cast<PyTypeObject*>(g_type.get()); }

// A coroutine suspended in an await belongs to whoever drives it: a second
// awaiter would resume it under the first one's feet. The interpreter
// refuses that for its own coroutines, and so do we for ours.
bool refuse_second_awaiter(PyObject* coro) {
  bool awaited;
  if (is_native(coro)) {
    awaited = as_coroutine(coro)->awaiting != nullptr;
  } else {
    Ref inner(PyObject_GetAttrString(coro, "cr_await"));
    if (!inner) return true;
    awaited = inner.get() != Py_None;
  }
  if (awaited) PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
  return awaited;
}

// The iterator that `await o` delegates to.
Ref awaitable_iter(PyObject* o) {
  if (PyCoro_CheckExact(o) || is_native(o)) {
    if (refuse_second_awaiter(o)) return Ref();
    return Ref::borrow(o);
  }
  PyAsyncMethods* am = Py_TYPE(o)->tp_as_async;
  if (am == nullptr || am->am_await == nullptr) {
    PyErr_Format(PyExc_TypeError, "'%.100s' object can't be awaited", Py_TYPE(o)->tp_name);
    return Ref();
  }
  Ref it(am->am_await(o));
  if (!it) return it;
  if (PyCoro_CheckExact(it.get())) {
    PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
    return Ref();
  }
  if (!PyIter_Check(it.get())) {
    PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                 Py_TYPE(it.get())->tp_name);
    return Ref();
  }
  return it;
}

// The outcome of a call into the awaited iterator: a yielded value, its
// return value (StopIteration), or an error.
PySendResult delegate_result(Ref r, PyObject** out) {
  if (r) {
    *out = r.release();
    return PYGEN_NEXT;
  }
  if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return PYGEN_ERROR;
  Ref stop(PyErr_GetRaisedException());
  *out = PyObject_GetAttrString(stop.get(), "value");
  return *out ? PYGEN_RETURN : PYGEN_ERROR;
}

// Closes the awaited iterator when it can be closed; false with its error.
bool close_iter(PyObject* it) {
  Ref close(PyObject_GetAttrString(it, "close"));
  if (!close) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    return true;
  }
  return bool(Ref(PyObject_CallNoArgs(close.get())));
}

void raise_instance(PyObject* exc) { PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc); }

// A StopIteration or StopAsyncIteration escaping a body would read as the
// coroutine's end to whoever drives it; the interpreter turns it into a
// RuntimeError, and so do we.
void guard_stop_iteration() {
  const char* msg = nullptr;
  if (PyErr_ExceptionMatches(PyExc_StopIteration))
    msg = "coroutine raised StopIteration";
  else if (PyErr_ExceptionMatches(PyExc_StopAsyncIteration))
    msg = "coroutine raised StopAsyncIteration";
  if (!msg) return;
  PyObject* cause = PyErr_GetRaisedException();
  PyErr_SetString(PyExc_RuntimeError, msg);
  PyObject* err = PyErr_GetRaisedException();
  PyException_SetCause(err, Py_NewRef(cause));
  PyException_SetContext(err, cause);
  PyErr_SetRaisedException(err);
}

bool run_body(CoroutineObject* c, PyObject* value, Step& step) {
  PyObject* r = guarded([&]() -> PyObject* {
    step = c->body->resume(value);
    return Py_None;
  });
  if (r) return true;
  guard_stop_iteration();
  return false;
}

// Resumes the coroutine with `value` sent in, or with the exception instance
// `exc` thrown in (when not NULL).
PySendResult advance(CoroutineObject* c, PyObject* value, PyObject* exc, PyObject** out) {
  *out = nullptr;
  switch (c->state) {
    case State::Running:
      PyErr_SetString(PyExc_ValueError, "coroutine already executing");
      return PYGEN_ERROR;
    case State::Finished:
      if (exc)
        raise_instance(exc);
      else
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
      return PYGEN_ERROR;
    case State::Created:
      if (exc) {
        finish(c);
        raise_instance(exc);
        return PYGEN_ERROR;
      }
      if (value != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
      }
      break;
    case State::Suspended:
      break;
  }
  c->state = State::Running;
  Ref sent = Ref::borrow(value);
  Ref thrown = Ref::borrow(exc);
  for (;;) {
    if (c->awaiting) {
      PyObject* res = nullptr;
      PySendResult r;
      if (!thrown) {
        r = PyIter_Send(c->awaiting, sent.get(), &res);
      } else if (PyErr_GivenExceptionMatches(thrown.get(), PyExc_GeneratorExit)) {
        // Closing: the awaited object is closed first; its own error, if
        // any, replaces GeneratorExit. Bodies never catch either.
        if (close_iter(c->awaiting)) raise_instance(thrown.get());
        finish(c);
        return PYGEN_ERROR;
      } else {
        Ref method(PyObject_GetAttrString(c->awaiting, "throw"));
        if (!method) {
          if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            finish(c);
            return PYGEN_ERROR;
          }
          // Nothing to forward to: the error surfaces where the body waits.
          PyErr_Clear();
          finish(c);
          raise_instance(thrown.get());
          return PYGEN_ERROR;
        }
        r = delegate_result(Ref(PyObject_CallOneArg(method.get(), thrown.get())), &res);
      }
      if (r == PYGEN_NEXT) {
        c->state = State::Suspended;
        *out = res;
        return PYGEN_NEXT;
      }
      Py_CLEAR(c->awaiting);
      if (r == PYGEN_ERROR) {
        finish(c);
        return PYGEN_ERROR;
      }
      sent = Ref(res);
      thrown.reset();
    }
    Step step;
    if (!run_body(c, sent.get(), step)) {
      finish(c);
      return PYGEN_ERROR;
    }
    if (!step.awaitable) {
      finish(c);
      *out = step.result ? step.result.release() : Py_NewRef(Py_None);
      return PYGEN_RETURN;
    }
    Ref it = awaitable_iter(step.awaitable.get());
    if (!it) {
      finish(c);
      return PYGEN_ERROR;
    }
    c->awaiting = it.release();
    sent = none();
  }
}

void set_stop_iteration(PyObject* value) {
  if (value == Py_None) {
    PyErr_SetNone(PyExc_StopIteration);
    return;
  }
  // Wrapped in an instance so a tuple or an exception value stays one value.
  Ref stop(PyObject_CallOneArg(PyExc_StopIteration, value));
  if (stop) raise_instance(stop.get());
}

// The answer of send/throw/__next__ as a Python call: the yielded value, or
// StopIteration carrying the result.
PyObject* as_call_result(PySendResult r, PyObject* res) {
  if (r == PYGEN_NEXT) return res;
  if (r == PYGEN_RETURN) {
    set_stop_iteration(res);
    Py_DECREF(res);
  }
  return nullptr;
}

PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** result) {
  return advance(as_coroutine(self), arg, nullptr, result);
}

PyObject* coro_send(PyObject* self, PyObject* arg) {
  PyObject* res = nullptr;
  PySendResult r = advance(as_coroutine(self), arg, nullptr, &res);
  return as_call_result(r, res);
}

PyObject* coro_iternext(PyObject* self) {
  PyObject* res = nullptr;
  PySendResult r = advance(as_coroutine(self), Py_None, nullptr, &res);
  if (r == PYGEN_RETURN && res == Py_None) {
    Py_DECREF(res);
    return nullptr;  // exhausted, no StopIteration value to carry
  }
  return as_call_result(r, res);
}

// The exception instance that throw(typ[, val[, tb]]) raises.
Ref exception_for_throw(PyObject* typ, PyObject* val, PyObject* tb) {
  if (tb == Py_None) tb = nullptr;
  if (tb != nullptr && !PyTraceBack_Check(tb)) {
    PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
    return Ref();
  }
  Ref exc;
  if (PyExceptionClass_Check(typ)) {
    if (val == nullptr || val == Py_None)
      exc = Ref(PyObject_CallNoArgs(typ));
    else if (PyObject_TypeCheck(val, reinterpret_cast<PyTypeObject*>(typ)))
      exc = Ref::borrow(val);
    else
      exc = Ref(PyObject_CallOneArg(typ, val));
    if (exc && !PyExceptionInstance_Check(exc.get())) {
      PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s",
                   typ, Py_TYPE(exc.get())->tp_name);
      return Ref();
    }
  } else if (PyExceptionInstance_Check(typ)) {
    if (val != nullptr && val != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return Ref();
    }
    exc = Ref::borrow(typ);
  } else {
    PyErr_Format(PyExc_TypeError,
                 "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(typ)->tp_name);
    return Ref();
  }
  if (exc && tb != nullptr && PyException_SetTraceback(exc.get(), tb) < 0) return Ref();
  return exc;
}

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 3) {
    PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
    if (nargs > 3) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
    }
    return nullptr;
  }
  if (nargs > 1 &&
      PyErr_WarnEx(
          PyExc_DeprecationWarning,
          "the (type, exc, tb) signature of throw() is deprecated, use the single-arg signature instead.",
          1) < 0)
    return nullptr;
  Ref exc = exception_for_throw(args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr);
  if (!exc) return nullptr;
  PyObject* res = nullptr;
  PySendResult r = advance(as_coroutine(self), Py_None, exc.get(), &res);
  return as_call_result(r, res);
}

PyObject* coro_close(PyObject* self, PyObject*) {
  CoroutineObject* c = as_coroutine(self);
  if (c->state == State::Running) {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return nullptr;
  }
  if (c->state != State::Suspended) {
    finish(c);
    Py_RETURN_NONE;
  }
  Ref exit(PyObject_CallNoArgs(PyExc_GeneratorExit));
  if (!exit) return nullptr;
  PyObject* res = nullptr;
  PySendResult r = advance(c, Py_None, exit.get(), &res);
  if (r == PYGEN_RETURN) {
    Py_DECREF(res);
    Py_RETURN_NONE;
  }
  if (r == PYGEN_NEXT) {
    Py_DECREF(res);
    PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
    return nullptr;
  }
  if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  return nullptr;
}

// `await coro` asks for the iterator here, so this is where a second
// awaiter is refused; asyncio's tasks drive the coroutine through send.
PyObject* coro_await(PyObject* self) {
  if (refuse_second_awaiter(self)) return nullptr;
  return Py_NewRef(self);
}

PyObject* coro_repr(PyObject* self) {
  return PyUnicode_FromFormat("<coroutine object %U at %p>", as_coroutine(self)->qualname, self);
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_coroutine(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_coroutine(self)->qualname); }
PyObject* get_running(PyObject* self, void*) {
  return PyBool_FromLong(as_coroutine(self)->state == State::Running);
}
PyObject* get_await(PyObject* self, void*) {
  PyObject* a = as_coroutine(self)->awaiting;
  return Py_NewRef(a ? a : Py_None);
}
PyObject* get_suspended(PyObject* self, void*) {
  return PyBool_FromLong(as_coroutine(self)->state == State::Suspended);
}
// inspect.getcoroutinestate tells a coroutine not yet started from a closed
// one by its frame, so until the end there is one: an empty frame named
// after the coroutine (the body is C++ and has no Python frame of its own).
PyObject* get_frame(PyObject* self, void*) {
  CoroutineObject* c = as_coroutine(self);
  if (c->state == State::Finished) Py_RETURN_NONE;
  if (c->frame == nullptr) {
    const char* name = PyUnicode_AsUTF8(c->qualname);
    if (name == nullptr) return nullptr;
    Ref code(reinterpret_cast<PyObject*>(PyCode_NewEmpty(g_file.c_str(), name, 0)));
    if (!code) return nullptr;
    Ref globals(PyDict_New());
    if (!globals) return nullptr;
    Ref locals(PyDict_New());
    if (!locals) return nullptr;
    c->frame = reinterpret_cast<PyObject*>(PyFrame_New(
        PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), globals.get(), locals.get()));
    if (c->frame == nullptr) return nullptr;
  }
  return Py_NewRef(c->frame);
}
// The names of inspect's states, which later interpreters read directly.
PyObject* get_state(PyObject* self, void*) {
  switch (as_coroutine(self)->state) {
    case State::Created:
      return PyUnicode_FromString("CORO_CREATED");
    case State::Running:
      return PyUnicode_FromString("CORO_RUNNING");
    case State::Suspended:
      return PyUnicode_FromString("CORO_SUSPENDED");
    case State::Finished:
      break;
  }
  return PyUnicode_FromString("CORO_CLOSED");
}

// A coroutine dropped while suspended is closed, so the awaited call is
// closed too; one never started warns as the interpreter's own do.
void coro_finalize(PyObject* self) {
  CoroutineObject* c = as_coroutine(self);
  if (c->state == State::Finished) return;
  PyObject* exc = PyErr_GetRaisedException();
  if (c->state == State::Created) {
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", c->qualname) < 0)
      PyErr_WriteUnraisable(self);
    finish(c);
  } else if (c->state == State::Suspended) {
    Ref r(coro_close(self, nullptr));
    if (!r) PyErr_WriteUnraisable(self);
  }
  PyErr_SetRaisedException(exc);
}

struct Visit : CoroutineBody::RefVisitor {
  visitproc visit;
  void* arg;
  int status = 0;
  void operator()(Ref& r) override {
    if (status == 0 && r) status = visit(r.get(), arg);
  }
};

int coro_traverse(PyObject* self, visitproc visit, void* arg) {
  CoroutineObject* c = as_coroutine(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(c->awaiting);
  Py_VISIT(c->name);
  Py_VISIT(c->qualname);
  Py_VISIT(c->frame);
  if (c->body) {
    Visit v;
    v.visit = visit;
    v.arg = arg;
    c->body->for_each_ref(v);
    return v.status;
  }
  return 0;
}

// Breaking a cycle ends the coroutine: nothing can resume a body whose
// references are gone.
int coro_clear(PyObject* self) {
  finish(as_coroutine(self));
  return 0;
}

void coro_dealloc(PyObject* self) {
  if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
  PyObject_GC_UnTrack(self);
  CoroutineObject* c = as_coroutine(self);
  finish(c);
  Py_CLEAR(c->name);
  Py_CLEAR(c->qualname);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef g_methods[] = {
    {"send", coro_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL,
     nullptr},
    {"close", coro_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"cr_frame", get_frame, nullptr, nullptr, nullptr},
    {"cr_state", get_state, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

void create_coroutine_type(PyObject* module, const char* module_name) {
  static PyType_Slot slots[] = {
      {Py_am_await, reinterpret_cast<void*>(coro_await)},
      {Py_am_send, reinterpret_cast<void*>(coro_am_send)},
      {Py_tp_iternext, reinterpret_cast<void*>(coro_iternext)},
      {Py_tp_methods, g_methods},
      {Py_tp_getset, g_getset},
      {Py_tp_repr, reinterpret_cast<void*>(coro_repr)},
      {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)},
      {Py_tp_traverse, reinterpret_cast<void*>(coro_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(coro_clear)},
      {Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
      {0, nullptr},
  };
  static std::string name;
// g++ 12 at -O3 reports a false -Wrestrict overlap inside std::string's
// inlined copies here (any concatenation of the module name).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
  name = std::string(module_name) + ".coroutine";
  g_file = "<" + std::string(module_name) + ">";
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  static PyType_Spec spec{nullptr, sizeof(CoroutineObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  spec.name = name.c_str();
  Ref type = check(PyType_FromModuleAndSpec(module, &spec, nullptr));
  call_method(getattr(import("collections.abc"), "Coroutine").get(), "register", type);
  g_type.set(std::move(type));
}

Ref make_coroutine(std::unique_ptr<CoroutineBody> body, PyObject* name, PyObject* qualname) {
  auto* type = reinterpret_cast<PyTypeObject*>(g_type.get());
  if (type == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "coroutine type is not loaded");
    throw PyError{};
  }
  Ref obj = check(type->tp_alloc(type, 0));
  CoroutineObject* c = as_coroutine(obj.get());
  c->name = Py_NewRef(name);
  c->qualname = Py_NewRef(qualname);
  c->state = State::Created;
  c->body = body.release();
  return obj;
}

}  // namespace zz
