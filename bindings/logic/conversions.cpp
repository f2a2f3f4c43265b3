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

// The names every conversion looks up.
Name k_model_validate{"model_validate"}, k_validate_python{"validate_python"},
    k_from_attributes{"from_attributes"}, k_domain{"domain"}, k_Dataset{"Dataset"},
    k_HolidayOccurrence{"HolidayOccurrence"}, k_TariffComponent{"TariffComponent"};
StaticRef g_from_attributes_only;  // ("from_attributes",), the keywords of every validation

// target.<method>(obj, from_attributes=True): the method read when the call
// runs, by its interned name.
Ref call_from_attributes(PyObject* target, Name& method, PyObject* obj) {
  if (!g_from_attributes_only) g_from_attributes_only.set(tuple({k_from_attributes.get()}));
  PyObject* args[] = {target, obj, Py_True};
  return check(PyObject_VectorcallMethod(method.get(), args, 2, g_from_attributes_only.get()));
}

// cls.model_validate(obj, from_attributes=True)
Ref validate_from_attributes(PyObject* cls, PyObject* obj) {
  return call_from_attributes(cls, k_model_validate, obj);
}

// domain.<name>, read when the call runs.
Ref domain_class(Name& name) { return attr(global(k_domain.get()), name); }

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

// The dtype pandas infers for an exact datetime, naive [0] or in UTC [1]
// (years as above): the pair (pd.Index, dtype) as last asked. It depends on
// nothing else, so pandas is asked again only when pd.Index is another
// object. Asking costs more than building the series.
StaticRef g_inferred[2];

Ref inferred_dtype(PyObject* first, bool utc) {
  Ref index_class = pd("Index");
  // Read before anything runs that could replace the slot.
  if (PyObject* known = g_inferred[utc].get(); known && PyTuple_GET_ITEM(known, 0) == index_class.get())
    return Ref::borrow(PyTuple_GET_ITEM(known, 1));
  Ref dtype = getattr(call(index_class.get(), list({first})), "dtype");
  g_inferred[utc].set(tuple({index_class.get(), dtype.get()}));
  return dtype;
}

// DatetimeIndex(m8), localized to `tz` (None or UTC), in `dtype`: the
// public constructors.
Ref index_public(PyObject* m8, PyObject* tz, PyObject* dtype) {
  Ref index = call(pd("DatetimeIndex"), m8);
  if (tz != Py_None) index = call_method(index.get(), "tz_localize", tz);
  int same = PyObject_RichCompareBool(getattr(index, "dtype").get(), dtype, Py_EQ);
  check_status(same);
  if (!same) index = call_method(index.get(), "astype", dtype);
  return index;
}

// pandas' internal constructors of a DatetimeIndex around datetime64
// values, looked up once and kept only when they give what the public
// ones give (about ten times faster than DatetimeIndex(values)). They are
// stored only once checked: the check runs Python code, during which
// another thread must not use them.
struct IndexMakers {
  StaticRef cls, array, index;
};
IndexMakers g_index_makers;
Asked<bool> g_index_makers_found;

Ref make_index(PyObject* array, PyObject* index, PyObject* m8, PyObject* dtype) {
  Ref arr = call(array, m8, kw("dtype", dtype));
  return call(index, arr);
}

bool index_makers_hold(PyObject* array, PyObject* index) {
  try {
    PyObject* utc = utc_zone();
    npy_intp n = 2;
    Ref values = check(PyArray_SimpleNew(1, &n, NPY_INT64));
    auto* v = static_cast<int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(values.get())));
    v[0] = 0;
    v[1] = 900'000'000;
    Ref m8 = call_method(values.get(), "view", str("M8[us]"));
    Ref dtype = call(pd("DatetimeTZDtype"), str("us"), utc);
    Ref got = make_index(array, index, m8.get(), dtype.get());
    Ref expected = index_public(m8.get(), utc, dtype.get());
    return same_form(got.get(), expected.get(), {"dtype", "freq", "name"});
  } catch (const PyError&) {
    clear_refusal();
    return false;
  }
}

// Looks the internal constructors up into g_index_makers; whether they hold.
bool find_index_makers() {
  Ref index_class = pd("DatetimeIndex");
  Ref array, index;
  try {
    Ref arrays = import("pandas.core.arrays");
    index = getattr(index_class, "_simple_new");
    array = getattr(getattr(arrays, "DatetimeArray"), "_simple_new");
  } catch (const PyError&) {
    clear_refusal();
  }
  if (!index || !array || !index_makers_hold(array.get(), index.get())) return false;
  g_index_makers.cls.set(index_class);
  g_index_makers.array.set(std::move(array));
  g_index_makers.index.set(std::move(index));
  return true;
}

