// The records of the constant and arithmetic pipeline functions: Constant,
// Add, Subtract, Multiply, Divide, with their validators and the unit algebra
// of multiply and divide.
#include <string>
#include <vector>

#include "_engine/definitions.h"
#include "_engine/engine.h"
#include "_engine/model/model_builder.h"
#include "_engine/pipeline/record_support.h"
#include "common/call.h"
#include "common/module.h"

namespace zz::engine {
namespace {

using namespace pipeline;
using model::ClassSpec;
using model::Decorator;
using model::field;
using model::field_default;
using model::method;

Name kOutput("output"), kValue("value"), kResolution("resolution"), kUnit("unit"), kInputs("inputs"),
    kLeft("left"), kRight("right"), kNumerator("numerator"), kDenominator("denominator");

constexpr const char* kOperandsAnnotation = "dict[str, Operand | None]";
constexpr const char* kDataValue = "pd.Series | float";
constexpr const char* kAnyValue = "VariableSeries | pd.Series | float";

// {"<a>": self.<a>, "<b>": self.<b>}
PyObject* two_operands(PyObject* self, Name& a, Name& b) {
  Ref d = check(PyDict_New());
  Ref va = attr(self, a), vb = attr(self, b);
  check_status(PyDict_SetItem(d.get(), a.get(), va.get()));
  check_status(PyDict_SetItem(d.get(), b.get(), vb.get()));
  return d.release();
}

// ---- Constant ---------------------------------------------------------------

PyObject* constant_input_operands(Args&) { return PyDict_New(); }

PyObject* constant_compile(Args&) {
  PyErr_SetString(PyExc_NotImplementedError, "Constant is data-only; compile() is never dispatched");
  return nullptr;
}

PyObject* constant_validate(Args& a) {
  if (!debug_enabled()) return return_self(a);
  Ref output = attr(a.self, kOutput), resolution = attr(a.self, kResolution), level = attr(a.self, kValue);
  Ref out_res = attr(output.get(), kResolution);
  if (compare(out_res.get(), resolution.get(), Py_NE)) {
    Ref o = value_text(out_res.get()), r = value_text(resolution.get());
    fail_assertion(check(PyUnicode_FromFormat(
        "Constant output resolution (%U) must match function resolution (%U)", o.get(), r.get())));
  }
  Ref out_unit = attr(output.get(), kUnit), level_unit = attr(level.get(), kUnit);
  if (compare(out_unit.get(), level_unit.get(), Py_NE)) {
    Ref o = value_text(out_unit.get()), u = value_text(level_unit.get());
    fail_assertion(check(
        PyUnicode_FromFormat("Constant output unit (%U) must match value unit (%U)", o.get(), u.get())));
  }
  return return_self(a);
}

FunctionSpec kConstantInputOperands{.name = "input_operands",
                                    .impl = constant_input_operands,
                                    .returns = kOperandsAnnotation,
                                    .binding = Binding::Method};
FunctionSpec kConstantCompute{.name = "compute",
                              .impl = ZZ_NOT_BUILT("Constant.compute"),
                              .params = {timeline_param("timeline")},
                              .returns = "pd.Series",
                              .binding = Binding::Method};
FunctionSpec kConstantCompile{.name = "compile",
                              .impl = constant_compile,
                              .params = {timeline_param("_timeline"),
                                         column_param("_next_available_col"),
                                         convex_param("_assume_convex"),
                                         {.name = "_inputs", .annotation = kAnyValue, .var_keyword = true}},
                              .returns = "FunctionBlock",
                              .binding = Binding::Method};
FunctionSpec kConstantValidate{
    .name = "_validate", .impl = constant_validate, .returns = "Constant", .binding = Binding::Method};

// ---- Add --------------------------------------------------------------------

PyObject* add_input_operands(Args& a) {
  Ref inputs = attr(a.self, kInputs);
  Ref seq = check(PySequence_Fast(inputs.get(), "inputs must be a sequence"));
  Ref d = check(PyDict_New());
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref key = check(PyUnicode_FromFormat("input_%zd", i));
    check_status(PyDict_SetItem(d.get(), key.get(), PySequence_Fast_GET_ITEM(seq.get(), i)));
  }
  return d.release();
}

PyObject* add_validate(Args& a) {
  Ref inputs = attr(a.self, kInputs), output = attr(a.self, kOutput);
  // A tuple of our own: the validators read attributes, which may run code
  // that changes the record's list while its items are in use.
  Ref items = check(PySequence_Tuple(inputs.get()));
  const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
  PyObject** first = PySequence_Fast_ITEMS(items.get());
  std::vector<PyObject*> operands(first, first + n);
  operands.push_back(output.get());
  assert_units_match(operands);
  assert_resolutions_match(operands);
  return return_self(a);
}

FunctionSpec kAddInputOperands{.name = "input_operands",
                               .impl = add_input_operands,
                               .returns = kOperandsAnnotation,
                               .binding = Binding::Method};
FunctionSpec kAddCompute{.name = "compute",
                         .impl = ZZ_NOT_BUILT("Add.compute"),
                         .params = {timeline_param("_timeline"),
                                    {.name = "inputs", .annotation = kDataValue, .var_keyword = true}},
                         .returns = "pd.Series",
                         .binding = Binding::Method};
FunctionSpec kAddCompile{.name = "compile",
                         .impl = ZZ_NOT_BUILT("Add.compile"),
                         .params = {timeline_param("_timeline"),
                                    column_param("next_available_col"),
                                    convex_param("_assume_convex"),
                                    {.name = "inputs", .annotation = kAnyValue, .var_keyword = true}},
                         .returns = "FunctionBlock",
                         .binding = Binding::Method};
FunctionSpec kAddValidate{
    .name = "_validate", .impl = add_validate, .returns = "Add", .binding = Binding::Method};

// ---- Subtract ---------------------------------------------------------------

PyObject* left_right_operands(Args& a) { return two_operands(a.self, kLeft, kRight); }

PyObject* subtract_validate(Args& a) {
  Ref left = attr(a.self, kLeft), right = attr(a.self, kRight), output = attr(a.self, kOutput);
  assert_units_match({left.get(), right.get(), output.get()});
  assert_resolutions_match({left.get(), right.get(), output.get()});
  return return_self(a);
}

FunctionSpec kSubtractInputOperands{.name = "input_operands",
                                    .impl = left_right_operands,
                                    .returns = kOperandsAnnotation,
                                    .binding = Binding::Method};
FunctionSpec kSubtractCompute{.name = "compute",
                              .impl = ZZ_NOT_BUILT("Subtract.compute"),
                              .params = {timeline_param("_timeline"), operand_param("left", kDataValue),
                                         operand_param("right", kDataValue)},
                              .returns = "pd.Series",
                              .binding = Binding::Method};
FunctionSpec kSubtractCompile{.name = "compile",
                              .impl = ZZ_NOT_BUILT("Subtract.compile"),
                              .params = {timeline_param("_timeline"), column_param("next_available_col"),
                                         convex_param("_assume_convex"), operand_param("left", kAnyValue),
                                         operand_param("right", kAnyValue)},
                              .returns = "FunctionBlock",
                              .binding = Binding::Method};
FunctionSpec kSubtractValidate{
    .name = "_validate", .impl = subtract_validate, .returns = "Subtract", .binding = Binding::Method};

// ---- Multiply and Divide: the unit algebra ----------------------------------

// The multiplication sign; a format argument, since format strings are ASCII.
constexpr const char* kTimes = "\u00d7";

ClassMember kKW("Unit", "KW"), kKWH("Unit", "KWH"), kHours("Unit", "HOURS"), kPercent("Unit", "PERCENT");

bool same(PyObject* a, PyObject* b) { return compare(a, b, Py_EQ); }

// {a, b} == {x, y} as sets; the keys of the table never hold one unit twice.
bool same_pair(PyObject* a, PyObject* b, PyObject* x, PyObject* y) {
  return (same(a, x) && same(b, y)) || (same(a, y) && same(b, x));
}

// The rates of one currency: CURRENCY_UNITS maps it to (per kWh, per kW).
void rates_of(PyObject* rates, PyObject*& per_kwh, PyObject*& per_kw, Ref& holder) {
  holder = check(PySequence_Tuple(rates));
  if (!PyArg_ParseTuple(holder.get(), "OO", &per_kwh, &per_kw)) throw PyError{};
}

// The unit that a product of `left` and `right` gives, or empty: kW and hours
// give kWh, energy times an energy rate and power times a power rate give
// the rate's currency (as CURRENCY_UNITS pairs them).
Ref product_unit(PyObject* left, PyObject* right) {
  Ref expected;
  if (same_pair(left, right, kKW.get(), kHours.get())) expected = Ref::borrow(kKWH.get());
  PyObject* table = global("CURRENCY_UNITS");
  auto visit = [&](PyObject* currency, PyObject* rates) {
    PyObject *per_kwh = nullptr, *per_kw = nullptr;
    Ref holder;
    rates_of(rates, per_kwh, per_kw, holder);
    if (same_pair(left, right, kKWH.get(), per_kwh)) expected = Ref::borrow(currency);
    if (same_pair(left, right, kKW.get(), per_kw)) expected = Ref::borrow(currency);
  };
  Ref items = check(PyMapping_Items(table));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject *currency = nullptr, *rates = nullptr;
    if (!PyArg_ParseTuple(PyList_GET_ITEM(items.get(), i), "OO", &currency, &rates)) throw PyError{};
    visit(currency, rates);
  }
  return expected;
}

