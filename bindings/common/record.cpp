/*
 * Builds Python classes from a Spec, whose instances keep their field values in an array of object
 * pointers right after the object header. create_type registers each class with its Spec and
 * constructor parameters, and the type's slot functions find that entry through info_of, which
 * walks the base chain so that Python subclasses work too. Records are built by fill, reached from
 * record_new for Python calls and from make and make_prevalidated for C++ calls.
 * attach_dataclass_metadata needs a class that create_type has already registered.
 */
#include "record.h"

#include <string>

#include "call.h"
#include "function.h"
#include "loader.h"

namespace zz::record {
namespace {

// The Spec is not copied: create_type stores the address of its caller's object. That object must
// outlive the class, and its fields must not move, because the descriptors of writable fields
// point at them.
struct TypeInfo {
  PyTypeObject* type;
  Spec* spec;
  FunctionSpec* init;  // the constructor's parameters, for the parser
};

// Each entry holds a strong reference to its type, so no other object can
// ever take a registered type's address (a failed module load leaves its
// types here, alive and unused).
std::vector<TypeInfo>& registry() {
  static std::vector<TypeInfo> r;
  return r;
}

// The nearest registered class on the base chain, or null. The result points into the registry's
// vector, so it must not be kept across a create_type call, whose push_back can move the entries.
const TypeInfo* info_of(PyTypeObject* type) noexcept {
  for (PyTypeObject* t = type; t != nullptr; t = t->tp_base) {
    for (const TypeInfo& i : registry())
      if (i.type == t) return &i;
  }
  return nullptr;
}

// Field i lives at sizeof(PyObject) + i pointers, the same sum create_type uses for its member
// offsets; the two must change together. With a 16-byte header and 8-byte pointers, field 2 is at
// byte 32.
inline PyObject** slots(PyObject* self) noexcept {
  return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + sizeof(PyObject));
}

// Stands in the defaults tuple for a field whose default is made anew for
// each record; never stored in a record.
PyObject* factory_marker() {
  // A bare object() made once and recognised by identity. Its reference is not given back, so no
  // other object can take its address.
  static PyObject* marker = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
  return marker;
}

// "Expected <what>, got <type>" unless `value` is exactly of `exact` or None.
PyObject* exact_or_none(PyObject* value, PyTypeObject* exact, const char* what) {
  if (value == Py_None || Py_IS_TYPE(value, exact)) return Py_NewRef(value);
  PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", what, Py_TYPE(value)->tp_name);
  return nullptr;
}

// Tests (and for Bool and Int converts) one field value; returns a new reference.
PyObject* checked_value(const Field& f, PyObject* value) {
  switch (f.kind) {
    case FieldKind::Int:
      if (value == Py_None || PyLong_CheckExact(value)) return Py_NewRef(value);
      // True is not exactly an int, so it arrives here and is stored as 1; 2.7 becomes 2. A str
      // fails PyNumber_Check and is refused, even "3".
      if (PyNumber_Check(value)) return PyNumber_Long(value);
      PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "int", Py_TYPE(value)->tp_name);
      return nullptr;
    case FieldKind::Dict:
      return exact_or_none(value, &PyDict_Type, "dict");
    case FieldKind::List:
      return exact_or_none(value, &PyList_Type, "list");
    case FieldKind::Any:
      return Py_NewRef(value);
    case FieldKind::Bool: {
      // None is not kept here as it is for the other kinds: it becomes False.
      int t = PyObject_IsTrue(value);
      if (t < 0) return nullptr;
      return Py_NewRef(t ? Py_True : Py_False);
    }
    case FieldKind::Tuple:
      return exact_or_none(value, &PyTuple_Type, "tuple");
    case FieldKind::Record: {
      if (value == Py_None) return Py_NewRef(value);
      // Read through the pointer at each check, so the class may be bound after the Spec is set
      // up; until then a value other than None raises SystemError.
      PyObject* type = f.type ? f.type->get() : nullptr;
      if (type == nullptr) {
        PyErr_Format(PyExc_SystemError, "class of field '%s' is not loaded", f.name);
        return nullptr;
      }
      // Unlike the exact dict, list and tuple tests, subclasses of the field's class are accepted.
      int ok = PyObject_IsInstance(value, type);
      if (ok < 0) return nullptr;
      if (ok) return Py_NewRef(value);
      PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(value)->tp_name,
                   reinterpret_cast<PyTypeObject*>(type)->tp_name);
      return nullptr;
    }
  }
  return nullptr;
}

