// Series helpers of the compute operations: period starts, new series, and
// the element-wise arithmetic in its literal form (the series library's
// operators) and its one-pass form over canonical operands.
#include <vector>

#include "_engine/engine.h"
#include "_engine/pipeline/pipeline.h"
#include "_engine/state.h"
#include "_engine/timeline/timeline.h"
#include "common/call.h"
#include "common/numpy.h"

namespace zz::engine::pipeline {

Ref period_starts(PyObject* timeline, PyObject* resolution) {
  if (Py_IS_TYPE(timeline, timeline::timeline_type()))
    return timeline::get_as(reinterpret_cast<timeline::TimelineObject*>(timeline), resolution);
  return check(call_method(timeline, "get_as", resolution));
}

namespace {

Name kValues("values"), kIndex("index"), kAttrs("attrs"), kFlags("flags"),
    kAllowsDuplicateLabels("allows_duplicate_labels"), kName("name");

// pandas objects read once: the Series class, and the two internal
// constructors that build a series around an array without the checks of
// the public constructor (absent from some pandas versions: then empty, and
// the public constructor is used).
struct Pandas {
  StaticRef series, from_array, from_mgr;
};
Pandas g_pd;

const Pandas& pd() {
  if (!g_pd.series) {
    Ref series = check(getattr(global("pd"), "Series"));
    Ref internals = import("pandas.core.internals");
    Ref manager = internals ? getattr(internals, "SingleBlockManager") : Ref();
    Ref from_array = manager ? getattr(manager, "from_array") : Ref();
    Ref from_mgr = from_array ? getattr(series, "_from_mgr") : Ref();
    PyErr_Clear();
    g_pd.series.set(std::move(series));
    if (from_array && from_mgr) {
      g_pd.from_array.set(std::move(from_array));
      g_pd.from_mgr.set(std::move(from_mgr));
    }
  }
  return g_pd;
}

}  // namespace

Ref new_series(PyObject* values, PyObject* index, PyObject* name) {
  const Pandas& p = pd();
  if (p.from_mgr) {
    Ref mgr = check(call(p.from_array.get(), values, index));
    Ref axes = check(tuple({index}));
    Ref s = check(call(p.from_mgr.get(), mgr, axes));
    // The internal constructor leaves the name unset; the setter checks it.
    check_status(PyObject_SetAttr(s.get(), kName.get(), name));
    return s;
  }
  return check(call(p.series.get(), values, kw("index", index), kw("name", name), kw("copy", Py_False)));
}

PyObject* series_class() { return pd().series.get(); }

bool is_series(PyObject* x) { return PyObject_TypeCheck(x, reinterpret_cast<PyTypeObject*>(pd().series.get())); }

Ref renamed(PyObject* series, PyObject* name) { return check(call_method(series, "rename", name)); }

// ---- element-wise arithmetic ------------------------------------------------------

Ref combine_literal(Op op, std::span<PyObject* const> operands) {
  if (operands.empty()) return none();
  Ref acc = Ref::borrow(operands[0]);
  for (size_t k = 1; k < operands.size(); ++k) {
    PyObject* b = operands[k];
    switch (op) {
      case Op::Add:
        acc = check(PyNumber_Add(acc.get(), b));
        break;
      case Op::Subtract:
        acc = check(PyNumber_Subtract(acc.get(), b));
        break;
      case Op::Multiply:
        acc = check(PyNumber_Multiply(acc.get(), b));
        break;
      case Op::Divide:
        acc = check(PyNumber_TrueDivide(acc.get(), b));
        break;
    }
  }
  return acc;
}

namespace {

// One operand of the one-pass form: a float64 array or a number.
struct Vals {
  const double* p = nullptr;
  double s = 0.0;
};

// The float64 values of an exact Series that the series library would
// combine position by position with a series on `index`: NULL when the
// series is not canonical. `keep` holds the array.
const double* canonical_values(PyObject* series, PyObject* index, Py_ssize_t& n, Ref& keep) {
  Ref attrs = check(PyObject_GetAttr(series, kAttrs.get()));
  if (!PyDict_CheckExact(attrs.get()) || PyDict_GET_SIZE(attrs.get()) != 0) return nullptr;
  Ref flags = check(PyObject_GetAttr(series, kFlags.get()));
  Ref dup = check(PyObject_GetAttr(flags.get(), kAllowsDuplicateLabels.get()));
  if (dup.get() != Py_True) return nullptr;
  Ref own_index = check(PyObject_GetAttr(series, kIndex.get()));
  if (own_index.get() != index) {
    Ref same = check(call_method(index, "equals", own_index));
    if (same.get() != Py_True) return nullptr;
  }
  keep = check(PyObject_GetAttr(series, kValues.get()));
  if (!PyArray_CheckExact(keep.get())) return nullptr;
  auto* a = reinterpret_cast<PyArrayObject*>(keep.get());
  if (PyArray_NDIM(a) != 1 || PyArray_TYPE(a) != NPY_FLOAT64 || !PyArray_ISNOTSWAPPED(a) ||
      !PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISALIGNED(a))
    return nullptr;
  n = PyArray_DIM(a, 0);
  return static_cast<const double*>(PyArray_DATA(a));
}

// out[i] = a[i] op b[i], with a number standing for every element. Written
// as separate loops so each is one simple pass; the operations are the IEEE
// ones numpy uses (no contraction), so the results are numpy's.
template <class F>
void apply(double* out, Vals a, Vals b, Py_ssize_t n, F f) {
  if (a.p && b.p) {
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = f(a.p[i], b.p[i]);
  } else if (a.p) {
    const double s = b.s;
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = f(a.p[i], s);
  } else {
    const double s = a.s;
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = f(s, b.p[i]);
  }
}

double scalar(Op op, double a, double b) {
  switch (op) {
    case Op::Add:
      return a + b;
    case Op::Subtract:
      return a - b;
    case Op::Multiply:
      return a * b;
    case Op::Divide:
      return a / b;
  }
  return 0.0;
}

void apply(Op op, double* out, Vals a, Vals b, Py_ssize_t n) {
  switch (op) {
    case Op::Add:
      return apply(out, a, b, n, [](double x, double y) { return x + y; });
    case Op::Subtract:
      return apply(out, a, b, n, [](double x, double y) { return x - y; });
    case Op::Multiply:
      return apply(out, a, b, n, [](double x, double y) { return x * y; });
    case Op::Divide:
      return apply(out, a, b, n, [](double x, double y) { return x / y; });
  }
}

}  // namespace

Ref align_fast(PyObject* series, PyObject* starts, PyObject* name) {
  if (!Py_IS_TYPE(series, reinterpret_cast<PyTypeObject*>(pd().series.get())) || !PyUnicode_CheckExact(name))
    return Ref();
  Ref keep;
  Py_ssize_t n = 0;
  if (!canonical_values(series, starts, n, keep)) return Ref();
  Ref copy = check(PyArray_NewCopy(reinterpret_cast<PyArrayObject*>(keep.get()), NPY_CORDER));
  return new_series(copy.get(), starts, name);
}

Ref combine_fast(Op op, std::span<PyObject* const> operands, PyObject* name) {
  if (operands.size() < 2) return Ref();
  PyObject* series_cls = pd().series.get();
  // The first series decides the index, as the operators keep the left
  // operand's index (a number on the left takes the series' index).
  PyObject* index_owner = nullptr;
  for (PyObject* o : operands)
    if (Py_IS_TYPE(o, reinterpret_cast<PyTypeObject*>(series_cls))) {
      index_owner = o;
      break;
    }
  if (!index_owner) return Ref();
  Ref index = check(PyObject_GetAttr(index_owner, kIndex.get()));
  std::vector<Vals> vals(operands.size());
  std::vector<Ref> keep(operands.size());
  Py_ssize_t n = -1;
  for (size_t k = 0; k < operands.size(); ++k) {
    PyObject* o = operands[k];
    if (PyFloat_CheckExact(o)) {
      vals[k].s = PyFloat_AS_DOUBLE(o);
      continue;
    }
    if (!Py_IS_TYPE(o, reinterpret_cast<PyTypeObject*>(series_cls))) return Ref();
    Py_ssize_t len = 0;
    vals[k].p = canonical_values(o, index.get(), len, keep[k]);
    if (!vals[k].p || (n >= 0 && len != n)) return Ref();
    n = len;
  }
  npy_intp dims[1] = {n};
  Ref out = check(PyArray_SimpleNew(1, dims, NPY_FLOAT64));
  double* o = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())));
  // Left to right: numbers before the first series combine as numbers, as
  // the operators do; from the first series on, each step is one pass.
  Vals acc = vals[0];
  for (size_t k = 1; k < vals.size(); ++k) {
    if (!acc.p && !vals[k].p) {
      acc.s = scalar(op, acc.s, vals[k].s);
      continue;
    }
    apply(op, o, acc, vals[k], n);
    acc = Vals{o, 0.0};
  }
  return new_series(out.get(), index.get(), name);
}

}  // namespace zz::engine::pipeline