Ref quotient_unit(PyObject* numerator, PyObject* denominator) {
  if (same(numerator, kKW.get()) && same(denominator, kKW.get())) return Ref::borrow(kPercent.get());
  if (same(numerator, kKWH.get()) && same(denominator, kHours.get())) return Ref::borrow(kKW.get());
  if (same(numerator, kKWH.get()) && same(denominator, kKW.get())) return Ref::borrow(kHours.get());
  return Ref();
}

// "<fn>: <a> <op> <b> should produce <expected>, got <out>" when out differs.
void check_produces(const char* fn, const char* op, PyObject* a, PyObject* b, PyObject* expected,
                    PyObject* out) {
  if (same(out, expected)) return;
  Ref ta = value_text(a), tb = value_text(b), te = value_text(expected), to = value_text(out);
  fail_assertion(check(PyUnicode_FromFormat("%s: %U %s %U should produce %U, got %U", fn, ta.get(), op,
                                            tb.get(), te.get(), to.get())));
}

[[noreturn]] void unsupported(const char* fn, const char* op, PyObject* a, PyObject* b) {
  Ref ta = value_text(a), tb = value_text(b);
  PyErr_Format(PyExc_AssertionError, "%s: unsupported unit combination %U %s %U", fn, ta.get(), op, tb.get());
  throw PyError{};
}

