// Public models to engine records and back. Every conversion validates the
// target model from the source's attributes, so the model library's own
// errors reach the caller unchanged.
#include <cmath>
#include <cstdint>

#include "logic/logic.h"

// After Python.h, which logic.h brings in.
#include "common/civil_date.h"
#include "common/instants.h"
#include "common/numpy.h"

namespace zz::logic {
namespace {

// cls.model_validate(obj, from_attributes=True)
Ref validate_from_attributes(PyObject* cls, PyObject* obj) {
  return call_method(cls, "model_validate", obj, kw("from_attributes", Py_True));
}

// A new list of convert(item) for each item of `items`.
template <class F>
Ref map_list(PyObject* items, F convert) {
  Ref out = check(PyList_New(0));
  Ref it = check(PyObject_GetIter(items));
  while (Ref item{PyIter_Next(it.get())}) check_status(PyList_Append(out.get(), convert(item.get()).get()));
  if (PyErr_Occurred()) throw PyError{};
  return out;
}

// Years whose instants fit every datetime64 unit pandas infers for
// datetimes (nanoseconds reach from 1677-09 to 2262-04).
constexpr int kFirstYear = 1678;
constexpr int kLastYear = 2261;

}  // namespace

// The one-pass form of pd.Series(values, name=name) for a non-empty exact
// dict of exact datetimes, all naive or all in datetime.timezone.utc, to
// exact floats: the stamps and values are read into arrays in the dict's
// order. The index takes the dtype pandas infers for the first key, so the
// result is the one the literal form builds. Empty when it does not apply.
// With `instants`, only UTC keys take this path, and their instants
// (microseconds since the epoch) come back there: the entries it accepts are
// then checked by the reading itself.
Ref input_series_fast(PyObject* values, PyObject* name, Ref* instants) {
  if (!PyDict_CheckExact(values) || PyDict_GET_SIZE(values) == 0) return {};
  require_datetime_api();
  npy_intp n = PyDict_GET_SIZE(values);
  Ref stamps = check(PyArray_SimpleNew(1, &n, NPY_INT64));
  Ref numbers = check(PyArray_SimpleNew(1, &n, NPY_FLOAT64));
  auto* t = static_cast<int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(stamps.get())));
  auto* v = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(numbers.get())));
  // No Python code runs in this loop, so the dict cannot change under it.
  PyObject *key, *value, *tz = nullptr;
  Ref first;
  Py_ssize_t pos = 0;
  npy_intp i = 0;
  while (PyDict_Next(values, &pos, &key, &value)) {
    if (i == n || !PyDateTime_CheckExact(key) || !PyFloat_CheckExact(value)) return {};
    PyObject* key_tz = PyDateTime_DATE_GET_TZINFO(key);
    if (!first) {
      if (key_tz != PyDateTime_TimeZone_UTC && (key_tz != Py_None || instants)) return {};
      first = Ref::borrow(key);
      tz = key_tz;  // None or the immortal UTC singleton
    } else if (key_tz != tz) {
      return {};
    }
    const int year = PyDateTime_GET_YEAR(key);
    if (year < kFirstYear || year > kLastYear) return {};
    t[i] = wall_microseconds(key);
    v[i] = PyFloat_AS_DOUBLE(value);
    ++i;
  }
  if (i != n) return {};
  if (instants)
    *instants = check(PyArray_NewCopy(reinterpret_cast<PyArrayObject*>(stamps.get()), NPY_CORDER));

  Ref inferred = getattr(call(pd("Index"), list({first.get()})), "dtype");
  Ref kind = getattr(inferred, "kind");
  if (PyUnicode_CompareWithASCIIString(kind.get(), "M") != 0) return {};
  // Stamps in nanoseconds when that is the inferred unit (the years checked
  // above fit it), so that no conversion of the index follows.
  Ref text = check(PyObject_Str(inferred.get()));
  const char* unit = "M8[us]";
  if (PyUnicode_Tailmatch(text.get(), str("datetime64[ns").get(), 0, PY_SSIZE_T_MAX, -1) == 1) {
    for (npy_intp k = 0; k < n; ++k) t[k] *= 1000;
    unit = "M8[ns]";
  }
  if (PyErr_Occurred()) throw PyError{};
  Ref index = call(pd("DatetimeIndex"), call_method(stamps.get(), "view", str(unit)));
  if (tz != Py_None) index = call_method(index.get(), "tz_localize", tz);
  int same = PyObject_RichCompareBool(getattr(index, "dtype").get(), inferred.get(), Py_EQ);
  check_status(same);
  if (!same) index = call_method(index.get(), "astype", inferred);
  return call(pd("Series"), numbers, kw("index", index), kw("name", name));
}

Ref input_series_literal(PyObject* values, PyObject* name) {
  return call(pd("Series"), values, kw("name", name));
}

Ref to_input_series(PyObject* values, PyObject* name) {
  if (Ref fast = input_series_fast(values, name, nullptr)) return fast;
  return input_series_literal(values, name);
}

Ref to_domain_dataset(PyObject* dataset) {
  return validate_from_attributes(global_attr("domain", "Dataset").get(), dataset);
}

Ref to_domain_holiday(PyObject* occurrence) {
  return validate_from_attributes(global_attr("domain", "HolidayOccurrence").get(), occurrence);
}

Ref to_public_dataset(PyObject* dataset) { return validate_from_attributes(global("Dataset"), dataset); }

