// Linear relations (eq, le, ge, from_relation) and gated big-M rows.
//
// Row i relates y[i] to element i of every term; variable terms become
// entries, data terms move to the right-hand side. The fast path writes the
// coordinate arrays in one pass; anything non-canonical takes the literal
// numpy route (broadcast, arithmetic, stack, reshape, repeat).
#include <vector>

#include "_engine/definitions.h"
#include "_engine/linear/internal.h"
#include "_engine/linear/linear.h"

namespace zz::engine::linear {

namespace {

// A normalised term: borrowed coef and factor, kept alive by `holder`.
struct TermParts {
  PyObject* coef;
  PyObject* factor;
  Ref holder;
};

PyObject* one_float() {
  static StaticRef one;
  if (!one) one.set(pyfloat(1.0));
  return one.get();
}

TermParts term_parts(PyObject* t) {
  TermParts p{};
  if (PyObject_TypeCheck(t, reinterpret_cast<PyTypeObject*>(types::ConstraintTerm.get()))) {
    p.coef = fld(t, f::ct_coef);
    p.factor = fld(t, f::ct_factor);
    return p;
  }
  if (PyTuple_Check(t)) {
    if (PyTuple_GET_SIZE(t) == 2) {
      p.coef = PyTuple_GET_ITEM(t, 0);
      p.factor = PyTuple_GET_ITEM(t, 1);
      return p;
    }
    // The record's constructor gives the argument-count error.
    p.holder = check(PyObject_Call(types::ConstraintTerm.get(), t, nullptr));
    p.coef = fld(p.holder.get(), f::ct_coef);
    p.factor = fld(p.holder.get(), f::ct_factor);
    return p;
  }
  p.coef = one_float();
  p.factor = t;
  return p;
}

struct Fast {
  Py_ssize_t n = 0;
  double sign = 1.0;
  std::vector<PyObject*> factors;    // variable series, y first
  std::vector<const int64_t*> cols;  // their columns
  std::vector<Vals> raw;             // raw coefficient per variable term (index 0 unused)
  Vals rhs;
  std::vector<std::pair<Vals, Vals>> data_terms;  // (raw coef, value)
  std::vector<Ref> keep;
  std::vector<TermParts> parts;

