/*
 * Turns declaration tables into live Python classes and typing objects. make_class and make_enum
 * resolve the base names in the module namespace `d`, then give zz::make_class a callback that
 * fills the new class's namespace through set_item. Nested classes come back to the same two
 * functions through the closures stored in AttrDecl, which receive the outer qualified name.
 * Building a table looks nothing up; names are resolved while the class is being made, so whatever
 * a table mentions must be in `d` by then.
 */
#include "_engine/model/model_builder.h"

#include <string_view>

#include "common/call.h"
#include "common/classes.h"

namespace zz::engine::model {

// Builds a new list on each call for StrList, so classes made from the same table don't share a
// mutable default. Bool and Int share `i_`, and the type tag alone tells them apart.
Ref Value::make() const {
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
      // PyList_SET_ITEM takes over the reference, hence the release(). If str() throws halfway,
      // `l` frees the list, and the slots not yet filled are NULL, which list deallocation
      // accepts.
      Ref l = check(PyList_New(static_cast<Py_ssize_t>(list_.size())));
      for (size_t i = 0; i < list_.size(); ++i)
        PyList_SET_ITEM(l.get(), static_cast<Py_ssize_t>(i), str(list_[i]).release());
      return l;
    }
  }
  PyErr_SetString(PyExc_SystemError, "unknown table value");
  throw PyError{};
}

Member field(const char* name, const char* annotation) { return FieldDecl{name, annotation, {}, false, {}}; }

// An empty `kwargs` gives the same declaration as the overload above, a required field, because
// fill_body calls Field only when the list has entries.
Member field(const char* name, const char* annotation, std::vector<KwArg> kwargs) {
  return FieldDecl{name, annotation, std::move(kwargs), false, {}};
}

// The `true` is has_default. It is needed because a default of None looks just like an unset
// Value, and without it fill_body would treat the field as required.
Member field_default(const char* name, const char* annotation, Value value) {
  return FieldDecl{name, annotation, {}, true, std::move(value)};
}

// Only the address of `spec` is stored. The non-const reference keeps a temporary FunctionSpec
// from binding here.
Member method(FunctionSpec& spec, Decorator decorator) { return MethodDecl{&spec, decorator}; }

Member config(const char* annotation, std::vector<KwArg> kwargs) {
  return AttrDecl{"model_config", annotation,
                  [kwargs = std::move(kwargs)](PyObject* d, const std::string&) -> Ref {
                    return call_with_kwargs(lookup_global(d, "ConfigDict").get(), kwargs);
                  }};
}

Member attr(const char* name, Value value, const char* annotation) {
  return AttrDecl{name, annotation,
                  [value = std::move(value)](PyObject*, const std::string&) { return value.make(); }};
}

// The null annotation keeps the nested class out of __annotations__, so it is not declared as a
// field.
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

// Dict insertion takes its own reference, so each made value may be dropped at the end of its
// statement.
Ref call_with_kwargs(PyObject* callable, const std::vector<KwArg>& kwargs) {
  Ref args = check(PyTuple_New(0)), kw = check(PyDict_New());
  for (const KwArg& k : kwargs) check_status(PyDict_SetItemString(kw.get(), k.name, k.value.make().get()));
  return check(PyObject_Call(callable, args.get(), kw.get()));
}

Ref field_object(PyObject* d, const std::vector<KwArg>& kwargs) {
  return call_with_kwargs(lookup_global(d, "Field").get(), kwargs);
}

void bind(PyObject* d, const char* name, const Ref& value) {
  check_status(PyDict_SetItemString(d, name, check(value).get()));
}

Ref subscript(PyObject* generic, std::initializer_list<PyObject*> args) {
  if (args.size() == 1) return getitem(generic, *args.begin());
  Ref key = tuple(args);
  return getitem(generic, key.get());
}

