// What a caller hands LogicBindings, checked where it enters: the window,
// and the keys and values of each dataset's mapping, read as instants and
// finite numbers (window.cpp then checks the keys against each component's
// periods). Unchecked, a string key or a naive datetime failed deep in the
// engine. Keys are kept to the precision the engine matches them
// (nanoseconds).
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <numeric>
#include <optional>
#include <vector>

#include "logic/logic.h"

// After Python.h, which logic.h brings in.
#include "common/civil_date.h"
#include "common/instants.h"
#include "common/numpy.h"

namespace zz::logic {
namespace {

bool is_real_number(PyObject* v) {
  // float and int (bool included) and their subclasses, numpy's float64 among them.
  if (PyFloat_Check(v) || PyLong_Check(v)) return true;
  if (PyArray_IsScalar(v, Floating) || PyArray_IsScalar(v, Integer) || PyArray_IsScalar(v, Bool)) return true;
  Ref real = getattr(import("numbers"), "Real");
  int r = PyObject_IsInstance(v, real.get());
  check_status(r);
  return r != 0;
}

[[noreturn]] void refuse_infinite(const char* argument, PyObject* dataset, PyObject* key, double value) {
  Ref number = check(PyFloat_FromDouble(value));
  refuse(PyExc_ValueError, argument, dataset, "at %S is %R; its values must be finite (NaN for no value)",
         key, number.get());
}

// Refuses a real number that is no finite float: infinite, or too large to
// be one (an int or a Fraction beyond the floats' range, which pandas keeps
// as an object and the engine cannot read).
void check_finite(PyObject* value, const char* argument, PyObject* dataset, PyObject* key) {
  const double d = PyFloat_AsDouble(value);
  if (d == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw PyError{};
    PyErr_Clear();
    refuse(PyExc_ValueError, argument, dataset,
           "at %S is too large for a float; its values must be finite (NaN for no value)", key);
  }
  if (std::isinf(d)) refuse_infinite(argument, dataset, key, d);
}

// The position of the first instant (in order) equal to an earlier one, with
// that earlier one's position; none when all are distinct.
std::optional<std::pair<size_t, size_t>> first_repeat(std::span<const Instant> t) {
  size_t i = 1;
  while (i < t.size() && t[i - 1] < t[i]) ++i;
  if (i >= t.size()) return std::nullopt;  // strictly ascending, the usual order
  std::vector<size_t> order(t.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return t[a] < t[b]; });
  std::optional<std::pair<size_t, size_t>> found;
  for (size_t k = 1, first = 0; k < order.size(); ++k) {
    if (t[order[k]] != t[order[first]]) {
      first = k;
      continue;
    }
    // Positions ascend within a run of equal instants: its second is its first repeat.
    if (k == first + 1 && (!found || order[k] < found->first)) found = {order[k], order[first]};
  }
  return found;
}

// Refuses the first key (in order) whose instant an earlier key holds:
// pandas cannot align a series whose index repeats a stamp. key(i) is the
// i-th key.
template <class Key>
void refuse_repeats(PyObject* instants, const char* argument, PyObject* dataset, Key key) {
  auto repeat = first_repeat(instants_of(instants));
  if (!repeat) return;
  Ref later = key(repeat->first), earlier = key(repeat->second);
  Ref shown = check(PyObject_Str(later.get())), before = check(PyObject_Str(earlier.get()));
  const int same = PyUnicode_Compare(shown.get(), before.get());
  if (same == -1 && PyErr_Occurred()) throw PyError{};
  if (same == 0)
    refuse(PyExc_ValueError, argument, dataset, "repeats the timestamp %U; each instant takes one value",
           shown.get());
  refuse(PyExc_ValueError, argument, dataset, "repeats the timestamp %U as %U; each instant takes one value",
         before.get(), shown.get());
}

// The instant of a datetime64 tick in `unit`; false for NaT, and for one
// in microseconds or coarser that leaves int64.
bool tick_instant(int64_t tick, const TimeUnit& unit, Instant& out) {
  if (tick == NPY_MIN_INT64) return false;
  if (unit.nanos == 1) {
    const int64_t us = floor_div(tick, 1000);
    out = {us, tick - us * 1000};
    return true;
  }
  out.ns = 0;
  return !__builtin_mul_overflow(tick, unit.nanos / 1000, &out.us);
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

// The nanoseconds a pandas Timestamp holds past its microsecond (pandas
// reads them from no other datetime); `timestamp` is pd.Timestamp.
int64_t nanoseconds_past(PyObject* dt, PyObject* timestamp) {
  if (PyDateTime_CheckExact(dt)) return 0;
  int is_timestamp = PyObject_IsInstance(dt, timestamp);
  check_status(is_timestamp);
  if (!is_timestamp) return 0;
  const int64_t ns = PyLong_AsLongLong(getattr(dt, "nanosecond").get());
  if (ns == -1 && PyErr_Occurred()) throw PyError{};
  return ns;
}

// The instant of an aware datetime; false for a naive one.
bool read_key(Instants& instants, PyObject* key, PyObject* timestamp, Instant& out) {
  if (!instants.read(key, out.us)) return false;
  out.ns = nanoseconds_past(key, timestamp);
  return true;
}

// The instants of a mapping's keys (in the mapping's order), refusing the
// first key that is no datetime or is naive and, with `numbers` (data), the
// first value that is neither a real number nor missing (NaN, None, pd.NA)
// and the first infinite one.
Ref checked_instants(PyObject* entries, const char* argument, PyObject* dataset, bool numbers) {
  const Py_ssize_t count = PyList_GET_SIZE(entries);
  Instant* t;
  Ref out = new_instants(count, t);
  Instants instants;
  Ref timestamp = pd("Timestamp"), na = numbers ? pd("NA") : Ref();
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
    if (!read_key(instants, key, timestamp.get(), t[i]))
      refuse(PyExc_ValueError, argument, dataset,
             "has a time-zone-naive timestamp %S; its timestamps must be time-zone aware", key);
    if (!numbers || value == Py_None || value == na.get()) continue;
    if (!is_real_number(value))
      refuse(PyExc_TypeError, argument, dataset,
             "at %S must be a real number (NaN for no value), got %.200s %R", key, Py_TYPE(value)->tp_name,
             value);
    check_finite(value, argument, dataset, key);
  }
  return out;
}

// Whether `dtype` is one of pandas' nullable numeric or boolean ones
// (Float64, Int64, boolean, ...; no numpy dtype), whose <NA> is no value.
bool nullable_numeric(PyObject* dtype) {
  if (PyArray_DescrCheck(dtype)) return false;
  Ref kind(PyObject_GetAttrString(dtype, "kind"));
  if (!kind) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyError{};
    PyErr_Clear();
    return false;
  }
  if (!PyUnicode_Check(kind.get()) || PyUnicode_GetLength(kind.get()) != 1) return false;
  const Py_UCS4 c = PyUnicode_READ_CHAR(kind.get(), 0);
  return c == 'f' || c == 'i' || c == 'u' || c == 'b';
}