  double coef(size_t j, Py_ssize_t i) const { return j == 0 ? sign : (-sign) * raw[j][i]; }
};

// Fills `fr` when every input is canonical; false sends the caller to the
// literal form (which recomputes everything, so nothing here has effects).
bool resolve_fast(PyObject* y, PyObject* term_list, PyObject* rhs, double sign, Fast& fr) {
  const Py_ssize_t n = length(fld(y, f::vs_index));
  fr.n = n;
  fr.sign = sign;
  if (!fast_vals(rhs, n, fr.rhs, fr.keep)) return false;
  PyArrayObject* yc = canon(fld(y, f::vs_cols), NPY_INT64, n);
  if (!yc) return false;
  fr.factors.push_back(y);
  fr.cols.push_back(data<int64_t>(yc));
  fr.raw.push_back(Vals{});
  const Py_ssize_t nt = PyList_GET_SIZE(term_list);
  fr.parts.reserve(static_cast<size_t>(nt));
  for (Py_ssize_t k = 0; k < nt; ++k) {
    fr.parts.push_back(term_parts(PyList_GET_ITEM(term_list, k)));
    const TermParts& t = fr.parts.back();
    Vals c;
    if (!fast_vals(t.coef, n, c, fr.keep)) return false;
    if (is_variable_series(t.factor)) {
      PyArrayObject* vc = canon(fld(t.factor, f::vs_cols), NPY_INT64, n);
      if (!vc) return false;
      fr.factors.push_back(t.factor);
      fr.cols.push_back(data<int64_t>(vc));
      fr.raw.push_back(c);
    } else {
      Vals d;
      if (!fast_vals(t.factor, n, d, fr.keep)) return false;
      fr.data_terms.emplace_back(c, d);
    }
  }
  const size_t k = fr.factors.size();
  return n == 0 || static_cast<size_t>(n) <= static_cast<size_t>(PY_SSIZE_T_MAX) / (k + 1);
}

struct Literal {
  Py_ssize_t n = 0;
  std::vector<Ref> factors, coefs;
  Ref rhs;
};

Literal resolve_literal(PyObject* y, PyObject* term_list, PyObject* rhs, double sign) {
  Literal lr;
  lr.n = length(fld(y, f::vs_index));
  Ref sign_obj = pyfloat(sign), neg_obj = pyfloat(-sign);
  Ref b = broadcast(rhs, lr.n);
  lr.rhs = mul(sign_obj.get(), b.get());
  lr.factors.push_back(Ref::borrow(y));
  lr.coefs.push_back(broadcast(sign_obj.get(), lr.n));
  const Py_ssize_t nt = PyList_GET_SIZE(term_list);
  for (Py_ssize_t k = 0; k < nt; ++k) {
    TermParts t = term_parts(PyList_GET_ITEM(term_list, k));
    Ref bc = broadcast(t.coef, lr.n);
    Ref c = mul(neg_obj.get(), bc.get());
    if (is_variable_series(t.factor)) {
      lr.factors.push_back(Ref::borrow(t.factor));
      lr.coefs.push_back(std::move(c));
    } else {
      Ref d = broadcast(t.factor, lr.n);
      Ref cd = mul(c.get(), d.get());
      lr.rhs = sub(lr.rhs.get(), cd.get());
    }
  }
  return lr;
}

struct Coo {
  Ref cols, rows, coefs, rhs;
};

Ref stack_rows(const std::vector<Ref>& arrays) {
  Ref lst = check(PyList_New(static_cast<Py_ssize_t>(arrays.size())));
  for (size_t i = 0; i < arrays.size(); ++i)
    PyList_SET_ITEM(lst.get(), static_cast<Py_ssize_t>(i), arrays[i].new_ref());
  Ref one = pyint(1), minus = pyint(-1);
  Ref st = call(np("stack"), lst, kw("axis", one));
  return call_method(st.get(), "reshape", minus);
}

Coo to_coo_literal(const Literal& lr) {
  Coo c;
  const Py_ssize_t n = length(lr.rhs.get());
  std::vector<Ref> cols;
  for (const Ref& f : lr.factors) cols.push_back(getattr(f, "cols"));
  c.cols = stack_rows(cols);
  Ref nn = pyint(n), k = pyint(static_cast<long long>(lr.factors.size()));
  Ref ar = call(np("arange"), nn, kw("dtype", np("int64")));
  c.rows = call(np("repeat"), ar, k);
  c.coefs = stack_rows(lr.coefs);
  c.rhs = lr.rhs;
  return c;
}

// Writes the relation's entries (row-major) into the first n*k places, one
// row at a time with the k factors unrolled (the common case: a handful of
// terms).
template <size_t K>
void emit_rows(const Fast& fr, int64_t* cols, int64_t* rows, double* coefs, int64_t row_offset) {
  // A constant coefficient is read through a mask of 0 from its one value,
  // so every term's coefficient is neg * raw[j][i & mask[j]], as coef() has it.
  const int64_t* src[K];
  const double* raw[K];
  Py_ssize_t mask[K];
  for (size_t j = 0; j < K; ++j) {
    src[j] = fr.cols[j];
    const bool per_row = j > 0 && fr.raw[j].p != nullptr;
    raw[j] = j == 0 ? nullptr : per_row ? fr.raw[j].p : &fr.raw[j].s;
    mask[j] = per_row ? ~Py_ssize_t{0} : 0;
  }
  const double sign = fr.sign, neg = -fr.sign;
  const Py_ssize_t n = fr.n;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const int64_t row = row_offset + i;
    cols[0] = src[0][i];
    coefs[0] = sign;
    rows[0] = row;
#pragma GCC unroll 8
    for (size_t j = 1; j < K; ++j) {
      cols[j] = src[j][i];
      coefs[j] = neg * raw[j][i & mask[j]];
      rows[j] = row;
    }
    cols += K, coefs += K, rows += K;
  }
}

// Any number of factors: rows go in blocks small enough to stay in cache,
// and within a block one strided pass per factor keeps each inner loop a
// plain copy or scale.
void emit_blocks(const Fast& fr, int64_t* cols, int64_t* rows, double* coefs, int64_t row_offset) {
  constexpr Py_ssize_t kBlock = 512;
  const size_t k = fr.factors.size();
  const Py_ssize_t n = fr.n;
  const Py_ssize_t step = static_cast<Py_ssize_t>(k);
  const double neg = -fr.sign;
  for (Py_ssize_t lo = 0; lo < n; lo += kBlock) {
    const Py_ssize_t hi = lo + kBlock < n ? lo + kBlock : n;
    for (size_t j = 0; j < k; ++j) {
      const int64_t* src = fr.cols[j];
      int64_t* dc = cols + j;
      double* dv = coefs + j;
      for (Py_ssize_t i = lo; i < hi; ++i) dc[i * step] = src[i];
      if (j == 0 || fr.raw[j].p == nullptr) {
        const double c = fr.coef(j, 0);
        for (Py_ssize_t i = lo; i < hi; ++i) dv[i * step] = c;
      } else {
        const double* p = fr.raw[j].p;
        for (Py_ssize_t i = lo; i < hi; ++i) dv[i * step] = neg * p[i];
      }
    }
    int64_t* dr = rows + lo * step;
    for (Py_ssize_t i = lo; i < hi; ++i)
      for (size_t j = 0; j < k; ++j) *dr++ = row_offset + i;
  }
}

void emit_fast(const Fast& fr, int64_t* cols, int64_t* rows, double* coefs, int64_t row_offset) {
  switch (fr.factors.size()) {
    case 1:
      return emit_rows<1>(fr, cols, rows, coefs, row_offset);
    case 2:
      return emit_rows<2>(fr, cols, rows, coefs, row_offset);
    case 3:
      return emit_rows<3>(fr, cols, rows, coefs, row_offset);
    case 4:
      return emit_rows<4>(fr, cols, rows, coefs, row_offset);
    case 5:
      return emit_rows<5>(fr, cols, rows, coefs, row_offset);
    default:
      return emit_blocks(fr, cols, rows, coefs, row_offset);
  }
}

// The right-hand side, in numpy's order: sign * rhs, then one subtraction
// of (-sign * coef) * value per data term.
void emit_rhs(const Fast& fr, double* b) {
  const Py_ssize_t n = fr.n;
  if (fr.rhs.p) {
    for (Py_ssize_t i = 0; i < n; ++i) b[i] = fr.sign * fr.rhs.p[i];
  } else {
    const double v = fr.sign * fr.rhs.s;
    for (Py_ssize_t i = 0; i < n; ++i) b[i] = v;
  }
  const double neg = -fr.sign;
  for (const auto& [c, d] : fr.data_terms) {
    if (c.p && d.p) {
      for (Py_ssize_t i = 0; i < n; ++i) b[i] = b[i] - (neg * c.p[i]) * d.p[i];
    } else if (c.p) {
      for (Py_ssize_t i = 0; i < n; ++i) b[i] = b[i] - (neg * c.p[i]) * d.s;
    } else if (d.p) {
      const double cc = neg * c.s;
      for (Py_ssize_t i = 0; i < n; ++i) b[i] = b[i] - cc * d.p[i];
    } else {
      const double cd = (neg * c.s) * d.s;
      for (Py_ssize_t i = 0; i < n; ++i) b[i] = b[i] - cd;
    }
  }
}

bool is_active(PyObject* active) {
  Ref one = pyint(1);
  Ref r = check(PyObject_RichCompare(active, one.get(), Py_EQ));
  int t = PyObject_IsTrue(r.get());
  if (t < 0) throw PyError{};
  return t != 0;
}

// A relation (or, with a delta, gated rows) ready for the fast pass.
struct Plan {
  Fast fr;
  bool gated = false;
  bool on = false;
  std::vector<const double*> lbs, ubs;
  const int64_t* dcols = nullptr;
  Py_ssize_t entries() const {
    return fr.n * static_cast<Py_ssize_t>(fr.factors.size()) + (gated ? fr.n : 0);
  }
};

// False when an input is off the fast path (nothing has happened then).
bool plan(PyObject* y, PyObject* term_list, PyObject* rhs, double sign, PyObject* delta, PyObject* active,
          Plan& p) {
  if (!resolve_fast(y, term_list, rhs, sign, p.fr)) return false;
  if (!delta) return true;
  for (PyObject* v : p.fr.factors) {
    PyArrayObject* l = canon(fld(v, f::vs_lb), NPY_FLOAT64, p.fr.n);
    PyArrayObject* u = canon(fld(v, f::vs_ub), NPY_FLOAT64, p.fr.n);
    if (!l || !u) return false;
    p.lbs.push_back(data<double>(l));
    p.ubs.push_back(data<double>(u));
  }
  PyArrayObject* dc = is_variable_series(delta) ? canon(fld(delta, f::vs_cols), NPY_INT64, p.fr.n) : nullptr;
  if (!dc) return false;
  p.dcols = data<int64_t>(dc);
  p.gated = true;
  p.on = is_active(active);
  return true;
}

// Writes one planned block: the relation's entries row by row, then (gated)
// one gate entry per row as a block after them.
void emit_plan(const Plan& p, int64_t* pc, int64_t* pr, double* pv, double* pb, int64_t row_offset) {
  const Fast& fr = p.fr;
  emit_fast(fr, pc, pr, pv, row_offset);
  emit_rhs(fr, pb);
  if (!p.gated) return;
  const size_t k = fr.factors.size();
  const Py_ssize_t n = fr.n, rel = n * static_cast<Py_ssize_t>(k);
  // Row maxima, one pass per factor in order (each row sums as numpy does:
  // 0 + term 0 + term 1 + ...), kept in the gate slots.
  // The first factor (y) starts each sum from 0.0 as numpy's zeros do,
  // without a separate zero-filling pass.
  double* u = pv + rel;
  for (size_t j = 0; j < k; ++j) {
    const double* l = p.lbs[j];
    const double* h = p.ubs[j];
    if (j == 0) {
      const double a = fr.sign;
      for (Py_ssize_t i = 0; i < n; ++i) u[i] = 0.0 + sum_max(a * l[i], a * h[i]);
    } else if (fr.raw[j].p == nullptr) {
      const double a = fr.coef(j, 0);
      for (Py_ssize_t i = 0; i < n; ++i) u[i] = u[i] + sum_max(a * l[i], a * h[i]);
    } else {
      const double* c = fr.raw[j].p;
      const double neg = -fr.sign;
      for (Py_ssize_t i = 0; i < n; ++i) {
        const double a = neg * c[i];
        u[i] = u[i] + sum_max(a * l[i], a * h[i]);
      }
    }
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    const double bi = pb[i];
    const double m = u[i] - bi;
    pc[rel + i] = p.dcols[i];
    pr[rel + i] = row_offset + i;
    u[i] = p.on ? m : -m;
    pb[i] = p.on ? bi + m : bi;
  }
}

// The planned blocks as one batch of `cls`, each block's rows after those of
// the blocks before it (as concatenate numbers them). Empty when a pass set
// a floating-point flag: the caller then takes the literal route.
Ref emit_plans(PyObject* cls, const std::vector<Plan>& plans) {
  Py_ssize_t nnz = 0, nrows = 0;
  for (const Plan& p : plans) {
    nnz += p.entries();
    nrows += p.fr.n;
  }
  BatchArrays out = new_batch_arrays(nnz, nrows);
  FpGuard fp;
  int64_t* pc = out.c;
  int64_t* pr = out.r;
  double* pv = out.v;
  double* pb = out.b;
  int64_t offset = 0;
  for (const Plan& p : plans) {
    emit_plan(p, pc, pr, pv, pb, offset);
    const Py_ssize_t e = p.entries();
    pc += e, pr += e, pv += e, pb += p.fr.n;
    offset += p.fr.n;
  }
  if (!fp.clean()) return Ref();
  return make_valid_batch(cls, out.cols.get(), out.rows.get(), out.coefs.get(), out.rhs.get());
}

Ref term_list_of(PyObject* terms) { return check(PySequence_List(terms)); }

}  // namespace

