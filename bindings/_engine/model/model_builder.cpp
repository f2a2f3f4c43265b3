#include "_engine/model/model_builder.h"

#include "_engine/model/names.h"
#include "common/call.h"
#include "common/classes.h"

namespace zz::engine::model {

Ref Value::make(PyObject* d) const {
  switch (type_) {
    case Type::None:
      return none();
    case Type::Bool:
      return boolean(i_ != 0);
    case Type::Int:
      return integer(i_);
    case Type::Float:
      return floating(f_);
    case Type::Str:
      return str(s_);
    case Type::StrList: {
      Ref l(PyList_New(static_cast<Py_ssize_t>(list_.size())));
      if (!l) return l;
      for (size_t i = 0; i < list_.size(); ++i) {
        Ref s = str(list_[i]);
        if (!s) return s;
        PyList_SET_ITEM(l.get(), static_cast<Py_ssize_t>(i), s.release());
      }
      return l;
    }
    case Type::Expr: {
      // Evaluated in a copy so that eval adds no __builtins__ to the module.
      Ref ns(PyDict_Copy(d));
      if (!ns) return ns;
      return Ref(PyRun_String(s_, Py_eval_input, ns.get(), ns.get()));
    }
    case Type::Object:
      return obj_;
  }
  PyErr_SetString(PyExc_SystemError, "unknown table value");
  return Ref();
}

Member field(const char* name, const char* annotation) { return FieldDecl{name, annotation, {}, false, {}}; }

Member field(const char* name, const char* annotation, std::vector<KwArg> kwargs) {
  return FieldDecl{name, annotation, std::move(kwargs), false, {}};
}

Member field_default(const char* name, const char* annotation, Value value) {
  return FieldDecl{name, annotation, {}, true, std::move(value)};
}

Member method(FunctionSpec& spec, Decorator decorator) { return MethodDecl{&spec, decorator}; }

Member config(const char* annotation, std::vector<KwArg> kwargs) {
  return AttrDecl{"model_config", annotation,
                  [kwargs = std::move(kwargs)](PyObject* d, const std::string&) -> Ref {
                    Ref cfg = lookup(d, "ConfigDict");
                    if (!cfg) return cfg;
                    return call_with_kwargs(d, cfg.get(), kwargs);
                  }};
}

Member attr(const char* name, Value value, const char* annotation) {
  return AttrDecl{name, annotation,
                  [value = std::move(value)](PyObject* d, const std::string&) { return value.make(d); }};
}

Member nested(ClassSpec spec) {
  const char* name = spec.name;
  return AttrDecl{name, nullptr, [spec = std::move(spec)](PyObject* d, const std::string& outer) {
                    return make_class(d, spec, outer.c_str());
                  }};
}

Member nested(EnumSpec spec) {
  const char* name = spec.name;
  return AttrDecl{name, nullptr, [spec = std::move(spec)](PyObject* d, const std::string& outer) {
                    return make_enum(d, spec, outer.c_str());
                  }};
}

Ref lookup(PyObject* d, const char* name) {
  PyObject* v = PyDict_GetItemString(d, name);
  if (!v) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_SystemError, "%s is not defined yet", name);
    return Ref();
  }
  return Ref::borrow(v);
}

Ref item(PyObject* d, Name& name) {
  PyObject* key = name.get();
  if (!key) return Ref();
  PyObject* v = PyDict_GetItemWithError(d, key);
  if (!v) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_SystemError, "%s is not defined yet", name.text);
    return Ref();
  }
  return Ref::borrow(v);
}

Ref call_with_kwargs(PyObject* d, PyObject* callable, const std::vector<KwArg>& kwargs) {
  Ref args(PyTuple_New(0)), kw(PyDict_New());
  if (!args || !kw) return Ref();
  for (const KwArg& k : kwargs) {
    Ref v = k.value.make(d);
    if (!v || PyDict_SetItemString(kw.get(), k.name, v.get()) < 0) return Ref();
  }
  return Ref(PyObject_Call(callable, args.get(), kw.get()));
}

Ref field_object(PyObject* d, const std::vector<KwArg>& kwargs) {
  Ref field = lookup(d, "Field");
  if (!field) return field;
  return call_with_kwargs(d, field.get(), kwargs);
}