PyObject* multiply_validate(Args& a) {
  Ref left = attr(a.self, kLeft), right = attr(a.self, kRight), output = attr(a.self, kOutput);
  assert_resolutions_match({left.get(), right.get(), output.get()});
  if (!debug_enabled()) return return_self(a);
  Ref lu = attr(left.get(), kUnit), ru = attr(right.get(), kUnit), ou = attr(output.get(), kUnit);
  if (same(lu.get(), kPercent.get())) {
    check_produces("Multiply", kTimes, lu.get(), ru.get(), ru.get(), ou.get());
    return return_self(a);
  }
  if (same(ru.get(), kPercent.get())) {
    check_produces("Multiply", kTimes, lu.get(), ru.get(), lu.get(), ou.get());
    return return_self(a);
  }
  Ref expected = product_unit(lu.get(), ru.get());
  if (!expected) unsupported("Multiply", kTimes, lu.get(), ru.get());
  check_produces("Multiply", kTimes, lu.get(), ru.get(), expected.get(), ou.get());
  return return_self(a);
}

PyObject* divide_validate(Args& a) {
  Ref num = attr(a.self, kNumerator), den = attr(a.self, kDenominator), output = attr(a.self, kOutput);
  assert_resolutions_match({num.get(), den.get(), output.get()});
  if (!debug_enabled()) return return_self(a);
  Ref nu = attr(num.get(), kUnit), du = attr(den.get(), kUnit), ou = attr(output.get(), kUnit);
  if (same(du.get(), kPercent.get())) {
    check_produces("Divide", "/", nu.get(), du.get(), nu.get(), ou.get());
    return return_self(a);
  }
  Ref expected = quotient_unit(nu.get(), du.get());
  if (!expected) unsupported("Divide", "/", nu.get(), du.get());
  check_produces("Divide", "/", nu.get(), du.get(), expected.get(), ou.get());
  return return_self(a);
}

PyObject* divide_input_operands(Args& a) { return two_operands(a.self, kNumerator, kDenominator); }

FunctionSpec kMultiplyInputOperands{.name = "input_operands",
                                    .impl = left_right_operands,
                                    .returns = kOperandsAnnotation,
                                    .binding = Binding::Method};
FunctionSpec kMultiplyCompute{.name = "compute",
                              .impl = ZZ_NOT_BUILT("Multiply.compute"),
                              .params = {timeline_param("_timeline"), operand_param("left", kDataValue),
                                         operand_param("right", kDataValue)},
                              .returns = "pd.Series",
                              .binding = Binding::Method};
