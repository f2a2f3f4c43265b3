// What both adapters share: argument and result checks, the new column
// series of a block list, bounds into a VariableSeries, variables keyed by
// timestamp, and the class builder.
#include <algorithm>
#include <cmath>

#include "_engine/engine.h"
#include "_engine/linear/linear.h"
#include "_engine/solvers/solvers.h"
#include "common/call.h"
#include "common/classes.h"
#include "common/instants.h"
#include "common/numpy.h"
#include "common/record.h"

// After Python.h, which the headers above bring in.
#include "common/civil_date.h"

namespace zz::engine::solvers {

void require_instance(PyObject* value, PyObject* cls, const char* param) {
  if (is_instance(value, cls)) return;
  raise_incorrect_type(param, reinterpret_cast<PyTypeObject*>(cls)->tp_name, value);
  throw PyError{};
}

PyObject* int_result(Ref value) {
  PyObject* v = value.get();
  if (v == Py_None || PyLong_Check(v)) return value.release();
  if (PyNumber_Check(v)) return check(PyNumber_Long(v)).release();
  PyErr_Format(PyExc_TypeError, "Expected %.200s, got %.200s", "int", Py_TYPE(v)->tp_name);
  throw PyError{};
}

bool truth(PyObject* o) {
  int t = PyObject_IsTrue(o);
  if (t < 0) throw PyError{};
  return t != 0;
}

// ---- the caller's model and variables -----------------------------------------

namespace {

// type(value).__name__
Ref type_name(PyObject* value) { return check(PyType_GetName(Py_TYPE(value))); }

}  // namespace

void require_model(PyObject* model, const char* expected, std::initializer_list<const char*> methods) {
  // Read from the type: a model's own __getattr__ (gurobipy answers unknown
  // names with model attributes) is not asked.
  auto* type = reinterpret_cast<PyObject*>(Py_TYPE(model));
  for (const char* name : methods) {
    Ref method(PyObject_GetAttrString(type, name));
    if (method) continue;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyError{};
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "model must be a %s, got %U", expected, type_name(model).get());
    throw PyError{};
  }
}

void raise_not_a_variable(PyObject* timestamp, PyObject* value, const char* expected) {
  Ref cause(PyErr_GetRaisedException());
  PyErr_Format(
      PyExc_TypeError,
      "the value at %S is no variable (got %U): each timestamp maps to one %s, a column of the model",
      timestamp, type_name(value).get(), expected);
  if (cause) {
    Ref raised(PyErr_GetRaisedException());
    PyException_SetContext(raised.get(), cause.release());
    PyErr_SetRaisedException(raised.release());
  }
  throw PyError{};
}

void raise_foreign_variable(PyObject* timestamp, const char* model) {
  PyErr_Format(PyExc_ValueError, "the variable at %S belongs to another %s than the one given as model",
               timestamp, model);
  throw PyError{};
}

// ---- blocks -----------------------------------------------------------------

namespace {

struct Keyed {
  Ref series;
  Ref first;  // series.cols[0]
};

void keep_if_columns(std::vector<Keyed>& kept, Ref series) {
  Ref cols = attr(series.get(), names::cols);
  Ref size = attr(cols.get(), names::size);
  Ref zero = check(PyLong_FromLong(0));
  int more = PyObject_RichCompareBool(size.get(), zero.get(), Py_GT);
  if (more < 0) throw PyError{};
  if (!more) return;
  Ref first = check(PyObject_GetItem(cols.get(), zero.get()));
  kept.push_back({std::move(series), std::move(first)});
}

}  // namespace

