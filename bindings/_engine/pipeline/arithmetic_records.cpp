// The records of the constant and arithmetic pipeline functions: Constant,
// Add, Subtract, Multiply, Divide, with their validators, the unit algebra
// of multiply and divide, and their compute and compile operations.
#include <string>
#include <vector>

#include "_engine/definitions.h"
#include "_engine/engine.h"
#include "_engine/linear/internal.h"
#include "_engine/linear/linear.h"
#include "_engine/model/model_builder.h"
#include "_engine/pipeline/pipeline.h"
#include "_engine/pipeline/record_support.h"
#include "common/call.h"
#include "common/module.h"
#include "common/numpy.h"

namespace zz::engine {
namespace {

using namespace pipeline;
using model::ClassSpec;
using model::Decorator;
using model::field;
using model::field_default;
using model::method;

// These texts serve as annotations in the specs below; the checks on compile operands are made
// separately, in check_operands.
constexpr const char* kOperandsAnnotation = "dict[str, Operand | None]";
constexpr const char* kDataValue = "pd.Series | float";
constexpr const char* kAnyValue = "VariableSeries | pd.Series | float";

// {"<a>": self.<a>, "<b>": self.<b>}
PyObject* two_operands(PyObject* self, Name& a, Name& b) {
  // The keys are the names under which compute and compile take the same operands, and the dict
  // keeps them in the order a, b. It holds its own references, so the two Refs may end here.
  Ref d = check(PyDict_New());
  Ref va = attr(self, a), vb = attr(self, b);
  check_status(PyDict_SetItem(d.get(), a.get(), va.get()));
  check_status(PyDict_SetItem(d.get(), b.get(), vb.get()));
  return d.release();
}

// ---- compute: the operands' own arithmetic ----------------------------------

// The values of a catch-all keyword parameter, in the order received.
std::vector<PyObject*> keyword_values(PyObject* kwargs) {
  // The pointers are borrowed from `kwargs`, so the vector may be used only while that dict is
  // alive and unchanged.
  std::vector<PyObject*> values;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(kwargs, &pos, &key, &value)) values.push_back(value);
  return values;
}

// The operands combined left to right; a plain number as the result (no
// series among them) is refused with `message`. With `name` (a pipeline
// run) the result is named, in one pass where the operands allow it.
Ref arithmetic(Op op, std::span<PyObject* const> operands, const char* message, PyObject* name) {
  // An empty Ref from combine_fast means that the operands do not allow the single pass; the
  // general way below then does the work. Without a name the fast way is not tried at all.
  if (name)
    if (Ref fast = combine_fast(op, operands, name)) return fast;
  // With no operands there is nothing to start from, so the result stays empty and is refused
  // below with the same message as a plain number.
  Ref result = operands.empty() ? Ref() : combine_literal(op, operands);
  // Subtracting 2.0 from 5.0 leaves the plain number 3.0, which has no index and cannot stand as a
  // dataset, so it ends in ValueError. The test is on the result, so a single series among the
  // operands is enough to pass.
  if (!result || PyLong_Check(result.get()) || PyFloat_Check(result.get())) {
    PyErr_SetString(PyExc_ValueError, message);
    throw PyError{};
  }
  // The general way combines first and names afterwards, as a second step.
  return name ? renamed(result.get(), name) : result;
}

// compute of the two-operand records: first <op> second.
template <Op op, const char* message>
Ref two_operand_compute(Args& a, PyObject* name) {
  // The timeline is part of the common signature but plays no role here: the series carry their
  // own index. `first` is the left operand or the numerator, so the order matters for Subtract and
  // Divide.
  auto [_timeline, first, second] = a.unpack<3>();
  PyObject* operands[] = {first, second};
  return arithmetic(op, operands, message, name);
}
// The messages are named arrays because a string literal cannot be a template argument.
constexpr char kSubtractNeedsData[] = "Subtract requires at least one Dataset operand";
constexpr char kMultiplyNeedsData[] = "Multiply requires at least one Dataset operand";
constexpr char kDivideNeedsData[] = "Divide requires at least one Dataset operand";
// Each of these is used twice: wrapped by unnamed<> as the Python method, and passed as it is to
// register_named_compute in the define function of its record.
constexpr NamedCompute subtract_compute = two_operand_compute<Op::Subtract, kSubtractNeedsData>;
constexpr NamedCompute multiply_compute = two_operand_compute<Op::Multiply, kMultiplyNeedsData>;
constexpr NamedCompute divide_compute = two_operand_compute<Op::Divide, kDivideNeedsData>;

// ---- compile: one linear combination ----------------------------------------

constexpr const char* kCompileOperand = "VariableSeries | pd.Series | float";

// The number of steps is the length of the block's index, not of its columns or coefficients.
Py_ssize_t steps_of(PyObject* vs) {
  Ref index = attr(vs, names::index);
  const Py_ssize_t n = PyObject_Size(index.get());
  if (n < 0) throw PyError{};
  return n;
}

// The operands of a combination by parameter name. Before anything is
// built: every variable operand has the first one's number of steps, and
// every data operand is a number, or a series or 1-D array with one value
// per step (taken by position). These hold with assertions off too, so
// numpy never broadcasts a short operand across the steps.
void check_operands(std::span<const std::pair<const char*, PyObject*>> operands) {
  // -1 means that no variable operand has been met yet. Zero cannot serve for that, as a block
  // over an empty index has zero steps.
  Py_ssize_t n = -1;
  for (const auto& [param, value] : operands) {
    if (!linear::is_variable_series(value)) continue;
    const Py_ssize_t m = steps_of(value);
    // Every later block is compared with the first: blocks of 24 and 23 steps are refused at the
    // second one.
    if (n >= 0 && m != n) {
      PyErr_SetString(PyExc_AssertionError, "VariableSeries must share an index");
      throw PyError{};
    }
    n = m;
  }
  if (n < 0) return;  // the combination reports the missing variable operand
  for (const auto& [param, value] : operands) {
    // Blocks were compared in the first pass, and a plain number applies to every step, so neither
    // has a length to check here.
    if (linear::is_variable_series(value) || PyLong_Check(value) || PyFloat_Check(value)) continue;
    Py_ssize_t m;
    if (PyArray_Check(value)) {
      // PyArray_DIM does not check its axis, and a 0-d array has no axis 0, so the shape is tested
      // before the length is read.
      linear::ensure_1d(value);
      m = PyArray_DIM(reinterpret_cast<PyArrayObject*>(value), 0);
    } else if (linear::is_series(value)) {
      // Only the length of a series is compared, not its index labels, in keeping with operands
      // being taken by position.
      m = PyObject_Size(value);
      if (m < 0) throw PyError{};
    } else {
      // `param` is there for this message, so that the caller sees the name of the argument that
      // was passed wrongly.
      raise_incorrect_type(param, kCompileOperand, value);
      throw PyError{};
    }
    // A length of 1 is refused as well: with 24 steps, an array of one value gives "expected
    // length 24, got 1", where numpy would have stretched it over all steps.
    if (m != n) {
      PyErr_Format(PyExc_AssertionError, "broadcast: expected length %zd, got %zd", n, m);
      throw PyError{};
    }
  }
}

// ---- Constant ---------------------------------------------------------------

PyObject* constant_input_operands(Args&) { return PyDict_New(); }

// The level's value at every period start of the record's resolution.
Ref constant_compute(Args& a, PyObject* name) {
  // Constant is the one record here whose compute needs the timeline: it has no operand to bring
  // an index, so the index comes from the period starts at the record's resolution.
  auto [timeline] = a.unpack<1>();
  Ref level = attr(a.self, names::value), resolution = attr(a.self, names::resolution);
  Ref value = attr(level.get(), names::value);
  Ref index = period_starts(timeline, resolution.get());
  // The direct fill applies only to an exact float in a named run. An int, a float subclass or a
  // call without a name takes the pandas constructor below.
  if (name && PyFloat_CheckExact(value.get())) {
    npy_intp n = PyObject_Size(index.get());
    if (n < 0) throw PyError{};
    // The new array is uninitialised, so the loop below must write every element. An empty index
    // gives an array of length zero and no writes.
    Ref values = check(PyArray_SimpleNew(1, &n, NPY_FLOAT64));
    double* p = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(values.get())));
    const double v = PyFloat_AS_DOUBLE(value.get());
    for (npy_intp i = 0; i < n; ++i) p[i] = v;
    return new_series(values.get(), index.get(), name);
  }
  // The explicit dtype makes an integer level such as 5 come out as 5.0 in a float64 series, the
  // same type the direct fill produces.
  Ref dtype = str("float64");
  Ref series = call(pd("Series"), value, kw("index", index), kw("dtype", dtype));
  return name ? renamed(series.get(), name) : series;
}

