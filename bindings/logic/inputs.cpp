// What a caller hands LogicBindings, checked where it enters: the window,
// the keys and values of each dataset's mapping and, once a component's
// timeline is known, that every key inside the component's window is one of
// the period starts its values are aligned to. Unchecked, a key between
// period starts was dropped without a word and the bill computed from the
// rest (15-minute data under an hourly dataset billed a quarter of the
// energy), and a string key or a naive datetime failed deep in the engine.
#include <algorithm>
#include <cstdarg>
#include <vector>

#include "logic/logic.h"

// After Python.h, which logic.h brings in.
#include "common/civil_date.h"
#include "common/instants.h"
#include "common/numpy.h"

namespace zz::logic {
namespace {

// Raises `type` with "<argument> of dataset '<id>' <detail>".
[[noreturn]] void refuse(PyObject* type, const char* argument, PyObject* dataset, const char* format, ...) {
  Ref id = getattr(dataset, "id");
  va_list va;
  va_start(va, format);
  Ref detail(PyUnicode_FromFormatV(format, va));
  va_end(va);
  check(detail);
  PyErr_Format(type, "%s of dataset %R %U", argument, id.get(), detail.get());
  throw PyError{};
}

bool is_real_number(PyObject* v) {
  // float and int (bool included) and their subclasses, numpy's float64 among them.
  if (PyFloat_Check(v) || PyLong_Check(v)) return true;
  if (PyArray_IsScalar(v, Floating) || PyArray_IsScalar(v, Integer) || PyArray_IsScalar(v, Bool)) return true;
  Ref real = getattr(import("numbers"), "Real");
  int r = PyObject_IsInstance(v, real.get());
  check_status(r);
  return r != 0;
}

// The entries of a caller's mapping as a list of pairs, taken before any
// check runs code (a tzinfo's utcoffset) that could change the mapping.
// Empty when `values` is no mapping.
Ref entries_of(PyObject* values) {
  if (PyDict_Check(values)) return check(PySequence_List(check(PyDict_Items(values)).get()));
  Ref items(PyObject_GetAttrString(values, "items"));
  if (!items) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyError{};
    PyErr_Clear();
    return {};
  }
  return check(PySequence_List(call(items).get()));
}

// The instants of a mapping's keys (an int64 array, in the mapping's order),
// refusing the first key that is no datetime or is naive and, when
// `numbers` is set, the first value that is no real number.
Ref checked_instants(PyObject* entries, const char* argument, PyObject* dataset, bool numbers) {
  const Py_ssize_t count = PyList_GET_SIZE(entries);
  npy_intp n = count;
  Ref out = check(PyArray_SimpleNew(1, &n, NPY_INT64));
  auto* t = static_cast<int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())));
  Instants instants;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* pair = PyList_GET_ITEM(entries, i);
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
      PyErr_SetString(PyExc_TypeError, "items() must give (key, value) pairs");
      throw PyError{};
    }
    PyObject* key = PyTuple_GET_ITEM(pair, 0);
    PyObject* value = PyTuple_GET_ITEM(pair, 1);
    if (!PyDateTime_Check(key))
      refuse(PyExc_TypeError, argument, dataset, "must be keyed by datetime.datetime, got %.200s %R",
             Py_TYPE(key)->tp_name, key);
    if (!instants.read(key, t[i]))
      refuse(PyExc_ValueError, argument, dataset,
             "has a time-zone-naive timestamp %S; its timestamps must be time-zone aware", key);
    if (numbers && !is_real_number(value))
      refuse(PyExc_TypeError, argument, dataset,
             "at %S must be a real number (NaN for no value), got %.200s %R", key, Py_TYPE(value)->tp_name,
             value);
  }
  return out;
}

// The instants of an exact dict's keys when every key is an exact aware
// datetime in datetime.timezone.utc or another datetime.timezone: read in
// one pass over the dict, where no Python code runs (those zones' offsets
// are the interpreter's own), so no list of pairs is made. Empty for
// anything else, which the general reading then checks and names.
Ref fixed_zone_instants(PyObject* mapping) {
  if (!PyDict_CheckExact(mapping)) return {};
  npy_intp n = PyDict_GET_SIZE(mapping);
  Ref out = check(PyArray_SimpleNew(1, &n, NPY_INT64));
  auto* t = static_cast<int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())));
  PyTypeObject* fixed = fixed_zone_type();
  Instants instants;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  npy_intp i = 0;
  while (PyDict_Next(mapping, &pos, &key, &value)) {
    if (i == n || !PyDateTime_CheckExact(key) || !Py_IS_TYPE(PyDateTime_DATE_GET_TZINFO(key), fixed) ||
        !instants.read(key, t[i]))
      return {};
    ++i;
  }
  if (i != n) return {};
  return out;
}