std::vector<Ref> new_column_series(PyObject* blocks) {
  std::vector<Keyed> kept;
  Ref it = check(PyObject_GetIter(blocks));
  while (Ref block{PyIter_Next(it.get())}) {
    keep_if_columns(kept, attr(block.get(), names::output));
    Ref aux = attr(block.get(), names::auxiliaries);
    Ref aux_it = check(PyObject_GetIter(aux.get()));
    while (Ref s{PyIter_Next(aux_it.get())}) keep_if_columns(kept, std::move(s));
    if (PyErr_Occurred()) throw PyError{};
  }
  if (PyErr_Occurred()) throw PyError{};
  // Stable, by the interpreter's `<` of the first columns, as a keyed sort.
  std::stable_sort(kept.begin(), kept.end(), [](const Keyed& a, const Keyed& b) {
    int lt = PyObject_RichCompareBool(a.first.get(), b.first.get(), Py_LT);
    if (lt < 0) throw PyError{};
    return lt != 0;
  });
  std::vector<Ref> out;
  out.reserve(kept.size());
  for (Keyed& k : kept) out.push_back(std::move(k.series));
  return out;
}

Ref concat_field(const std::vector<Ref>& series, Name& field) {
  Ref parts = check(PyList_New(static_cast<Py_ssize_t>(series.size())));
  for (size_t i = 0; i < series.size(); ++i)
    PyList_SET_ITEM(parts.get(), static_cast<Py_ssize_t>(i), attr(series[i].get(), field).release());
  return call(np("concatenate"), parts);
}

Ref joined_batches(PyObject* cls, PyObject* blocks, Name& field) {
  Ref batches = check(PyList_New(0));
  Ref it = check(PyObject_GetIter(blocks));
  while (Ref block{PyIter_Next(it.get())}) {
    Ref b = attr(block.get(), field);
    check_status(PyList_Append(batches.get(), b.get()));
  }
  if (PyErr_Occurred()) throw PyError{};
  return linear::concatenate(cls, batches.get());
}

// ---- variables to series and back --------------------------------------------

namespace {

// Whether every key is an exact datetime holding the same tzinfo object (or
// none). Such datetimes compare by their wall-clock fields alone, so sorting
// their wall-clock microseconds stably orders them as list.sort does.
bool one_zone_datetimes(PyObject* keys) {
  require_datetime_api();
  const Py_ssize_t n = PyList_GET_SIZE(keys);
  if (n == 0 || !PyDateTime_CheckExact(PyList_GET_ITEM(keys, 0))) return false;
  PyObject* tz = PyDateTime_DATE_GET_TZINFO(PyList_GET_ITEM(keys, 0));
  for (Py_ssize_t i = 1; i < n; ++i) {
    PyObject* k = PyList_GET_ITEM(keys, i);
    if (!PyDateTime_CheckExact(k) || PyDateTime_DATE_GET_TZINFO(k) != tz) return false;
  }
  return true;
}

// The positions of the keys in ascending order, as the interpreter's stable
// sort leaves them: computed here for one-zone datetimes, otherwise
// list.sort(key=keys.__getitem__) on the positions.
std::vector<Py_ssize_t> ascending_positions(PyObject* keys) {
  const Py_ssize_t n = PyList_GET_SIZE(keys);
  std::vector<Py_ssize_t> order(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) order[static_cast<size_t>(i)] = i;
  if (one_zone_datetimes(keys)) {
    std::vector<int64_t> wall(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i)
      wall[static_cast<size_t>(i)] = wall_microseconds(PyList_GET_ITEM(keys, i));
    if (!std::is_sorted(wall.begin(), wall.end()))
      std::stable_sort(order.begin(), order.end(), [&](Py_ssize_t a, Py_ssize_t b) {
        return wall[static_cast<size_t>(a)] < wall[static_cast<size_t>(b)];
      });
    return order;
  }
  // The interpreter's own sort comparing the keys, as sorting the keys
  // would, while each value travels with its key instead of being looked up
  // again by hashing.
  Ref positions = check(PyList_New(n));
  for (Py_ssize_t i = 0; i < n; ++i)
    PyList_SET_ITEM(positions.get(), i, check(PyLong_FromSsize_t(i)).release());
  Ref key_of = getattr(keys, "__getitem__");
  Ref sort = getattr(positions, "sort");
  call(sort, kw("key", key_of));
  for (Py_ssize_t i = 0; i < n; ++i)
    order[static_cast<size_t>(i)] = PyLong_AsSsize_t(PyList_GET_ITEM(positions.get(), i));
  return order;
}

}  // namespace

