/*
 * Turns a table describing a C++ implementation into a real Python function, and binds and checks
 * the arguments of each call to it. At load, add_function calls make_function, which evaluates the
 * defaults, clones a cached trampoline code object and closes it over a builtin whose capsule
 * points at the FunctionSpec. At call time the trampoline forwards to dispatch, which recovers the
 * spec, has parse_args fill an Args and runs the body. parse_call feeds the same parser from a
 * tuple and a dict. The spec is shared by both phases, so it must stay alive and at the same
 * address for as long as the function can be called.
 */
#include "function.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "call.h"

namespace zz {

// A result of -1 is both a legal value and the error marker, so the pending exception decides: the
// Python int -1 returns -1, while 2**63 leaves an OverflowError set and throws.
long long as_int(PyObject* value) {
  long long v = PyLong_AsLongLong(value);
  if (v == -1 && PyErr_Occurred()) throw PyError{};
  return v;
}

// Uses the same test as as_int: -1.0 counts as a failure when an exception is pending, and as an
// ordinary value otherwise.
double as_double(PyObject* value) {
  double v = PyFloat_AsDouble(value);
  if (v == -1.0 && PyErr_Occurred()) throw PyError{};
  return v;
}

void Args::unpack_mismatch(size_t n) const {
  PyErr_Format(PyExc_SystemError, "%s: unpacked %zu of %zu arguments", spec ? spec->name : "?", n, n_);
  throw PyError{};
}

// Sets the exception and returns, so the caller has to throw. A NULL `type`, which parse_args
// passes when the class slot is empty, prints as "?".
void raise_descriptor_mismatch(const char* method, PyTypeObject* type, PyObject* obj) {
  PyErr_Format(PyExc_TypeError, "descriptor '%s' for '%s' objects doesn't apply to a '%.100s' object", method,
               type ? type->tp_name : "?", Py_TYPE(obj)->tp_name);
}

namespace {

// `module.qualname` of a type, built-in types by their bare qualified name.
Ref qualified_name(PyTypeObject* type) {
  PyObject* t = reinterpret_cast<PyObject*>(type);
  Ref module = getattr(t, "__module__"), qualname = getattr(t, "__qualname__");
  // A `__module__` that is not a str falls through to the bare name. A class Foo in module m gives
  // "m.Foo", while int gives "int".
  if (PyUnicode_Check(module.get()) && PyUnicode_CompareWithASCIIString(module.get(), "builtins") != 0)
    return check(PyUnicode_FromFormat("%S.%S", module.get(), qualname.get()));
  return check(PyObject_Str(qualname.get()));
}

}  // namespace

void raise_incorrect_type(const char* param, const char* expected, PyObject* value, PyTypeObject* exact,
                          GotName got) {
  if (got == GotName::Qualified) {
    Ref name;
    try {
      name = qualified_name(Py_TYPE(value));
    } catch (const PyError&) {
      return;  // the lookup's own error stands
    }
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200U)", param,
                 expected, name.get());
  } else {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", param,
                 expected, Py_TYPE(value)->tp_name);
  }
  if (exact == nullptr || !PyObject_TypeCheck(value, exact)) return;
  // Calling add_note needs a clear error indicator, so the TypeError is taken out of the thread
  // state here and put back at the end. Without the swap, the PyErr_Clear below would discard the
  // TypeError itself.
  PyObject* exc = PyErr_GetRaisedException();
  try {
    call_method(
        exc, "add_note",
        str(std::string("Subclasses of built-in types are rejected: pass an exact ") + exact->tp_name + "."));
  } catch (const PyError&) {
    PyErr_Clear();  // the note is a courtesy; the TypeError stands without it
  }
  PyErr_SetRaisedException(exc);
}

