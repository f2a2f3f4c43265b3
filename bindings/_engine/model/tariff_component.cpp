// The pipeline function interface and tariff components with the
// validation of their pipelines.
#include <string>

#include "_engine/definitions.h"
#include "_engine/engine.h"
#include "_engine/model/model_builder.h"
#include "_engine/model/records.h"
#include "_engine/state.h"
#include "common/call.h"

namespace zz::engine {
namespace {

using namespace model;

// The interface's members have empty bodies.
PyObject* returns_none(Args&) { Py_RETURN_NONE; }

// These bodies only fill the slots of the interface. Called on the protocol itself they give None,
// whatever the return annotation says.
FunctionSpec kProtoType{.name = "type", .impl = returns_none, .returns = "str", .binding = Binding::Method};
FunctionSpec kProtoOutput{
    .name = "output", .impl = returns_none, .returns = "Dataset", .binding = Binding::Method};
FunctionSpec kProtoInputOperands{.name = "input_operands",
                                 .impl = returns_none,
                                 .returns = "dict[str, Operand | None]",
                                 .binding = Binding::Method};

// f"{x}"
Ref text_of(PyObject* x) { return check(PyObject_Format(x, nullptr)); }

// repr(sorted(names)): the interpreter's list display of the sorted texts.
Ref sorted_list_text(PyObject* names) {
  // Set order can differ between runs, and sorting keeps the messages stable: a set of "b" and "a"
  // reads ['a', 'b'].
  Ref l = check(PySequence_List(names));
  check_status(PyList_Sort(l.get()));
  return check(PyObject_Repr(l.get()));
}

// Appends `v` to `out` when it is a Dataset.
void keep_dataset(PyObject* out, PyObject* v, PyObject* dataset_cls) {
  // Operands of other kinds, including the None that input_operands may hold, are dropped without
  // an error.
  if (is_instance(v, dataset_cls)) check_status(PyList_Append(out, v));
}

// The Dataset objects among the values of fn.input_operands(), in operand
// order. Collapsing equal datasets into a set changes nothing that the
// validation reports (a name is looked up once or twice), and hashing each
// one would cost a call into Python per operand.
Ref input_datasets(PyObject* fn, PyObject* dataset_cls) {
  // An exact dict is walked directly. Any other result, a dict subclass included, goes through its
  // own values() method, so an override is respected.
  Ref ops = check(PyObject_CallMethodNoArgs(fn, names::input_operands.get()));
  Ref out = check(PyList_New(0));
  if (PyDict_CheckExact(ops.get())) {
    // A plain dict: its values in order, as .values() gives them.
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(ops.get(), &pos, &key, &value)) {
      // The check may run code that drops the dict's hold on the value.
      Ref v = Ref::borrow(value);
      keep_dataset(out.get(), v.get(), dataset_cls);
    }
    return out;
  }
  Ref values = check(PyObject_CallMethodNoArgs(ops.get(), names::values.get()));
  Ref it = check(PyObject_GetIter(values.get()));
  while (Ref v{PyIter_Next(it.get())}) keep_dataset(out.get(), v.get(), dataset_cls);
  // PyIter_Next returns NULL both at the end and on an error, and only the pending exception tells
  // them apart. The loops below repeat this check for the same reason.
  if (PyErr_Occurred()) throw PyError{};
  return out;
}

// Raises ValueError with the message `msg`.
[[noreturn]] void value_error(Ref msg) {
  // If building the message failed, `msg` is empty and check throws that earlier error instead.
  // Pydantic reports a ValueError raised in a validator as a ValidationError.
  PyErr_SetObject(PyExc_ValueError, check(std::move(msg)).get());
  throw PyError{};
}

bool contains(PyObject* set, PyObject* key) {
  int in = PySet_Contains(set, key);
  check_status(in);
  return in != 0;
}

void add(PyObject* set, PyObject* key) { check_status(PySet_Add(set, key)); }

// Walks the pipeline once, in order, and raises at the first step that fails. Take datasets
// "price" and "load", a function that reads both and outputs "total", and cost "total":
// `available` grows to all three, `used` holds "price" and "load", and what remains unread is
// "total", which is exempt as the cost, so the component passes.
PyObject* validate_pipeline(Args& a) {
  PyObject* self = a.self;
  Ref dataset_cls = Ref::borrow(global(names::Dataset));
  Ref datasets = attr(self, names::datasets), functions = attr(self, names::functions),
      cost = attr(self, names::cost);

  // 1. Duplicate dataset ids.
  Ref seen = check(PySet_New(nullptr)), duplicates = check(PySet_New(nullptr));
  {
    Ref it = check(PyObject_GetIter(datasets.get()));
    while (Ref ds{PyIter_Next(it.get())}) {
      Ref id = attr(ds.get(), names::id);
      // Ids a, b, a, a leave just a in `duplicates`. They are collected before raising, so one
      // message lists all repeated ids.
      if (contains(seen.get(), id.get())) add(duplicates.get(), id.get());
      add(seen.get(), id.get());
    }
    if (PyErr_Occurred()) throw PyError{};
  }
  if (PySet_GET_SIZE(duplicates.get()) > 0)
    value_error(
        Ref(PyUnicode_FromFormat("Duplicate dataset id(s): %U", sorted_list_text(duplicates.get()).get())));

  // 2. Available and used names.
  Ref available = check(PySet_New(seen.get())), used = check(PySet_New(nullptr));

  // 3. Each function in order.
  Ref it = check(PyObject_GetIter(functions.get()));
  // `i` counts functions from zero and appears in the messages, so the first one is "Function 0".
  for (Py_ssize_t i = 0;; ++i) {
    Ref fn(PyIter_Next(it.get()));
    if (!fn) {
      if (PyErr_Occurred()) throw PyError{};
      break;
    }
    // Inputs are checked before this function's output is added, so a function can read datasets
    // and earlier outputs, but not its own output or a later one. This also rules out cycles.
    Ref inputs = input_datasets(fn.get(), dataset_cls.get());
    Ref in_it = check(PyObject_GetIter(inputs.get()));
    while (Ref ds{PyIter_Next(in_it.get())}) {
      Ref id = attr(ds.get(), names::id);
      if (!contains(available.get(), id.get())) {
        Ref type_text = text_of(attr(fn.get(), names::type).get());
        Ref id_text = text_of(id.get());
        Ref listed = sorted_list_text(available.get());
        value_error(Ref(
            PyUnicode_FromFormat("Function %zd (%U) references unknown input '%U'. Available datasets: %U", i,
                                 type_text.get(), id_text.get(), listed.get())));
      }
      // Reached only for ids already in `available`, so `used` remains a subset of it.
      add(used.get(), id.get());
    }
    if (PyErr_Occurred()) throw PyError{};
    Ref out_id = attr(attr(fn.get(), names::output).get(), names::id);
    // An id has one producer. Reusing an input dataset's id or an earlier output's id is an error,
    // so a later reference can mean only one thing.
    if (contains(available.get(), out_id.get())) {
      Ref type_text = text_of(attr(fn.get(), names::type).get());
      Ref id_text = text_of(out_id.get());
      value_error(Ref(PyUnicode_FromFormat(
          "Function %zd (%U) produces output '%U' that conflicts with an existing dataset or function output",
          i, type_text.get(), id_text.get())));
    }
    add(available.get(), out_id.get());
  }

  // 4. The cost must name something.
  Ref cost_id = attr(cost.get(), names::id);
  // An input dataset counts too, so the cost need not come from a function.
  if (!contains(available.get(), cost_id.get())) {
    Ref id_text = text_of(cost_id.get());
    Ref listed = sorted_list_text(available.get());
    value_error(Ref(PyUnicode_FromFormat(
        "Pipeline cost dataset '%U' is not produced by any function or dataset. Available datasets: %U",
        id_text.get(), listed.get())));
  }

  // 5. Everything but the cost must be read.
  Ref unread = check(PyNumber_Subtract(available.get(), used.get()));
  // The cost is the result and needs no reader. If a function does read it, it is already absent
  // from `unread`, and discarding an absent item is not an error.
  check_status(PySet_Discard(unread.get(), cost_id.get()));
  if (PySet_GET_SIZE(unread.get()) > 0)
    value_error(
        Ref(PyUnicode_FromFormat("Dataset(s) %U are never used", sorted_list_text(unread.get()).get())));
  // A validator with mode "after" must return the instance. The caller receives an owned
  // reference, hence the extra one on `self`.
  return Py_NewRef(self);
}

FunctionSpec kValidatePipeline{.name = "_validate_pipeline",
                               .impl = validate_pipeline,
                               .returns = "TariffComponent",
                               .binding = Binding::Method};

// Gathers the holidays named in the conditions of Select and Mask functions. The set drops
// repeats, so a holiday named by two functions is listed once, and the final sort replaces the
// set's arbitrary order with that of the value texts.
PyObject* collect_holidays(Args& a) {
  Ref kinds = tuple({global(names::Select), global(names::Mask)});
  Ref values = tuple({global(names::HighestCondition), global(names::LowestCondition)});
  Ref functions = attr(a.self, names::functions);
  Ref holidays = check(PySet_New(nullptr)), it = check(PyObject_GetIter(functions.get()));
  while (Ref fn{PyIter_Next(it.get())}) {
    if (!is_instance(fn.get(), kinds.get())) continue;
    Ref condition = attr(fn.get(), names::condition);
    // Highest and lowest conditions are skipped before the walk, because collect_holidays_into
    // expects a time-condition tree.
    if (is_instance(condition.get(), values.get())) continue;
    collect_holidays_into(condition.get(), holidays.get());
  }
  if (PyErr_Occurred()) throw PyError{};
  Ref out = check(PySequence_List(holidays.get()));
  check_status(PyList_Sort(out.get()));
  return out.release();
}

FunctionSpec kCollectHolidays{.name = "collect_holidays",
                              .impl = collect_holidays,
                              .returns = "list[Holiday]",
                              .binding = Binding::Method};

// `bound` op `value` for a bound that is not None.
bool compares(PyObject* bound, PyObject* value, int op) {
  // A missing bound never excludes anything: both tests in is_active_in_period come out false for
  // None, which leaves that side open.
  if (bound == Py_None) return false;
  int r = PyObject_RichCompareBool(bound, value, op);
  check_status(r);
  return r != 0;
}

// True when the period overlaps the component's validity, with both ends exclusive. For a
// component valid from 10:00 to 12:00, the period 11:00 to 13:00 is active, while 12:00 to 13:00
// and 9:00 to 10:00 only touch it and are not. Comparing a datetime that has an offset with one
// that has none raises TypeError, which reaches the caller.
PyObject* is_active_in_period(Args& a) {
  auto [start_time, end_time] = a.unpack<2>();
  if (compares(attr(a.self, names::applicable_to).get(), start_time, Py_LE)) Py_RETURN_FALSE;
  if (compares(attr(a.self, names::applicable_from).get(), end_time, Py_GE)) Py_RETURN_FALSE;
  Py_RETURN_TRUE;
}

FunctionSpec kIsActiveInPeriod{.name = "is_active_in_period",
                               .impl = is_active_in_period,
                               .params = {{.name = "start_time", .annotation = "datetime.datetime"},
                                          {.name = "end_time", .annotation = "datetime.datetime"}},
                               .returns = "bool",
                               .binding = Binding::Method};

}  // namespace