// Allocates `type`, tests and stores `values` (one per field, defaults
// already filled), then runs __post_init__ when the spec asks for it.
Ref fill(PyTypeObject* type, const Spec& spec, PyObject* const* values, bool post_init = true) {
  // tp_alloc returns zeroed memory that the collector already tracks. Slots not yet filled are
  // therefore null, and a throw halfway lets record_traverse and record_clear skip them.
  Ref self = check(type->tp_alloc(type, 0));
  const size_t n = spec.fields.size();
  for (size_t i = 0; i < n; ++i) {
    const Field& f = spec.fields[i];
    // Only the marker triggers the factory; a value the caller passed is checked instead. What the
    // factory returns is stored without going through checked_value.
    PyObject* v = f.default_factory && values[i] == factory_marker()
                      ? PyObject_CallNoArgs(reinterpret_cast<PyObject*>(f.default_factory))
                      : checked_value(f, values[i]);
    if (!v) throw PyError{};
    slots(self.get())[i] = v;
  }
  // Runs last, so the hook finds the slots filled. Its result is dropped, but an exception from it
  // discards the record.
  if (spec.post_init && post_init) call_method(self.get(), "__post_init__");
  return self;
}

PyObject* record_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    // For a Python subclass this is the entry of its registered base, while `type` stays the
    // subclass, so fill allocates the subclass with the base's fields.
    const TypeInfo* info = info_of(type);
    if (!info) {
      PyErr_Format(PyExc_TypeError, "cannot create '%.200s' instances", type->tp_name);
      throw PyError{};
    }
    Args parsed;
    parse_call(*info->init, {}, args, kwds, parsed);
    // create_type refuses more than kMaxParams fields, so this array is large enough for one value
    // per field.
    PyObject* values[kMaxParams];
    for (size_t i = 0; i < parsed.size(); ++i) values[i] = parsed[i];
    return fill(type, *info->spec, values).release();
  });
}

int record_traverse(PyObject* self, visitproc visit, void* arg) {
  // An instance of a heap type owns a reference to that type, so the collector has to be told of
  // it.
  Py_VISIT(Py_TYPE(self));
  const TypeInfo* info = info_of(Py_TYPE(self));
  if (info) {
    for (size_t i = 0; i < info->spec->fields.size(); ++i) Py_VISIT(slots(self)[i]);
  }
  return 0;
}

// Py_CLEAR empties a slot before releasing its value, so code run by that release sees null, not a
// dying object. A cleared record can still be reached this way, which is why the readers of slots
// test for null.
int record_clear(PyObject* self) {
  const TypeInfo* info = info_of(Py_TYPE(self));
  if (info) {
    for (size_t i = 0; i < info->spec->fields.size(); ++i) Py_CLEAR(slots(self)[i]);
  }
  return 0;
}

void record_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  // Has to come before the fields are released, so that a collection started by one of those
  // releases does not visit this half-emptied object.
  PyObject_GC_UnTrack(self);
  // Records nest (a term whose factor is a term, ...): the trashcan defers
  // deep chains so freeing one cannot exhaust the C stack.
  Py_TRASHCAN_BEGIN(self, record_dealloc) record_clear(self);
  tp->tp_free(self);
  // The type's reference goes last: `self` is already freed, hence the saved `tp`, and tp_free was
  // read from the type.
  Py_DECREF(tp);
  Py_TRASHCAN_END
}

