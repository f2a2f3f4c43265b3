// Series helpers of the compute operations: period starts, new series, and
// the element-wise arithmetic in its literal form (the series library's
// operators) and its one-pass form over canonical operands.
#include <algorithm>
#include <cmath>
#include <vector>

#include "_engine/engine.h"
#include "_engine/linear/internal.h"
#include "_engine/pipeline/pipeline.h"
#include "_engine/state.h"
#include "_engine/timeline/timeline.h"
#include "common/call.h"
#include "common/numpy.h"

namespace zz::engine::pipeline {

Ref period_starts(PyObject* timeline, PyObject* resolution) {
  if (Py_IS_TYPE(timeline, timeline::timeline_type()))
    return timeline::get_as(reinterpret_cast<timeline::TimelineObject*>(timeline), resolution);
  return call_method(timeline, "get_as", resolution);
}

bool own_period_start_rows(timeline::TimelineObject* t, PyObject* index, PyObject* resolution,
                           std::vector<int64_t>& rows) {
  if (!resolution) return false;
  try {
    Ref starts = timeline::get_as(t, resolution);
    if (starts.get() != index) return false;
    const timeline::Periods* p = timeline::periods(t, timeline::resolution_columns(resolution));
    if (!p) return false;
    const Py_ssize_t n = PyObject_Size(index);
    if (n < 0) throw PyError{};
    if (n != static_cast<Py_ssize_t>(p->first.size())) return false;
    rows = p->first;
    return true;
  } catch (const PyError&) {
    clear_refusal();  // the stamps are read instead
    return false;
  }
}

namespace {

// pandas' internal constructors that build a series around an array
// without the checks of the public constructor, read once with the Series
// and Index classes they belong to: the manager made from the array, or for
// a float64 array the block and manager built directly (what the manager's
// own constructor does for it, without its Python steps), and the series made
// from the manager. They are kept only when found and when a small sample
// built with them equals the public constructor's; otherwise (and while the
// tests force the public forms) the public constructor is used. The same
// check admits reading a series' own array (`_values`) instead of `.values`.
// The candidates are checked as plain references and stored only once they
// hold, so no other thread meets them unchecked.
template <class R>
struct Forms {
  R series, index, from_array, from_mgr;
  R block, placement, manager;  // the direct float64 form, or unset
};
using Internals = Forms<StaticRef>;
Internals g_internals;
Asked<bool> g_internals_found;

// The series holds its name as `_name`, which the name setter writes once it
// has checked that the name is hashable (a str or None always is).
void set_series_name(PyObject* s, PyObject* name) {
  if (name == Py_None || PyUnicode_CheckExact(name))
    check_status(PyObject_GenericSetAttr(s, names::own_name.get(), name));
  else
    check_status(PyObject_SetAttr(s, names::name.get(), name));
}

// A 1-D float64 ndarray: the arrays whose block is built directly.
template <class P>
bool direct_block_values(const P& p, PyObject* values) {
  if (!p.block || !PyArray_CheckExact(values)) return false;
  auto* a = reinterpret_cast<PyArrayObject*>(values);
  return PyArray_NDIM(a) == 1 && PyArray_TYPE(a) == NPY_FLOAT64;
}

template <class P>
Ref new_manager(const P& p, PyObject* values, PyObject* index) {
  if (!direct_block_values(p, values)) return call(p.from_array.get(), values, index);
  const Py_ssize_t n = PyObject_Size(index);
  if (n < 0) throw PyError{};
  Ref rows = check(PySlice_New(integer(0).get(), integer(n).get(), nullptr));
  Ref placement = call(p.placement.get(), rows);
  Ref block = call(p.block.get(), values, placement, integer(1));
  return call(p.manager.get(), block, index);
}

template <class P>
Ref new_series_internal(const P& p, PyObject* values, PyObject* index, PyObject* name) {
  Ref mgr = new_manager(p, values, index);
  Ref axes = tuple({index});
  Ref s = call(p.from_mgr.get(), mgr, axes);
  set_series_name(s.get(), name);
  return s;
}

Ref new_series_public(PyObject* series_cls, PyObject* values, PyObject* index, PyObject* name) {
  return call(series_cls, values, kw("index", index), kw("name", name), kw("copy", Py_False));
}

// Whether the candidate constructors give what the public one gives, the
// series holding the very array it was given.
bool internal_series_holds(const Forms<Ref>& p) {
  try {
    Ref values = call(np("zeros"), integer(2));
    Ref index = call(p.index.get(), list({integer(3).get(), integer(5).get()}));
    Ref name = str("x");
    Ref got = new_series_internal(p, values.get(), index.get(), name.get());
    Ref expected = new_series_public(p.series.get(), values.get(), index.get(), name.get());
    Ref got_index = attr(got.get(), names::index);
    Ref got_name = attr(got.get(), names::name);
    Ref got_values = attr(got.get(), names::own_values);
    return Py_IS_TYPE(got.get(), Py_TYPE(expected.get())) && got_index.get() == index.get() &&
           got_name.get() == name.get() && got_values.get() == values.get() &&
           call_method(got.get(), "equals", expected).get() == Py_True;
  } catch (const PyError&) {
    clear_refusal();
    return false;
  }
}

// The direct float64 form's classes, or unset when one is missing.
void find_direct_block(Forms<Ref>& p) {
  try {
    Ref block = getattr(import("pandas.core.internals.blocks"), "NumpyBlock");
    Ref placement = getattr(import("pandas._libs.internals"), "BlockPlacement");
    Ref manager = getattr(import("pandas.core.internals"), "SingleBlockManager");
    p.block = std::move(block);
    p.placement = std::move(placement);
    p.manager = std::move(manager);
  } catch (const PyError&) {
    clear_refusal();  // the manager's own constructor serves
  }
}

// Looks the internal forms up, checks them, and stores what holds into
// g_internals; whether they serve.
bool find_internals() {
  Forms<Ref> c{.series = pd("Series"), .index = pd("Index")};
  try {
    c.from_array = getattr(getattr(import("pandas.core.internals"), "SingleBlockManager"), "from_array");
    c.from_mgr = getattr(c.series, "_from_mgr");
  } catch (const PyError&) {
    clear_refusal();  // the public constructor serves
  }
  if (c.from_array && c.from_mgr) {
    find_direct_block(c);
    // The direct form is checked on its own, so that a pandas where only
    // it differs keeps the manager's constructor.
    if (c.block && !internal_series_holds(c)) c.block = c.placement = c.manager = Ref();
    if (!internal_series_holds(c)) c.from_array = c.from_mgr = Ref();
  }
  for (auto [kept, found] :
       {std::pair{&g_internals.series, &c.series}, std::pair{&g_internals.index, &c.index},
        std::pair{&g_internals.from_array, &c.from_array}, std::pair{&g_internals.from_mgr, &c.from_mgr},
        std::pair{&g_internals.block, &c.block}, std::pair{&g_internals.placement, &c.placement},
        std::pair{&g_internals.manager, &c.manager}})
    kept->set(std::move(*found));
  return bool(g_internals.from_mgr);
}

const Internals& internals() {
  g_internals_found.get(find_internals);
  return g_internals;
}

// Whether the internal forms serve the series class `series` now.
bool internals_serve(const Internals& p, PyObject* series) {
  return p.from_mgr && !public_pandas_only() && series == p.series.get();
}

}  // namespace

Ref new_series(PyObject* values, PyObject* index, PyObject* name, PyObject* series_cls) {
  if (name == nullptr) name = Py_None;
  Ref series;
  if (!series_cls) series_cls = (series = pd("Series")).get();
  const Internals& p = internals();
  // The internal constructor builds pandas' own Series around the index as
  // it is: only for that class and a real index.
  if (internals_serve(p, series_cls) &&
      PyObject_TypeCheck(index, reinterpret_cast<PyTypeObject*>(p.index.get())))
    return new_series_internal(p, values, index, name);
  return new_series_public(series_cls, values, index, name);
}

Ref renamed(PyObject* series, PyObject* name) { return call_method(series, "rename", name); }

const double* canonical_values(PyObject* series, Py_ssize_t& n, Ref& keep, PyObject* series_cls) {
  Ref read;
  if (!series_cls) series_cls = (read = pd("Series")).get();
  if (!Py_IS_TYPE(series, reinterpret_cast<PyTypeObject*>(series_cls))) return nullptr;
  Ref attrs = check(PyObject_GetAttr(series, names::attrs.get()));
  if (!PyDict_CheckExact(attrs.get()) || PyDict_GET_SIZE(attrs.get()) != 0) return nullptr;
  Ref flags = check(PyObject_GetAttr(series, names::flags.get()));
  Ref dup = check(PyObject_GetAttr(flags.get(), names::allows_duplicate_labels.get()));
  if (dup.get() != Py_True) return nullptr;
  // The series' own array where the internal forms hold (the same data
  // `.values` shows, without the read-only view pandas makes of it).
  const Internals& p = internals();
  const bool own = internals_serve(p, series_cls);
  keep = check(PyObject_GetAttr(series, own ? names::own_values.get() : names::values.get()));
  PyArrayObject* a = linear::canon(keep.get(), NPY_FLOAT64);
  if (!a) return nullptr;
  n = PyArray_DIM(a, 0);
  return static_cast<const double*>(PyArray_DATA(a));
}

Ref where_fast(PyObject* series, PyObject* mask, bool invert, bool keep_nan, double other, PyObject* name) {
  Ref series_cls = pd("Series"), keep;
  Py_ssize_t n = 0;
  const double* v = canonical_values(series, n, keep, series_cls.get());
  PyArrayObject* m = v ? linear::canon(mask, NPY_BOOL, n) : nullptr;
  if (!m) return Ref();
  const npy_bool* pm = linear::data<npy_bool>(m);
  Ref out = linear::new_array(n, NPY_FLOAT64);
  double* o = linear::data<double>(out);
  for (Py_ssize_t i = 0; i < n; ++i)
    o[i] = ((pm[i] != 0) != invert || (keep_nan && std::isnan(v[i]))) ? v[i] : other;
  Ref index = attr(series, names::index);
  Ref own_name;
  if (!name) name = (own_name = attr(series, names::name)).get();
  return new_series(out.get(), index.get(), name, series_cls.get());
}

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

// `own` is `index`, or equal to it, so the series library takes the two
// position by position.
bool same_labels(PyObject* index, PyObject* own) {
  if (own == index) return true;
  Ref same = call_method(index, "equals", own);
  return same.get() == Py_True;
}

Ref float_array(Py_ssize_t n) {
  npy_intp dims[1] = {n};
  return check(PyArray_ZEROS(1, dims, NPY_FLOAT64, 0));
}

double* float_data(const Ref& a) {
  return static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a.get())));
}