// A Constant has no operands, hence no variable block to combine. The error is reported in the C
// API manner, by a set exception and a null result, where the other compile functions throw.
PyObject* constant_compile(Args&) {
  PyErr_SetString(PyExc_NotImplementedError, "Constant is data-only; compile() is never dispatched");
  return nullptr;
}

// With assertions off the record is returned before any attribute is read, so neither comparison
// below takes place.
PyObject* constant_validate(Args& a) {
  if (!debug_enabled()) return return_self(a);
  Ref output = attr(a.self, names::output), resolution = attr(a.self, names::resolution),
      level = attr(a.self, names::value);
  Ref out_res = attr(output.get(), names::resolution);
  // The output must agree with the record in two separate places: its resolution with the record's
  // own field, and its unit, further down, with the unit of the level.
  if (compare(out_res.get(), resolution.get(), Py_NE)) {
    Ref o = value_text(out_res.get()), r = value_text(resolution.get());
    fail_assertion(check(PyUnicode_FromFormat(
        "Constant output resolution (%U) must match function resolution (%U)", o.get(), r.get())));
  }
  // The unit lives on the level and not on the record, unlike the resolution, which is a field of
  // the record.
  Ref out_unit = attr(output.get(), names::unit), level_unit = attr(level.get(), names::unit);
  if (compare(out_unit.get(), level_unit.get(), Py_NE)) {
    Ref o = value_text(out_unit.get()), u = value_text(level_unit.get());
    fail_assertion(check(
        PyUnicode_FromFormat("Constant output unit (%U) must match value unit (%U)", o.get(), u.get())));
  }
  return return_self(a);
}