FunctionSpec kMultiplyCompile{.name = "compile",
                              .impl = ZZ_NOT_BUILT("Multiply.compile"),
                              .params = {timeline_param("_timeline"), column_param("next_available_col"),
                                         convex_param("_assume_convex"), operand_param("left", kAnyValue),
                                         operand_param("right", kAnyValue)},
                              .returns = "FunctionBlock",
                              .binding = Binding::Method};
FunctionSpec kMultiplyValidate{
    .name = "_validate", .impl = multiply_validate, .returns = "Multiply", .binding = Binding::Method};

FunctionSpec kDivideInputOperands{.name = "input_operands",
                                  .impl = divide_input_operands,
                                  .returns = kOperandsAnnotation,
                                  .binding = Binding::Method};
FunctionSpec kDivideCompute{.name = "compute",
                            .impl = ZZ_NOT_BUILT("Divide.compute"),
                            .params = {timeline_param("_timeline"), operand_param("numerator", kDataValue),
                                       operand_param("denominator", kDataValue)},
                            .returns = "pd.Series",
                            .binding = Binding::Method};
FunctionSpec kDivideCompile{.name = "compile",
                            .impl = ZZ_NOT_BUILT("Divide.compile"),
                            .params = {timeline_param("_timeline"), column_param("next_available_col"),
                                       convex_param("_assume_convex"), operand_param("numerator", kAnyValue),
                                       operand_param("denominator", kAnyValue)},
                            .returns = "FunctionBlock",
                            .binding = Binding::Method};
FunctionSpec kDivideValidate{
    .name = "_validate", .impl = divide_validate, .returns = "Divide", .binding = Binding::Method};

}  // namespace

bool define_Constant(PyObject* d) {
  return model::define_class(d, ClassSpec{.name = "Constant",
                                          .bases = {"BaseModel"},
                                          .body = {
                                              field_default("type", "Literal['constant']", "constant"),
                                              field("value", "Level"),
                                              field("resolution", "Resolution"),
                                              field("output", "Dataset"),
                                              method(kConstantInputOperands),
                                              method(kConstantCompute),
                                              method(kConstantCompile),
                                              method(kConstantValidate, Decorator::ModelValidatorAfter),
                                          }});
}

bool define_Add(PyObject* d) {
  return model::define_class(d, ClassSpec{.name = "Add",
                                          .bases = {"BaseModel"},
                                          .body = {
                                              field_default("type", "Literal['add']", "add"),
                                              field("inputs", "list[Operand]", {{"min_length", 2}}),
                                              field("output", "Dataset"),
                                              method(kAddInputOperands),
                                              method(kAddCompute),
                                              method(kAddCompile),
                                              method(kAddValidate, Decorator::ModelValidatorAfter),
                                          }});
}

bool define_Subtract(PyObject* d) {
  return model::define_class(d, ClassSpec{.name = "Subtract",
                                          .bases = {"BaseModel"},
                                          .body = {
                                              field_default("type", "Literal['subtract']", "subtract"),
                                              field("left", "Operand"),
                                              field("right", "Operand"),
                                              field("output", "Dataset"),
                                              method(kSubtractInputOperands),
                                              method(kSubtractCompute),
                                              method(kSubtractCompile),
                                              method(kSubtractValidate, Decorator::ModelValidatorAfter),
                                          }});
}

bool define_Multiply(PyObject* d) {
  return model::define_class(d, ClassSpec{.name = "Multiply",
                                          .bases = {"BaseModel"},
                                          .body = {
                                              field_default("type", "Literal['multiply']", "multiply"),
                                              field("left", "Operand"),
                                              field("right", "Operand"),
                                              field("output", "Dataset"),
                                              method(kMultiplyInputOperands),
                                              method(kMultiplyCompute),
                                              method(kMultiplyCompile),
                                              method(kMultiplyValidate, Decorator::ModelValidatorAfter),
                                          }});
}

bool define_Divide(PyObject* d) {
  return model::define_class(d, ClassSpec{.name = "Divide",
                                          .bases = {"BaseModel"},
                                          .body = {
                                              field_default("type", "Literal['divide']", "divide"),
                                              field("numerator", "Dataset"),
                                              field("denominator", "Operand"),
                                              field("output", "Dataset"),
                                              method(kDivideInputOperands),
                                              method(kDivideCompute),
                                              method(kDivideCompile),
                                              method(kDivideValidate, Decorator::ModelValidatorAfter),
                                          }});
}

}  // namespace zz::engine
