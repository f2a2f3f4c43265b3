// The timeline's internal functions, as functions for tests and benchmarks
// (see _engine/internals.h).
#include "_engine/internals.h"

#include "_engine/timeline/calendar.h"
#include "_engine/timeline/timeline.h"
#include "common/numpy.h"

namespace zz::engine::timeline {
namespace {

PyObject* i_min_condition_resolution(Args& a) {
  auto [condition] = a.unpack<1>();
  return min_condition_resolution(condition).release();
}

PyObject* i_period_numbers(Args& a) {
  auto [timeline, index, resolution] = a.unpack<3>();
  if (!is_timeline(timeline)) {
    PyErr_SetString(PyExc_TypeError, "expected a Timeline");
    return nullptr;
  }
  return period_numbers(timeline, index, resolution).release();
}

// The top-N selection alone, over float64 values whose period numbers are
// known (the benchmarks' floor for top-N per period).
PyObject* i_select_top_n(Args& a) {
  auto [values, period_ids, groups, n, highest] = a.unpack<5>();
  Ref v = check(PyArray_FROMANY(values, NPY_FLOAT64, 1, 1, NPY_ARRAY_CARRAY_RO));
  Ref ids = check(PyArray_FROMANY(period_ids, NPY_INT64, 1, 1, NPY_ARRAY_CARRAY_RO));
  const Py_ssize_t m = array_size(v);
  const long long g = PyLong_AsLongLong(groups), count = PyLong_AsLongLong(n);
  if (PyErr_Occurred()) throw PyError{};
  if (array_size(ids) != m) {
    PyErr_SetString(PyExc_ValueError, "one period number per value");
    throw PyError{};
  }
  for (Py_ssize_t i = 0; i < m; ++i)
    if (array_data(ids)[i] < 0 || array_data(ids)[i] >= g) {
      PyErr_SetString(PyExc_ValueError, "period number out of range");
      throw PyError{};
    }
  npy_intp len = m;
  Ref mask = check(PyArray_SimpleNew(1, &len, NPY_BOOL));
  select_top_n(static_cast<const double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(v.get()))),
               array_data(ids), nullptr, static_cast<size_t>(m), g, count, highest == Py_True,
               static_cast<unsigned char*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(mask.get()))));
  return mask.release();
}

// Whether the timeline holds its accessor table (a timeline of a compact
// calendar makes it only when a path needs it).
PyObject* i_table_made(Args& a) {
  auto [timeline] = a.unpack<1>();
  if (!is_timeline(timeline)) {
    PyErr_SetString(PyExc_TypeError, "expected a Timeline");
    return nullptr;
  }
  return PyBool_FromLong(reinterpret_cast<TimelineObject*>(timeline)->accessors != nullptr);
}

// The one-step timeline at the own start of the period of `resolution` that
// the window cuts, or None.
PyObject* i_cut_period_probe(Args& a) {
  auto [timeline, resolution] = a.unpack<2>();
  if (!is_timeline(timeline)) {
    PyErr_SetString(PyExc_TypeError, "expected a Timeline");
    return nullptr;
  }
  return cut_period_probe(reinterpret_cast<TimelineObject*>(timeline), resolution).release();
}

// The internal pandas forms in use (none while the public ones are forced).
PyObject* i_pandas_forms(Args&) { return pandas_forms().release(); }

FunctionSpec g_specs[] = {
    public_pandas_switch(),
    {.name = "pandas_forms", .impl = i_pandas_forms},
    {.name = "table_made", .impl = i_table_made, .params = {{.name = "timeline"}}},
    {.name = "min_condition_resolution",
     .impl = i_min_condition_resolution,
     .params = {{.name = "condition"}}},
    {.name = "period_numbers",
     .impl = i_period_numbers,
     .params = {{.name = "timeline"}, {.name = "index"}, {.name = "resolution"}}},
    {.name = "cut_period_probe",
     .impl = i_cut_period_probe,
     .params = {{.name = "timeline"}, {.name = "resolution"}}},
    {.name = "select_top_n",
     .impl = i_select_top_n,
     .params = {{.name = "values"},
                {.name = "period_ids"},
                {.name = "groups", .kind = Kind::Int},
                {.name = "n", .kind = Kind::Int},
                {.name = "highest", .kind = Kind::Bool}}},
};

}  // namespace
}  // namespace zz::engine::timeline

std::span<zz::FunctionSpec> zz::engine::timeline_internals() { return timeline::g_specs; }