// The operand dict of a Constant is empty, since `value` is a level of the record itself and not
// an input from elsewhere.
FunctionSpec kConstantInputOperands{.name = "input_operands",
                                    .impl = constant_input_operands,
                                    .returns = kOperandsAnnotation,
                                    .binding = Binding::Method};
// unnamed<> turns constant_compute, which takes a name as well, into the plain method that Python
// calls; the named form is registered in define_Constant.
FunctionSpec kConstantCompute{.name = "compute",
                              .impl = unnamed<constant_compute>,
                              .params = {timeline_param("timeline")},
                              .returns = "pd.Series",
                              .binding = Binding::Method};
// The signature matches that of the other compile methods, so a call made in the common form
// reaches the NotImplementedError and not a complaint about its arguments.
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
  // PySequence_Fast gives back a list or tuple as it is and makes a list of anything else
  // iterable, so items can be read by position.
  Ref inputs = attr(a.self, names::inputs);
  Ref seq = check(PySequence_Fast(inputs.get(), "inputs must be a sequence"));
  Ref d = check(PyDict_New());
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    // The inputs of an Add have no names of their own, so they are numbered from zero: [x, y]
    // becomes {"input_0": x, "input_1": y}.
    Ref key = check(PyUnicode_FromFormat("input_%zd", i));
    check_status(PyDict_SetItem(d.get(), key.get(), PySequence_Fast_GET_ITEM(seq.get(), i)));
  }
  return d.release();
}

Ref add_compute(Args& a, PyObject* name) {
  // `inputs` is the dict of all keyword arguments; their names do not matter here, only their
  // order, which is the order of the additions.
  auto [_timeline, inputs] = a.unpack<2>();
  std::vector<PyObject*> values = keyword_values(inputs);
  return arithmetic(Op::Add, values, "Add requires at least one Dataset operand", name);
}