namespace {

// Index of the keyword `name` among the named parameters, or -1.
Py_ssize_t find_param(const FunctionSpec& spec, PyObject* name) {
  for (size_t i = 0; i < spec.params.size(); ++i) {
    const Param& p = spec.params[i];
    // Variadic names cannot be bound by keyword: for a parameter declared `**extra`, a keyword
    // called "extra" becomes an ordinary entry of that dict.
    if (p.var_positional || p.var_keyword) continue;
    if (PyUnicode_CompareWithASCIIString(name, p.name) == 0) return static_cast<Py_ssize_t>(i);
  }
  return -1;
}

// `given` counts positional arguments alone, so a function with required a and b called as f(b=1)
// reports "takes exactly 2 positional arguments (0 given)". With a range of 1 to 3, no arguments
// gives "at least 1" and four give "at most 3".
void raise_count(const FunctionSpec& spec, Py_ssize_t min_pos, Py_ssize_t max_pos, Py_ssize_t given) {
  const bool exact = min_pos == max_pos;
  Py_ssize_t expected;
  const char* how;
  if (given < min_pos) {
    expected = min_pos;
    how = exact ? "exactly" : "at least";
  } else {
    expected = max_pos;
    how = exact ? "exactly" : "at most";
  }
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", spec.name, how,
               expected, expected == 1 ? "" : "s", given);
}

// Tests or converts one value; `slot` receives a new reference when the
// value is replaced.
void check_value(const Param& p, PyObject*& value, Ref& slot) {
  // Cases that leave the switch with `break` have set `exact` and `expected` for the identity test
  // at the end; the others return or throw on their own.
  PyTypeObject* exact = nullptr;
  const char* expected = nullptr;
  switch (p.kind) {
    case Kind::Object:
      return;
    case Kind::Str:
      exact = &PyUnicode_Type, expected = "str";
      break;
    case Kind::List:
      exact = &PyList_Type, expected = "list";
      break;
    case Kind::Dict:
      exact = &PyDict_Type, expected = "dict";
      break;
    case Kind::Tuple:
      exact = &PyTuple_Type, expected = "tuple";
      break;
    case Kind::Int: {
      if (PyLong_CheckExact(value)) return;
      // PyNumber_Long would also parse text such as "12", so non-numbers are refused first.
      // Whatever passes becomes a plain int: True turns into 1 and 2.7 into 2.
      if (!PyNumber_Check(value)) {
        raise_incorrect_type(p.name, "int", value);
        throw PyError{};
      }
      slot = check(PyNumber_Long(value));
      // `value` is a borrowed pointer into Args, so `slot` has to hold the converted object for as
      // long as the body may read it.
      value = slot.get();
      return;
    }
    case Kind::Bool: {
      int t = PyObject_IsTrue(value);
      check_status(t);
      // The two singletons need no owner in `slot`. Storing exactly one of them is what lets
      // as_bool compare by pointer.
      value = t ? Py_True : Py_False;
      return;
    }
    case Kind::Float: {
      if (PyFloat_CheckExact(value)) return;
      // Ints, float subclasses and objects with `__float__` are replaced by an exact float; a str
      // has no such conversion and raises TypeError.
      double d = PyFloat_AsDouble(value);
      if (d == -1.0 && PyErr_Occurred()) throw PyError{};
      slot = check(PyFloat_FromDouble(d));
      value = slot.get();
      return;
    }
    case Kind::Instance: {
      // The class is read through the StaticRef on each call, since the spec holds a pointer to
      // the slot and not the class. An empty slot is reported as a SystemError rather than passed
      // on as NULL.
      PyObject* type = p.type ? p.type->get() : nullptr;
      if (type == nullptr) {
        PyErr_Format(PyExc_SystemError, "class of argument '%s' is not loaded", p.name);
        throw PyError{};
      }
      int ok = PyObject_IsInstance(value, type);
      check_status(ok);
      if (ok) return;
      raise_incorrect_type(p.name, p.type_name ? p.type_name : reinterpret_cast<PyTypeObject*>(type)->tp_name,
                           value);
      throw PyError{};
    }
  }
  // This compares the type itself, so a subclass instance is refused too. Passing `exact` on makes
  // raise_incorrect_type add its note for that case.
  if (Py_IS_TYPE(value, exact)) return;
  raise_incorrect_type(p.name, expected, value, exact);
  throw PyError{};
}

}  // namespace