// Whether the engine's numeric operations take a numpy dtype of numbers as
// it is: integers, float32 and float64; booleans, float16 and long doubles
// they do not.
bool engine_takes(PyArray_Descr* descr) {
  const char kind = descr->kind;
  return kind == 'i' || kind == 'u' ||
         (kind == 'f' && (descr->type_num == NPY_FLOAT || descr->type_num == NPY_DOUBLE));
}

// Whether the engine reads the numbers of a checked series (of `dtype`) as
// float64, NaN where pandas sees no value: it takes integers, float32 and
// float64 as they are, and nothing else (booleans, float16, long doubles,
// numbers among None or pd.NA that pandas keeps as objects, nullable and
// categorical dtypes).
bool read_as_float(PyObject* dtype) {
  if (PyArray_DescrCheck(dtype)) return !engine_takes(reinterpret_cast<PyArray_Descr*>(dtype));
  return true;
}

// The series the engine gets of checked values (a mapping or a Series):
// pd.Series(values, name=name), read as float64 where read_as_float says so.
Ref engine_series(PyObject* values, PyObject* name) {
  Ref series = input_series_literal(values, name);
  if (!read_as_float(getattr(series, "dtype").get())) return series;
  return input_series_as_float(series.get(), name);
}

// A pandas Series (exactly) over an exact DatetimeIndex in a time zone,
// without NaT, of a numeric dtype: the instants of its index read from its
// int64 values, its values (float ones checked to be finite) from its
// array, where walking its items made a Timestamp per element. Empty for
// anything else (object values, another index, naive stamps), which is read
// item by item.
Ref read_series(PyObject* values, const char* argument, PyObject* dataset) {
  if (reinterpret_cast<PyObject*>(Py_TYPE(values)) != pd("Series").get()) return {};
  Ref index = getattr(values, "index");
  if (reinterpret_cast<PyObject*>(Py_TYPE(index.get())) != pd("DatetimeIndex").get()) return {};
  Ref instants = index_instants(index.get());
  if (!instants) return {};
  Ref dtype = getattr(values, "dtype");
  Ref numbers;  // float64 values to check, when they can be infinite
  if (PyArray_DescrCheck(dtype.get())) {
    auto* descr = reinterpret_cast<PyArray_Descr*>(dtype.get());
    if (descr->kind == 'f') {
      numbers = call_method(values, "to_numpy", kw("dtype", str("float64")));
    } else if (descr->kind != 'i' && descr->kind != 'u' && descr->kind != 'b') {
      return {};
    }
  } else {
    if (!nullable_numeric(dtype.get())) return {};
    Ref nan = check(PyFloat_FromDouble(NAN));
    numbers = call_method(values, "to_numpy", kw("dtype", str("float64")), kw("na_value", nan));
  }
  const auto n = static_cast<npy_intp>(instants_of(instants.get()).size());
  if (numbers) {
    auto* v = reinterpret_cast<PyArrayObject*>(numbers.get());
    if (!PyArray_Check(numbers.get()) || PyArray_TYPE(v) != NPY_DOUBLE || PyArray_NDIM(v) != 1 ||
        PyArray_DIM(v, 0) != n)
      return {};
    for (npy_intp i = 0; i < n; ++i) {
      const double x = *static_cast<const double*>(PyArray_GETPTR1(v, i));
      if (std::isinf(x))
        refuse_infinite(argument, dataset, check(PySequence_GetItem(index.get(), i)).get(), x);
    }
  }
  return instants;
}