bool bind(PyObject* d, const char* name, const Ref& value) {
  return value && PyDict_SetItemString(d, name, value.get()) == 0;
}

Ref subscript(PyObject* generic, std::initializer_list<PyObject*> args) {
  if (args.size() == 1) return getitem(generic, *args.begin());
  Ref key = tuple(args);
  if (!key) return key;
  return getitem(generic, key.get());
}

Ref subscript(PyObject* generic, const std::vector<Ref>& args) {
  if (args.size() == 1) return getitem(generic, args[0].get());
  Ref key(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  if (!key) return key;
  for (size_t i = 0; i < args.size(); ++i)
    PyTuple_SET_ITEM(key.get(), static_cast<Py_ssize_t>(i), args[i].new_ref());
  return getitem(generic, key.get());
}

Ref union_of(const std::vector<Ref>& members) {
  Ref typing = import("typing");
  if (!typing) return typing;
  Ref u = getattr(typing, "Union");
  if (!u) return u;
  return subscript(u.get(), members);
}

Ref union_of_names(PyObject* d, std::initializer_list<const char*> names) {
  std::vector<Ref> members;
  for (const char* n : names) {
    Ref c = lookup(d, n);
    if (!c) return c;
    members.push_back(std::move(c));
  }
  return union_of(members);
}

Ref discriminated_union(PyObject* d, std::initializer_list<const char*> names, const char* tag) {
  Ref u = union_of_names(d, names);
  if (!u) return u;
  Ref f = field_object(d, {{"discriminator", tag}});
  Ref annotated = lookup(d, "Annotated");
  if (!f || !annotated) return Ref();
  return subscript(annotated.get(), {u.get(), f.get()});
}

namespace {

// f(a): one positional argument (call() with a lone Ref trips g++'s
// uninitialised-array warning on the empty keyword array).
Ref call1(PyObject* f, PyObject* a) { return Ref(PyObject_CallOneArg(f, a)); }

bool set_item(PyObject* ns, const char* name, PyObject* value) {
  Ref key = str(name);
  // The namespace may be a mapping of the metaclass (enum's _EnumDict), so
  // items go through its own __setitem__.
  return key && PyObject_SetItem(ns, key.get(), value) == 0;
}

Ref decorate(PyObject* d, Ref fn, Decorator decorator) {
  switch (decorator) {
    case Decorator::None:
      return fn;
    case Decorator::ModelValidatorAfter: {
      Ref mv = lookup(d, "model_validator");
      if (!mv) return mv;
      Ref mode = str("after");
      Ref deco = call(mv, kw("mode", mode));
      if (!deco) return deco;
      return call1(deco.get(), fn.get());
    }
    case Decorator::Property:
      return call1(reinterpret_cast<PyObject*>(&PyProperty_Type), fn.get());
    case Decorator::Override: {
      Ref ov = lookup(d, "override");
      if (!ov) return ov;
      return call1(ov.get(), fn.get());
    }
  }
  PyErr_SetString(PyExc_SystemError, "unknown decorator");
  return Ref();
}

Ref make_method(PyObject* d, const MethodDecl& m, const std::string& qualname) {
  Ref fn = make_function(*m.spec, d, qualname.c_str());
  if (!fn) return fn;
  if (m.spec->binding == Binding::ClassMethod || m.spec->binding == Binding::StaticMethod) {
    PyTypeObject* wrapper =
        m.spec->binding == Binding::ClassMethod ? &PyClassMethod_Type : &PyStaticMethod_Type;
    // Decorators that expect a function (override) go inside the wrapper.
    Ref inner = decorate(d, std::move(fn), m.decorator);
    if (!inner) return inner;
    return call1(reinterpret_cast<PyObject*>(wrapper), inner.get());
  }
  return decorate(d, std::move(fn), m.decorator);
}

// Fills a class namespace: module, qualified name, annotations, members.
bool fill_body(PyObject* d, PyObject* ns, const std::string& qualname, const std::vector<Member>& body) {
  PyObject* modname = PyDict_GetItemString(d, "__name__");
  if (!modname) {
    PyErr_SetString(PyExc_SystemError, "module namespace without __name__");
    return false;
  }
  Ref qual = str(qualname);
  if (!qual || !set_item(ns, "__module__", modname) || !set_item(ns, "__qualname__", qual.get()))
    return false;

  Ref annotations;
  for (const Member& m : body) {
    const char* name = nullptr;
    const char* text = nullptr;
    if (auto* f = std::get_if<FieldDecl>(&m)) name = f->name, text = f->annotation;
    if (auto* a = std::get_if<AttrDecl>(&m)) name = a->name, text = a->annotation;
    if (!text) continue;
    if (!annotations) {
      annotations = Ref(PyDict_New());
      if (!annotations || !set_item(ns, "__annotations__", annotations.get())) return false;
    }
    Ref t = str(text);
    if (!t || PyDict_SetItemString(annotations.get(), name, t.get()) < 0) return false;
  }

  for (const Member& m : body) {
    if (auto* f = std::get_if<FieldDecl>(&m)) {
      Ref value;
      if (!f->field.empty())
        value = field_object(d, f->field);
      else if (f->has_default)
        value = f->default_value.make(d);
      else
        continue;
      if (!value || !set_item(ns, f->name, value.get())) return false;
    } else if (auto* me = std::get_if<MethodDecl>(&m)) {
      Ref fn = make_method(d, *me, qualname);
      if (!fn || !set_item(ns, me->spec->name, fn.get())) return false;
    } else if (auto* a = std::get_if<AttrDecl>(&m)) {
      if (!a->make) continue;  // annotation only
      Ref value = a->make(d, qualname);
      if (!value || !set_item(ns, a->name, value.get())) return false;
    }
  }
  return true;
}

std::string qualified(const char* outer, const char* name) {
  return outer ? std::string(outer) + "." + name : std::string(name);
}

Ref bases_tuple(PyObject* d, const std::vector<const char*>& names) {
  Ref bases(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
  if (!bases) return bases;
  for (size_t i = 0; i < names.size(); ++i) {
    Ref b = lookup(d, names[i]);
    if (!b) return b;
    PyTuple_SET_ITEM(bases.get(), static_cast<Py_ssize_t>(i), b.release());
  }
  return bases;
}

}  // namespace

Ref make_class(PyObject* d, const ClassSpec& spec, const char* outer_qualname) {
  Ref bases = bases_tuple(d, spec.bases);
  if (!bases) return bases;
  Ref kwds;
  if (!spec.class_kwargs.empty()) {
    kwds = Ref(PyDict_New());
    if (!kwds) return kwds;
    for (const KwArg& k : spec.class_kwargs) {
      Ref v = k.value.make(d);
      if (!v || PyDict_SetItemString(kwds.get(), k.name, v.get()) < 0) return Ref();
    }
  }
  const std::string qualname = qualified(outer_qualname, spec.name);
  return new_class(spec.name, bases.get(), kwds.get(),
                   [&](PyObject* ns) { return fill_body(d, ns, qualname, spec.body); });
}

Ref make_enum(PyObject* d, const EnumSpec& spec, const char* outer_qualname) {
  Ref bases = bases_tuple(d, {spec.base});
  if (!bases) return bases;
  const std::string qualname = qualified(outer_qualname, spec.name);
  return new_class(spec.name, bases.get(), nullptr, [&](PyObject* ns) {
    if (!fill_body(d, ns, qualname, {})) return false;
    for (const EnumMember& m : spec.members) {
      Ref v = str(m.value);
      if (!v || !set_item(ns, m.name, v.get())) return false;
    }
    // Methods after the members, as in a class statement; the namespace
    // already holds __module__ and __qualname__.
    for (const Member& m : spec.body) {
      auto* me = std::get_if<MethodDecl>(&m);
      if (!me) {
        PyErr_Format(PyExc_SystemError, "%s: enumerations take methods only", spec.name);
        return false;
      }
      Ref fn = make_method(d, *me, qualname);
      if (!fn || !set_item(ns, me->spec->name, fn.get())) return false;
    }
    return true;
  });
}

bool define_class(PyObject* d, const ClassSpec& spec) { return bind(d, spec.name, make_class(d, spec)); }

bool define_enum(PyObject* d, const EnumSpec& spec) { return bind(d, spec.name, make_enum(d, spec)); }

}  // namespace zz::engine::model