// Works in a fixed order: self, positionals, keywords, defaults, then type checks. `out` must be a
// fresh Args, because a NULL entry in vals_ means "not bound yet" throughout. The spec may hold at
// most kMaxParams parameters, the size of the arrays in Args; make_function enforces that.
void parse_args(const FunctionSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                Args& out) {
  const size_t n = spec.params.size();
  out.n_ = n;
  out.spec = &spec;
  if (spec.binding == Binding::Method || spec.binding == Binding::ClassMethod) {
    if (nargs < 1) {
      PyErr_Format(PyExc_TypeError, "%.200s() needs an argument", spec.name);
      throw PyError{};
    }
    out.self = args[0];
    // For class methods the first argument is stored without a type test; for methods the test
    // runs when the spec names a class.
    if (spec.binding == Binding::Method && spec.self_type != nullptr) {
      auto* type = reinterpret_cast<PyTypeObject*>(spec.self_type->get());
      if (type == nullptr || !PyObject_TypeCheck(out.self, type)) {
        raise_descriptor_mismatch(spec.name, type, out.self);
        throw PyError{};
      }
    }
    // From here on nargs excludes self, so count errors do too. The keyword values remain at
    // args[nargs + k], because the pointer moves up by one as the count drops by one.
    ++args;
    --nargs;
  }

  // The positional group: parameters before the first keyword-only or
  // variadic one.
  Py_ssize_t max_pos = 0, min_pos = 0;
  Py_ssize_t var_pos = -1, var_kw = -1;
  for (size_t i = 0; i < n; ++i) {
    const Param& p = spec.params[i];
    if (p.var_positional) {
      var_pos = static_cast<Py_ssize_t>(i);
      continue;
    }
    if (p.var_keyword) {
      var_kw = static_cast<Py_ssize_t>(i);
      continue;
    }
    // Parameters after `*name` are keyword-only even when kw_only is not set on them.
    if (p.kw_only || var_pos >= 0) continue;
    ++max_pos;
    // Ends up as the position of the last required parameter: for (a, b=1, c=2) min_pos is 1 and
    // max_pos is 3.
    if (p.default_expr == nullptr) min_pos = max_pos;
  }

  if (nargs > max_pos && var_pos < 0) {
    raise_count(spec, min_pos, max_pos, nargs);
    throw PyError{};
  }
  // Positionals beyond max_pos go to the variadic tuple. For (a, *rest) called with three values,
  // npos is 1 and rest receives 2.
  const Py_ssize_t npos = nargs < max_pos ? nargs : max_pos;
  {
    Py_ssize_t k = 0;
    for (size_t i = 0; i < n && k < npos; ++i) {
      const Param& p = spec.params[i];
      if (p.var_positional || p.var_keyword || p.kw_only) continue;
      out.vals_[i] = args[k++];
    }
  }
  // The tuple is built even when nothing is left over, so the body sees an empty tuple and not
  // NULL. The raw pointer stays valid because owned_ takes over the reference.
  if (var_pos >= 0) {
    Ref rest = check(PyTuple_New(nargs - npos));
    for (Py_ssize_t k = npos; k < nargs; ++k) PyTuple_SET_ITEM(rest.get(), k - npos, Py_NewRef(args[k]));
    out.vals_[var_pos] = rest.get();
    out.owned_[var_pos] = std::move(rest);
  }
  // Stays empty when the spec has no `**name`; the keyword loop uses that to tell collecting an
  // unknown name from refusing it.
  Ref extra;
  if (var_kw >= 0) {
    extra = check(PyDict_New());
  }

  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* name = PyTuple_GET_ITEM(kwnames, k);
    // In the vectorcall layout keyword values follow the positional ones in the same array, in the
    // order of kwnames.
    PyObject* value = args[nargs + k];
    Py_ssize_t i = find_param(spec, name);
    if (i < 0) {
      if (extra) {
        check_status(PyDict_SetItem(extra.get(), name, value));
        continue;
      }
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", spec.name, name);
      throw PyError{};
    }
    // Already bound by position or by an earlier keyword: f(1, a=2) for a first parameter `a` ends
    // here.
    if (out.vals_[i] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", spec.name, name);
      throw PyError{};
    }
    out.vals_[i] = value;
  }
  if (var_kw >= 0) {
    out.vals_[var_kw] = extra.get();
    out.owned_[var_kw] = std::move(extra);
  }

  // Missing parameters: defaults, or the count / keyword-only errors.
  PyObject* defaults = spec.defaults.get();
  for (size_t i = 0; i < n; ++i) {
    if (out.vals_[i] != nullptr) continue;
    const Param& p = spec.params[i];
    // The default_expr decides, not the tuple entry, since make_function stores None as filler for
    // required parameters. The default is borrowed from the spec's tuple, so an unconverted
    // mutable default is shared between calls, as with a def.
    if (p.default_expr != nullptr && defaults != nullptr) {
      out.vals_[i] = PyTuple_GET_ITEM(defaults, static_cast<Py_ssize_t>(i));
      continue;
    }
    if (p.kw_only || (var_pos >= 0 && static_cast<Py_ssize_t>(i) > var_pos)) {
      Ref pname = str(p.name);
      PyErr_Format(PyExc_TypeError, "%s() needs keyword-only argument %U", spec.name, pname.get());
    } else {
      raise_count(spec, min_pos, max_pos, nargs);
    }
    throw PyError{};
  }

  // Runs after all binding, so count and keyword errors win over type errors. Defaults are checked
  // as well: a None default on a Kind::Str parameter would be refused whenever it is used.
  for (size_t i = 0; i < n; ++i) {
    const Param& p = spec.params[i];
    if (p.var_positional || p.var_keyword) continue;
    check_value(p, out.vals_[i], out.owned_[i]);
  }
}