// One new column per step: the sum of the operands, each taken as a term
// with coefficient 1.0.
PyObject* add_compile(Args& a) {
  // The four values follow the order of the params in kAddCompile; the last is the dict that
  // collects the keyword operands.
  auto [_timeline, next_col, _convex, inputs] = a.unpack<4>();
  std::vector<std::pair<const char*, PyObject*>> operands;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(inputs, &pos, &key, &value)) {
    // The text is cached inside the key object, so the pointer stays valid as long as `inputs`
    // holds the key; nothing needs to be freed.
    const char* text = PyUnicode_AsUTF8(key);
    if (!text) throw PyError{};
    operands.emplace_back(text, value);
  }
  // The check precedes any building, so a wrong operand is reported by its keyword name, such as
  // "input_1", and no block is begun.
  check_operands(operands);
  // The values go in bare, without a coefficient, in the same order as the dict.
  Ref terms = check(PyDict_Values(inputs));
  // `next_col` tells the combination where the new columns start.
  return linear::linear_combination(terms.get(), as_int(next_col)).release();
}

PyObject* add_validate(Args& a) {
  Ref inputs = attr(a.self, names::inputs), output = attr(a.self, names::output);
  // A tuple of our own: the validators read attributes, which may run code
  // that changes the record's list while its items are in use.
  Ref items = check(PySequence_Tuple(inputs.get()));
  // The count and the item pointers are both read from our own tuple, so they agree with each
  // other even if the record's list changes.
  const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
  PyObject** first = PySequence_Fast_ITEMS(items.get());
  // The vector holds borrowed pointers; `items` and `output` own the objects and must outlive both
  // checks.
  std::vector<PyObject*> operands(first, first + n);
  // The output takes part as one more operand: a sum has the unit and the resolution of its terms,
  // so all must be alike.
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
                         .impl = unnamed<add_compute>,
                         .params = {timeline_param("_timeline"),
                                    {.name = "inputs", .annotation = kDataValue, .var_keyword = true}},
                         .returns = "pd.Series",
                         .binding = Binding::Method};
FunctionSpec kAddCompile{.name = "compile",
                         .impl = add_compile,
                         .params = {timeline_param("_timeline"),
                                    column_param("next_available_col"),
                                    convex_param("_assume_convex"),
                                    {.name = "inputs", .annotation = kAnyValue, .var_keyword = true}},
                         .returns = "FunctionBlock",
                         .binding = Binding::Method};
FunctionSpec kAddValidate{
    .name = "_validate", .impl = add_validate, .returns = "Add", .binding = Binding::Method};

// ---- Subtract ---------------------------------------------------------------

PyObject* left_right_operands(Args& a) { return two_operands(a.self, names::left, names::right); }

// One new column per step: left - right.
PyObject* subtract_compile(Args& a) {
  // The five values follow the params of kSubtractCompile; unlike Add, the two operands arrive
  // under fixed names.
  auto [_timeline, next_col, _convex, left, right] = a.unpack<5>();
  // The names are those of the Python parameters, so a type error speaks of "left" or "right" as
  // the caller wrote it.
  const std::pair<const char*, PyObject*> operands[] = {{"left", left}, {"right", right}};
  check_operands(operands);
  // The subtraction is written as a sum: the terms are left itself and the pair (-1.0, right), a
  // coefficient followed by what it multiplies.
  Ref minus_one = floating(-1.0);
  Ref negated = tuple({minus_one.get(), right});
  Ref terms = list({left, negated.get()});
  return linear::linear_combination(terms.get(), as_int(next_col)).release();
}

// A difference keeps the unit of its operands, so kWh minus kWh must be stored as kWh. All three
// are compared for unit and for resolution, as in Add.
PyObject* subtract_validate(Args& a) {
  Ref left = attr(a.self, names::left), right = attr(a.self, names::right),
      output = attr(a.self, names::output);
  assert_units_match({left.get(), right.get(), output.get()});
  assert_resolutions_match({left.get(), right.get(), output.get()});
  return return_self(a);
}

