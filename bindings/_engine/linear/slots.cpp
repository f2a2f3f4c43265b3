// Slots: the N highest or lowest values per period as slot, threshold and
// excess columns (linear rows), made exact with one binary per element.
#include <vector>

#include "_engine/definitions.h"
#include "_engine/linear/internal.h"
#include "_engine/linear/linear.h"
#include "_engine/state.h"
#include "common/function.h"
#include "common/module.h"

namespace zz::engine::linear {

namespace {

// np.repeat(values, counts) for int64 or float64 values.
Ref repeat(PyObject* values, PyObject* counts, int typenum) {
  PyArrayObject* c = canon(counts, NPY_INT64);
  PyArrayObject* v = c ? canon(values, typenum, len1(c)) : nullptr;
  if (v) {
    const int64_t* pc = data<int64_t>(c);
    int64_t total = 0;
    bool ok = true;
    for (Py_ssize_t g = 0; g < len1(c) && ok; ++g) {
      ok = pc[g] >= 0 && pc[g] <= PY_SSIZE_T_MAX / 16 - total;
      total += ok ? pc[g] : 0;
    }
    if (ok) {
      Ref out = new_array(static_cast<Py_ssize_t>(total), typenum);
      if (typenum == NPY_INT64) {
        const int64_t* s = data<int64_t>(v);
        int64_t* o = data<int64_t>(out);
        for (Py_ssize_t g = 0; g < len1(c); ++g)
          for (int64_t r = 0; r < pc[g]; ++r) *o++ = s[g];
      } else {
        const double* s = data<double>(v);
        double* o = data<double>(out);
        for (Py_ssize_t g = 0; g < len1(c); ++g)
          for (int64_t r = 0; r < pc[g]; ++r) *o++ = s[g];
      }
      return out;
    }
  }
  return call(np("repeat"), values, counts);
}

Ref arange64(Py_ssize_t n) {
  Ref out = new_array(n, NPY_INT64);
  int64_t* o = data<int64_t>(out);
  for (Py_ssize_t i = 0; i < n; ++i) o[i] = i;
  return out;
}

// cumsum(n_per_group) - n_per_group, as int64.
Ref first_slots(PyObject* npg) {
  if (PyArrayObject* c = canon(npg, NPY_INT64)) {
    Ref out = new_array(len1(c), NPY_INT64);
    const int64_t* p = data<int64_t>(c);
    int64_t* o = data<int64_t>(out);
    uint64_t run = 0;
    for (Py_ssize_t g = 0; g < len1(c); ++g) {
      run += static_cast<uint64_t>(p[g]);
      o[g] = static_cast<int64_t>(run - static_cast<uint64_t>(p[g]));
    }
    return out;
  }
  Ref cs = call(np("cumsum"), npg);
  Ref d = sub(cs.get(), npg);
  return call_method(d.get(), "astype", np("int64"));
}

// Positions k of the slots that have a next slot in their group.
Ref ordering_sources(PyObject* npg, PyObject* s2g, PyObject* first) {
  PyArrayObject* c = canon(npg, NPY_INT64);
  PyArrayObject* s = canon(s2g, NPY_INT64);
  PyArrayObject* fa = c ? canon(first, NPY_INT64, len1(c)) : nullptr;
  if (c && s && fa) {
    const Py_ssize_t groups = len1(c), slots = len1(s);
    const int64_t* pn = data<int64_t>(c);
    const int64_t* ps = data<int64_t>(s);
    const int64_t* pf = data<int64_t>(fa);
    std::vector<int64_t> src;
    bool ok = true;
    for (Py_ssize_t k = 0; k < slots && ok; ++k) {
      const int64_t g = ps[k];
      ok = g >= 0 && g < groups;  // slot_to_group comes from the record
      if (!ok) break;
      // int64 differences wrap as numpy's do (the counts come from the record).
      const auto pos = static_cast<int64_t>(static_cast<uint64_t>(k) - static_cast<uint64_t>(pf[g]));
      const auto last = static_cast<int64_t>(static_cast<uint64_t>(pn[g]) - 1u);
      if (pos < last) src.push_back(k);
    }
    if (ok) {
      Ref out = new_array(static_cast<Py_ssize_t>(src.size()), NPY_INT64);
      int64_t* o = data<int64_t>(out);
      for (size_t i = 0; i < src.size(); ++i) o[i] = src[i];
      return out;
    }
  }
  Ref n = pyint(length(s2g));
  Ref ar = call(np("arange"), n, kw("dtype", np("int64")));
  Ref fg = check(PyObject_GetItem(first, s2g));
  Ref pos = sub(ar.get(), fg.get());
  Ref ng = check(PyObject_GetItem(npg, s2g));
  Ref one = pyint(1);
  Ref lim = sub(ng.get(), one.get());
  Ref mask = check(PyObject_RichCompare(pos.get(), lim.get(), Py_LT));
  return where_indices(mask.get());
}

Ref as_float(PyObject* a) { return call_method(a, "astype", np("float64")); }

Global kHighestCondition("HighestCondition");

struct SlotFields {
  PyObject *w, *npg, *s2g, *thr;
  bool highest;
};

SlotFields slot_fields(PyObject* slots) {
  require(slots, types::Slots, "self");
  SlotFields s{fld(slots, f::s_w), fld(slots, f::s_n_per_group), fld(slots, f::s_slot_to_group),
               fld(slots, f::s_thresholds), fld(slots, f::s_is_highest) == Py_True};
  if (!is_variable_series(s.w) || !is_variable_series(s.thr)) {
    PyErr_SetString(PyExc_TypeError, "Slots.w and Slots.thresholds must be VariableSeries");
    throw PyError{};
  }
  return s;
}

}  // namespace

Ref slots_for_groups(PyObject* cls, PyObject* groups, PyObject* condition, long long start_col) {
  require(groups, types::Groups, "input_groups");
  PyObject* alloc = fld(groups, f::g_allocation);
  // Sizes, lowest lb and highest ub per group, in one pass where it can be
  // (each computed in turn below otherwise, as before).
  GroupStats stats;
  PyObject* peek = fld(groups, f::g_variables);
  const bool one_pass =
      is_variable_series(peek) && group_stats_fast(alloc, fld(peek, f::vs_lb), fld(peek, f::vs_ub), stats);
  Ref sizes = one_pass ? stats.count : group_count(alloc);
  Ref n = getattr(condition, "n");
  Ref npg;
  long long nv = 0;
  PyArrayObject* sa = canon(sizes.get(), NPY_INT64);
  if (sa && PyLong_CheckExact(n.get()) && ((nv = PyLong_AsLongLong(n.get())) != -1 || !PyErr_Occurred())) {
    npg = new_array(len1(sa), NPY_INT64);
    const int64_t* ps = data<int64_t>(sa);
    int64_t* o = data<int64_t>(npg);
    for (Py_ssize_t g = 0; g < len1(sa); ++g) o[g] = ps[g] < nv ? ps[g] : nv;
  } else {
    PyErr_Clear();
    Ref m = call(np("minimum"), sizes, n);
    npg = call_method(m.get(), "astype", np("int64"));
  }
  PyObject* index = fld(groups, f::g_index);
  Ref slot_index = call_method(index, "repeat", npg);
  Ref groups_ar = arange64(length(index));
  Ref s2g = repeat(groups_ar.get(), npg.get(), NPY_INT64);
  PyObject* vars = groups_variables(groups);
  Ref lbmin = one_pass ? stats.lb_min : group_min(fld(vars, f::vs_lb), alloc);
  Ref slot_lb = repeat(lbmin.get(), npg.get(), NPY_FLOAT64);
  Ref ubmax = one_pass ? stats.ub_max : group_max(fld(vars, f::vs_ub), alloc);
  Ref slot_ub = repeat(ubmax.get(), npg.get(), NPY_FLOAT64);
  Ref w = continuous(types::VariableSeries.get(), start_col, slot_lb.get(), slot_ub.get(), slot_index.get());
  Ref first = first_slots(npg.get());
  Ref thresholds = gather(w.get(), first.get(), nullptr);
  const bool highest = is_instance(condition, kHighestCondition);
  return record::make(cls, {w.get(), npg.get(), s2g.get(), thresholds.get(), highest ? Py_True : Py_False});
}

namespace {

// The threshold column of each input element, labelled with x's index.
Ref threshold_per_input(const SlotFields& s, PyObject* x, PyObject* alloc) {
  return gather(s.thr, alloc, fld(x, f::vs_index));
}

Ref excess_terms(bool highest, PyObject* x, PyObject* thr_pi) {
  Ref minus = pyfloat(-1.0);
  if (highest) {
    Ref pair = zz::tuple({minus.get(), thr_pi});
    return zz::list({x, pair.get()});
  }
  Ref pair = zz::tuple({minus.get(), x});
  return zz::list({thr_pi, pair.get()});
}

}  // namespace

namespace {

// The excess rows, entries (z, x, threshold) for the highest and
// (z, threshold, x) for the lowest: one pass per output array, so each
// stays a plain strided store the compiler vectorises.
template <int kXAt>
ZZ_VECTORISE void excess_rows(const int64_t* pz, const int64_t* px, const int64_t* pt, const int64_t* pa,
                              Py_ssize_t n, Py_ssize_t m_thr, Py_ssize_t n_ord, int64_t* c, int64_t* rw,
                              double* v, double* b) {
  constexpr int kThrAt = 3 - kXAt;
  for (Py_ssize_t i = 0; i < n; ++i) {
    c[3 * i] = pz[i];
    c[3 * i + kXAt] = px[i];
  }
  for (Py_ssize_t i = 0; i < n; ++i) c[3 * i + kThrAt] = pt[pa[i] < 0 ? pa[i] + m_thr : pa[i]];
  for (Py_ssize_t i = 0; i < n; ++i) {
    const int64_t r = n_ord + i;
    rw[3 * i] = r;
    rw[3 * i + 1] = r;
    rw[3 * i + 2] = r;
  }
  // z with -1, x with +1 and the threshold with -1 for the highest; the
  // lowest swaps the signs of x and the threshold and their places.
  for (Py_ssize_t i = 0; i < n; ++i) {
    v[3 * i] = -1.0;
    v[3 * i + kXAt] = kXAt == 1 ? 1.0 : -1.0;
    v[3 * i + kThrAt] = kXAt == 1 ? -1.0 : 1.0;
  }
  for (Py_ssize_t i = 0; i < n; ++i) b[i] = -1.0 * 0.0;
}

// The ordering rows and the excess rows of the linear form as one
// InequalitySeries, written straight from the columns of the slots, the
// thresholds (at each input's group), x and z: the entries, coefficients
// and right-hand sides that joined_fast writes for the two relations, with
// no gathered series between. Empty when an input is off the canonical path
// or out of range (the relations are then built as series, errors included).
Ref slots_inequalities_fast(const SlotFields& s, PyObject* x, PyObject* z, PyObject* alloc, PyObject* src) {
  if (!own_batch_checks(types::InequalitySeries.get()) || !own_batch_checks(types::EqualitySeries.get()))
    return Ref();
  const Py_ssize_t n = length(fld(z, f::vs_index));
  PyArrayObject* zc = canon(fld(z, f::vs_cols), NPY_INT64, n);
  PyArrayObject* xc = canon(fld(x, f::vs_cols), NPY_INT64, n);
  PyArrayObject* ac = canon(alloc, NPY_INT64, n);
  PyArrayObject* tc = canon(fld(s.thr, f::vs_cols), NPY_INT64);
  PyArrayObject* wc = canon(fld(s.w, f::vs_cols), NPY_INT64);
  PyArrayObject* sc = canon(src, NPY_INT64);
  if (!zc || !xc || !ac || !tc || !wc || !sc) return Ref();
  const Py_ssize_t n_ord = len1(sc), m_thr = len1(tc), m_w = len1(wc);
  const int64_t* ps = data<int64_t>(sc);
  for (Py_ssize_t r = 0; r < n_ord; ++r)
    if (ps[r] < 0 || ps[r] + 1 >= m_w) return Ref();
  // Group ids index the thresholds as numpy does (negative from the end).
  const int64_t* pa = data<int64_t>(ac);
  int64_t lo = 0, hi = 0;
  if (n > 0) min_max(pa, n, lo, hi);
  if (lo < -m_thr || hi >= m_thr) return Ref();
  if (n > (PY_SSIZE_T_MAX / 8 - n_ord) / 4) return Ref();
  BatchArrays out = new_batch_arrays(2 * n_ord + 3 * n, n_ord + n);
  const int64_t* pw = data<int64_t>(wc);
  const int64_t* pt = data<int64_t>(tc);
  const int64_t* pz = data<int64_t>(zc);
  const int64_t* px = data<int64_t>(xc);
  // current <= following (highest) or current >= following (lowest): the
  // relation's sign times (1, -1), right-hand side sign * 0.0.
  const double sign = s.highest ? 1.0 : -1.0;
  for (Py_ssize_t r = 0; r < n_ord; ++r) {
    out.c[2 * r] = pw[ps[r]];
    out.c[2 * r + 1] = pw[ps[r] + 1];
    out.r[2 * r] = out.r[2 * r + 1] = r;
    out.v[2 * r] = sign;
    out.v[2 * r + 1] = -sign * 1.0;
    out.b[r] = sign * 0.0;
  }
  // z >= x - threshold (highest) or z >= threshold - x (lowest), as ge
  // writes it: z with -1, the terms with -(-1) times their coefficients,
  // right-hand side -1 * 0.0.
  auto* emit = s.highest ? excess_rows<1> : excess_rows<2>;
  emit(pz, px, pt, pa, n, m_thr, n_ord, out.c + 2 * n_ord, out.r + 2 * n_ord, out.v + 2 * n_ord,
       out.b + n_ord);
  return make_valid_batch(types::InequalitySeries.get(), out.cols.get(), out.rows.get(), out.coefs.get(),
                          out.rhs.get());
}

}  // namespace

Ref slots_linear_base_constraints(PyObject* slots, PyObject* groups, PyObject* z) {
  SlotFields s = slot_fields(slots);
  require(groups, types::Groups, "input_groups");
  require(z, types::VariableSeries, "z");
  PyObject* x = groups_variables(groups);
  PyObject* alloc = fld(groups, f::g_allocation);
  Ref first = first_slots(s.npg);
  Ref src = ordering_sources(s.npg, s.s2g, first.get());
  Ref ineqs = slots_inequalities_fast(s, x, z, alloc, src.get());
  Ref current, following, order_terms, excess, ordering = Ref::borrow(Py_None), excess_ineq;
  const bool has_ordering = length(src.get()) > 0;
  if (!ineqs) {
    if (has_ordering) {
      current = gather(s.w, src.get(), nullptr);
      Ref one = pyint(1);
      Ref next_pos = add(src.get(), one.get());
      following = gather(s.w, next_pos.get(), nullptr);
      order_terms = zz::list({following.get()});
    }
    Ref thr_pi = threshold_per_input(s, x, alloc);
    excess = excess_terms(s.highest, x, thr_pi.get());
    Ref zero = pyfloat(0.0);
    // Ordering rows then excess rows, written as one batch when they can be.
    std::vector<RelationSpec> blocks;
    if (has_ordering)
      blocks.push_back({current.get(), order_terms.get(), zero.get(), s.highest ? 1.0 : -1.0});
    blocks.push_back({z, excess.get(), zero.get(), -1.0});
    ineqs = joined_fast(types::InequalitySeries.get(), blocks);
    if (!ineqs) {
      if (has_ordering)
        ordering = s.highest ? le(current.get(), order_terms.get()) : ge(current.get(), order_terms.get());
      excess_ineq = ge(z, excess.get());
    }
  }
  Ref z_coef = pyfloat(s.highest ? -1.0 : 1.0);
  Ref t2g = arange64(length(fld(s.thr, f::vs_index)));
  Ref neg_n;
  if (PyArrayObject* c = canon(s.npg, NPY_INT64)) {
    neg_n = new_array(len1(c), NPY_FLOAT64);
    const int64_t* p = data<int64_t>(c);
    double* o = data<double>(neg_n);
    for (Py_ssize_t g = 0; g < len1(c); ++g) o[g] = -static_cast<double>(p[g]);
  } else {
    Ref fl = as_float(s.npg);
    neg_n = check(PyNumber_Negative(fl.get()));
  }
  Ref t1 = zz::tuple({s.w, s.s2g});
  Ref t2 = zz::tuple({neg_n.get(), s.thr, t2g.get()});
  Ref t3 = zz::tuple({z_coef.get(), z, alloc});
  Ref gterms = zz::list({t1.get(), t2.get(), t3.get()});
  Ref cvar_eq = sum_per_group(gterms.get());
  if (!ineqs) {
    Ref parts = zz::list({ordering.get(), excess_ineq.get()});
    ineqs = concatenate(types::InequalitySeries.get(), parts.get());
  }
  if (ineqs.get() == Py_None && !check_assertion(false)) throw PyError{};
  return zz::tuple({cvar_eq.get(), ineqs.get()});
}

Ref slots_milp_brackets(PyObject* slots, PyObject* groups, PyObject* z, PyObject* delta) {
  SlotFields s = slot_fields(slots);
  require(groups, types::Groups, "input_groups");
  require(z, types::VariableSeries, "z");
  require(delta, types::VariableSeries, "delta");
  PyObject* x = groups_variables(groups);
  PyObject* alloc = fld(groups, f::g_allocation);
  Ref rhs = as_float(s.npg);
  Ref pair = zz::tuple({delta, alloc});
  Ref cterms = zz::list({pair.get()});
  Ref count_eq = sum_per_group(cterms.get(), rhs.get());
  Ref thr_pi = threshold_per_input(s, x, alloc);
  Ref only_thr = zz::list({thr_pi.get()});
  Ref one = pyint(1), zero = pyint(0), fzero = pyfloat(0.0);
  Ref excess = excess_terms(s.highest, x, thr_pi.get());
  Ref empty = check(PyList_New(0));
  // is_slot, is_not_slot, opposite_ineq, z_zero_if_not_slot; each gated row
  // block as le_when (sign 1) or ge_when (sign -1) would build it.
  const double slot_sign = s.highest ? -1.0 : 1.0;
  std::vector<RelationSpec> blocks{
      {x, only_thr.get(), fzero.get(), slot_sign, delta, one.get()},
      {x, only_thr.get(), fzero.get(), -slot_sign, delta, zero.get()},
      {z, excess.get(), fzero.get(), 1.0, delta, one.get()},
      {z, empty.get(), fzero.get(), 1.0, delta, zero.get()},
  };
  Ref ineqs = joined_fast(types::InequalitySeries.get(), blocks);
  if (!ineqs) {
    Ref is_slot = s.highest ? ge_when(x, only_thr.get(), delta, one.get())
                            : le_when(x, only_thr.get(), delta, one.get());
    Ref is_not = s.highest ? le_when(x, only_thr.get(), delta, zero.get())
                           : ge_when(x, only_thr.get(), delta, zero.get());
    Ref opposite = le_when(z, excess.get(), delta, one.get());
    Ref z_zero = le_when(z, empty.get(), delta, zero.get());
    Ref parts = zz::list({is_slot.get(), is_not.get(), opposite.get(), z_zero.get()});
    ineqs = concatenate(types::InequalitySeries.get(), parts.get());
  }
  if (ineqs.get() == Py_None && !check_assertion(false)) throw PyError{};
  return zz::tuple({count_eq.get(), ineqs.get()});
}

// ---- Python-visible methods -------------------------------------------------
namespace {

// The spec of each method stands below its body; the parser has checked
// `self` (self_type) and the arguments before the body runs.
Param groups_param() {
  return Param{
      .name = "input_groups", .annotation = "Groups", .kind = Kind::Instance, .type = &types::Groups};
}
Param vs_param(const char* name) {
  return Param{
      .name = name, .annotation = "VariableSeries", .kind = Kind::Instance, .type = &types::VariableSeries};
}

PyObject* py_for_groups(Args& a) {
  auto [input_groups, condition, start_col] = a.unpack<3>();
  return slots_for_groups(a.self, input_groups, condition, as_int(start_col)).release();
}
FunctionSpec s_for_groups{
    .name = "for_groups",
    .impl = py_for_groups,
    .params = {groups_param(),
               {.name = "condition", .annotation = "HighestCondition | LowestCondition"},
               {.name = "start_col", .annotation = "int", .kind = Kind::Int}},
    .returns = "Self",
    .binding = Binding::ClassMethod};

PyObject* py_linear(Args& a) {
  auto [input_groups, z] = a.unpack<2>();
  return slots_linear_base_constraints(a.self, input_groups, z).release();
}
FunctionSpec s_linear{.name = "linear_base_constraints",
                      .impl = py_linear,
                      .params = {groups_param(), vs_param("z")},
                      .returns = "tuple[EqualitySeries, InequalitySeries]",
                      .binding = Binding::Method,
                      .self_type = &types::Slots};

PyObject* py_milp(Args& a) {
  auto [input_groups, z, delta] = a.unpack<3>();
  return slots_milp_brackets(a.self, input_groups, z, delta).release();
}
FunctionSpec s_milp{.name = "milp_brackets",
                    .impl = py_milp,
                    .params = {groups_param(), vs_param("z"), vs_param("delta")},
                    .returns = "tuple[EqualitySeries, InequalitySeries]",
                    .binding = Binding::Method,
                    .self_type = &types::Slots};

}  // namespace

}  // namespace zz::engine::linear

namespace zz::engine {

void define_Slots(PyObject* d) {
  using namespace linear;
  PyObject* t = types::Slots.get();
  for (FunctionSpec* s : {&s_for_groups, &s_linear, &s_milp}) add_function(t, *s, d, "Slots");
  return record::attach_dataclass_metadata(t);
}

}  // namespace zz::engine