// Rebuilds the vectorcall layout: leading values, positionals, then keyword values, with the key
// names in a separate tuple. `flat` dies on return, but Args copies the pointers out of it, so the
// caller must keep `leading`, `args` and `kwargs` alive while it uses `out`.
void parse_call(const FunctionSpec& spec, std::initializer_list<PyObject*> leading, PyObject* args,
                PyObject* kwargs, Args& out) {
  const Py_ssize_t nlead = static_cast<Py_ssize_t>(leading.size());
  const Py_ssize_t npos = args ? PyTuple_GET_SIZE(args) : 0;
  const Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
  std::vector<PyObject*> flat;
  flat.reserve(static_cast<size_t>(nlead + npos + nkw));
  flat.insert(flat.end(), leading.begin(), leading.end());
  for (Py_ssize_t i = 0; i < npos; ++i) flat.push_back(PyTuple_GET_ITEM(args, i));
  Ref names;
  if (nkw > 0) {
    names = check(PyTuple_New(nkw));
    Py_ssize_t pos = 0, k = 0;
    PyObject *key, *value;
    // PyDict_Next needs the dict unchanged during the walk; the loop runs no Python code that
    // could alter it. Names and values are appended in step, so the k-th name matches the k-th
    // keyword value.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) {
        PyErr_SetString(PyExc_TypeError, "keywords must be strings");
        throw PyError{};
      }
      PyTuple_SET_ITEM(names.get(), k++, Py_NewRef(key));
      flat.push_back(value);
    }
  }
  parse_args(spec, flat.data(), nlead + npos, names.get(), out);
}

namespace {

// The capsule arrives as the builtin's self argument and tells which function was called, so one C
// entry point serves every spec.
PyObject* dispatch(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto* spec = static_cast<FunctionSpec*>(PyCapsule_GetPointer(capsule, nullptr));
  if (spec == nullptr) return nullptr;
  return guarded([&] {
    // Lives until impl has returned, which keeps converted values, the variadic tuple and the
    // keyword dict alive while the body reads them.
    Args a;
    parse_args(*spec, args, PyVectorcall_NARGS(nargs), kwnames, a);
    return spec->impl(a);
  });
}

// Shared by every builtin made here. Builtins keep a pointer to the definition, so it needs static
// storage.
PyMethodDef g_dispatch_def = {"native", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dispatch)),
                              METH_FASTCALL | METH_KEYWORDS, nullptr};

// The code objects of the two trampoline forms, compiled once per module
// load: the general `def f(*args, **kwargs)`, and `def f(self)` for methods
// that take nothing but the instance (validators, small queries). Those are
// called on every validation, and with a fixed signature the interpreter
// passes the instance straight through instead of packing *args and
// **kwargs; a wrong argument count then raises the interpreter's own
// TypeError for a def.
StaticRef g_general_code;
StaticRef g_self_only_code;
// This and the Parameter class are filled by template_code, so make_function has to call that
// before it reads either.
StaticRef g_signature_cls;
StaticRef g_parameter_cls;