SortedItems sorted_items(PyObject* variables) {
  Ref keys = check(PyDict_Keys(variables));
  Ref values = check(PyDict_Values(variables));
  const Py_ssize_t n = PyList_GET_SIZE(keys.get());
  const std::vector<Py_ssize_t> order = ascending_positions(keys.get());
  SortedItems out{check(PyList_New(n)), check(PyList_New(n))};
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_ssize_t at = order[static_cast<size_t>(i)];
    PyList_SET_ITEM(out.keys.get(), i, Py_NewRef(PyList_GET_ITEM(keys.get(), at)));
    PyList_SET_ITEM(out.values.get(), i, Py_NewRef(PyList_GET_ITEM(values.get(), at)));
  }
  return out;
}

void require_finite_bounds(PyObject* lb, PyObject* ub, double limit) {
  for (PyObject* x : {lb, ub}) {
    Ref a = check(PyArray_FROM_OTF(x, NPY_FLOAT64, NPY_ARRAY_CARRAY_RO));
    auto* arr = reinterpret_cast<PyArrayObject*>(a.get());
    const double* p = static_cast<const double*>(PyArray_DATA(arr));
    const npy_intp n = PyArray_SIZE(arr);
    // Written as "not within" so that NaN fails too.
    for (npy_intp i = 0; i < n; ++i) {
      if (!(std::fabs(p[i]) < limit)) {
        PyErr_SetString(PyExc_ValueError, "input variables need finite bounds");
        throw PyError{};
      }
    }
  }
}

namespace {

// pd.DatetimeIndex of the int64 `values` viewed as `m8`: naive when `zone`
// is None, otherwise those UTC instants shown in `zone`.
Ref index_of_instants(PyObject* dti, PyObject* values, const char* m8, PyObject* zone) {
  Ref naive = call(dti, check(PyObject_CallMethod(values, "view", "s", m8)));
  if (zone == Py_None) return naive;
  Ref utc = check(PyObject_CallMethod(naive.get(), "tz_localize", "s", "UTC"));
  return check(PyObject_CallMethodOneArg(utc.get(), str("tz_convert").get(), zone));
}

// Whether pd.DatetimeIndex keeps the resolution of the timestamps it is
// given (asked of pandas once, with one in seconds), or makes nanoseconds.
Asked<bool> g_index_keeps_stamp_unit;

bool index_keeps_stamp_unit() {
  return g_index_keeps_stamp_unit.get([] {
    Ref ts = call(pd("Timestamp"), integer(0), kw("unit", str("s")));
    Ref one = call_method(ts.get(), "as_unit", str("s"));
    Ref index = call(pd("DatetimeIndex"), list({one.get()}));
    Ref unit = getattr(index, "unit");
    return PyUnicode_Check(unit.get()) && PyUnicode_CompareWithASCIIString(unit.get(), "s") == 0;
  });
}

// pd.DatetimeIndex(timestamps) for a list of exact pd.Timestamp objects of
// one resolution that are all naive or all in one time zone as pandas names it
// (the pytz zone of each offset, for instance, standardised by
// DatetimeTZDtype): built from their nanosecond values instead of parsing
// each object, which is most of the cost of to_series. An empty Ref, without
// an exception, for anything else: pandas then infers the index itself.
Ref datetime_index_fast(PyObject* dti, PyObject* timestamps) {
  const Py_ssize_t n = PyList_GET_SIZE(timestamps);
  if (n == 0) return Ref();
  Ref timestamp_cls = pd("Timestamp");
  npy_intp dims[1] = {n};
  Ref values = check(PyArray_EMPTY(1, dims, NPY_INT64, 0));
  auto* v = static_cast<int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(values.get())));
  std::vector<Ref> zones;  // distinct tzinfo objects, by identity
  const TimeUnit* unit_of_all = nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* t = PyList_GET_ITEM(timestamps, i);
    if (reinterpret_cast<PyObject*>(Py_TYPE(t)) != timestamp_cls.get()) return Ref();
    Ref unit(PyObject_GetAttr(t, names::unit.get()));
    Ref tz = unit ? Ref(PyObject_GetAttr(t, names::tzinfo.get())) : Ref();
    Ref value = tz ? Ref(PyObject_GetAttr(t, names::value.get())) : Ref();
    if (!value) {
      clear_refusal();
      return Ref();
    }
    if (!PyUnicode_Check(unit.get()) || !PyLong_CheckExact(value.get())) return Ref();
    // `value` is in nanoseconds whatever the resolution.
    const TimeUnit* u = time_unit(unit.get());
    if (!u || (unit_of_all && u != unit_of_all)) return Ref();
    unit_of_all = u;
    v[i] = PyLong_AsLongLong(value.get());
    if (v[i] == -1 && PyErr_Occurred()) {
      PyErr_Clear();  // an exact int fails only by overflowing
      return Ref();
    }
    bool seen = false;
    for (const Ref& z : zones) seen = seen || z.get() == tz.get();
    if (!seen) {
      if (zones.size() == 8) return Ref();
      zones.push_back(std::move(tz));
    }
  }
  // The index keeps the timestamps' resolution, or makes nanoseconds.
  const TimeUnit& unit = index_keeps_stamp_unit() ? *unit_of_all : kTimeUnits[kNanosecondUnit];
  if (unit.nanos != 1)
    for (Py_ssize_t i = 0; i < n; ++i) v[i] /= unit.nanos;
  if (zones.size() == 1 && zones[0].get() == Py_None)
    return index_of_instants(dti, values.get(), unit.m8, Py_None);
  Ref dtype_cls = pd("DatetimeTZDtype");
  Ref zone;
  for (const Ref& z : zones) {
    if (z.get() == Py_None) return Ref();  // naive and aware mixed: pandas' error
    Ref dtype = call(dtype_cls, kw("unit", str(unit.name)), kw("tz", z));
    Ref standard = attr(dtype.get(), names::tz);
    if (zone && zone.get() != standard.get()) return Ref();
    zone = std::move(standard);
  }
  return index_of_instants(dti, values.get(), unit.m8, zone.get());
}

