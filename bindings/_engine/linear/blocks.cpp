// FunctionBlock (then, next_available_col) and linear_combination.
#include <vector>

#include "_engine/definitions.h"
#include "_engine/linear/internal.h"
#include "_engine/linear/linear.h"
#include "common/function.h"
#include "common/module.h"

namespace zz::engine::linear {

namespace {

void extend(PyObject* list, PyObject* iterable) {
  Ref it = check(PyObject_GetIter(iterable));
  while (Ref x = Ref(PyIter_Next(it.get()))) check_status(PyList_Append(list, x.get()));
  // PyIter_Next returns null both at the end and on an error; only the pending exception tells
  // them apart.
  if (PyErr_Occurred()) throw PyError{};
}

}  // namespace

// Chains two blocks: the result has the output of next_block, and the output of `block` becomes
// the first auxiliary. Output y with auxiliaries (a), followed by output z with auxiliaries (b),
// gives output z with auxiliaries (y, a, b).
Ref then(PyObject* block, PyObject* next_block) {
  require(block, types::FunctionBlock, "self");
  require(next_block, types::FunctionBlock, "next_block");
  Ref aux = check(PyList_New(0));
  check_status(PyList_Append(aux.get(), fld(block, f::fb_output)));
  extend(aux.get(), fld(block, f::fb_auxiliaries));
  extend(aux.get(), fld(next_block, f::fb_auxiliaries));
  Ref aux_t = check(PyList_AsTuple(aux.get()));
  Ref eqs_in = zz::list({fld(block, f::fb_equalities), fld(next_block, f::fb_equalities)});
  // concatenate skips a None entry and returns None if both are None. It renumbers rows but leaves
  // columns alone, so the two blocks must already refer to the solver columns they mean.
  Ref eqs = concatenate(types::EqualitySeries.get(), eqs_in.get());
  Ref ineqs_in = zz::list({fld(block, f::fb_inequalities), fld(next_block, f::fb_inequalities)});
  Ref ineqs = concatenate(types::InequalitySeries.get(), ineqs_in.get());
  return record::make(types::FunctionBlock.get(),
                      {fld(next_block, f::fb_output), aux_t.get(), eqs.get(), ineqs.get()});
}

// Takes the highest column of the output and the auxiliaries plus one: columns {3, 4} and {7} give
// 8. If every series is empty the result is 0. Equalities and inequalities are not searched.
Ref next_available_col(PyObject* block) {
  require(block, types::FunctionBlock, "self");
  Ref series = check(PyList_New(0));
  check_status(PyList_Append(series.get(), fld(block, f::fb_output)));
  extend(series.get(), fld(block, f::fb_auxiliaries));
  Ref best = pyint(0);
  Ref one = pyint(1);
  for (Py_ssize_t k = 0; k < PyList_GET_SIZE(series.get()); ++k) {
    Ref cols = getattr(PyList_GET_ITEM(series.get(), k), "cols");
    // An empty series has no maximum: p[0] would read past its end, and np.max would raise.
    if (length(cols.get()) == 0) continue;
    Ref top;
    if (PyArrayObject* c = canon(cols.get(), NPY_INT64)) {
      const int64_t* p = data<int64_t>(c);
      int64_t m = p[0];
      for (Py_ssize_t i = 1; i < len1(c); ++i) m = p[i] > m ? p[i] : m;
      top = pyint(m);
    } else {
      Ref mx = call(np("max"), cols);
      top = check(PyNumber_Long(mx.get()));
    }
    // The addition works on Python ints, so even the largest int64 column does not overflow.
    Ref cand = add(top.get(), one.get());
    int gt = PyObject_RichCompareBool(cand.get(), best.get(), Py_GT);
    if (gt < 0) throw PyError{};
    if (gt) best = std::move(cand);
  }
  return best;
}

// Creates an output series that stands for the sum of coef * factor over the terms. The terms are
// first brought to one form, then bounds for the sum are derived, and finally eq ties the new
// output to the terms. At least one factor must be a VariableSeries, because the first such factor
// supplies the index and with it the length n.
Ref linear_combination(PyObject* terms, long long start_col) {
  Ref list = check(PySequence_List(terms));
  const Py_ssize_t nt = PyList_GET_SIZE(list.get());
  Ref norm = check(PyList_New(nt));
  // PyList_SET_ITEM steals the released reference. If as_term throws midway, the remaining null
  // slots do no harm when the list is freed.
  for (Py_ssize_t k = 0; k < nt; ++k)
    PyList_SET_ITEM(norm.get(), k, as_term(PyList_GET_ITEM(list.get(), k)).release());
  std::vector<PyObject*> vars;
  for (Py_ssize_t k = 0; k < nt; ++k) {
    PyObject* fac = fld(PyList_GET_ITEM(norm.get(), k), f::ct_factor);
    if (is_variable_series(fac)) vars.push_back(fac);
  }
  if (vars.empty()) {
    // If the assertion check lets execution go on, an IndexError is raised instead, since vars[0]
    // below needs an element.
    if (!check_assertion(false, "no variable factor")) throw PyError{};
    PyErr_SetString(PyExc_IndexError, "list index out of range");
    throw PyError{};
  }
  PyObject* index = fld(vars[0], f::vs_index);
  // Equal indexes are verified in debug mode only; otherwise the index of the first variable
  // series is taken for all.
  if (debug_enabled()) {
    for (size_t k = 1; k < vars.size(); ++k) {
      Ref same = call_method(index, "equals", fld(vars[k], f::vs_index));
      int t = PyObject_IsTrue(same.get());
      if (t < 0) throw PyError{};
      if (!t && !check_assertion(false, "VariableSeries must share an index")) throw PyError{};
    }
  }
  const Py_ssize_t n = length(index);

  // Bounds by interval arithmetic, term by term.
  Ref lower, upper;
  {
    bool fast = true;
    // Owns the arrays converted by fast_vals. It must live as long as `parts`, which holds bare
    // pointers into them.
    std::vector<Ref> keep;
    std::vector<std::pair<Vals, std::pair<Vals, Vals>>> parts;  // (c, (lo, hi))
    for (Py_ssize_t k = 0; fast && k < nt; ++k) {
      PyObject* t = PyList_GET_ITEM(norm.get(), k);
      PyObject* fac = fld(t, f::ct_factor);
      Vals lo, hi, c;
      if (is_variable_series(fac)) {
        PyArrayObject* l = canon(fld(fac, f::vs_lb), NPY_FLOAT64, n);
        PyArrayObject* u = canon(fld(fac, f::vs_ub), NPY_FLOAT64, n);
        // One term without a raw form ends the fast path for the whole sum, and numpy then
        // computes all terms.
        fast = l && u;
        if (fast) lo = Vals{data<double>(l), 0.0}, hi = Vals{data<double>(u), 0.0};
      } else {
        fast = fast_vals(fac, n, lo, keep);
        // A known factor has equal bounds, so its product moves the lower and the upper sum by the
        // same amount.
        hi = lo;
      }
      fast = fast && fast_vals(fld(t, f::ct_coef), n, c, keep);
      if (fast) parts.push_back({c, {lo, hi}});
    }
    if (fast) {
      FpGuard fp;
      lower = new_array(n, NPY_FLOAT64);
      upper = new_array(n, NPY_FLOAT64);
      double* pl = data<double>(lower);
      double* pu = data<double>(upper);
      // One pass per term, in term order, so each element sums as numpy does;
      // the first term adds to the 0.0 of numpy's zeros directly.
      for (size_t t = 0; t < parts.size(); ++t) {
        const auto& [c, b] = parts[t];
        if (t == 0) {
          for (Py_ssize_t i = 0; i < n; ++i) {
            // Both products are needed because a negative coefficient swaps the bounds:
            // coefficient -2 on [1, 3] gives -2 and -6, so -6 goes to the lower sum and -2 to the
            // upper.
            const double a = c[i] * b.first[i], z = c[i] * b.second[i];
            // Adding 0.0 is not idle: it turns a product of -0.0 into 0.0.
            pl[i] = 0.0 + sum_min(a, z);
            pu[i] = 0.0 + sum_max(a, z);
          }
        } else {
          for (Py_ssize_t i = 0; i < n; ++i) {
            const double a = c[i] * b.first[i], z = c[i] * b.second[i];
            pl[i] = pl[i] + sum_min(a, z);
            pu[i] = pu[i] + sum_max(a, z);
          }
        }
      }
      // If the guard does not report a clean run, both results are dropped. The empty `lower` then
      // selects the numpy path below, which starts again from zeros.
      if (!fp.clean()) lower = upper = Ref();
    }
  }
  if (!lower) {
    Ref nn = pyint(n);
    lower = call(np("zeros"), nn);
    upper = call(np("zeros"), nn);
    for (Py_ssize_t k = 0; k < nt; ++k) {
      PyObject* t = PyList_GET_ITEM(norm.get(), k);
      // The same interval rule as above, on whole arrays. get_bounds and broadcast may return
      // borrowed inputs, so the sums are built as new objects and never in place.
      auto [lo, hi] = get_bounds(fld(t, f::ct_factor), index);
      Ref c = broadcast(fld(t, f::ct_coef), n);
      Ref a = mul(c.get(), lo.get()), z = mul(c.get(), hi.get());
      Ref mn = call(np("minimum"), a, z), mx = call(np("maximum"), a, z);
      lower = add(lower.get(), mn.get());
      upper = add(upper.get(), mx.get());
    }
  }
  Ref output = continuous(types::VariableSeries.get(), start_col, lower.get(), upper.get(), index);
  Ref equalities = eq(output.get(), norm.get());
  // The entries follow the field order of the FunctionBlock spec; the null ones are auxiliaries
  // and inequalities, whose declared defaults are an empty tuple and None.
  return record::make(types::FunctionBlock.get(), {output.get(), nullptr, equalities.get(), nullptr});
}

// ---- Python-visible methods -------------------------------------------------
namespace {

// The spec of each method stands next to its body; the parser has checked
// `self` (self_type) and the arguments before the body runs.
PyObject* py_then(Args& a) {
  auto [next_block] = a.unpack<1>();
  return then(a.self, next_block).release();
}
FunctionSpec s_then{.name = "then",
                    .impl = py_then,
                    .params = {{.name = "next_block",
                                .annotation = "FunctionBlock",
                                .kind = Kind::Instance,
                                .type = &types::FunctionBlock}},
                    .returns = "FunctionBlock",
                    .binding = Binding::Method,
                    .self_type = &types::FunctionBlock};

PyObject* py_next_available_col(Args& a) { return next_available_col(a.self).release(); }
FunctionSpec s_next{.name = "next_available_col",
                    .impl = py_next_available_col,
                    .params = {},
                    .returns = "int",
                    .binding = Binding::Method,
                    .self_type = &types::FunctionBlock};

}  // namespace

}  // namespace zz::engine::linear

namespace zz::engine {

void define_FunctionBlock(PyObject* d) {
  using namespace linear;
  PyObject* t = types::FunctionBlock.get();
  add_function(t, s_then, d, "FunctionBlock");
  // Made without attaching it to the type, because the name must be bound to the property that
  // wraps it.
  Ref fget = make_function(s_next, d, "FunctionBlock");
  Ref doc =
      str("Lowest solver column not occupied by this block's output or\n"
          "        auxiliaries \xe2\x80\x94 i.e. where the next chained block should allocate.");
  // With None for setter and deleter the property is read-only.
  Ref prop = call(reinterpret_cast<PyObject*>(&PyProperty_Type), fget, Py_None, Py_None, doc);
  setattr(t, "next_available_col", prop.get());
  record::attach_dataclass_metadata(t);
}

}  // namespace zz::engine