// The inner function's code of `def __factory(impl): <inner def>`.
PyObject* compile_template(StaticRef& slot, const char* inner_def) {
  if (slot) return slot.get();
  // Nesting the trampoline inside a factory makes `impl` a free variable, which make_function
  // later supplies through a closure cell. The factory is compiled but never run; only the inner
  // code object is taken from it.
  std::string src = std::string("def __factory(impl):\n") + inner_def + "    return trampoline\n";
  Ref outer = check(Py_CompileString(src.c_str(), "<native>", Py_file_input));
  // The module code's constants hold __factory's code, whose constants hold
  // the trampoline's code.
  Ref consts = getattr(outer.get(), "co_consts");
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts.get()); ++i) {
    PyObject* c = PyTuple_GET_ITEM(consts.get(), i);
    if (!PyCode_Check(c)) continue;
    Ref inner = getattr(c, "co_consts");
    for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(inner.get()); ++j) {
      PyObject* d = PyTuple_GET_ITEM(inner.get(), j);
      if (PyCode_Check(d)) {
        slot.set(Ref::borrow(d));
        return d;
      }
    }
  }
  PyErr_SetString(PyExc_SystemError, "trampoline template not found");
  throw PyError{};
}

PyObject* template_code(bool self_only) {
  // Both attributes are looked up before either slot is set, so a failed lookup leaves both empty
  // and testing one slot is enough.
  if (!g_signature_cls) {
    Ref inspect = import("inspect");
    Ref sig = getattr(inspect, "Signature"), par = getattr(inspect, "Parameter");
    g_signature_cls.set(std::move(sig));
    g_parameter_cls.set(std::move(par));
  }
  if (self_only)
    return compile_template(g_self_only_code,
                            "    def trampoline(self):\n"
                            "        return impl(self)\n");
  return compile_template(g_general_code,
                          "    def trampoline(*args, **kwargs):\n"
                          "        return impl(*args, **kwargs)\n");
}

const char* parameter_kind(const Param& p, bool after_var_pos) {
  if (p.var_positional) return "VAR_POSITIONAL";
  if (p.var_keyword) return "VAR_KEYWORD";
  if (p.kw_only || after_var_pos) return "KEYWORD_ONLY";
  return "POSITIONAL_OR_KEYWORD";
}

}  // namespace