// The same implementation serves Multiply, whose fields are also called left and right.
FunctionSpec kSubtractInputOperands{.name = "input_operands",
                                    .impl = left_right_operands,
                                    .returns = kOperandsAnnotation,
                                    .binding = Binding::Method};
// The params must stay at three, in this order, as two_operand_compute unpacks exactly timeline,
// first and second.
FunctionSpec kSubtractCompute{.name = "compute",
                              .impl = unnamed<subtract_compute>,
                              .params = {timeline_param("_timeline"), operand_param("left", kDataValue),
                                         operand_param("right", kDataValue)},
                              .returns = "pd.Series",
                              .binding = Binding::Method};
// Here the operands may also be variable blocks, which compute does not take; this is the
// difference between kAnyValue and kDataValue.
FunctionSpec kSubtractCompile{.name = "compile",
                              .impl = subtract_compile,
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

// These objects are constructed when the library is loaded, before the namespace contains Unit, so
// they start from the two names and the member can be found only later.
ClassMember kKW("Unit", "KW"), kKWH("Unit", "KWH"), kHours("Unit", "HOURS"), kPercent("Unit", "PERCENT");

// Units are compared by Python equality and not by identity.
bool same(PyObject* a, PyObject* b) { return compare(a, b, Py_EQ); }

// {a, b} == {x, y} as sets; the keys of the table never hold one unit twice.
bool same_pair(PyObject* a, PyObject* b, PyObject* x, PyObject* y) {
  // Both orders are tried, so kW times hours and hours times kW match the same entry. Two equal
  // units never match a pair of different ones: kW with kW fails against {kW, hours} in both
  // orders.
  return (same(a, x) && same(b, y)) || (same(a, y) && same(b, x));
}

// The rates of one currency: CURRENCY_UNITS maps it to (per kWh, per kW).
void rates_of(PyObject* rates, PyObject*& per_kwh, PyObject*& per_kw, Ref& holder) {
  // The "O" format hands out borrowed pointers into the tuple, so `holder` belongs to the caller
  // and must live as long as the two rates are used. An entry that does not have exactly two items
  // raises an error.
  holder = check(PySequence_Tuple(rates));
  if (!PyArg_ParseTuple(holder.get(), "OO", &per_kwh, &per_kw)) throw PyError{};
}

// The unit that a product of `left` and `right` gives, or empty: kW and hours
// give kWh, energy times an energy rate and power times a power rate give
// the rate's currency (as CURRENCY_UNITS pairs them).
Ref product_unit(PyObject* left, PyObject* right) {
  // Hours with kW gives kWh, kWh with SEK_per_kWh gives SEK, and kW with EUR_per_kW gives EUR. A
  // mixed pair such as kWh with SEK_per_kW matches nothing, and the result stays empty for the
  // caller to refuse.
  Ref expected;
  if (same_pair(left, right, kKW.get(), kHours.get())) expected = Ref::borrow(kKWH.get());
  // The table is read from the namespace at each call, so the pairs are those it holds at that
  // moment.
  PyObject* table = global("CURRENCY_UNITS");
  // Every entry is visited without an early end, and a later match would replace an earlier one.
  // In the table that define_CURRENCY_UNITS builds each rate belongs to one currency, so at most
  // one entry matches.
  auto visit = [&](PyObject* currency, PyObject* rates) {
    PyObject *per_kwh = nullptr, *per_kw = nullptr;
    Ref holder;
    rates_of(rates, per_kwh, per_kw, holder);
    // `expected` takes its own reference, as `currency` is only borrowed from the list of items.
    if (same_pair(left, right, kKWH.get(), per_kwh)) expected = Ref::borrow(currency);
    if (same_pair(left, right, kKW.get(), per_kw)) expected = Ref::borrow(currency);
  };
  // A list of the items is taken first, so that comparisons running Python code do not disturb an
  // iteration over the table itself.
  Ref items = check(PyMapping_Items(table));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject *currency = nullptr, *rates = nullptr;
    if (!PyArg_ParseTuple(PyList_GET_ITEM(items.get(), i), "OO", &currency, &rates)) throw PyError{};
    visit(currency, rates);
  }
  return expected;
}