// The instants of a time-zone-aware index in nanoseconds, whatever its
// resolution, or NULL for any other index. `keep` holds the array.
const int64_t* ns_instants(PyObject* index, Py_ssize_t& n, Ref& keep) {
  if (!timeline::instants(index, keep)) return nullptr;
  n = timeline::array_size(keep);
  return timeline::array_data(keep);
}

// Whether the stamps strictly increase (so no label repeats, which
// re-indexing refuses).
bool strictly_increasing(const int64_t* v, Py_ssize_t n) {
  for (Py_ssize_t i = 1; i < n; ++i)
    if (v[i] <= v[i - 1]) return false;
  return true;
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

Ref align_fast(PyObject* timeline, PyObject* series, PyObject* starts, PyObject* resolution, PyObject* name) {
  if (!Py_IS_TYPE(timeline, timeline::timeline_type()) || !PyUnicode_CheckExact(name)) return Ref();
  Ref series_cls = pd("Series"), keep;
  Py_ssize_t n = 0;
  const double* values = canonical_values(series, n, keep, series_cls.get());
  if (!values) return Ref();
  Ref own = check(PyObject_GetAttr(series, names::index.get()));
  auto values_in_order = [&]() {
    Ref copy = check(PyArray_NewCopy(reinterpret_cast<PyArrayObject*>(keep.get()), NPY_CORDER));
    return new_series(copy.get(), starts, name, series_cls.get());
  };
  if (own.get() == starts) return values_in_order();
  // Where the stamps cannot be placed: equal labels keep the values in
  // order, anything else is left to re-indexing.
  auto by_labels = [&]() { return same_labels(starts, own.get()) ? values_in_order() : Ref(); };
  // Stamps: each value goes to the period start at its instant (in any
  // zone), the other period starts get 0.0 and other stamps are dropped, as
  // re-indexing does; stamps equal to the starts keep their order. The
  // stamps are read before the labels are compared, as a caller's series
  // usually holds the same instants in another zone.
  auto* t = reinterpret_cast<timeline::TimelineObject*>(timeline);
  const timeline::Derived& d = timeline::with_instants(t);
  Ref instants;
  Py_ssize_t m = 0;
  const int64_t* stamps = ns_instants(own.get(), m, instants);
  const Py_ssize_t periods = PyObject_Size(starts);
  if (periods < 0) throw PyError{};
  if (!stamps || m != n || !d.canonical || !strictly_increasing(stamps, m)) return by_labels();
  const Py_ssize_t rows = static_cast<Py_ssize_t>(d.utc.size());
  Ref out = float_array(periods);
  double* o = float_data(out);
  // Every step in another zone: the values in order.
  if (periods == rows && m == rows && std::equal(stamps, stamps + m, d.utc.begin())) {
    std::copy(values, values + n, o);
    return new_series(out.get(), starts, name, series_cls.get());
  }
  std::vector<int64_t> at, start_rows;
  if (!timeline::positions_of_instants(t, stamps, m, at) ||
      (!own_period_start_rows(t, starts, resolution, start_rows) &&
       !timeline::positions_of(t, starts, start_rows)) ||
      static_cast<Py_ssize_t>(at.size()) != n || static_cast<Py_ssize_t>(start_rows.size()) != periods)
    return by_labels();
  std::vector<int64_t> period_of(static_cast<size_t>(rows), -1);
  for (Py_ssize_t k = 0; k < periods; ++k) {
    const int64_t r = start_rows[static_cast<size_t>(k)];
    if (r < 0 || r >= rows) return by_labels();
    period_of[static_cast<size_t>(r)] = k;
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    const int64_t r = at[static_cast<size_t>(i)];
    if (r >= 0 && r < rows && period_of[static_cast<size_t>(r)] >= 0)
      o[period_of[static_cast<size_t>(r)]] = values[i];
  }
  return new_series(out.get(), starts, name, series_cls.get());
}

Ref combine_fast(Op op, std::span<PyObject* const> operands, PyObject* name) {
  if (operands.size() < 2) return Ref();
  Ref series = pd("Series");
  PyObject* series_cls = series.get();
  // The first series decides the index, as the operators keep the left
  // operand's index (a number on the left takes the series' index).
  PyObject* index_owner = nullptr;
  for (PyObject* o : operands)
    if (Py_IS_TYPE(o, reinterpret_cast<PyTypeObject*>(series_cls))) {
      index_owner = o;
      break;
    }
  if (!index_owner) return Ref();
  Ref index = check(PyObject_GetAttr(index_owner, names::index.get()));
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
    vals[k].p = canonical_values(o, len, keep[k], series_cls);
    if (!vals[k].p || (n >= 0 && len != n)) return Ref();
    if (o != index_owner) {
      Ref own = check(PyObject_GetAttr(o, names::index.get()));
      if (!same_labels(index.get(), own.get())) return Ref();
    }
    n = len;
  }
  npy_intp dims[1] = {n};
  Ref out = check(PyArray_SimpleNew(1, dims, NPY_FLOAT64));
  double* o = float_data(out);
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
  return new_series(out.get(), index.get(), name, series_cls);
}

}  // namespace zz::engine::pipeline