Ref as_term(PyObject* t) {
  if (PyObject_TypeCheck(t, reinterpret_cast<PyTypeObject*>(types::ConstraintTerm.get())))
    return Ref::borrow(t);
  if (PyTuple_Check(t)) return check(PyObject_Call(types::ConstraintTerm.get(), t, nullptr));
  return record::make(types::ConstraintTerm.get(), {one_float(), t});
}

Ref from_relation(PyObject* cls, PyObject* y, PyObject* terms, PyObject* rhs, double sign) {
  require(y, types::VariableSeries, "y");
  Ref list = term_list_of(terms);
  {
    std::vector<Plan> plans(1);
    if (plan(y, list.get(), rhs, sign, nullptr, nullptr, plans[0])) {
      Ref done = emit_plans(cls, plans);
      if (done) return done;
    }
  }
  Literal lr = resolve_literal(y, list.get(), rhs, sign);
  Coo c = to_coo_literal(lr);
  return make_batch(cls, c.cols.get(), c.rows.get(), c.coefs.get(), c.rhs.get());
}

namespace {
Ref relation(PyObject* cls, PyObject* y, PyObject* terms, PyObject* rhs, double sign) {
  Ref zero;
  if (!rhs) {
    zero = pyfloat(0.0);
    rhs = zero.get();
  }
  return from_relation(cls, y, terms, rhs, sign);
}
}  // namespace