// Keys in several zones (UTC beside +01:00, say) are checked instants, but
// pandas keeps them as objects, which the engine cannot align by time: such
// a series is labelled with the same instants in UTC instead.
Ref indexed_by_instants(PyObject* series, Py_ssize_t count) {
  Ref index = getattr(series, "index");
  int by_time = PyObject_IsInstance(index.get(), pd("DatetimeIndex").get());
  check_status(by_time);
  if (by_time || count == 0) return Ref::borrow(series);
  Ref utc = call(pd("to_datetime"), index, kw("utc", Py_True));
  return call_method(series, "set_axis", utc);
}

// The frame a caller passed where one of its columns was meant.
[[noreturn]] void refuse_frame(PyObject* frame, const char* argument, PyObject* dataset) {
  Ref columns = getattr(frame, "columns");
  const Py_ssize_t n = PyObject_Length(columns.get());
  if (n < 0) throw PyError{};
  Ref example =
      n > 0 ? check(PyObject_Repr(check(PySequence_GetItem(columns.get(), 0)).get())) : str("column");
  refuse(PyExc_TypeError, argument, dataset,
         "must be a pandas Series or a mapping of datetime.datetime to number, got DataFrame; select the "
         "column that holds the values, as frame[%U]",
         example.get());
}

// The instants of an exact dict's keys when every key is an exact aware
// datetime in datetime.timezone.utc or another datetime.timezone: read in
// one pass over the dict, where no Python code runs (those zones' offsets
// are the interpreter's own), so no list of pairs is made. Empty for
// anything else, which the general reading then checks and names.
Ref fixed_zone_instants(PyObject* mapping) {
  if (!PyDict_CheckExact(mapping)) return {};
  const Py_ssize_t n = PyDict_GET_SIZE(mapping);
  Instant* t;
  Ref out = new_instants(n, t);
  PyTypeObject* fixed = fixed_zone_type();
  Instants instants;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  Py_ssize_t i = 0;
  while (PyDict_Next(mapping, &pos, &key, &value)) {
    if (i == n || !PyDateTime_CheckExact(key) || !Py_IS_TYPE(PyDateTime_DATE_GET_TZINFO(key), fixed) ||
        !instants.read(key, t[i].us))
      return {};
    t[i++].ns = 0;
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

}  // namespace

static_assert(sizeof(Instant) == 2 * sizeof(int64_t));

Ref index_instants(PyObject* index) {
  IndexTicks ticks = index_ticks(index);
  if (!ticks || getattr(index, "tz").get() == Py_None) return {};
  Instant* out;
  Ref instants = new_instants(ticks.size, out);
  for (Py_ssize_t i = 0; i < ticks.size; ++i)
    if (!tick_instant(ticks.data[i], *ticks.unit, out[i])) return {};
  return instants;
}

Ref stamp_of(Instant k, PyObject* tz) {
  int64_t ns;
  const bool in_ns =
      k.ns != 0 && !__builtin_mul_overflow(k.us, 1000, &ns) && !__builtin_add_overflow(ns, k.ns, &ns);
  return call(pd("Timestamp"), check(PyLong_FromLongLong(in_ns ? ns : k.us)),
              kw("unit", str(in_ns ? "ns" : "us")), kw("tz", tz));
}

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

Instant bound_instant(PyObject* bound, const char* name) {
  const int64_t us = window_bound(bound, name);
  return {us, nanoseconds_past(bound, pd("Timestamp").get())};
}

Ref new_instants(Py_ssize_t n, Instant*& rows) {
  npy_intp dims[2] = {n, 2};
  Ref out = check(PyArray_SimpleNew(2, dims, NPY_INT64));
  rows = static_cast<Instant*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())));
  return out;
}

