/*
 * Supplies the checks and small builders that function records share when they validate themselves
 * and declare their methods. The checks read attributes from the operands, compare them and raise
 * AssertionError with the value texts in the message, but only while debug_enabled() holds; a
 * Python call that fails throws PyError either way. Resolutions are ordered by their declaration
 * position, taken from a tuple of members that is cached on first use, so Resolution must be in
 * the module namespace by then.
 */
#include "_engine/pipeline/record_support.h"

#include <vector>

#include "_engine/engine.h"
#include "_engine/timeline/timeline.h"
#include "common/call.h"
#include "common/module.h"

namespace zz::engine::pipeline {

Ref value_text(PyObject* member) {
  // An exact str is returned as it is, with a new reference; a str subclass goes on to be copied
  // to an exact str, which bypasses any __str__ of its class.
  if (PyUnicode_CheckExact(member)) return Ref::borrow(member);
  // A text enumeration member holds its value as its own text.
  if (PyUnicode_Check(member)) return check(PyUnicode_FromObject(member));
  Ref v = attr(member, names::value);
  return check(PyObject_Str(v.get()));
}

// Returns normally when assertions are off, so code after a call must still be correct there.
void fail_assertion(Ref message) {
  if (!debug_enabled()) return;
  PyErr_SetObject(PyExc_AssertionError, message.get());
  throw PyError{};
}

// Identical objects count as equal without their __eq__ being called, as PyObject_RichCompareBool
// does.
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
  // PyIter_Next gives NULL both at the end and on an error, so only this test tells them apart.
  if (PyErr_Occurred()) throw PyError{};
  Ref shown = check(PyObject_Repr(texts.get()));
  PyErr_Format(PyExc_AssertionError, "%s%U", prefix, shown.get());
  throw PyError{};
}

// Fails with `prefix` and the distinct values when `values` hold more than
// one. Values that are all the same object (validated records hold the
// enumeration members themselves) are one value without hashing them.
void check_one_value(const std::vector<Ref>& values, const char* prefix) {
  if (values.empty()) return;
  bool same = true;
  for (const Ref& v : values) same = same && v.get() == values.front().get();
  if (same) return;
  // Different objects may still be equal: two separate "a" strings leave one entry and pass, while
  // "a" and "b" leave two and raise. The set is built even with assertions off, so an unhashable
  // value raises in both modes.
  Ref distinct = check(PySet_New(nullptr));
  for (const Ref& v : values) check_status(PySet_Add(distinct.get(), v.get()));
  if (debug_enabled() && PySet_GET_SIZE(distinct.get()) > 1) raise_set_mismatch(prefix, distinct.get());
}

}  // namespace

void assert_units_match(std::span<PyObject* const> operands) {
  std::vector<Ref> units;
  units.reserve(operands.size());
  for (PyObject* op : operands) units.push_back(attr(op, names::unit));
  check_one_value(units, "All units must match, got ");
}

bool is_dataset(PyObject* op) {
  PyObject* dataset = global(names::Dataset);
  // A real subclass is an instance for the model library's check as well.
  if (PyType_Check(dataset) && PyObject_TypeCheck(op, reinterpret_cast<PyTypeObject*>(dataset))) return true;
  // The full isinstance protocol runs only for what the plain type check did not accept, and it
  // can raise.
  int r = PyObject_IsInstance(op, dataset);
  if (r < 0) throw PyError{};
  return r != 0;
}

// Operands that are not datasets are skipped, so a list without any dataset passes.
void assert_resolutions_match(std::span<PyObject* const> operands) {
  // The Dataset operands' resolutions; collecting the datasets in a set of
  // their own first would leave the same resolutions.
  std::vector<Ref> resolutions;
  resolutions.reserve(operands.size());
  for (PyObject* op : operands)
    if (is_dataset(op)) resolutions.push_back(attr(op, names::resolution));
  if (!resolutions.empty()) check_one_value(resolutions, "All Dataset resolutions must match, got ");
}