// The order of the arguments counts here, unlike in a product. Energy over time is power, as 10
// kWh / 2 hours = 5 kW; energy over power is time, as 10 kWh / 5 kW = 2 hours; power over power is
// a share in percent. Other pairs, such as SEK over kWh, give an empty Ref.
Ref quotient_unit(PyObject* numerator, PyObject* denominator) {
  if (same(numerator, kKW.get()) && same(denominator, kKW.get())) return Ref::borrow(kPercent.get());
  if (same(numerator, kKWH.get()) && same(denominator, kHours.get())) return Ref::borrow(kKW.get());
  if (same(numerator, kKWH.get()) && same(denominator, kKW.get())) return Ref::borrow(kHours.get());
  return Ref();
}

// "<fn>: <a> <op> <b> should produce <expected>, got <out>" when out differs.
void check_produces(const char* fn, const char* op, PyObject* a, PyObject* b, PyObject* expected,
                    PyObject* out) {
  // The texts are made only after a mismatch, so a record that passes pays for one comparison.
  if (same(out, expected)) return;
  Ref ta = value_text(a), tb = value_text(b), te = value_text(expected), to = value_text(out);
  fail_assertion(check(PyUnicode_FromFormat("%s: %U %s %U should produce %U, got %U", fn, ta.get(), op,
                                            tb.get(), te.get(), to.get())));
}

// Being noreturn, it lets the validators use `expected` right after the call without another
// branch for the empty case.
[[noreturn]] void unsupported(const char* fn, const char* op, PyObject* a, PyObject* b) {
  // The multiplication sign in `op` goes through %s, which decodes UTF-8, so it may stand in an
  // argument but not in the format text.
  Ref ta = value_text(a), tb = value_text(b);
  PyErr_Format(PyExc_AssertionError, "%s: unsupported unit combination %U %s %U", fn, ta.get(), op, tb.get());
  throw PyError{};
}

// Units are not asserted equal as in Add and Subtract, because a product normally has another unit
// than its operands; only the resolutions must agree.
PyObject* multiply_validate(Args& a) {
  Ref left = attr(a.self, names::left), right = attr(a.self, names::right),
      output = attr(a.self, names::output);
  assert_resolutions_match({left.get(), right.get(), output.get()});
  // The resolution check above is called in either mode, while the unit algebra is worked out only
  // with assertions on.
  if (!debug_enabled()) return return_self(a);
  Ref lu = attr(left.get(), names::unit), ru = attr(right.get(), names::unit),
      ou = attr(output.get(), names::unit);
  // A percentage scales without changing the unit, so percent times kW must produce kW. Percent
  // times percent also ends here, with percent expected.
  if (same(lu.get(), kPercent.get())) {
    check_produces("Multiply", kTimes, lu.get(), ru.get(), ru.get(), ou.get());
    return return_self(a);
  }
  // This is the mirrored case; the left unit is known not to be percent at this point. Both
  // percent cases come before product_unit, which has no entry for them.
  if (same(ru.get(), kPercent.get())) {
    check_produces("Multiply", kTimes, lu.get(), ru.get(), lu.get(), ou.get());
    return return_self(a);
  }
  Ref expected = product_unit(lu.get(), ru.get());
  // An unknown pair and a wrong output are separate errors: here no output unit would help, while
  // check_produces names the unit that would.
  if (!expected) unsupported("Multiply", kTimes, lu.get(), ru.get());
  check_produces("Multiply", kTimes, lu.get(), ru.get(), expected.get(), ou.get());
  return return_self(a);
}