Ref make_function(FunctionSpec& spec, PyObject* globals, const char* owner_qualname) {
  // A method without declared parameters gets the fixed `self` form; everything else, including
  // class methods without parameters, gets the general one.
  PyObject* code = template_code(spec.binding == Binding::Method && spec.params.empty());
  std::string qualname = owner_qualname ? std::string(owner_qualname) + "." + spec.name : spec.name;

  // Defaults, evaluated once in the module namespace.
  const size_t n = spec.params.size();
  if (n > kMaxParams) {
    PyErr_Format(PyExc_SystemError, "%s: too many parameters", spec.name);
    throw PyError{};
  }
  // Has one entry per declared parameter, so parse_args can index it by parameter number. The
  // separate positional and keyword collections below serve the function's own attributes.
  Ref defaults = check(PyTuple_New(static_cast<Py_ssize_t>(n)));
  Ref pos_defaults = check(PyList_New(0)), kw_defaults = check(PyDict_New()),
      annotations = check(PyDict_New());
  Ref params = check(PyList_New(0));
  bool after_var_pos = false;
  // The spec leaves out self and cls, so they are added to the signature here without shifting the
  // indexes of the defaults tuple.
  if (spec.binding == Binding::Method || spec.binding == Binding::ClassMethod) {
    Ref kind = getattr(g_parameter_cls.get(), "POSITIONAL_OR_KEYWORD");
    Ref pname = str(spec.binding == Binding::Method ? "self" : "cls");
    Ref par = call(g_parameter_cls.get(), pname, kind);
    check_status(PyList_Append(params.get(), par.get()));
  }
  for (size_t i = 0; i < n; ++i) {
    const Param& p = spec.params[i];
    PyObject* value = Py_None;
    Ref holder;
    if (p.default_expr) {
      // The module namespace already holds __builtins__ (exec_module puts it
      // there), so evaluating in it adds nothing.
      holder = check(PyRun_String(p.default_expr, Py_eval_input, globals, globals));
      value = holder.get();
      if (p.kw_only || after_var_pos)
        check_status(PyDict_SetItemString(kw_defaults.get(), p.name, value));
      else
        check_status(PyList_Append(pos_defaults.get(), value));
    }
    PyTuple_SET_ITEM(defaults.get(), static_cast<Py_ssize_t>(i), Py_NewRef(value));
    Ref annotation;
    if (p.annotation) {
      annotation = str(p.annotation);
      check_status(PyDict_SetItemString(annotations.get(), p.name, annotation.get()));
    }
    Ref kind = getattr(g_parameter_cls.get(), parameter_kind(p, after_var_pos));
    Ref pname = str(p.name);
    // Parameter.empty marks a missing default or annotation, which keeps a required parameter
    // distinct from one whose default is None. The temporaries holding it last until the end of
    // the full expression, so the raw pointers stay valid during the call.
    Ref par =
        call(g_parameter_cls.get(), pname, kind,
             kw("default", p.default_expr ? value : getattr(g_parameter_cls.get(), "empty").get()),
             kw("annotation", annotation ? annotation.get() : getattr(g_parameter_cls.get(), "empty").get()));
    check_status(PyList_Append(params.get(), par.get()));
    // Set after the variadic parameter itself is handled, so it affects the ones that follow.
    if (p.var_positional) after_var_pos = true;
  }
  Ref returns;
  if (spec.returns) {
    returns = str(spec.returns);
    check_status(PyDict_SetItemString(annotations.get(), "return", returns.get()));
  }
  spec.defaults.set(std::move(defaults));

  // Stores the bare address of the spec without a destructor: the capsule neither copies nor owns
  // it. The name is NULL, and dispatch must ask for the same name or the lookup fails.
  Ref capsule = check(PyCapsule_New(&spec, nullptr, nullptr));
  Ref impl = check(PyCFunction_NewEx(&g_dispatch_def, capsule.get(), nullptr));
  Ref name = str(spec.name), qual = str(qualname);
  Ref replace = getattr(code, "replace");
  // The template code is shared, so `replace` makes a copy with this function's names; the new
  // function takes its `__name__` from co_name.
  Ref renamed = call(replace, kw("co_name", name), kw("co_qualname", qual));
  Ref fn = check(PyFunction_NewWithQualName(renamed.get(), globals, qual.get()));
  // The trampoline has exactly one free variable, `impl`, so the closure must be a tuple of one
  // cell, and it must be in place before the first call.
  Ref cell = check(PyCell_New(impl.get()));
  Ref closure = tuple({cell.get()});
  check_status(PyFunction_SetClosure(fn.get(), closure.get()));
  // These attributes are for introspection. The general trampoline takes `*args, **kwargs`, so the
  // interpreter does not apply them; parse_args fills gaps from spec.defaults, and changing
  // `__defaults__` later does not alter calls.
  if (PyList_GET_SIZE(pos_defaults.get()) > 0) {
    Ref t = check(PyList_AsTuple(pos_defaults.get()));
    check_status(PyFunction_SetDefaults(fn.get(), t.get()));
  }
  if (PyDict_GET_SIZE(kw_defaults.get()) > 0)
    check_status(PyFunction_SetKwDefaults(fn.get(), kw_defaults.get()));
  setattr(fn.get(), "__annotations__", annotations.get());
  setattr(fn.get(), "__doc__", Py_None);
  Ref name_key = str("__name__");
  PyObject* modname = PyDict_GetItemWithError(globals, name_key.get());
  if (modname == nullptr && PyErr_Occurred()) throw PyError{};
  if (modname) setattr(fn.get(), "__module__", modname);
  // The Signature constructor checks names and order, so a spec with a required positional
  // parameter after one with a default, or with a repeated name, fails here at load.
  Ref sig =
      call(g_signature_cls.get(), params,
           kw("return_annotation", returns ? returns.get() : getattr(g_signature_cls.get(), "empty").get()));
  setattr(fn.get(), "__signature__", sig.get());
  return fn;
}

void add_function(PyObject* target, FunctionSpec& spec, PyObject* globals, const char* owner_qualname) {
  Ref fn = make_function(spec, globals, owner_qualname);
  // Instance methods stay unwrapped, because a plain function already binds self when looked up on
  // an instance.
  if (spec.binding == Binding::ClassMethod || spec.binding == Binding::StaticMethod) {
    PyTypeObject* wrapper = spec.binding == Binding::ClassMethod ? &PyClassMethod_Type : &PyStaticMethod_Type;
    fn = call(reinterpret_cast<PyObject*>(wrapper), fn);
  }
  // A class namespace or module dict takes the entry directly, while a finished class goes through
  // attribute assignment, which also updates the type's slots and caches.
  if (PyDict_Check(target))
    check_status(PyDict_SetItemString(target, spec.name, fn.get()));
  else
    check_status(PyObject_SetAttrString(target, spec.name, fn.get()));
}

}  // namespace zz