// Years whose instants fit every unit pandas infers for datetimes
// (nanoseconds reach from 1677-09 to 2262-04).
constexpr int kFirstYear = 1678;
constexpr int kLastYear = 2261;

// The instants (microseconds since the epoch) of one-zone datetimes whose
// zone is none, a datetime.timezone or an exact zoneinfo.ZoneInfo (offsets
// the interpreter computes without running Python code); false (no
// exception) for other zones, an offset in fractions of a second (pandas
// reads those through a float) or a failing utcoffset, left to pandas.
bool datetime_instants(PyObject* timestamps, int64_t* v, bool& in_ns_range) {
  const Py_ssize_t n = PyList_GET_SIZE(timestamps);
  PyObject* tz = PyDateTime_DATE_GET_TZINFO(PyList_GET_ITEM(timestamps, 0));
  if (tz != Py_None && !plain_zone(tz)) return false;
  Instants instants;
  in_ns_range = true;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* t = PyList_GET_ITEM(timestamps, i);
    const int64_t wall = wall_microseconds(t);
    const int year = PyDateTime_GET_YEAR(t);
    in_ns_range = in_ns_range && year >= kFirstYear && year <= kLastYear;
    if (tz == Py_None) {
      v[i] = wall;
      continue;
    }
    try {
      if (!instants.read(t, v[i]) || (wall - v[i]) % kMicrosPerSecond != 0) return false;
    } catch (const PyError&) {
      clear_refusal();
      return false;
    }
  }
  return true;
}

