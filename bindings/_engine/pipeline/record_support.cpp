#include "_engine/pipeline/record_support.h"

#include "_engine/engine.h"
#include "common/call.h"
#include "common/module.h"

namespace zz::engine::pipeline {

PyObject* Name::get() {
  if (!ref_) {
    Ref s(PyUnicode_InternFromString(text_));
    if (!s) throw PyError{};
    ref_.set(std::move(s));
  }
  return ref_.get();
}

Ref attr(PyObject* obj, Name& name) { return check(PyObject_GetAttr(obj, name.get())); }

PyObject* global(const char* name) {
  PyObject* d = module_dict();
  PyObject* v = d ? PyDict_GetItemString(d, name) : nullptr;
  if (!v) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_SystemError, "%s is not defined", name);
    throw PyError{};
  }
  return v;
}

bool is_instance(PyObject* obj, const char* class_name) {
  int r = PyObject_IsInstance(obj, global(class_name));
  if (r < 0) throw PyError{};
  return r != 0;
}

Ref value_text(PyObject* member) {
  if (PyUnicode_CheckExact(member)) return Ref::borrow(member);
  // A text enumeration member holds its value as its own text.
  if (PyUnicode_Check(member)) return check(PyUnicode_FromObject(member));
  static Name value("value");
  Ref v = attr(member, value);
  return check(PyObject_Str(v.get()));
}

void fail_assertion(Ref message) {
  if (!debug_enabled()) return;
  PyErr_SetObject(PyExc_AssertionError, message.get());
  throw PyError{};
}

bool compare(PyObject* a, PyObject* b, int op) {
  int r = PyObject_RichCompareBool(a, b, op);
  if (r < 0) throw PyError{};
  return r != 0;
}

namespace {

// "<prefix>[...]" listing the value texts of the set's members in the set's
// own iteration order.
[[noreturn]] void raise_set_mismatch(const char* prefix, PyObject* members) {
  Ref texts(check(PyList_New(0)));
  Ref it = check(PyObject_GetIter(members));
  while (PyObject* m = PyIter_Next(it.get())) {
    Ref item(m);
    Ref text = value_text(item.get());
    check_status(PyList_Append(texts.get(), text.get()));
  }
  if (PyErr_Occurred()) throw PyError{};
  Ref shown = check(PyObject_Repr(texts.get()));
  PyErr_Format(PyExc_AssertionError, "%s%U", prefix, shown.get());
  throw PyError{};
}

Name kUnit("unit");
Name kResolution("resolution");

}  // namespace

void assert_units_match(std::span<PyObject* const> operands) {
  Ref units = check(PySet_New(nullptr));
  for (PyObject* op : operands) {
    Ref u = attr(op, kUnit);
    check_status(PySet_Add(units.get(), u.get()));
  }
  if (debug_enabled() && PySet_GET_SIZE(units.get()) > 1)
    raise_set_mismatch("All units must match, got ", units.get());
}

void assert_resolutions_match(std::span<PyObject* const> operands) {
  PyObject* dataset = global("Dataset");
  Ref datasets = check(PySet_New(nullptr));
  for (PyObject* op : operands) {
    int r = PyObject_IsInstance(op, dataset);
    if (r < 0) throw PyError{};
    if (r) check_status(PySet_Add(datasets.get(), op));
  }
  Ref resolutions = check(PySet_New(nullptr));
  Ref it = check(PyObject_GetIter(datasets.get()));
  while (PyObject* ds = PyIter_Next(it.get())) {
    Ref item(ds);
    Ref res = attr(item.get(), kResolution);
    check_status(PySet_Add(resolutions.get(), res.get()));
  }
  if (PyErr_Occurred()) throw PyError{};
  if (debug_enabled() && PySet_GET_SIZE(resolutions.get()) > 1)
    raise_set_mismatch("All Dataset resolutions must match, got ", resolutions.get());
}

namespace {

Ref resolution_member(const char* name) { return check(getattr(global("Resolution"), name)); }

Ref min_resolution_of(PyObject* condition) {
  if (is_instance(condition, "TimeOfDayCondition")) return resolution_member("HOURLY");
  if (is_instance(condition, "DayOfWeekCondition") || is_instance(condition, "ExcludeHolidaysCondition"))
    return resolution_member("DAILY");
  if (is_instance(condition, "MonthCondition")) return resolution_member("MONTHLY");
  if (Py_EnterRecursiveCall(" while finding a condition's resolution")) throw PyError{};
  struct Leave {
    ~Leave() { Py_LeaveRecursiveCall(); }
  } leave;
  if (is_instance(condition, "NotCondition")) {
    static Name inner("condition");
    Ref part = attr(condition, inner);
    return min_resolution_of(part.get());
  }
  // An and/or combination: the finest of its parts, the first of equals.
  static Name parts("conditions");
  Ref seq = attr(condition, parts);
  Ref it = check(PyObject_GetIter(seq.get()));
  Ref best;
  while (PyObject* p = PyIter_Next(it.get())) {
    Ref part(p);
    Ref res = min_resolution_of(part.get());
    if (!best || compare(res.get(), best.get(), Py_LT)) best = std::move(res);
  }
  if (PyErr_Occurred()) throw PyError{};
  if (!best) {
    PyErr_SetString(PyExc_ValueError, "min() iterable argument is empty");
    throw PyError{};
  }
  return best;
}

}  // namespace

Ref min_condition_resolution(PyObject* condition) { return min_resolution_of(condition); }

Param timeline_param(const char* name) {
  return Param{.name = name, .annotation = "Timeline", .kind = Kind::Instance, .type = &types::Timeline};
}

Param column_param(const char* name) { return Param{.name = name, .annotation = "int", .kind = Kind::Int}; }

Param convex_param(const char* name) { return Param{.name = name, .annotation = "bool", .kind = Kind::Bool}; }

Param operand_param(const char* name, const char* annotation) {
  return Param{.name = name, .annotation = annotation, .kw_only = true};
}

Param instance_param(const char* name, const char* annotation, const StaticRef& type, bool kw_only) {
  return Param{.name = name, .annotation = annotation, .kind = Kind::Instance, .kw_only = kw_only, .type = &type};
}

PyObject* raise_not_built(const char* what) {
  PyErr_Format(PyExc_NotImplementedError, "%s is not built yet", what);
  return nullptr;
}

}  // namespace zz::engine::pipeline
