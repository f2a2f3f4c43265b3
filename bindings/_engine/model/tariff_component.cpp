// The pipeline function interface and tariff components with the
// validation of their pipelines.
#include <string>

#include "_engine/definitions.h"
#include "_engine/engine.h"
#include "_engine/model/model_builder.h"
#include "_engine/model/names.h"
#include "_engine/model/records.h"
#include "common/call.h"

namespace zz::engine {
namespace {

using namespace model;

// The interface's members have empty bodies.
PyObject* returns_none(Args&) { Py_RETURN_NONE; }

FunctionSpec kProtoType{.name = "type", .impl = returns_none, .returns = "str", .binding = Binding::Method};
FunctionSpec kProtoOutput{
    .name = "output", .impl = returns_none, .returns = "Dataset", .binding = Binding::Method};
FunctionSpec kProtoInputOperands{.name = "input_operands",
                                 .impl = returns_none,
                                 .returns = "dict[str, Operand | None]",
                                 .binding = Binding::Method};

// f"{x}"
Ref text_of(PyObject* x) { return Ref(PyObject_Format(x, nullptr)); }

// repr(sorted(names)): the interpreter's list display of the sorted texts.
Ref sorted_list_text(PyObject* names) {
  Ref l(PySequence_List(names));
  if (!l || PyList_Sort(l.get()) < 0) return Ref();
  return Ref(PyObject_Repr(l.get()));
}

// The Dataset objects among the values of fn.input_operands(), in operand
// order. Collapsing equal datasets into a set changes nothing that the
// validation reports (a name is looked up once or twice), and hashing each
// one would cost a call into Python per operand.
Ref input_datasets(PyObject* fn, PyObject* dataset_cls) {
  PyObject* name = ZZ_NAME("input_operands").get();
  if (!name) return Ref();
  Ref ops(PyObject_CallMethodNoArgs(fn, name));
  if (!ops) return ops;
  Ref out(PyList_New(0));
  if (!out) return out;
  if (PyDict_CheckExact(ops.get())) {
    // A plain dict: its values in order, as .values() gives them.
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(ops.get(), &pos, &key, &value)) {
      // The check may run code that drops the dict's hold on the value.
      Ref v = Ref::borrow(value);
      int is = PyObject_IsInstance(v.get(), dataset_cls);
      if (is < 0 || (is && PyList_Append(out.get(), v.get()) < 0)) return Ref();
    }
    return out;
  }
  Ref values = call_method(ops.get(), "values");
  if (!values) return values;
  Ref it(PyObject_GetIter(values.get()));
  if (!it) return Ref();
  while (Ref v{PyIter_Next(it.get())}) {
    int is = PyObject_IsInstance(v.get(), dataset_cls);
    if (is < 0 || (is && PyList_Append(out.get(), v.get()) < 0)) return Ref();
  }
  if (PyErr_Occurred()) return Ref();
  return out;
}

// Raises ValueError with the message `msg` (a new str or empty).
PyObject* value_error(Ref msg) {
  if (msg) PyErr_SetObject(PyExc_ValueError, msg.get());
  return nullptr;
}

int contains(PyObject* set, PyObject* key) { return PySet_Contains(set, key); }

PyObject* validate_pipeline(Args& a) {
  PyObject* self = a.self;
  Ref dataset_cls = item(module_dict(), ZZ_NAME("Dataset"));
  Ref datasets = attr(self, ZZ_NAME("datasets")), functions = attr(self, ZZ_NAME("functions")),
      cost = attr(self, ZZ_NAME("cost"));
  if (!dataset_cls || !datasets || !functions || !cost) return nullptr;

  // 1. Duplicate dataset ids.
  Ref seen(PySet_New(nullptr)), duplicates(PySet_New(nullptr));
  if (!seen || !duplicates) return nullptr;
  {
    Ref it(PyObject_GetIter(datasets.get()));
    if (!it) return nullptr;
    while (Ref ds{PyIter_Next(it.get())}) {
      Ref id = attr(ds.get(), ZZ_NAME("id"));
      if (!id) return nullptr;
      int in = contains(seen.get(), id.get());
      if (in < 0 || (in && PySet_Add(duplicates.get(), id.get()) < 0) || PySet_Add(seen.get(), id.get()) < 0)
        return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  if (PySet_GET_SIZE(duplicates.get()) > 0) {
    Ref listed = sorted_list_text(duplicates.get());
    return listed ? value_error(Ref(PyUnicode_FromFormat("Duplicate dataset id(s): %U", listed.get())))
                  : nullptr;
  }

  // 2. Available and used names.
  Ref available(PySet_New(seen.get())), used(PySet_New(nullptr));
  if (!available || !used) return nullptr;

  // 3. Each function in order.
  Ref it(PyObject_GetIter(functions.get()));
  if (!it) return nullptr;
  for (Py_ssize_t i = 0;; ++i) {
    Ref fn(PyIter_Next(it.get()));
    if (!fn) {
      if (PyErr_Occurred()) return nullptr;
      break;
    }
    Ref inputs = input_datasets(fn.get(), dataset_cls.get());
    if (!inputs) return nullptr;
    Ref in_it(PyObject_GetIter(inputs.get()));
    if (!in_it) return nullptr;
    while (Ref ds{PyIter_Next(in_it.get())}) {
      Ref id = attr(ds.get(), ZZ_NAME("id"));
      if (!id) return nullptr;
      int in = contains(available.get(), id.get());
      if (in < 0) return nullptr;
      if (!in) {
        Ref type = attr(fn.get(), ZZ_NAME("type"));
        Ref type_text = type ? text_of(type.get()) : Ref();
        Ref id_text = text_of(id.get());
        Ref listed = sorted_list_text(available.get());
        if (!type_text || !id_text || !listed) return nullptr;
        return value_error(Ref(
            PyUnicode_FromFormat("Function %zd (%U) references unknown input '%U'. Available datasets: %U", i,
                                 type_text.get(), id_text.get(), listed.get())));
      }
      if (PySet_Add(used.get(), id.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    Ref output = attr(fn.get(), ZZ_NAME("output"));
    Ref out_id = output ? attr(output.get(), ZZ_NAME("id")) : Ref();
    if (!out_id) return nullptr;
    int clash = contains(available.get(), out_id.get());
    if (clash < 0) return nullptr;
    if (clash) {
      Ref type = attr(fn.get(), ZZ_NAME("type"));
      Ref type_text = type ? text_of(type.get()) : Ref();
      Ref id_text = text_of(out_id.get());
      if (!type_text || !id_text) return nullptr;
      return value_error(Ref(PyUnicode_FromFormat(
          "Function %zd (%U) produces output '%U' that conflicts with an existing dataset or function output",
          i, type_text.get(), id_text.get())));
    }
    if (PySet_Add(available.get(), out_id.get()) < 0) return nullptr;
  }

  // 4. The cost must name something.
  Ref cost_id = attr(cost.get(), ZZ_NAME("id"));
  if (!cost_id) return nullptr;
  int has_cost = contains(available.get(), cost_id.get());
  if (has_cost < 0) return nullptr;
  if (!has_cost) {
    Ref id_text = text_of(cost_id.get());
    Ref listed = sorted_list_text(available.get());
    if (!id_text || !listed) return nullptr;
    return value_error(Ref(PyUnicode_FromFormat(
        "Pipeline cost dataset '%U' is not produced by any function or dataset. Available datasets: %U",
        id_text.get(), listed.get())));
  }

  // 5. Everything but the cost must be read.
  Ref unread(PyNumber_Subtract(available.get(), used.get()));
  if (!unread || PySet_Discard(unread.get(), cost_id.get()) < 0) return nullptr;
  if (PySet_GET_SIZE(unread.get()) > 0) {
    Ref listed = sorted_list_text(unread.get());
    return listed ? value_error(Ref(PyUnicode_FromFormat("Dataset(s) %U are never used", listed.get())))
                  : nullptr;
  }
  return Py_NewRef(self);
}

PyObject* collect_holidays(Args& a) {
  PyObject* d = module_dict();
  Ref select = item(d, ZZ_NAME("Select")), mask = item(d, ZZ_NAME("Mask")),
      highest = item(d, ZZ_NAME("HighestCondition")), lowest = item(d, ZZ_NAME("LowestCondition"));
  Ref functions = attr(a.self, ZZ_NAME("functions"));
  if (!select || !mask || !highest || !lowest || !functions) return nullptr;
  Ref kinds = tuple({select.get(), mask.get()}), values = tuple({highest.get(), lowest.get()});
  Ref holidays(PySet_New(nullptr)), it(PyObject_GetIter(functions.get()));
  if (!kinds || !values || !holidays || !it) return nullptr;
  while (Ref fn{PyIter_Next(it.get())}) {
    int is = PyObject_IsInstance(fn.get(), kinds.get());
    if (is < 0) return nullptr;
    if (!is) continue;
    Ref condition = attr(fn.get(), ZZ_NAME("condition"));
    if (!condition) return nullptr;
    is = PyObject_IsInstance(condition.get(), values.get());
    if (is < 0) return nullptr;
    if (is) continue;
    if (!collect_holidays_into(condition.get(), holidays.get())) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  Ref out(PySequence_List(holidays.get()));
  if (!out || PyList_Sort(out.get()) < 0) return nullptr;
  return out.release();
}

PyObject* is_active_in_period(Args& a) {
  Ref to = attr(a.self, ZZ_NAME("applicable_to"));
  if (!to) return nullptr;
  if (to.get() != Py_None) {
    int ended = PyObject_RichCompareBool(to.get(), a[0], Py_LE);
    if (ended < 0) return nullptr;
    if (ended) Py_RETURN_FALSE;
  }
  Ref from = attr(a.self, ZZ_NAME("applicable_from"));
  if (!from) return nullptr;
  if (from.get() != Py_None) {
    int later = PyObject_RichCompareBool(from.get(), a[1], Py_GE);
    if (later < 0) return nullptr;
    if (later) Py_RETURN_FALSE;
  }
  Py_RETURN_TRUE;
}

FunctionSpec kValidatePipeline{.name = "_validate_pipeline",
                               .impl = validate_pipeline,
                               .returns = "TariffComponent",
                               .binding = Binding::Method};
FunctionSpec kCollectHolidays{.name = "collect_holidays",
                              .impl = collect_holidays,
                              .returns = "list[Holiday]",
                              .binding = Binding::Method};
FunctionSpec kIsActiveInPeriod{.name = "is_active_in_period",
                               .impl = is_active_in_period,
                               .params = {{.name = "start_time", .annotation = "datetime.datetime"},
                                          {.name = "end_time", .annotation = "datetime.datetime"}},
                               .returns = "bool",
                               .binding = Binding::Method};

}  // namespace

bool define_FunctionProtocol(PyObject* d) {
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

bool define_TariffComponent(PyObject* d) {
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
