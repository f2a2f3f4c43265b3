// Per-group sums (sum_per_group), counts and reductions; GroupTerm,
// GroupedValues and Groups.
#include <cstdint>
#include <cstring>
#include <vector>

#include "_engine/definitions.h"
#include "_engine/linear/internal.h"
#include "_engine/linear/linear.h"
#include "common/function.h"

namespace zz::engine::linear {

namespace {

// Group ids above this (relative to the element count) go to numpy, which
// decides about huge allocations itself.
bool dense_enough(int64_t max_id, Py_ssize_t count) {
  return max_id < static_cast<int64_t>(count) * 4 + (int64_t{1} << 20);
}

// numpy's bincount sizes its result as the largest id plus one; for the
// largest int64 id that sum wraps and bincount writes outside its buffer.
// Such an id is refused with the error numpy gives for any id too large to
// count. Inputs that are no integers are left to bincount's own errors.
void refuse_uncountable_ids(PyObject* allocation) {
  Ref arr(PyArray_FromAny(allocation, nullptr, 0, 0, 0, nullptr));
  if (!arr) {
    clear_refusal();
    return;
  }
  auto* a = reinterpret_cast<PyArrayObject*>(arr.get());
  const int kind = PyArray_DESCR(a)->kind;
  if (kind != 'i' && kind != 'u' && kind != 'O') return;
  if (kind != 'O' && PyArray_ITEMSIZE(a) < 8) return;
  Ref ids(PyArray_FROMANY(arr.get(), NPY_INT64, 0, 0, NPY_ARRAY_CARRAY | NPY_ARRAY_FORCECAST));
  if (!ids) {
    clear_refusal();
    return;
  }
  auto* v = reinterpret_cast<PyArrayObject*>(ids.get());
  const int64_t* p = data<int64_t>(v);
  for (npy_intp i = 0, m = PyArray_SIZE(v); i < m; ++i) {
    if (p[i] == INT64_MAX) {
      PyErr_SetString(
          PyExc_ValueError,
          "array is too big; `arr.size * arr.dtype.itemsize` is larger than the maximum possible size.");
      throw PyError{};
    }
  }
}

PyTypeObject* group_term_type() { return reinterpret_cast<PyTypeObject*>(types::GroupTerm.get()); }

}  // namespace

PyObject* groups_variables(PyObject* groups) {
  PyObject* v = fld(groups, f::g_variables);
  if (!is_variable_series(v)) {
    PyErr_Format(PyExc_TypeError, "Groups.variables is %.200s, not a VariableSeries", Py_TYPE(v)->tp_name);
    throw PyError{};
  }
  return v;
}

Ref as_group_term(PyObject* t) {
  if (PyObject_TypeCheck(t, group_term_type())) return Ref::borrow(t);
  const Py_ssize_t n = length(t);
  Ref tup = check(PySequence_Tuple(t));
  if (n == 2) {
    Ref one = pyfloat(1.0);
    Ref args = zz::tuple({one.get(), PyTuple_GET_ITEM(tup.get(), 0), PyTuple_GET_ITEM(tup.get(), 1)});
    return check(PyObject_Call(types::GroupTerm.get(), args.get(), nullptr));
  }
  return check(PyObject_Call(types::GroupTerm.get(), tup.get(), nullptr));
}

namespace {

// sum_per_group's terms when every one is canonical: int64 columns and
// allocations of equal length, coefficients a number or a float64 array of
// that length (see fast_vals).
struct GroupFast {
  std::vector<PyArrayObject*> cols, allocs;
  std::vector<Vals> coefs;
  std::vector<Ref> keep;
  Py_ssize_t total = 0;
};

// Fills `fr` when every term is canonical; false sends the caller to the
// literal form (nothing here has effects). Columns and allocations are
// tested for every term before any coefficient is converted.
bool resolve_groups_fast(const std::vector<Ref>& gts, GroupFast& fr) {
  if (gts.empty()) return false;
  for (const Ref& g : gts) {
    PyObject* v = fld(g.get(), f::gt_variables);
    PyArrayObject* c = is_variable_series(v) ? canon(fld(v, f::vs_cols), NPY_INT64) : nullptr;
    PyArrayObject* a = c ? canon(fld(g.get(), f::gt_allocation), NPY_INT64, len1(c)) : nullptr;
    if (!a) return false;
    fr.cols.push_back(c);
    fr.allocs.push_back(a);
    fr.total += len1(c);
  }
  for (size_t k = 0; k < gts.size(); ++k) {
    Vals c;
    if (!fast_vals(fld(gts[k].get(), f::gt_coef), len1(fr.cols[k]), c, fr.keep)) return false;
    fr.coefs.push_back(c);
  }
  return true;
}

// One pass over the resolved terms: group ids first (they size the
// right-hand side), then the entries copied into a single allocation.
Ref sum_per_group_fast(const GroupFast& fr, PyObject* rhs) {
  int64_t lo = 0, hi = -1;
  bool any = false;
  for (PyArrayObject* a : fr.allocs) {
    if (len1(a) == 0) continue;
    int64_t l, h;
    min_max(data<int64_t>(a), len1(a), l, h);
    lo = any ? (l < lo ? l : lo) : l;
    hi = any ? (h > hi ? h : hi) : h;
    any = true;
  }
  Py_ssize_t groups = 0;
  const bool dense = any && lo >= 0 && dense_enough(hi, fr.total);
  if (dense) {
    std::vector<unsigned char> seen(static_cast<size_t>(hi) + 1, 0);
    // r[i] lies in [lo, hi] by construction of lo and hi.
    for (PyArrayObject* a : fr.allocs) mark(data<int64_t>(a), len1(a), seen.data());
    groups = count_marked(seen.data(), static_cast<Py_ssize_t>(seen.size()));
  }
  double rhs_value;
  const bool own_rhs = number_value(rhs, rhs_value);
  BatchArrays out = new_batch_arrays(fr.total, own_rhs && dense ? groups : 0);
  int64_t* pc = out.c;
  int64_t* pr = out.r;
  double* pv = out.v;
  for (size_t k = 0; k < fr.cols.size(); ++k) {
    const Py_ssize_t m = len1(fr.cols[k]);
    std::memcpy(pc, data<int64_t>(fr.cols[k]), static_cast<size_t>(m) * sizeof(int64_t));
    std::memcpy(pr, data<int64_t>(fr.allocs[k]), static_cast<size_t>(m) * sizeof(int64_t));
    if (fr.coefs[k].p)
      std::memcpy(pv, fr.coefs[k].p, static_cast<size_t>(m) * sizeof(double));
    else
      fill_with(pv, m, fr.coefs[k].s);
    pc += m, pr += m, pv += m;
  }
  if (any && !dense) {
    Ref u = call(np("unique"), out.rows);
    groups = length(u.get());
  }
  if (own_rhs && dense) {
    for (Py_ssize_t g = 0; g < groups; ++g) out.b[g] = rhs_value;
    // Ids from 0 without gaps pass the batch checks as they stand.
    if (groups == hi + 1)
      return make_valid_batch(types::EqualitySeries.get(), out.cols.get(), out.rows.get(), out.coefs.get(),
                              out.rhs.get());
    return make_batch(types::EqualitySeries.get(), out.cols.get(), out.rows.get(), out.coefs.get(),
                      out.rhs.get());
  }
  Ref b = broadcast(rhs, groups);
  return make_batch(types::EqualitySeries.get(), out.cols.get(), out.rows.get(), out.coefs.get(), b.get());
}

// The literal form: np.concatenate of the terms' columns, allocations and
// broadcast coefficients, one right-hand side per distinct group id.
Ref sum_per_group_literal(const std::vector<Ref>& gts, PyObject* rhs) {
  Ref la = check(PyList_New(0)), lc = check(PyList_New(0)), lv = check(PyList_New(0));
  for (const Ref& g : gts) check_status(PyList_Append(la.get(), fld(g.get(), f::gt_allocation)));
  Ref cat = call(np("concatenate"), la);
  Ref uniq = call(np("unique"), cat);
  const Py_ssize_t groups = length(uniq.get());
  for (const Ref& g : gts) {
    Ref vcols = getattr(fld(g.get(), f::gt_variables), "cols");
    check_status(PyList_Append(lc.get(), vcols.get()));
  }
  for (const Ref& g : gts) {
    Ref vcols = getattr(fld(g.get(), f::gt_variables), "cols");
    Ref bc = broadcast(fld(g.get(), f::gt_coef), length(vcols.get()));
    check_status(PyList_Append(lv.get(), bc.get()));
  }
  Ref ocols = call(np("concatenate"), lc);
  Ref orows = call(np("concatenate"), la);
  Ref ocoefs = call(np("concatenate"), lv);
  Ref b = broadcast(rhs, groups);
  return make_batch(types::EqualitySeries.get(), ocols.get(), orows.get(), ocoefs.get(), b.get());
}

}  // namespace

Ref sum_per_group(PyObject* terms, PyObject* rhs) {
  Ref zero;
  if (!rhs) {
    zero = pyfloat(0.0);
    rhs = zero.get();
  }
  Ref list = check(PySequence_List(terms));
  const Py_ssize_t nt = PyList_GET_SIZE(list.get());
  std::vector<Ref> gts;
  gts.reserve(static_cast<size_t>(nt));
  for (Py_ssize_t k = 0; k < nt; ++k) gts.push_back(as_group_term(PyList_GET_ITEM(list.get(), k)));
  GroupFast fr;
  if (resolve_groups_fast(gts, fr)) return sum_per_group_fast(fr, rhs);
  return sum_per_group_literal(gts, rhs);
}

Ref group_count(PyObject* allocation) {
  if (PyArrayObject* a = canon(allocation, NPY_INT64)) {
    const Py_ssize_t m = len1(a);
    const int64_t* p = data<int64_t>(a);
    if (m == 0) return new_array(0, NPY_INT64);
    int64_t lo, hi;
    min_max(p, m, lo, hi);
    if (lo >= 0 && dense_enough(hi, m)) {
      Ref out = new_array(static_cast<Py_ssize_t>(hi) + 1, NPY_INT64);
      int64_t* o = data<int64_t>(out);
      for (int64_t g = 0; g <= hi; ++g) o[g] = 0;
      // Runs of one id (the usual, sorted allocation) count in a register,
      // not through memory. 0 <= p[i] <= hi.
      int64_t g = p[0], run = 0;
      for (Py_ssize_t i = 0; i < m; ++i) {
        if (p[i] != g) {
          o[g] += run;
          g = p[i], run = 0;
        }
        ++run;
      }
      o[g] += run;
      return out;
    }
  }
  refuse_uncountable_ids(allocation);
  Ref bc = call(np("bincount"), allocation);
  return call_method(bc.get(), "astype", np("int64"), kw("copy", Py_False));
}

Ref group_sum(PyObject* values, PyObject* allocation) {
  PyArrayObject* a = canon(allocation, NPY_INT64);
  PyArrayObject* v = a ? canon(values, NPY_FLOAT64, len1(a)) : nullptr;
  if (a && v) {
    const Py_ssize_t m = len1(a);
    const int64_t* p = data<int64_t>(a);
    const double* w = data<double>(v);
    if (m == 0) return new_array(0, NPY_FLOAT64);
    int64_t lo, hi;
    min_max(p, m, lo, hi);
    if (lo >= 0 && dense_enough(hi, m)) {
      Ref out = new_array(static_cast<Py_ssize_t>(hi) + 1, NPY_FLOAT64);
      double* o = data<double>(out);
      for (int64_t g = 0; g <= hi; ++g) o[g] = 0.0;
      // Each group's running sum stays in a register while its id repeats;
      // the additions are numpy's, in the same order.
      int64_t g = p[0];
      double acc = 0.0;
      for (Py_ssize_t i = 0; i < m; ++i) {
        if (p[i] != g) {
          o[g] = acc;
          g = p[i], acc = o[g];
        }
        acc += w[i];
      }
      o[g] = acc;
      return out;
    }
  }
  refuse_uncountable_ids(allocation);
  Ref bc = call(np("bincount"), allocation, kw("weights", values));
  return call_method(bc.get(), "astype", np("float64"), kw("copy", Py_False));
}

Ref group_mean(PyObject* values, PyObject* allocation) {
  Ref s = group_sum(values, allocation);
  Ref c = group_count(allocation);
  Ref q = check(PyNumber_TrueDivide(s.get(), c.get()));
  return to_float64(q.get());
}

namespace {

Ref group_extreme(PyObject* values, PyObject* allocation, bool is_min) {
  PyArrayObject* a = canon(allocation, NPY_INT64);
  PyArrayObject* v = a ? canon(values, NPY_FLOAT64, len1(a)) : nullptr;
  if (a && v && len1(a) > 0) {
    const Py_ssize_t m = len1(a);
    const int64_t* p = data<int64_t>(a);
    const double* w = data<double>(v);
    int64_t lo, hi;
    min_max(p, m, lo, hi);
    if (lo >= 0 && dense_enough(hi, m)) {
      Ref out = new_array(static_cast<Py_ssize_t>(hi) + 1, NPY_FLOAT64);
      double* o = data<double>(out);
      FpGuard fp;
      const double start = is_min ? Py_HUGE_VAL : -Py_HUGE_VAL;
      for (int64_t g = 0; g <= hi; ++g) o[g] = start;
      // As in the sums: a group's running value stays in a register while
      // its id repeats, folded in numpy's order.
      int64_t g = p[0];
      double acc = o[g];
      for (Py_ssize_t i = 0; i < m; ++i) {
        if (p[i] != g) {
          o[g] = acc;
          g = p[i], acc = o[g];
        }
        acc = is_min ? np_min(acc, w[i]) : np_max(acc, w[i]);
      }
      o[g] = acc;
      if (fp.clean()) return out;
    }
  }
  Ref mx = call_method(allocation, "max");
  Ref one = pyint(1);
  Ref n = add(mx.get(), one.get());
  Ref start = pyfloat(is_min ? Py_HUGE_VAL : -Py_HUGE_VAL);
  Ref out = call(np("full"), n, start, np("float64"));
  Ref at = getattr(np(is_min ? "minimum" : "maximum"), "at");
  Ref r = call(at, out, allocation, values);
  return out;
}

}  // namespace

bool group_stats_fast(PyObject* allocation, PyObject* lb, PyObject* ub, GroupStats& out) {
  PyArrayObject* a = canon(allocation, NPY_INT64);
  PyArrayObject* l = a ? canon(lb, NPY_FLOAT64, len1(a)) : nullptr;
  PyArrayObject* u = a ? canon(ub, NPY_FLOAT64, len1(a)) : nullptr;
  if (!l || !u || len1(a) == 0) return false;
  const Py_ssize_t m = len1(a);
  const int64_t* p = data<int64_t>(a);
  const double* pl = data<double>(l);
  const double* pu = data<double>(u);
  int64_t lo, hi;
  min_max(p, m, lo, hi);
  if (lo < 0 || !dense_enough(hi, m)) return false;
  const Py_ssize_t groups = static_cast<Py_ssize_t>(hi) + 1;
  Ref count = new_array(groups, NPY_INT64), lb_min = new_array(groups, NPY_FLOAT64),
      ub_max = new_array(groups, NPY_FLOAT64);
  int64_t* c = data<int64_t>(count);
  double* mn = data<double>(lb_min);
  double* mx = data<double>(ub_max);
  FpGuard fp;
  for (Py_ssize_t g = 0; g < groups; ++g) c[g] = 0, mn[g] = Py_HUGE_VAL, mx[g] = -Py_HUGE_VAL;
  // The three folds of group_count, group_min and group_max in one pass,
  // each group's running values in registers while its id repeats.
  int64_t g = p[0], run = 0;
  double acc_min = mn[g], acc_max = mx[g];
  for (Py_ssize_t i = 0; i < m; ++i) {
    if (p[i] != g) {
      c[g] += run, mn[g] = acc_min, mx[g] = acc_max;
      g = p[i], run = 0, acc_min = mn[g], acc_max = mx[g];
    }
    ++run;
    // A NaN sets the invalid flag here, and the pass is dropped: the plain
    // forms fold the numbers as numpy's minimum and maximum do.
    acc_min = sum_min(acc_min, pl[i]);
    acc_max = sum_max(acc_max, pu[i]);
  }
  c[g] += run, mn[g] = acc_min, mx[g] = acc_max;
  if (!fp.clean()) return false;
  out = GroupStats{std::move(count), std::move(lb_min), std::move(ub_max)};
  return true;
}

Ref group_min(PyObject* values, PyObject* allocation) { return group_extreme(values, allocation, true); }
Ref group_max(PyObject* values, PyObject* allocation) { return group_extreme(values, allocation, false); }

// ---- Python-visible methods -------------------------------------------------
namespace {

// The spec of each method stands below its body; the parser has checked
// `self` (self_type) before the body runs.
FunctionSpec method(const char* name, Impl impl, const char* returns, const StaticRef& self_type) {
  return FunctionSpec{.name = name,
                      .impl = impl,
                      .params = {},
                      .returns = returns,
                      .binding = Binding::Method,
                      .self_type = &self_type};
}

PyObject* gv_sum(Args& a) {
  return group_sum(fld(a.self, f::gv_values), fld(a.self, f::gv_allocation)).release();
}
FunctionSpec s_sum = method("sum", gv_sum, "Float64Array", types::GroupedValues);

PyObject* gv_mean(Args& a) {
  return group_mean(fld(a.self, f::gv_values), fld(a.self, f::gv_allocation)).release();
}
FunctionSpec s_mean = method("mean", gv_mean, "Float64Array", types::GroupedValues);

PyObject* gv_min(Args& a) {
  return group_min(fld(a.self, f::gv_values), fld(a.self, f::gv_allocation)).release();
}
FunctionSpec s_min = method("min", gv_min, "Float64Array", types::GroupedValues);

PyObject* gv_max(Args& a) {
  return group_max(fld(a.self, f::gv_values), fld(a.self, f::gv_allocation)).release();
}
FunctionSpec s_max = method("max", gv_max, "Float64Array", types::GroupedValues);

PyObject* groups_size(Args& a) { return group_count(fld(a.self, f::g_allocation)).release(); }
FunctionSpec s_size = method("size", groups_size, "Int64Array", types::Groups);

PyObject* groups_bound(PyObject* self, int which) {
  PyObject* v = groups_variables(self);
  return record::make(types::GroupedValues.get(), {fld(v, which), fld(self, f::g_allocation)}).release();
}
PyObject* groups_lb(Args& a) { return groups_bound(a.self, f::vs_lb); }
FunctionSpec s_lb = method("lb", groups_lb, "GroupedValues", types::Groups);

PyObject* groups_ub(Args& a) { return groups_bound(a.self, f::vs_ub); }
FunctionSpec s_ub = method("ub", groups_ub, "GroupedValues", types::Groups);

void add_property(PyObject* type, FunctionSpec& spec, PyObject* d, const char* owner) {
  Ref prop = call(reinterpret_cast<PyObject*>(&PyProperty_Type), make_function(spec, d, owner));
  setattr(type, spec.name, prop.get());
}

}  // namespace

}  // namespace zz::engine::linear

namespace zz::engine {

void define_GroupTerm(PyObject*) { return record::attach_dataclass_metadata(types::GroupTerm.get()); }

void define_GroupedValues(PyObject* d) {
  using namespace linear;
  PyObject* t = types::GroupedValues.get();
  for (FunctionSpec* s : {&s_sum, &s_mean, &s_min, &s_max}) add_function(t, *s, d, "GroupedValues");
  return record::attach_dataclass_metadata(t);
}

void define_Groups(PyObject* d) {
  using namespace linear;
  PyObject* t = types::Groups.get();
  add_function(t, s_size, d, "Groups");
  add_property(t, s_lb, d, "Groups");
  add_property(t, s_ub, d, "Groups");
  record::attach_dataclass_metadata(t);
}

}  // namespace zz::engine