// pd.DatetimeIndex(timestamps) for a list of exact datetime.datetime objects
// sharing one tzinfo object that datetime_instants reads: built from their
// instants in the dtype pandas infers for the first of them, which is the
// dtype it infers for all. An empty Ref, without an exception, otherwise.
Ref datetimes_index_fast(PyObject* dti, PyObject* timestamps) {
  if (!one_zone_datetimes(timestamps)) return Ref();
  const Py_ssize_t n = PyList_GET_SIZE(timestamps);
  npy_intp dims[1] = {n};
  Ref values = check(PyArray_EMPTY(1, dims, NPY_INT64, 0));
  auto* v = static_cast<int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(values.get())));
  bool in_ns_range = false;
  if (!datetime_instants(timestamps, v, in_ns_range)) return Ref();
  PyObject* first = PyList_GET_ITEM(timestamps, 0);
  Ref inferred = getattr(call(dti, list({first})), "dtype");
  Ref text = check(PyObject_Str(inferred.get()));
  const char* m8 = "M8[us]";
  if (PyUnicode_Tailmatch(text.get(), str("datetime64[ns").get(), 0, PY_SSIZE_T_MAX, -1) == 1) {
    if (!in_ns_range) return Ref();
    for (Py_ssize_t i = 0; i < n; ++i) v[i] *= kNanosPerMicro;
    m8 = "M8[ns]";
  } else if (PyUnicode_Tailmatch(text.get(), str("datetime64[us").get(), 0, PY_SSIZE_T_MAX, -1) != 1) {
    return Ref();
  }
  const bool naive = PyDateTime_DATE_GET_TZINFO(first) == Py_None;
  Ref zone = naive ? Ref::borrow(Py_None) : attr(inferred.get(), names::tz);
  Ref index = index_of_instants(dti, values.get(), m8, zone.get());
  const int same = PyObject_RichCompareBool(attr(index.get(), names::dtype).get(), inferred.get(), Py_EQ);
  check_status(same);
  return same ? index : Ref();
}

// Whether every timestamp is an aware datetime and their tzinfo objects are
// not all one (UTC beside Europe/Stockholm, or beside a fixed +01:00).
bool several_zones(PyObject* timestamps) {
  require_datetime_api();
  const Py_ssize_t n = PyList_GET_SIZE(timestamps);
  PyObject* first = nullptr;
  bool differ = false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* t = PyList_GET_ITEM(timestamps, i);
    if (!PyDateTime_Check(t)) return false;
    PyObject* tz = PyDateTime_DATE_GET_TZINFO(t);
    if (tz == Py_None) return false;
    differ = differ || (first && tz != first);
    if (!first) first = tz;
  }
  return differ;
}

}  // namespace

Ref datetime_index(PyObject* timestamps) {
  Ref dti = pd("DatetimeIndex");
  if (Ref fast = datetime_index_fast(dti.get(), timestamps)) return fast;
  if (Ref fast = datetimes_index_fast(dti.get(), timestamps)) return fast;
  if (Ref index{PyObject_CallOneArg(dti.get(), timestamps)}) return index;
  // pandas refuses aware keys in several zones as an index (ValueError "Tz-aware
  // datetime.datetime cannot be converted to datetime64 unless utc=True"):
  // they are keyed by their instants, in UTC, as data in several zones is.
  if (!PyErr_ExceptionMatches(PyExc_ValueError) || !several_zones(timestamps)) throw PyError{};
  PyErr_Clear();
  return call(pd("to_datetime"), timestamps, kw("utc", Py_True));
}

Ref series_of(PyObject* cols, PyObject* lb, PyObject* ub, PyObject* timestamps) {
  const Py_ssize_t n = PyObject_Length(cols);
  if (n < 0) throw PyError{};
  npy_intp dims[1] = {n};
  Ref is_integer = check(PyArray_ZEROS(1, dims, NPY_BOOL, 0));
  Ref index = datetime_index(timestamps);
  return record::make(types::VariableSeries.get(), {cols, lb, ub, is_integer.get(), index.get()});
}

namespace {

// dict(zip(keys, variables, strict=True))
Ref zipped_dict(PyObject* keys, PyObject* variables) {
  Ref args = tuple({keys, variables});
  Ref kwargs = check(PyDict_New());
  check_status(PyDict_SetItemString(kwargs.get(), "strict", Py_True));
  Ref zipped = check(PyObject_Call(reinterpret_cast<PyObject*>(&PyZip_Type), args.get(), kwargs.get()));
  Ref out = check(PyDict_New());
  check_status(PyDict_MergeFromSeq2(out.get(), zipped.get(), 1));
  return out;
}

}  // namespace