// An aware datetime bound of the window, as an instant.
int64_t window_bound(PyObject* bound, const char* name) {
  if (!PyDateTime_Check(bound)) {
    PyErr_Format(PyExc_TypeError, "%s must be a datetime.datetime, got %.200s", name,
                 Py_TYPE(bound)->tp_name);
    throw PyError{};
  }
  int64_t t;
  if (!Instants().read(bound, t)) {
    PyErr_Format(PyExc_ValueError, "%s %S is time-zone naive; the window's bounds must be time-zone aware",
                 name, bound);
    throw PyError{};
  }
  return t;
}

// a later than b: instants when both are aware, otherwise the interpreter's
// comparison (which refuses naive against aware).
bool later(PyObject* a, PyObject* b) {
  int64_t ta, tb;
  if (PyDateTime_Check(a) && PyDateTime_Check(b) && Instants().read(a, ta) && Instants().read(b, tb))
    return ta > tb;
  int r = PyObject_RichCompareBool(a, b, Py_GT);
  check_status(r);
  return r != 0;
}

// The int64 values of a one-dimensional array (the ones this file makes,
// pandas' asi8).
std::span<const int64_t> int64_values(PyObject* array) {
  auto* a = reinterpret_cast<PyArrayObject*>(array);
  if (!PyArray_Check(array) || PyArray_TYPE(a) != NPY_INT64 || PyArray_NDIM(a) != 1 ||
      !PyArray_IS_C_CONTIGUOUS(a)) {
    PyErr_SetString(PyExc_TypeError, "expected a one-dimensional int64 array");
    throw PyError{};
  }
  return {static_cast<const int64_t*>(PyArray_DATA(a)), static_cast<size_t>(PyArray_SIZE(a))};
}

// The instants (microseconds since the epoch) of a time-zone-aware
// DatetimeIndex, in its order; false for anything else.
bool index_micros(PyObject* index, std::vector<int64_t>& out) {
  int is_index = PyObject_IsInstance(index, pd("DatetimeIndex").get());
  check_status(is_index);
  if (!is_index || getattr(index, "tz").get() == Py_None) return false;
  const int64_t tick = nanos_per_tick(getattr(index, "unit").get());
  if (!tick) return false;
  const int64_t per_micro = tick == 1 ? 1000 : 0, micros_per = tick / 1000;  // one of them applies
  Ref values = getattr(index, "asi8");
  auto v = int64_values(values.get());
  out.resize(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    // Floor division: an instant between two microseconds matches neither.
    out[i] = per_micro ? (v[i] >= 0 ? v[i] / per_micro : -((-v[i] + per_micro - 1) / per_micro))
                       : v[i] * micros_per;
  }
  return true;
}

// The period starts of a timeline as sorted instants.
std::vector<int64_t> sorted_starts(PyObject* starts) {
  std::vector<int64_t> out;
  if (!index_micros(starts, out)) {
    PyErr_Format(PyExc_TypeError, "period starts must be a time-zone-aware DatetimeIndex, got %.200s",
                 Py_TYPE(starts)->tp_name);
    throw PyError{};
  }
  if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
  return out;
}

// Calls on(i, found) for each of `keys` in order, found telling whether the
// key is one of `periods` (sorted ascending), until on returns false. Keys
// in ascending order (a mapping filled in time order, a series' index) are
// matched in one merge walk; any other order by a search each.
template <class F>
void match_each(std::span<const int64_t> keys, const std::vector<int64_t>& periods, F on) {
  if (std::is_sorted(keys.begin(), keys.end())) {
    auto p = periods.begin();
    for (size_t i = 0; i < keys.size(); ++i) {
      while (p != periods.end() && *p < keys[i]) ++p;
      if (!on(i, p != periods.end() && *p == keys[i])) return;
    }
    return;
  }
  for (size_t i = 0; i < keys.size(); ++i)
    if (!on(i, std::binary_search(periods.begin(), periods.end(), keys[i]))) return;
}

}  // namespace