// The index of `m8` in `dtype` (its own unit) by the internal constructors;
// empty when they are missing, replaced or do not hold, or while the public
// ones are forced.
Ref index_internal(PyObject* m8, PyObject* dtype) {
  if (public_pandas_only() || !g_index_makers_found.get(find_index_makers)) return {};
  // Only while pd.DatetimeIndex is still the class they belong to.
  Ref index_class = pd("DatetimeIndex");
  if (index_class.get() != g_index_makers.cls.get()) return {};
  return make_index(g_index_makers.array.get(), g_index_makers.index.get(), m8, dtype);
}

}  // namespace

// The one-pass form of pd.Series(values, name=name) for a non-empty exact
// dict of exact datetimes, all naive or all in datetime.timezone.utc, to
// exact finite floats (NaN included): the stamps and values are read into
// arrays in the dict's order. The index takes the dtype pandas infers for
// the first key, so the result is the one the literal form builds. Empty
// when it does not apply. With `instants`, only UTC keys take this path, and
// their instants come back there: the entries it accepts are then checked by
// the reading itself (distinct UTC datetimes are distinct instants).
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
    if (i == n || !PyDateTime_CheckExact(key) || !PyFloat_CheckExact(value) ||
        std::isinf(PyFloat_AS_DOUBLE(value)))
      return {};
    PyObject* key_tz = PyDateTime_DATE_GET_TZINFO(key);
    if (!first) {
      if (key_tz != utc_zone() && (key_tz != Py_None || instants)) return {};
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
  if (instants) {
    Instant* rows;
    *instants = new_instants(n, rows);
    for (npy_intp k = 0; k < n; ++k) rows[k] = {t[k], 0};
  }

  Ref inferred = inferred_dtype(first.get(), tz != Py_None);
  Ref kind = getattr(inferred, "kind");
  if (PyUnicode_CompareWithASCIIString(kind.get(), "M") != 0) return {};
  // Stamps in nanoseconds when that is the inferred unit (the years checked
  // above fit it), so that no conversion of the index follows.
  Ref text = check(PyObject_Str(inferred.get()));
  const char* unit = "M8[us]";
  if (PyUnicode_Tailmatch(text.get(), str("datetime64[ns").get(), 0, PY_SSIZE_T_MAX, -1) == 1) {
    for (npy_intp k = 0; k < n; ++k) t[k] *= kNanosPerMicro;
    unit = "M8[ns]";
  }
  if (PyErr_Occurred()) throw PyError{};
  Ref m8 = call_method(stamps.get(), "view", str(unit));
  // The inferred dtype in the values' own unit, naive or UTC as the keys:
  // the index is the values in that dtype, which the internal constructors
  // make directly.
  const char* plain = tz == Py_None ? (unit[3] == 'n' ? "datetime64[ns]" : "datetime64[us]")
                                    : (unit[3] == 'n' ? "datetime64[ns, UTC]" : "datetime64[us, UTC]");
  Ref index;
  if (PyUnicode_CompareWithASCIIString(text.get(), plain) == 0)
    index = index_internal(m8.get(), inferred.get());
  if (!index) index = index_public(m8.get(), tz, inferred.get());
  return call(pd("Series"), numbers, kw("index", index), kw("name", name));
}

Ref input_series_literal(PyObject* values, PyObject* name) {
  return call(pd("Series"), values, kw("name", name));
}

Ref input_series_as_float(PyObject* series, PyObject* name) {
  Ref nan = check(PyFloat_FromDouble(NAN));
  Ref numbers = call_method(series, "to_numpy", kw("dtype", str("float64")), kw("na_value", nan));
  return call(pd("Series"), numbers, kw("index", getattr(series, "index")), kw("name", name));
}

Ref to_input_series(PyObject* values, PyObject* name) {
  if (Ref fast = input_series_fast(values, name, nullptr)) return fast;
  return input_series_literal(values, name);
}

Ref to_domain_dataset(PyObject* dataset) {
  return validate_from_attributes(domain_class(k_Dataset).get(), dataset);
}

Ref to_domain_holiday(PyObject* occurrence) {
  return validate_from_attributes(domain_class(k_HolidayOccurrence).get(), occurrence);
}

Ref to_public_dataset(PyObject* dataset) {
  return validate_from_attributes(global(k_Dataset.get()), dataset);
}

Ref to_public_component(PyObject* component) {
  return validate_from_attributes(global(k_TariffComponent.get()), component);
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
  Ref functions = map_list(getattr(c, "functions").get(),
                           [&](PyObject* f) { return call_from_attributes(adapter, k_validate_python, f); });
  Ref cost = to_domain_dataset(getattr(c, "cost").get());
  return call(domain_class(k_TariffComponent).get(), kw("id", id), kw("name", name),
              kw("applicable_from", applicable_from), kw("applicable_to", applicable_to),
              kw("timezone", timezone), kw("datasets", datasets), kw("functions", functions),
              kw("cost", cost));
}