Ref keyed_by_timestamp(PyObject* series, PyObject* variables, PyObject* cols) {
  Ref index = attr(series, names::index);
  // The second copy of the repeated autumn hour keyed by its fixed offset:
  // datetimes of one zoneinfo zone compare by wall time and would make the
  // two copies one key (the cost mappings key them the same way).
  Ref stamps =
      distinct_instants(check(PyObject_CallMethodNoArgs(index.get(), names::to_pydatetime.get())).get());
  Ref out = zipped_dict(stamps.get(), variables);
  if (PyDict_GET_SIZE(out.get()) == PyList_GET_SIZE(variables)) return out;

  // A timestamp came twice. Where it names the same column both times the
  // dict still holds that variable; where it names two columns one of them
  // would silently drop out of the caller's result.
  Ref first_col = check(PyDict_New());
  Ref it = check(PyObject_GetIter(stamps.get()));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(cols); ++i) {
    Ref stamp{PyIter_Next(it.get())};
    if (!stamp) {
      if (PyErr_Occurred()) throw PyError{};
      break;
    }
    PyObject* col = PyList_GET_ITEM(cols, i);
    PyObject* seen = PyDict_SetDefault(first_col.get(), stamp.get(), col);  // borrowed
    if (!seen) throw PyError{};
    Ref held = Ref::borrow(seen);
    int same = PyObject_RichCompareBool(held.get(), col, Py_EQ);
    if (same < 0) throw PyError{};
    if (!same) {
      PyErr_Format(PyExc_ValueError,
                   "series repeats the timestamp %S for columns %S and %S; keyed by timestamp, a variable "
                   "would be lost",
                   stamp.get(), held.get(), col);
      throw PyError{};
    }
  }
  return out;
}

// ---- classes -----------------------------------------------------------------

void store_model(PyObject* self, PyObject* model) {
  check_status(PyObject_SetAttr(self, names::model.get(), model));
}

FunctionSpec init_spec(Impl impl, const char* model_annotation) {
  return {.name = "__init__",
          .impl = impl,
          .params = {{.name = "model", .annotation = model_annotation}},
          .binding = Binding::Method};
}

FunctionSpec blocks_method(const char* name, Impl impl, const char* returns) {
  return {.name = name,
          .impl = impl,
          .params = {{.name = "blocks", .annotation = "list[FunctionBlock]", .kind = Kind::List}},
          .returns = returns,
          .binding = Binding::Method};
}

FunctionSpec to_series_spec(Impl impl, const char* variables_annotation) {
  return {.name = "to_series",
          .impl = impl,
          .params = {{.name = "variables", .annotation = variables_annotation, .kind = Kind::Dict}},
          .returns = "VariableSeries",
          .binding = Binding::Method};
}

FunctionSpec to_variables_spec(Impl impl, const char* returns) {
  return {.name = "to_variables",
          .impl = impl,
          .params = {{.name = "series",
                      .annotation = "VariableSeries",
                      .kind = Kind::Instance,
                      .type = &types::VariableSeries}},
          .returns = returns,
          .binding = Binding::Method};
}

FunctionSpec get_next_available_col_spec(Impl impl) {
  return {.name = "get_next_available_col",
          .impl = impl,
          .params = {},
          .returns = "int",
          .binding = Binding::Method};
}

void define_solver_class(PyObject* d, const char* name, PyObject* base, std::span<Method> methods,
                         bool final) {
  Ref bases = tuple({base});
  Ref cls = make_class(d, name, name, bases.get(), nullptr, [&](PyObject* ns) {
    for (Method& m : methods) {
      Ref fn = make_function(*m.spec, d, name);
      if (m.override_) fn = call(lookup_global(d, "override").get(), fn);
      check_status(PyObject_SetItem(ns, str(m.spec->name).get(), fn.get()));
    }
  });
  if (final) cls = call(lookup_global(d, "final").get(), cls);
  check_status(PyDict_SetItemString(d, name, cls.get()));
}

}  // namespace zz::engine::solvers