Ref eq(PyObject* y, PyObject* terms, PyObject* rhs) {
  return relation(types::EqualitySeries.get(), y, terms, rhs, 1.0);
}
Ref le(PyObject* y, PyObject* terms, PyObject* rhs) {
  return relation(types::InequalitySeries.get(), y, terms, rhs, 1.0);
}
Ref ge(PyObject* y, PyObject* terms, PyObject* rhs) {
  return relation(types::InequalitySeries.get(), y, terms, rhs, -1.0);
}

Ref gated(PyObject* y, PyObject* terms, PyObject* rhs, PyObject* delta, PyObject* active, double sign) {
  require(y, types::VariableSeries, "y");
  Ref list = term_list_of(terms);
  {
    std::vector<Plan> plans(1);
    if (plan(y, list.get(), rhs, sign, delta, active, plans[0])) {
      Ref done = emit_plans(types::InequalitySeries.get(), plans);
      if (done) return done;
    }
  }
  // Literal form.
  Literal lr = resolve_literal(y, list.get(), rhs, sign);
  Coo c = to_coo_literal(lr);
  Ref nn = pyint(lr.n);
  Ref u = call(np("zeros"), nn);
  for (size_t j = 0; j < lr.factors.size(); ++j) {
    Ref lb = getattr(lr.factors[j], "lb"), ub = getattr(lr.factors[j], "ub");
    Ref al = mul(lr.coefs[j].get(), lb.get()), au = mul(lr.coefs[j].get(), ub.get());
    Ref mx = call(np("maximum"), al, au);
    u = add(u.get(), mx.get());
  }
  Ref m = sub(u.get(), c.rhs.get());
  Ref gate, rhs_out;
  if (is_active(active)) {
    gate = m;
    rhs_out = add(c.rhs.get(), m.get());
  } else {
    gate = check(PyNumber_Negative(m.get()));
    rhs_out = c.rhs;
  }
  Ref dcols = getattr(delta, "cols");
  Ref ar = call(np("arange"), nn, kw("dtype", np("int64")));
  Ref lc = zz::list({c.cols.get(), dcols.get()});
  Ref lrows = zz::list({c.rows.get(), ar.get()});
  Ref lv = zz::list({c.coefs.get(), gate.get()});
  Ref cols = call(np("concatenate"), lc), rows = call(np("concatenate"), lrows);
  Ref coefs = call(np("concatenate"), lv);
  return make_batch(types::InequalitySeries.get(), cols.get(), rows.get(), coefs.get(), rhs_out.get());
}

Ref le_when(PyObject* y, PyObject* terms, PyObject* delta, PyObject* active) {
  Ref zero = pyfloat(0.0);
  return gated(y, terms, zero.get(), delta, active, 1.0);
}
Ref ge_when(PyObject* y, PyObject* terms, PyObject* delta, PyObject* active) {
  Ref zero = pyfloat(0.0);
  return gated(y, terms, zero.get(), delta, active, -1.0);
}

Ref joined_fast(PyObject* cls, const std::vector<RelationSpec>& specs) {
  // The blocks would be InequalitySeries or EqualitySeries on their own; a
  // replaced check on any of them must run for each block.
  if (!own_batch_checks(cls) || !own_batch_checks(types::InequalitySeries.get()) ||
      !own_batch_checks(types::EqualitySeries.get()))
    return Ref();
  std::vector<Plan> plans(specs.size());
  for (size_t i = 0; i < specs.size(); ++i) {
    const RelationSpec& r = specs[i];
    require(r.y, types::VariableSeries, "y");
    Ref list = term_list_of(r.terms);
    if (!plan(r.y, list.get(), r.rhs, r.sign, r.delta, r.active, plans[i])) return Ref();
  }
  return emit_plans(cls, plans);
}

}  // namespace zz::engine::linear