PyObject* divide_validate(Args& a) {
  // Divide keeps its operands under numerator and denominator, as their roles cannot be exchanged.
  Ref num = attr(a.self, names::numerator), den = attr(a.self, names::denominator),
      output = attr(a.self, names::output);
  assert_resolutions_match({num.get(), den.get(), output.get()});
  if (!debug_enabled()) return return_self(a);
  Ref nu = attr(num.get(), names::unit), du = attr(den.get(), names::unit),
      ou = attr(output.get(), names::unit);
  // Dividing by a percentage keeps the unit of the numerator, so kWh over percent is kWh. There is
  // no such case for a percentage on top: percent over kW reaches quotient_unit and is refused.
  if (same(du.get(), kPercent.get())) {
    check_produces("Divide", "/", nu.get(), du.get(), nu.get(), ou.get());
    return return_self(a);
  }
  // Currencies and their rates do not occur in quotient_unit, so a cost divided by energy is
  // reported as unsupported and not as a rate.
  Ref expected = quotient_unit(nu.get(), du.get());
  if (!expected) unsupported("Divide", "/", nu.get(), du.get());
  check_produces("Divide", "/", nu.get(), du.get(), expected.get(), ou.get());
  return return_self(a);
}

// The keys are "numerator" and "denominator", the parameter names of Divide's compute and compile.
PyObject* divide_input_operands(Args& a) {
  return two_operands(a.self, names::numerator, names::denominator);
}

// Shared by multiply_compile and divide_compile, which call it only with assertions on.
[[noreturn]] void no_variable_operand() {
  PyErr_SetString(PyExc_AssertionError, "no variable operand");
  throw PyError{};
}

// The block of coefficient * variable, one new column per step.
Ref scaled(PyObject* coefficient, PyObject* variable, long long next_col) {
  // The coefficient comes first in the pair, as in subtract_compile. It may be a number or one
  // value per step, which check_operands has tested before either caller gets here.
  Ref term = tuple({coefficient, variable});
  Ref terms = list({term.get()});
  return linear::linear_combination(terms.get(), next_col);
}

// The operand that is not a variable block scales the one that is; a
// product of two blocks is not linear.
PyObject* multiply_compile(Args& a) {
  // The two sides are sorted into `variable` and `constant`, so that the rest is the same
  // whichever side holds the block.
  auto [_timeline, next_col, _convex, left, right] = a.unpack<5>();
  PyObject *variable, *constant;
  const char* constant_param;
  if (linear::is_variable_series(left)) {
    if (linear::is_variable_series(right)) {
      // This is refused in every mode, as no choice of coefficients can express the product of two
      // unknowns.
      PyErr_SetString(PyExc_NotImplementedError, "Multiply(var, var) is bilinear");
      throw PyError{};
    }
    variable = left, constant = right, constant_param = "right";
  } else {
    // With assertions off, two data operands pass this point; check_operands then returns early
    // and the combination reports the missing block.
    if (debug_enabled() && !linear::is_variable_series(right)) no_variable_operand();
    variable = right, constant = left, constant_param = "left";
  }
  // The constant keeps the name of its own side for the error text. The word "variable" never
  // appears in one, because check_operands does not complain about the type of a block.
  const std::pair<const char*, PyObject*> operands[] = {{"variable", variable}, {constant_param, constant}};
  check_operands(operands);
  return scaled(constant, variable, as_int(next_col)).release();
}

// The numerator scaled by the reciprocal of the denominator; division by a
// variable block is not linear.
PyObject* divide_compile(Args& a) {
  // Only the numerator may be a block: x / 4 is linear in x, while 4 / x is not. The test on the
  // denominator therefore comes first and holds in every mode.
  auto [_timeline, next_col, _convex, numerator, denominator] = a.unpack<5>();
  if (linear::is_variable_series(denominator)) {
    PyErr_SetString(PyExc_NotImplementedError, "Division by a variable is nonlinear");
    throw PyError{};
  }
  if (debug_enabled() && !linear::is_variable_series(numerator)) no_variable_operand();
  const std::pair<const char*, PyObject*> operands[] = {{"numerator", numerator},
                                                        {"denominator", denominator}};
  // The denominator's type and length are settled before the division below, so a wrong argument
  // is reported by name and not as a failed division.
  check_operands(operands);
  // A zero level is refused with the same text on every interpreter (newer
  // ones word their own float division error differently).
  if ((PyFloat_Check(denominator) && PyFloat_AS_DOUBLE(denominator) == 0.0) ||
      (PyLong_Check(denominator) && PyObject_Not(denominator) == 1)) {
    // This covers the plain numbers 0, 0.0 and -0.0, and False as well, since a bool counts as an
    // int.
    PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
    throw PyError{};
  }
  Ref one = floating(1.0);
  // A denominator of 4 gives the coefficient 0.25; a series or array of 2.0 and 4.0 gives 0.5 and
  // 0.25, one for each step. The numerator is then multiplied, so Divide uses the same path as
  // Multiply.
  Ref coefficient = check(PyNumber_TrueDivide(one.get(), denominator));
  return scaled(coefficient.get(), numerator, as_int(next_col)).release();
}