namespace {

// The Resolution members in declaration order, read once after loading.
StaticRef g_resolutions;

// Declaration position of a Resolution member, or -1 for anything else.
Py_ssize_t resolution_position(PyObject* r) {
  // Iterating an enumeration class yields its members in definition order, which makes the tuple
  // index usable as a rank.
  if (!g_resolutions) g_resolutions.set(check(PySequence_Tuple(global("Resolution"))));
  PyObject* members = g_resolutions.get();
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(members); ++i)
    if (PyTuple_GET_ITEM(members, i) == r) return i;
  return -1;
}

}  // namespace

// A later declared member is the greater one, and callers treat greater as coarser: positions 1
// and 3 with Py_GT give 1 > 3, false.
bool compare_resolutions(PyObject* a, PyObject* b, int op) {
  const Py_ssize_t pa = resolution_position(a), pb = resolution_position(b);
  // Without this fallback a value that is not a member would rank as -1, below every member.
  if (pa < 0 || pb < 0) return compare(a, b, op);
  switch (op) {
    case Py_LT:
      return pa < pb;
    case Py_LE:
      return pa <= pb;
    case Py_GT:
      return pa > pb;
    case Py_GE:
      return pa >= pb;
    case Py_EQ:
      return pa == pb;
    default:
      return pa != pb;
  }
}

Param timeline_param(const char* name) {
  return Param{.name = name, .annotation = "Timeline", .kind = Kind::Instance, .type = &types::Timeline};
}

Param column_param(const char* name) { return Param{.name = name, .annotation = "int", .kind = Kind::Int}; }

Param convex_param(const char* name) { return Param{.name = name, .annotation = "bool", .kind = Kind::Bool}; }

Param operand_param(const char* name, const char* annotation) {
  return Param{.name = name, .annotation = annotation, .kw_only = true};
}

// Only the address of `type` is kept, so the reference must outlive the Param.
Param instance_param(const char* name, const char* annotation, const StaticRef& type, bool kw_only) {
  return Param{
      .name = name, .annotation = annotation, .kind = Kind::Instance, .kw_only = kw_only, .type = &type};
}

// The dict keeps the order of `names` and holds its own references to the values.
PyObject* operands_of(PyObject* self, std::initializer_list<Name*> names) {
  Ref d = check(PyDict_New());
  for (Name* n : names) {
    Ref v = attr(self, *n);
    check_status(PyDict_SetItem(d.get(), n->get(), v.get()));
  }
  return d.release();
}

// The output message receives the output's resolution and then the record's; the order message
// receives the record's and then the input's. With Py_GT, a record at position 2 over an input at
// position 1 passes, and equal positions fail.
void check_resolution_change(PyObject* self, const char* output_message, int op, const char* order_message) {
  Ref input = attr(self, names::input), output = attr(self, names::output),
      resolution = attr(self, names::resolution);
  if (debug_enabled()) {
    Ref out_res = attr(output.get(), names::resolution);
    if (compare(out_res.get(), resolution.get(), Py_NE)) {
      Ref o = value_text(out_res.get()), r = value_text(resolution.get());
      fail_assertion(check(PyUnicode_FromFormat(output_message, o.get(), r.get())));
    }
    Ref in_res = attr(input.get(), names::resolution);
    if (!compare_resolutions(resolution.get(), in_res.get(), op)) {
      Ref r = value_text(resolution.get()), i = value_text(in_res.get());
      fail_assertion(check(PyUnicode_FromFormat(order_message, r.get(), i.get())));
    }
  }
  // Stands outside the debug block, so a missing unit attribute raises even with assertions off.
  assert_units_match({input.get(), output.get()});
}

Ref input_resolution(PyObject* record) {
  Ref input = attr(record, names::input);
  return attr(input.get(), names::resolution);
}

void check_condition_resolution(const char* record, PyObject* condition, PyObject* input_resolution) {
  // Computed before the debug test, so an error raised here surfaces in both modes.
  Ref required = timeline::min_condition_resolution(condition);
  // Py_LE accepts an input as fine as required or finer: required position 1 and input position 2
  // fail, since 2 <= 1 is false.
  if (!debug_enabled() || compare_resolutions(input_resolution, required.get(), Py_LE)) return;
  Ref r = value_text(required.get()), i = value_text(input_resolution);
  fail_assertion(
      check(PyUnicode_FromFormat("%s condition requires resolution %U or finer, but input has resolution %U",
                                 record, r.get(), i.get())));
}

}  // namespace zz::engine::pipeline