Ref subscript(PyObject* generic, const std::vector<Ref>& args) {
  if (args.size() == 1) return getitem(generic, args[0].get());
  Ref key = check(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  for (size_t i = 0; i < args.size(); ++i)
    PyTuple_SET_ITEM(key.get(), static_cast<Py_ssize_t>(i), args[i].new_ref());
  return getitem(generic, key.get());
}

// Union[X] of a single member is X itself, and typing raises TypeError for an empty list.
Ref union_of(const std::vector<Ref>& members) {
  Ref typing = import("typing");
  Ref u = getattr(typing, "Union");
  return subscript(u.get(), members);
}

Ref union_of_names(PyObject* d, std::initializer_list<const char*> names) {
  std::vector<Ref> members;
  for (const char* n : names) members.push_back(Ref::borrow(lookup_global(d, n).get()));
  return union_of(members);
}

// Pydantic picks the class by the value of the field called `tag`, so each named class needs that
// field with a Literal annotation.
Ref discriminated_union(PyObject* d, std::initializer_list<const char*> names, const char* tag) {
  Ref u = union_of_names(d, names);
  Ref f = field_object(d, {{"discriminator", tag}});
  return subscript(lookup_global(d, "Annotated").get(), {u.get(), f.get()});
}

namespace {

// f(a): one positional argument (call() with a lone Ref trips g++'s
// uninitialised-array warning on the empty keyword array).
Ref call1(PyObject* f, PyObject* a) { return check(PyObject_CallOneArg(f, a)); }

// Storing with PyDict_SetItem would bypass the bookkeeping by which enum learns its members, and
// the enumeration would come out empty.
void set_item(PyObject* ns, const char* name, PyObject* value) {
  Ref key = str(name);
  // The namespace may be a mapping of the metaclass (enum's _EnumDict), so
  // items go through its own __setitem__.
  check_status(PyObject_SetItem(ns, key.get(), value));
}

Ref decorate(PyObject* d, Ref fn, Decorator decorator) {
  switch (decorator) {
    case Decorator::None:
      return fn;
    case Decorator::ModelValidatorAfter: {
      Ref mode = str("after");
      Ref deco = call(lookup_global(d, "model_validator").get(), kw("mode", mode));
      return call1(deco.get(), fn.get());
    }
    case Decorator::Property:
      return call1(reinterpret_cast<PyObject*>(&PyProperty_Type), fn.get());
    case Decorator::Override:
      return call1(lookup_global(d, "override").get(), fn.get());
  }
  PyErr_SetString(PyExc_SystemError, "unknown decorator");
  throw PyError{};
}

Ref make_method(PyObject* d, const MethodDecl& m, const std::string& qualname) {
  Ref fn = make_function(*m.spec, d, qualname.c_str());
  if (m.spec->binding == Binding::ClassMethod || m.spec->binding == Binding::StaticMethod) {
    PyTypeObject* wrapper =
        m.spec->binding == Binding::ClassMethod ? &PyClassMethod_Type : &PyStaticMethod_Type;
    // Decorators that expect a function (override) go inside the wrapper.
    Ref inner = decorate(d, std::move(fn), m.decorator);
    return call1(reinterpret_cast<PyObject*>(wrapper), inner.get());
  }
  return decorate(d, std::move(fn), m.decorator);
}

// Fills a class namespace (past its module and qualified name): annotations,
// members.
void fill_body(PyObject* d, PyObject* ns, const std::string& qualname, const std::vector<Member>& body) {
  // First pass: annotations only. The dict is made at the first annotated member, so a class
  // without one gets no __annotations__ entry. Methods leave `text` null and are skipped.
  Ref annotations;
  for (const Member& m : body) {
    const char* name = nullptr;
    const char* text = nullptr;
    if (auto* f = std::get_if<FieldDecl>(&m)) name = f->name, text = f->annotation;
    if (auto* a = std::get_if<AttrDecl>(&m)) name = a->name, text = a->annotation;
    if (!text) continue;
    if (!annotations) {
      annotations = check(PyDict_New());
      set_item(ns, "__annotations__", annotations.get());
    }
    check_status(PyDict_SetItemString(annotations.get(), name, str(text).get()));
  }

  // Second pass: values. Field(...) wins over a plain default. A field with neither stores nothing
  // here, so its annotation alone makes it required: field("input", "Dataset") only adds an
  // annotation, while field_default("type", ...) also sets the attribute.
  for (const Member& m : body) {
    if (auto* f = std::get_if<FieldDecl>(&m)) {
      if (!f->field.empty())
        set_item(ns, f->name, field_object(d, f->field).get());
      else if (f->has_default)
        set_item(ns, f->name, f->default_value.make().get());
    } else if (auto* me = std::get_if<MethodDecl>(&m)) {
      set_item(ns, me->spec->name, make_method(d, *me, qualname).get());
    } else if (auto* a = std::get_if<AttrDecl>(&m)) {
      if (!a->make) continue;  // annotation only
      set_item(ns, a->name, check(a->make(d, qualname)).get());
    }
  }
}

std::string qualified(const char* outer, const char* name) {
  return outer ? std::string(outer) + "." + name : std::string(name);
}

Ref bases_tuple(PyObject* d, const std::vector<const char*>& names) {
  Ref bases = check(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
  for (size_t i = 0; i < names.size(); ++i)
    PyTuple_SET_ITEM(bases.get(), static_cast<Py_ssize_t>(i), Py_NewRef(lookup_global(d, names[i]).get()));
  return bases;
}

// A data model's attributes it lacks fail in the interpreter itself: the
// model library's __getattr__ would ask the class through its metaclass
// first, and validating records from each other's attributes asks for many
// absent names. The records have no private attributes or extra fields, so
// the answer is the same. Subclasses get the model library's own __getattr__
// back when they add either (_pydantic.init_subclass).
void fail_absent_names_plainly(PyObject* ns) {
  // Python calls __getattr__ after normal lookup has failed. object.__getattribute__ then repeats
  // the plain lookup and raises AttributeError.
  Ref plain = getattr(reinterpret_cast<PyObject*>(&PyBaseObject_Type), "__getattribute__");
  set_item(ns, "__getattr__", plain.get());
  Ref hook = getattr(import("zedozevaza.bindings._pydantic"), "init_subclass");
  set_item(ns, "__pydantic_init_subclass__",
           call1(reinterpret_cast<PyObject*>(&PyClassMethod_Type), hook.get()).get());
}

// Matches a table whose one base is spelled "BaseModel"; a class derived from another model does
// not match and simply inherits. The size test must come first, since front() of an empty vector
// is undefined.
bool is_data_model(const ClassSpec& spec) {
  return spec.bases.size() == 1 && std::string_view(spec.bases.front()) == "BaseModel";
}

}  // namespace

Ref make_class(PyObject* d, const ClassSpec& spec, const char* outer_qualname) {
  Ref bases = bases_tuple(d, spec.bases);
  Ref kwds;
  if (!spec.class_kwargs.empty()) {
    kwds = check(PyDict_New());
    for (const KwArg& k : spec.class_kwargs)
      check_status(PyDict_SetItemString(kwds.get(), k.name, k.value.make().get()));
  }
  // For outer "A" and name "B" the qualified name is "A.B"; with no outer it is just "B".
  // fill_body passes it on to the methods and nested classes.
  const std::string qualname = qualified(outer_qualname, spec.name);
  return zz::make_class(d, spec.name, qualname, bases.get(), kwds.get(), [&](PyObject* ns) {
    // The body goes in first, so the two entries that follow replace table members of the same
    // names.
    fill_body(d, ns, qualname, spec.body);
    if (is_data_model(spec)) fail_absent_names_plainly(ns);
  });
}

Ref make_enum(PyObject* d, const EnumSpec& spec, const char* outer_qualname) {
  Ref bases = bases_tuple(d, {spec.base});
  const std::string qualname = qualified(outer_qualname, spec.name);
  return zz::make_class(d, spec.name, qualname, bases.get(), nullptr, [&](PyObject* ns) {
    for (const EnumMember& m : spec.members) set_item(ns, m.name, str(m.value).get());
    // Methods after the members, as in a class statement; the namespace
    // already holds __module__ and __qualname__.
    for (const Member& m : spec.body) {
      auto* me = std::get_if<MethodDecl>(&m);
      if (!me) {
        PyErr_Format(PyExc_SystemError, "%s: enumerations take methods only", spec.name);
        throw PyError{};
      }
      set_item(ns, me->spec->name, make_method(d, *me, qualname).get());
    }
  });
}

void define_class(PyObject* d, const ClassSpec& spec) { bind(d, spec.name, make_class(d, spec)); }

void define_enum(PyObject* d, const EnumSpec& spec) { bind(d, spec.name, make_enum(d, spec)); }

}  // namespace zz::engine::model