FunctionSpec kMultiplyInputOperands{.name = "input_operands",
                                    .impl = left_right_operands,
                                    .returns = kOperandsAnnotation,
                                    .binding = Binding::Method};
FunctionSpec kMultiplyCompute{.name = "compute",
                              .impl = unnamed<multiply_compute>,
                              .params = {timeline_param("_timeline"), operand_param("left", kDataValue),
                                         operand_param("right", kDataValue)},
                              .returns = "pd.Series",
                              .binding = Binding::Method};
FunctionSpec kMultiplyCompile{.name = "compile",
                              .impl = multiply_compile,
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
// The params are named for Divide, but the implementation is the shared template, which sees them
// only by position: numerator first, denominator second.
FunctionSpec kDivideCompute{.name = "compute",
                            .impl = unnamed<divide_compute>,
                            .params = {timeline_param("_timeline"), operand_param("numerator", kDataValue),
                                       operand_param("denominator", kDataValue)},
                            .returns = "pd.Series",
                            .binding = Binding::Method};
FunctionSpec kDivideCompile{.name = "compile",
                            .impl = divide_compile,
                            .params = {timeline_param("_timeline"), column_param("next_available_col"),
                                       convex_param("_assume_convex"), operand_param("numerator", kAnyValue),
                                       operand_param("denominator", kAnyValue)},
                            .returns = "FunctionBlock",
                            .binding = Binding::Method};
FunctionSpec kDivideValidate{
    .name = "_validate", .impl = divide_validate, .returns = "Divide", .binding = Binding::Method};

}  // namespace

void define_Constant(PyObject* d) {
  // The validator runs in "after" mode, on a finished instance, which is why it can read the
  // fields from self and has to return self.
  model::define_class(d, ClassSpec{.name = "Constant",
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
  // The class is named by text and looked up through `d`, so the registration follows
  // define_class. kConstantCompute is passed along with the function that also takes a name.
  pipeline::register_named_compute(d, "Constant", kConstantCompute, constant_compute);
}

void define_Add(PyObject* d) {
  // The minimum length of 2 applies to the model's field; the compute method, which takes free
  // keywords, has its own refusal for an empty call.
  model::define_class(d, ClassSpec{.name = "Add",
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
  pipeline::register_named_compute(d, "Add", kAddCompute, add_compute);
  // Only the two additive records, Add and Subtract, register align_sum; the other three register
  // a named compute alone.
  pipeline::register_alignment(d, "Add", pipeline::align_sum);
}

void define_Subtract(PyObject* d) {
  // Either side may be an Operand, so the model itself does not demand a Dataset; two plain
  // numbers are refused only in compute.
  model::define_class(d, ClassSpec{.name = "Subtract",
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
  pipeline::register_named_compute(d, "Subtract", kSubtractCompute, subtract_compute);
  pipeline::register_alignment(d, "Subtract", pipeline::align_sum);
}

void define_Multiply(PyObject* d) {
  // The fields match those of Subtract, which is what allows the shared input_operands; the
  // validators differ, as here the units may differ.
  model::define_class(d, ClassSpec{.name = "Multiply",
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
  pipeline::register_named_compute(d, "Multiply", kMultiplyCompute, multiply_compute);
}

void define_Divide(PyObject* d) {
  // The numerator is declared as Dataset, unlike the operand fields of Add, Subtract and Multiply,
  // which are all Operand; the denominator accepts an Operand.
  model::define_class(d, ClassSpec{.name = "Divide",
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
  pipeline::register_named_compute(d, "Divide", kDivideCompute, divide_compute);
}

}  // namespace zz::engine