Ref to_public_component(PyObject* component) {
  return validate_from_attributes(global("TariffComponent"), component);
}

Ref to_domain_component(PyObject* c) {
  // Evaluated in keyword order; a fresh id on every conversion.
  Ref id = call_method(global("uuid"), "uuid4");
  Ref name = getattr(c, "name");
  Ref applicable_from = getattr(c, "applicable_from");
  Ref applicable_to = getattr(c, "applicable_to");
  Ref timezone = getattr(c, "timezone");
  Ref datasets = map_list(getattr(c, "datasets").get(), to_domain_dataset);
  PyObject* adapter = global("_FUNCTION_ADAPTER");
  Ref functions = map_list(getattr(c, "functions").get(), [&](PyObject* f) {
    return call_method(adapter, "validate_python", f, kw("from_attributes", Py_True));
  });
  Ref cost = to_domain_dataset(getattr(c, "cost").get());
  return call(global_attr("domain", "TariffComponent"), kw("id", id), kw("name", name),
              kw("applicable_from", applicable_from), kw("applicable_to", applicable_to),
              kw("timezone", timezone), kw("datasets", datasets), kw("functions", functions),
              kw("cost", cost));
}

namespace {

// A cost entry without a value (NaN: a step a selection left out, a period
// where it kept nothing) is no charge and gets no entry, as in a model, so
// the entries of a bill sum to its total.
bool is_no_value(PyObject* value) { return PyFloat_Check(value) && std::isnan(PyFloat_AS_DOUBLE(value)); }

}  // namespace

Ref to_float_cost(PyObject* series, PyObject* component) {
  Ref index = getattr(series, "index");
  Ref pub = to_public_component(component);
  Ref stamps = distinct_instants(call_method(index.get(), "to_pydatetime").get());
  Ref values = call_method(series, "tolist");
  // dict(zip(stamps, values, strict=True)): unequal lengths raise zip's own
  // ValueError, and a repeated stamp keeps its last value.
  PyObject* builtins = PyEval_GetBuiltins();
  Ref zipped = call(lookup_global(builtins, "zip").get(), stamps, values, kw("strict", Py_True));
  Ref costs = check(PyDict_New());
  Ref it = check(PyObject_GetIter(zipped.get()));
  while (Ref pair{PyIter_Next(it.get())}) {
    PyObject* value = PyTuple_GET_ITEM(pair.get(), 1);
    if (is_no_value(value)) continue;
    check_status(PyDict_SetItem(costs.get(), PyTuple_GET_ITEM(pair.get(), 0), value));
  }
  if (PyErr_Occurred()) throw PyError{};
  return call(global("ComponentCost"), pub, costs);
}

namespace {

PyObject* to_domain_dataset_impl(Args& a) {
  auto [dataset] = a.unpack<1>();
  return to_domain_dataset(dataset).release();
}
PyObject* to_domain_holiday_impl(Args& a) {
  auto [occurrence] = a.unpack<1>();
  return to_domain_holiday(occurrence).release();
}
PyObject* to_domain_component_impl(Args& a) {
  auto [component] = a.unpack<1>();
  return to_domain_component(component).release();
}
PyObject* to_public_dataset_impl(Args& a) {
  auto [dataset] = a.unpack<1>();
  return to_public_dataset(dataset).release();
}
PyObject* to_public_component_impl(Args& a) {
  auto [component] = a.unpack<1>();
  return to_public_component(component).release();
}
PyObject* to_input_series_impl(Args& a) {
  auto [values, name] = a.unpack<2>();
  return to_input_series(values, name).release();
}
PyObject* to_float_cost_impl(Args& a) {
  auto [series, component] = a.unpack<2>();
  return to_float_cost(series, component).release();
}

FunctionSpec g_specs[] = {
    {.name = "_to_domain_dataset",
     .impl = to_domain_dataset_impl,
     .params = {{.name = "dataset", .annotation = "Dataset"}},
     .returns = "domain.Dataset"},
    {.name = "_to_domain_holiday",
     .impl = to_domain_holiday_impl,
     .params = {{.name = "holiday", .annotation = "HolidayOccurrence"}},
     .returns = "domain.HolidayOccurrence"},
    {.name = "_to_domain_component",
     .impl = to_domain_component_impl,
     .params = {{.name = "component", .annotation = "TariffComponent"}},
     .returns = "domain.TariffComponent"},
    {.name = "_to_public_dataset",
     .impl = to_public_dataset_impl,
     .params = {{.name = "dataset", .annotation = "domain.Dataset"}},
     .returns = "Dataset"},
    {.name = "_to_public_component",
     .impl = to_public_component_impl,
     .params = {{.name = "component", .annotation = "domain.TariffComponent"}},
     .returns = "TariffComponent"},
    {.name = "_to_input_series",
     .impl = to_input_series_impl,
     .params = {{.name = "values", .annotation = "dict[datetime.datetime, float]"},
                {.name = "name", .annotation = "str"}},
     .returns = "pd.Series"},
    {.name = "_to_float_cost",
     .impl = to_float_cost_impl,
     .params = {{.name = "series", .annotation = "pd.Series"},
                {.name = "component", .annotation = "domain.TariffComponent"}},
     .returns = "ComponentCost[float]"},
};

}  // namespace

std::span<FunctionSpec> conversion_internals() { return g_specs; }

}  // namespace zz::logic