// Compares only for == and !=, and only between records of exactly the same class. For anything
// else, a subclass against its base included, NotImplemented lets Python try the other operand and
// then fall back on its defaults.
PyObject* record_richcompare(PyObject* a, PyObject* b, int op) {
  if ((op != Py_EQ && op != Py_NE) || Py_TYPE(a) != Py_TYPE(b)) Py_RETURN_NOTIMPLEMENTED;
  const TypeInfo* info = info_of(Py_TYPE(a));
  if (!info) Py_RETURN_NOTIMPLEMENTED;
  bool equal = true;
  for (size_t i = 0; i < info->spec->fields.size() && equal; ++i) {
    PyObject* x = slots(a)[i];
    PyObject* y = slots(b)[i];
    if (!x || !y) {
      PyErr_SetString(PyExc_AttributeError, "record field is not set");
      return nullptr;
    }
    // No identity shortcut: the field's own != decides, arrays included.
    Ref ne(PyObject_RichCompare(x, y, Py_NE));
    if (!ne) return nullptr;
    // A float NaN differs from itself, so a record holding one is unequal even to itself. An array
    // of several elements has no single truth value, so its error becomes the result of the
    // comparison.
    int t = PyObject_IsTrue(ne.get());
    if (t < 0) return nullptr;
    if (t) equal = false;
  }
  // For != on differing records, `equal` is false and op == Py_EQ is false, so the two match and
  // the answer is True.
  return Py_NewRef((equal == (op == Py_EQ)) ? Py_True : Py_False);
}

Ref fields_tuple(PyObject* self, const Spec& spec) {
  const Py_ssize_t n = static_cast<Py_ssize_t>(spec.fields.size());
  Ref t(PyTuple_New(n));
  if (!t) return t;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* v = slots(self)[i];
    // An empty slot counts as None here, whereas the comparison above raises for it.
    PyTuple_SET_ITEM(t.get(), i, Py_NewRef(v ? v : Py_None));
  }
  return t;
}

// Hashes the field values as a tuple, so a record with a list or dict in a field raises TypeError.
// As for any hash slot, -1 means that an error is set. create_type installs this only for a
// hashable Spec.
Py_hash_t record_hash(PyObject* self) {
  const TypeInfo* info = info_of(Py_TYPE(self));
  if (!info) return PyObject_HashNotImplemented(self);
  Ref t = fields_tuple(self, *info->spec);
  if (!t) return -1;
  // Hashing recurses through nested records in C: bound it as a call.
  if (Py_EnterRecursiveCall(" while hashing a record")) return -1;
  Py_hash_t h = PyObject_Hash(t.get());
  Py_LeaveRecursiveCall();
  return h;
}

Ref class_display_name(PyTypeObject* type) {
  Ref qual(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__qualname__"));
  // A failed lookup is dropped and __name__ is used instead, as it is for an empty or non-str
  // __qualname__; clear_refusal rethrows errors such as MemoryError.
  if (!qual) clear_refusal();
  if (qual && PyUnicode_Check(qual.get()) && PyUnicode_GET_LENGTH(qual.get()) > 0) return qual;
  return getattr(reinterpret_cast<PyObject*>(type), "__name__");
}

// "Name(field=value, ...)"; the caller holds the recursion guard.
PyObject* repr_fields(PyObject* self) {
  const TypeInfo* info = info_of(Py_TYPE(self));
  Ref name = class_display_name(Py_TYPE(self));
  if (!info) return nullptr;
  Ref parts = check(PyList_New(0));
  for (size_t i = 0; i < info->spec->fields.size(); ++i) {
    PyObject* v = slots(self)[i];
    Ref r = check(PyObject_Repr(v ? v : Py_None));
    Ref item = check(PyUnicode_FromFormat("%s=%U", info->spec->fields[i].name, r.get()));
    check_status(PyList_Append(parts.get(), item.get()));
  }
  Ref body = check(PyUnicode_Join(str(", ").get(), parts.get()));
  return PyUnicode_FromFormat("%U(%U)", name.get(), body.get());
}

PyObject* record_repr(PyObject* self) {
  // A positive answer means this record is already being printed further up the same thread, as
  // when a list in one of its fields contains it; the inner one prints as "...".
  int entered = Py_ReprEnter(self);
  if (entered < 0) return nullptr;
  if (entered > 0) return PyUnicode_FromString("...");
  // guarded turns a C++ exception into a null result, so Py_ReprLeave below still runs. Skipping
  // it would leave the record marked, and later reprs would give "...".
  PyObject* result = guarded([&] { return repr_fields(self); });
  Py_ReprLeave(self);
  return result;
}

// A writable field's descriptor closure: the field and its slot.
struct FieldRef {
  const Field* field;
  size_t index;
};

int setter(PyObject* self, PyObject* value, void* closure) {
  const auto* ref = static_cast<const FieldRef*>(closure);
  // Python calls a setter with null for `del record.field`. ToNone carries on with None through
  // the ordinary check, so deleting a Bool field stores False.
  if (value == nullptr) {
    switch (ref->field->deletion) {
      case Deletion::ToNone:
        value = Py_None;
        break;
      case Deletion::NotImplemented:
        PyErr_SetString(PyExc_NotImplementedError, "__del__");
        return -1;
      case Deletion::Refuse:
        PyErr_Format(PyExc_AttributeError, "cannot delete attribute '%s'", ref->field->name);
        return -1;
    }
  }
  // Checked before the slot is touched, so a refused value leaves the old one in place.
  PyObject* v = checked_value(*ref->field, value);
  if (!v) return -1;
  // The new value is stored before the old one is released, because the release can run Python
  // code that reads this field.
  PyObject* old = slots(self)[ref->index];
  slots(self)[ref->index] = v;
  Py_XDECREF(old);
  return 0;
}

PyObject* getter(PyObject* self, void* closure) {
  const auto* ref = static_cast<const FieldRef*>(closure);
  PyObject* v = slots(self)[ref->index];
  if (!v) {
    PyErr_Format(PyExc_AttributeError, "field '%s' is not set", ref->field->name);
    return nullptr;
  }
  return Py_NewRef(v);
}

}  // namespace