void check_window(PyObject* start, PyObject* end) {
  require_datetime_api();
  const int64_t s = window_bound(start, "start_time");
  const int64_t e = window_bound(end, "end_time");
  if (e < s) {
    PyErr_Format(PyExc_ValueError, "end_time %S is before start_time %S", end, start);
    throw PyError{};
  }
}

CheckedInput checked_data(PyObject* values, PyObject* dataset) {
  require_datetime_api();
  Ref id = getattr(dataset, "id");
  CheckedInput in;
  // Exact UTC keys and float values are checked by the pass that reads them.
  in.series = input_series_fast(values, id.get(), &in.instants);
  if (in.series) return in;
  Ref entries = entries_of(values);
  if (!entries)
    refuse(PyExc_TypeError, "data", dataset, "must be a mapping of datetime.datetime to number, got %.200s",
           Py_TYPE(values)->tp_name);
  in.instants = checked_instants(entries.get(), "data", dataset, true);
  in.series = input_series_literal(values, id.get());
  return in;
}

Ref checked_variable_keys(PyObject* variables, PyObject* dataset) {
  require_datetime_api();
  if (Ref fast = fixed_zone_instants(variables)) return fast;
  // Whatever the adapter accepts besides a mapping is its own to check.
  Ref entries = entries_of(variables);
  if (!entries) return {};
  return checked_instants(entries.get(), "variables", dataset, false);
}

std::pair<Ref, Ref> component_window(PyObject* component, PyObject* start, PyObject* end) {
  Ref from = getattr(component, "applicable_from");
  Ref to = getattr(component, "applicable_to");
  Ref s = Ref::borrow(start), e = Ref::borrow(end);
  if (from.get() != Py_None && later(from.get(), start)) s = from;
  if (to.get() != Py_None && later(end, to.get())) e = to;
  return {std::move(s), std::move(e)};
}

void check_period_starts(PyObject* instants, PyObject* starts, const char* argument, PyObject* dataset,
                         PyObject* start, PyObject* end, PyObject* component) {
  require_datetime_api();
  const std::vector<int64_t> periods = sorted_starts(starts);
  const int64_t s = window_bound(start, "start_time");
  const int64_t e = window_bound(end, "end_time");
  auto keys = int64_values(instants);
  size_t missing = keys.size();
  match_each(keys, periods, [&](size_t i, bool found) {
    if (found || keys[i] < s || keys[i] >= e) return true;
    missing = i;
    return false;
  });
  if (missing < keys.size()) {
    const int64_t k = keys[missing];
    // The key as the local time of the component's zone, where periods start.
    Ref stamp = call(pd("Timestamp"), check(PyLong_FromLongLong(k)), kw("unit", str("us")),
                     kw("tz", getattr(starts, "tz")));
    Ref resolution = getattr(dataset, "resolution");
    Ref text = check(PyObject_Str(resolution.get()));
    Ref zone = getattr(component, "timezone");
    refuse(PyExc_ValueError, argument, dataset, "is %U, but %S is not the start of a%s %U period in %S",
           text.get(), stamp.get(), PyUnicode_READ_CHAR(text.get(), 0) == 'h' ? "n" : "", text.get(),
           zone.get());
  }
}

Ref variables_on(PyObject* series, PyObject* starts) {
  Ref index = getattr(series, "index");
  std::vector<int64_t> stamps;
  Ref mask;
  if (index_micros(index.get(), stamps)) {
    const std::vector<int64_t> periods = sorted_starts(starts);
    npy_intp n = static_cast<npy_intp>(stamps.size());
    mask = check(PyArray_SimpleNew(1, &n, NPY_BOOL));
    auto* m = static_cast<npy_bool*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(mask.get())));
    bool every = true;
    match_each(stamps, periods, [&](size_t i, bool found) {
      m[i] = found;
      every = every && found;
      return true;
    });
    if (every) return Ref::borrow(series);
  } else {
    mask = call_method(index.get(), "isin", starts);
    int every = PyObject_IsTrue(call_method(mask.get(), "all").get());
    check_status(every);
    if (every) return Ref::borrow(series);
  }
  return call_method(series, "gather", mask);
}

}  // namespace zz::logic