namespace {

// Whether pandas turns the instants of an index in zone `tz` into datetimes
// the way the zone's own fromutc does: no zone, datetime.timezone, or an
// exact ZoneInfo (pandas converts it through the tzinfo interface). Other
// zone kinds (pytz's, dateutil's) take pandas' own form.
bool converts_by_fromutc(PyObject* tz) { return tz == Py_None || plain_zone(tz); }

// The datetime of `us` microseconds since the epoch in zone `tz` (None:
// naive, the UTC wall clock), as `fromutc` (tz.fromutc, read once per
// series; empty for no zone and for UTC) gives it, fold included; empty
// outside the plain years.
Ref datetime_at(int64_t us, PyObject* tz, PyObject* fromutc) {
  Ref utc = utc_wall_clock(us, tz);
  if (!utc || !fromutc) return utc;
  return check(PyObject_CallOneArg(fromutc, utc.get()));
}

// The one-pass form of the cost mapping below for an exact Series of
// native float64 over an exact DatetimeIndex without NaT, in whole
// microseconds, whose zone converts by fromutc: the datetimes
// to_pydatetime() gives, built from the instants. Empty when it does not
// apply.
Ref float_costs_fast(PyObject* series, PyObject* index) {
  Ref series_class = pd("Series");
  Ref index_class = pd("DatetimeIndex");
  if (reinterpret_cast<PyObject*>(Py_TYPE(series)) != series_class.get() ||
      reinterpret_cast<PyObject*>(Py_TYPE(index)) != index_class.get())
    return {};
  require_datetime_api();
  Ref tz = getattr(index, "tz");
  if (!converts_by_fromutc(tz.get())) return {};
  IndexTicks ticks = index_ticks(index);
  if (!ticks) return {};
  // Microseconds per tick, 0 for nanoseconds.
  const int64_t per_unit = ticks.unit->nanos / kNanosPerMicro;
  Ref values = getattr(series, "values");
  auto* v = reinterpret_cast<PyArrayObject*>(values.get());
  if (!PyArray_CheckExact(values.get()) || PyArray_TYPE(v) != NPY_FLOAT64 || PyArray_NDIM(v) != 1 ||
      !PyArray_ISNOTSWAPPED(v) || ticks.size != PyArray_DIM(v, 0))
    return {};
  const npy_intp n = ticks.size;
  Ref fromutc;
  if (tz.get() != Py_None && tz.get() != utc_zone()) fromutc = getattr(tz, "fromutc");
  Ref stamps = check(PyList_New(n));
  for (npy_intp i = 0; i < n; ++i) {
    const int64_t raw = ticks.data[i];
    // NaT, and nanoseconds that to_pydatetime would drop with a warning.
    if (raw == NPY_MIN_INT64 || (per_unit == 0 && raw % kNanosPerMicro != 0)) return {};
    if (per_unit > 1 && (raw > NPY_MAX_INT64 / per_unit || raw < NPY_MIN_INT64 / per_unit)) return {};
    Ref stamp = datetime_at(per_unit == 0 ? raw / kNanosPerMicro : raw * per_unit, tz.get(), fromutc.get());
    if (!stamp) return {};
    PyList_SET_ITEM(stamps.get(), i, stamp.release());
  }
  stamps = distinct_instants(stamps.get());
  Ref costs = check(PyDict_New());
  for (npy_intp i = 0; i < n; ++i) {
    const double value = *static_cast<const double*>(PyArray_GETPTR1(v, i));
    if (std::isnan(value)) continue;
    Ref number = check(PyFloat_FromDouble(value));
    check_status(PyDict_SetItem(costs.get(), PyList_GET_ITEM(stamps.get(), i), number.get()));
  }
  return costs;
}

// A cost entry without a value (NaN: a step a selection left out, a period
// where it kept nothing) is no charge and gets no entry, as in a model, so
// the entries of a bill sum to its total.
bool is_no_value(PyObject* value) { return PyFloat_Check(value) && std::isnan(PyFloat_AS_DOUBLE(value)); }

// dict(zip(stamps, values, strict=True)) of the index's datetimes and the
// series' values without the entries of no value: unequal lengths raise
// zip's own ValueError, and a repeated stamp keeps its last value.
Ref float_costs_literal(PyObject* series, PyObject* index) {
  Ref stamps = distinct_instants(call_method(index, "to_pydatetime").get());
  Ref values = call_method(series, "tolist");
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
  return costs;
}

}  // namespace

Ref to_float_cost(PyObject* series, PyObject* component) {
  Ref index = getattr(series, "index");
  Ref pub = to_public_component(component);
  Ref costs = float_costs_fast(series, index.get());
  if (!costs) costs = float_costs_literal(series, index.get());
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