const Spec* spec_of(PyTypeObject* type) noexcept {
  const TypeInfo* i = info_of(type);
  return i ? i->spec : nullptr;
}

// Creates and registers the class for `spec`, returning a new reference. The defaults tuple has
// one entry per field, in field order, since the constructor, make and the dataclass metadata
// index it by field number.
Ref create_type(PyObject* module, Spec& spec, PyObject* base) {
  const size_t n = spec.fields.size();
  if (n > kMaxParams) {
    PyErr_Format(PyExc_SystemError, "%s: too many fields", spec.name);
    throw PyError{};
  }
  // Defaults and the constructor's parameter table.
  Ref defaults = check(PyTuple_New(static_cast<Py_ssize_t>(n)));
  auto* init = new FunctionSpec{.name = "__init__", .impl = nullptr, .params = {}};
  for (size_t i = 0; i < n; ++i) {
    const Field& f = spec.fields[i];
    const bool has_default = f.default_factory || f.default_value;
    // default_value runs once per class, so records share the object it returns. Fields with a
    // factory get the marker, and required ones get None to fill the position; a null default_expr
    // tells those apart.
    Ref d = f.default_factory ? Ref::borrow(factory_marker())
            : f.default_value ? check(f.default_value())
                              : none();
    PyTuple_SET_ITEM(defaults.get(), static_cast<Py_ssize_t>(i), d.release());
    init->params.push_back(Param{.name = f.name, .default_expr = has_default ? "default" : nullptr});
  }
  init->defaults.set(Ref::borrow(defaults.get()));
  spec.defaults.set(std::move(defaults));

  // Read-only fields are member descriptors; writable ones get a checked setter.
  auto* members = new std::vector<PyMemberDef>();
  // Allocated and not freed here, since a type keeps pointers to its getset table and closures,
  // and the registry keeps the type alive for good.
  auto* getsets = new std::vector<PyGetSetDef>();
  for (size_t i = 0; i < n; ++i) {
    Field& f = spec.fields[i];
    Py_ssize_t offset = static_cast<Py_ssize_t>(sizeof(PyObject) + i * sizeof(PyObject*));
    if (f.writable)
      getsets->push_back(PyGetSetDef{f.name, getter, setter, nullptr, new FieldRef{&f, i}});
    else
      members->push_back(PyMemberDef{f.name, Py_T_OBJECT_EX, offset, Py_READONLY, nullptr});
  }
  // An entry with a null name ends each table. It must be the last push_back, because data() is
  // handed to the type below and a later growth could move the array.
  members->push_back(PyMemberDef{nullptr, 0, 0, 0, nullptr});
  getsets->push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});

  auto* type_slots = new std::vector<PyType_Slot>{
      {Py_tp_new, reinterpret_cast<void*>(record_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(record_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(record_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(record_clear)},
      {Py_tp_richcompare, reinterpret_cast<void*>(record_richcompare)},
      {Py_tp_hash, reinterpret_cast<void*>(spec.hashable ? record_hash : PyObject_HashNotImplemented)},
      {Py_tp_repr, reinterpret_cast<void*>(record_repr)},
      {Py_tp_members, members->data()},
      {Py_tp_getset, getsets->data()},
      {0, nullptr},
  };
  // The instance size is the header plus one pointer per field: with a 16-byte header and 8-byte
  // pointers, three fields make 40 bytes.
  auto* pyspec =
      new PyType_Spec{spec.name, static_cast<int>(sizeof(PyObject) + n * sizeof(PyObject*)), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, type_slots->data()};
  Ref bases;
  if (base) bases = tuple({base});
  Ref type = check(PyType_FromModuleAndSpec(module, pyspec, bases.get()));
  auto* tp = reinterpret_cast<PyTypeObject*>(type.get());
  // Needed before the first instance: record_new refuses a class it cannot find here, and
  // traversal would not see the fields.
  registry().push_back(TypeInfo{tp, &spec, init});
  Py_INCREF(type.get());

  Ref annotations = check(PyDict_New());
  for (const Field& f : spec.fields)
    check_status(PyDict_SetItemString(annotations.get(), f.name, str(f.annotation).get()));
  setattr(type.get(), "__annotations__", annotations.get());
  return type;
}

// Lets make_dataclass build a throwaway class with the same fields, then copies its field
// descriptions and parameters to the record type. The record's own constructor and comparison stay
// as they are. The attributes are set at the end, so a failure while building leaves the type
// unchanged.
void attach_dataclass_metadata(PyObject* type) {
  const TypeInfo* info = info_of(reinterpret_cast<PyTypeObject*>(type));
  if (!info) {
    PyErr_SetString(PyExc_TypeError, "not a record type");
    throw PyError{};
  }
  const Spec& spec = *info->spec;
  Ref dataclasses = import("dataclasses");
  Ref make_dc = getattr(dataclasses, "make_dataclass"), field_fn = getattr(dataclasses, "field");
  // The standard machinery makes the field descriptions and parameters, so
  // they are exactly what dataclasses.fields and replace expect.
  Ref specs = check(PyList_New(0)), match = check(PyTuple_New(static_cast<Py_ssize_t>(spec.fields.size())));
  for (size_t i = 0; i < spec.fields.size(); ++i) {
    const Field& f = spec.fields[i];
    Ref name = str(f.name), ann = str(f.annotation);
    Ref item;
    if (f.default_factory) {
      Ref fld = call(field_fn, kw("default_factory", reinterpret_cast<PyObject*>(f.default_factory)));
      item = tuple({name.get(), ann.get(), fld.get()});
    } else if (f.default_value) {
      // Takes the object already in the defaults tuple instead of calling default_value again, so
      // the metadata shows the very default the constructor uses.
      PyObject* d = PyTuple_GET_ITEM(spec.defaults.get(), static_cast<Py_ssize_t>(i));
      Ref fld = call(field_fn, kw("default", d));
      item = tuple({name.get(), ann.get(), fld.get()});
    } else {
      item = tuple({name.get(), ann.get()});
    }
    check_status(PyList_Append(specs.get(), item.get()));
    // The tuple takes over `name`, so this must follow its use in `item`.
    PyTuple_SET_ITEM(match.get(), static_cast<Py_ssize_t>(i), name.release());
  }
  Ref cls_name = getattr(type, "__name__");
  Ref model = call(make_dc, cls_name, specs, kw("frozen", spec.frozen ? Py_True : Py_False));
  Ref inspect = import("inspect");
  // Fields with a default factory show the dataclass's own marker as default.
  Ref model_sig = call_method(inspect.get(), "signature", model);
  Ref model_pars = getattr(model_sig, "parameters");
  Ref fields = getattr(model, "__dataclass_fields__"), params = getattr(model, "__dataclass_params__");
  // The constructor's signature, as a dataclass's __init__ shows it.
  Ref sig_cls = getattr(inspect, "Signature"), par_cls = getattr(inspect, "Parameter");
  Ref kind = getattr(par_cls, "POSITIONAL_OR_KEYWORD"), empty = getattr(par_cls, "empty");
  Ref pars = check(PyList_New(0));
  for (size_t i = 0; i < spec.fields.size(); ++i) {
    const Field& f = spec.fields[i];
    Ref name = str(f.name), ann = str(f.annotation);
    Ref d = Ref::borrow(f.default_value ? PyTuple_GET_ITEM(spec.defaults.get(), static_cast<Py_ssize_t>(i))
                                        : empty.get());
    if (f.default_factory) d = getattr(getitem(model_pars.get(), name.get()), "default");
    Ref par = call(par_cls, name, kind, kw("default", d), kw("annotation", ann));
    check_status(PyList_Append(pars.get(), par.get()));
  }
  Ref sig = call(sig_cls, pars, kw("return_annotation", Py_None));
  setattr(type, "__dataclass_fields__", fields.get());
  setattr(type, "__dataclass_params__", params.get());
  // Lets a match statement take the fields by position.
  setattr(type, "__match_args__", match.get());
  setattr(type, "__signature__", sig.get());
}

// Builds a record from one value per field, in field order; a null entry stands for the default.
// Values are borrowed. A registered class is filled directly, without parsing arguments, while a
// Python subclass is called like any other class.
Ref make(PyObject* type, std::initializer_list<PyObject*> values) {
  // The lookups below read the class's layout: refuse anything else first.
  if (!PyType_Check(type)) {
    PyErr_Format(PyExc_TypeError, "expected a record class, got %.200s", Py_TYPE(type)->tp_name);
    throw PyError{};
  }
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  const TypeInfo* info = nullptr;
  // Looks for the class itself, not its bases as info_of does: a subclass may have its own
  // constructor, which filling the slots directly would bypass.
  for (const TypeInfo& i : registry())
    if (i.type == tp) info = &i;
  const Spec* spec = info ? info->spec : spec_of(tp);
  if (!spec || values.size() != spec->fields.size()) {
    PyErr_SetString(PyExc_SystemError, "record::make: wrong class or field count");
    throw PyError{};
  }
  PyObject* vals[kMaxParams];
  size_t i = 0;
  for (PyObject* v : values) {
    vals[i] = v ? v : PyTuple_GET_ITEM(spec->defaults.get(), static_cast<Py_ssize_t>(i));
    if (!vals[i]) {
      PyErr_SetString(PyExc_SystemError, "record::make: missing required field");
      throw PyError{};
    }
    ++i;
  }
  if (info) return fill(tp, *spec, vals);
  // A subclass made in Python: its own constructor decides.
  Ref kwargs = check(PyDict_New());
  Ref empty = check(PyTuple_New(0));
  for (size_t k = 0; k < spec->fields.size(); ++k) {
    if (vals[k] == factory_marker()) continue;  // the subclass's constructor makes it
    // Passed by keyword, so the subclass may order its parameters differently but has to accept
    // these names.
    check_status(PyDict_SetItemString(kwargs.get(), spec->fields[k].name, vals[k]));
  }
  return check(PyObject_Call(type, empty.get(), kwargs.get()));
}

// Like make, but leaves out __post_init__ for values the caller has already validated. That holds
// only while the class's __post_init__ is still the `expected` object; if it was replaced, make
// runs the new one. Cases that do not fit, such as a subclass, a null `expected` or a wrong count,
// also go to make, which builds the record or raises the error.
Ref make_prevalidated(PyObject* type, std::initializer_list<PyObject*> values, PyObject* expected) {
  if (!PyType_Check(type)) return make(type, values);
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  const TypeInfo* info = nullptr;
  for (const TypeInfo& i : registry())
    if (i.type == tp) info = &i;
  if (!info || !expected || values.size() != info->spec->fields.size()) return make(type, values);
  Ref current = getattr(type, "__post_init__");
  if (current.get() != expected) return make(type, values);
  PyObject* vals[kMaxParams];
  size_t i = 0;
  for (PyObject* v : values) {
    vals[i] = v ? v : PyTuple_GET_ITEM(info->spec->defaults.get(), static_cast<Py_ssize_t>(i));
    if (!vals[i]) return make(type, values);
    ++i;
  }
  // Only the hook is skipped: fill still checks each value's type and calls the default factories.
  return fill(tp, *info->spec, vals, false);
}

}  // namespace zz::record