std::span<const Instant> instants_of(PyObject* array) {
  auto* a = reinterpret_cast<PyArrayObject*>(array);
  if (!PyArray_Check(array) || PyArray_TYPE(a) != NPY_INT64 || PyArray_NDIM(a) != 2 ||
      PyArray_DIM(a, 1) != 2 || !PyArray_IS_C_CONTIGUOUS(a)) {
    PyErr_SetString(PyExc_TypeError, "expected an (n, 2) int64 array of instants");
    throw PyError{};
  }
  return {static_cast<const Instant*>(PyArray_DATA(a)), static_cast<size_t>(PyArray_DIM(a, 0))};
}

void check_window(PyObject* start, PyObject* end) {
  require_datetime_api();
  const int64_t s = window_bound(start, "start_time");
  const int64_t e = window_bound(end, "end_time");
  if (e < s) {
    PyErr_Format(PyExc_ValueError, "end_time %S is before start_time %S", end, start);
    throw PyError{};
  }
}

void check_tariff_id(PyObject* tariff_id) {
  // The caches key tariffs by their id.
  if (PyObject_Hash(tariff_id) != -1) return;
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PyError{};
  PyErr_Clear();
  Ref id(PyObject_GetAttrString(tariff_id, "id"));
  if (!id) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyError{};
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "tariff_id must be a tariff's id (a uuid.UUID), got %.200s",
                 Py_TYPE(tariff_id)->tp_name);
    throw PyError{};
  }
  PyErr_Format(PyExc_TypeError, "tariff_id must be a tariff's id (a uuid.UUID), got %.200s; pass its id, %R",
               Py_TYPE(tariff_id)->tp_name, id.get());
  throw PyError{};
}

CheckedInput checked_data(PyObject* values, PyObject* dataset) {
  require_datetime_api();
  Ref id = getattr(dataset, "id");
  CheckedInput in;
  // Exact UTC keys and finite float values are checked by the pass that reads them.
  in.series = input_series_fast(values, id.get(), &in.instants);
  if (in.series) return in;
  if ((in.instants = read_series(values, "data", dataset))) {
    Ref index = getattr(values, "index");
    refuse_repeats(in.instants.get(), "data", dataset, [&](size_t i) {
      return check(PySequence_GetItem(index.get(), static_cast<Py_ssize_t>(i)));
    });
    in.series = engine_series(values, id.get());
    return in;
  }
  int frame = PyObject_IsInstance(values, pd("DataFrame").get());
  check_status(frame);
  if (frame) refuse_frame(values, "data", dataset);
  Ref entries = entries_of(values);
  if (!entries)
    refuse(PyExc_TypeError, "data", dataset, "must be a mapping of datetime.datetime to number, got %.200s",
           Py_TYPE(values)->tp_name);
  in.instants = checked_instants(entries.get(), "data", dataset, true);
  refuse_repeats(in.instants.get(), "data", dataset, [&](size_t i) {
    return Ref::borrow(PyTuple_GET_ITEM(PyList_GET_ITEM(entries.get(), static_cast<Py_ssize_t>(i)), 0));
  });
  in.series = indexed_by_instants(engine_series(values, id.get()).get(), PyList_GET_SIZE(entries.get()));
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

}  // namespace zz::logic