// `compute` and `compile` are annotated attributes holding callables, while `type` and `output`
// are properties read without a call. The base is Protocol, so make_class does not treat this as a
// data model and leaves attribute lookup alone.
void define_FunctionProtocol(PyObject* d) {
  return define_class(d, ClassSpec{.name = "FunctionProtocol",
                                   .bases = {"Protocol"},
                                   .body = {
                                       field("compute", "Callable[..., pd.Series]"),
                                       field("compile", "Callable[..., FunctionBlock]"),
                                       method(kProtoType, Decorator::Property),
                                       method(kProtoOutput, Decorator::Property),
                                       method(kProtoInputOperands),
                                   }});
}

// Pydantic checks the fields first and runs _validate_pipeline only when they are all valid, so
// that method can rely on parsed datasets and at least one function. The nullptr defaults become
// None, which makes both applicability bounds optional; the remaining fields have no default and
// must be given.
void define_TariffComponent(PyObject* d) {
  return define_class(
      d,
      ClassSpec{
          .name = "TariffComponent",
          .bases = {"BaseModel"},
          .body = {
              field("id", "UUID", {{"description", "Unique identifier for this tariff component."}}),
              field("name", "str",
                    {{"description",
                      "Name of the tariff component as given by the system operator or government."},
                     {"examples",
                      {"Energiskatt", "Överföringsavgift", "Effektavgift", "Abonnemangsavgift", "Nätnytta",
                       "Överuttagsavgift"}}}),
              field("applicable_from", "datetime.datetime | None",
                    {{"default", nullptr},
                     {"description",
                      "ISO 8601 formatted datetime from when the tariff component becomes applicable, if "
                      "any. If "
                      "`null` or not included, applicable immediately."},
                     {"examples", {"2025-01-01T00:00:00+01:00"}}}),
              field("applicable_to", "datetime.datetime | None",
                    {{"default", nullptr},
                     {"description",
                      "ISO 8601 formatted datetime at which the tariff component ceases to be applicable "
                      "(excl.). "
                      "If `null` or not included, applicable until further notice."},
                     {"examples", {"2026-01-01T00:00:00+01:00"}}}),
              field("timezone", "Timezone",
                    {{"description",
                      "Timezone in which time-dependent operations (filtering, grouping) are evaluated. "
                      "Typically "
                      "local time, but can also be a fixed UTC offset."},
                     {"examples", {"Europe/Stockholm", "UTC+01:00"}}}),
              field("datasets", "list[Dataset]",
                    {{"description", "Input datasets, each bound to a unique id."}}),
              field("functions", "Sequence[Function]",
                    {{"min_length", 1},
                     {"description", "Ordered functions. Each step produces a named output."}}),
              field(
                  "cost", "Dataset",
                  {{"description",
                    "The pipeline's monetary cost output. Must match a function output or input dataset."}}),
              method(kValidatePipeline, Decorator::ModelValidatorAfter),
              method(kCollectHolidays),
              method(kIsActiveInPeriod),
          }});
}

}  // namespace zz::engine
