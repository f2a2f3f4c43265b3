// ConstraintSeries and its two senses: batch checks and concatenation.
#include <vector>

#include "_engine/definitions.h"
#include "_engine/linear/internal.h"
#include "_engine/linear/linear.h"
#include "common/function.h"

namespace zz::engine::linear {

namespace {

void value_error(const char* msg) {
  PyErr_SetString(PyExc_ValueError, msg);
  throw PyError{};
}

bool truth(PyObject* o) {
  int t = PyObject_IsTrue(o);
  if (t < 0) throw PyError{};
  return t != 0;
}

}  // namespace

// The order cols, rows, coefs, rhs is the field order shared by the three constraint classes;
// record::make receives the values by position.
Ref make_batch(PyObject* cls, PyObject* cols, PyObject* rows, PyObject* coefs, PyObject* rhs) {
  return record::make(cls, {cols, rows, coefs, rhs});
}

namespace {
StaticRef g_post_init;  // ConstraintSeries.__post_init__ as installed
}  // namespace

// For callers whose arrays already meet the rules of validate_constraint_series. g_post_init is
// filled by define_ConstraintSeries, which therefore has to run first.
Ref make_valid_batch(PyObject* cls, PyObject* cols, PyObject* rows, PyObject* coefs, PyObject* rhs) {
  return record::make_prevalidated(cls, {cols, rows, coefs, rhs}, g_post_init.get());
}

// Tells whether batches of cls are checked by exactly the installed __post_init__. The test is
// object identity, so a subclass that overrides the method gives false, as does a class without a
// record spec or a call before the method is installed.
bool own_batch_checks(PyObject* cls) {
  if (!g_post_init || !PyType_Check(cls) || !record::spec_of(reinterpret_cast<PyTypeObject*>(cls)))
    return false;
  Ref current = getattr(cls, "__post_init__");
  return current.get() == g_post_init.get();
}

// cols, rows and coefs must be 1-D and equally long, row numbers must not be negative, and rhs
// needs one entry for each row up to the highest. Rows {0, 2, 2} need an rhs of length 3, although
// row 1 has no coefficient. Column values are not examined.
void validate_constraint_series(PyObject* cs) {
  require(cs, types::ConstraintSeries, "self");
  PyObject* cols = fld(cs, f::cs_cols);
  PyObject* rows = fld(cs, f::cs_rows);
  PyObject* coefs = fld(cs, f::cs_coefs);
  PyObject* rhs = fld(cs, f::cs_rhs);
  ensure_int64(cols);
  ensure_int64(rows);
  ensure_float64(coefs);
  ensure_float64(rhs);
  const Py_ssize_t n = length(cols);
  if (length(rows) != n || length(coefs) != n) value_error("cols/rows/coefs must match");
  // Without coefficients there is no highest row, so rhs must be empty too. Returning here also
  // keeps min_max from reading an element that does not exist.
  if (n == 0) {
    if (length(rhs) != 0) value_error("rhs must be empty when nnz=0");
    return;
  }
  long long max_row;
  if (PyArrayObject* r = canon(rows, NPY_INT64, n)) {
    int64_t lo, hi;
    min_max(data<int64_t>(r), n, lo, hi);
    if (lo < 0) value_error("row indices must be >= 0");
    max_row = hi;
  } else {
    // Arrays without the plain layout go through their own comparison and reductions, under the
    // same rules.
    Ref zero = pyint(0);
    Ref neg = check(PyObject_RichCompare(rows, zero.get(), Py_LT));
    Ref any = call_method(neg.get(), "any");
    if (truth(any.get())) value_error("row indices must be >= 0");
    Ref mx = call_method(rows, "max");
    Ref as_int = check(PyNumber_Long(mx.get()));
    max_row = PyLong_AsLongLong(as_int.get());
    // -1 may be a value or an error; only a pending exception marks the error.
    if (max_row == -1 && PyErr_Occurred()) throw PyError{};
  }
  // max_row >= 0 here, so max_row + 1 cannot overflow.
  if (static_cast<unsigned long long>(length(rhs)) != static_cast<unsigned long long>(max_row) + 1ULL)
    value_error("rhs length mismatches row count");
}

// Stacks the batches that are not None and shifts the rows of each by the number of rhs entries
// before it. If the first has rows {0, 1} and two rhs entries and the second rows {0, 0} and one,
// the result has rows {0, 1, 2, 2} and three rhs entries. Returns None if nothing is left to
// stack.
Ref concatenate(PyObject* cls, PyObject* blocks) {
  Ref it = check(PyObject_GetIter(blocks));
  std::vector<Ref> present;
  while (Ref b = Ref(PyIter_Next(it.get()))) {
    if (b.get() != Py_None) present.push_back(std::move(b));
  }
  // A null from the iterator may mean an error instead of the end, and a partial list must not be
  // used.
  if (PyErr_Occurred()) throw PyError{};
  if (present.empty()) return Ref::borrow(Py_None);

  // Read every block's fields once, in the order the literal form does.
  struct Parts {
    Ref cols, rows, coefs, rhs;
  };
  // Holds references to the arrays, so the data pointers taken during the copy remain valid.
  std::vector<Parts> parts;
  parts.reserve(present.size());
  // Becomes false at the first block that has no plain layout or whose lengths disagree. The later
  // blocks are still read but no longer tested, and all of them take the numpy path.
  bool canonical = true;
  Py_ssize_t nnz = 0, nrows = 0;
  for (const Ref& b : present) {
    Parts p;
    p.cols = getattr(b, "cols");
    p.rows = getattr(b, "rows");
    p.coefs = getattr(b, "coefs");
    p.rhs = getattr(b, "rhs");
    if (canonical) {
      PyArrayObject* c = canon(p.cols.get(), NPY_INT64);
      // The -1 is only a filler: when c is null, the && chain below stops before m is used.
      Py_ssize_t m = c ? len1(c) : -1;
      PyArrayObject* rr = canon(p.rhs.get(), NPY_FLOAT64);
      canonical = c && canon(p.rows.get(), NPY_INT64, m) && canon(p.coefs.get(), NPY_FLOAT64, m) && rr;
      if (canonical) {
        nnz += m;
        nrows += len1(rr);
      }
    }
    parts.push_back(std::move(p));
  }
  if (canonical) {
    BatchArrays out = new_batch_arrays(nnz, nrows);
    int64_t* oc = out.c;
    int64_t* orow = out.r;
    double* ov = out.v;
    double* orhs = out.b;
    // Unsigned, because overflow of a signed integer is undefined in C++ while unsigned arithmetic
    // wraps.
    uint64_t offset = 0;
    for (const Parts& p : parts) {
      auto* c = reinterpret_cast<PyArrayObject*>(p.cols.get());
      auto* rr = reinterpret_cast<PyArrayObject*>(p.rhs.get());
      const Py_ssize_t m = len1(c), k = len1(rr);
      const int64_t* sc = data<int64_t>(c);
      const int64_t* sr = data<int64_t>(reinterpret_cast<PyArrayObject*>(p.rows.get()));
      const double* sv = data<double>(reinterpret_cast<PyArrayObject*>(p.coefs.get()));
      const double* sh = data<double>(rr);
      for (Py_ssize_t i = 0; i < m; ++i) {
        oc[i] = sc[i];
        // numpy's int64 addition wraps; so does this.
        orow[i] = static_cast<int64_t>(static_cast<uint64_t>(sr[i]) + offset);
        ov[i] = sv[i];
      }
      for (Py_ssize_t i = 0; i < k; ++i) orhs[i] = sh[i];
      // The output pointers move past the finished block, so i can start from 0 for the next one.
      oc += m, orow += m, ov += m, orhs += k;
      // Advances by the rhs length and not by the highest row number, and only after this block's
      // rows are written, since the shift applies to the blocks that follow.
      offset += static_cast<uint64_t>(k);
    }
    return make_batch(cls, out.cols.get(), out.rows.get(), out.coefs.get(), out.rhs.get());
  }
  Ref lc = check(PyList_New(0)), lr = check(PyList_New(0)), lv = check(PyList_New(0)),
      lh = check(PyList_New(0));
  long long offset = 0;
  for (const Parts& p : parts) {
    Ref off = pyint(offset);
    // Creates a new array, so the rows of the source block stay as they were.
    Ref shifted = add(p.rows.get(), off.get());
    check_status(PyList_Append(lc.get(), p.cols.get()));
    check_status(PyList_Append(lr.get(), shifted.get()));
    check_status(PyList_Append(lv.get(), p.coefs.get()));
    check_status(PyList_Append(lh.get(), p.rhs.get()));
    offset += length(p.rhs.get());
  }
  Ref cols = call(np("concatenate"), lc), rows = call(np("concatenate"), lr);
  Ref coefs = call(np("concatenate"), lv), rhs = call(np("concatenate"), lh);
  return make_batch(cls, cols.get(), rows.get(), coefs.get(), rhs.get());
}

// ---- Python-visible methods -------------------------------------------------
namespace {

// The spec of each method stands below its body; the parser has checked
// `self` (self_type) and the arguments before the body runs.
PyObject* py_post_init(Args& a) {
  validate_constraint_series(a.self);
  Py_RETURN_NONE;
}
FunctionSpec s_post_init{.name = "__post_init__",
                         .impl = py_post_init,
                         .params = {},
                         .returns = "None",
                         .binding = Binding::Method,
                         .self_type = &types::ConstraintSeries};

PyObject* py_from_relation(Args& a) {
  auto [y, terms, rhs, sign] = a.unpack<4>();
  // Kind::Float has made `sign` a float.
  return from_relation(a.self, y, terms, rhs, PyFloat_AS_DOUBLE(sign)).release();
}
FunctionSpec s_from_relation{
    .name = "from_relation",
    .impl = py_from_relation,
    .params = {{.name = "y",
                .annotation = "VariableSeries",
                .kind = Kind::Instance,
                .type = &types::VariableSeries},
               {.name = "terms", .annotation = "Sequence[ConstraintTermLike]"},
               {.name = "rhs", .annotation = "float | Float64Array", .kw_only = true},
               {.name = "sign", .annotation = "float", .kind = Kind::Float, .kw_only = true}},
    .returns = "Self",
    .binding = Binding::ClassMethod};

PyObject* py_concatenate(Args& a) {
  // For a class method `self` holds the class, so a call on EqualitySeries yields an
  // EqualitySeries.
  auto [blocks] = a.unpack<1>();
  return concatenate(a.self, blocks).release();
}
FunctionSpec s_concatenate{.name = "concatenate",
                           .impl = py_concatenate,
                           .params = {{.name = "blocks", .annotation = "Sequence[Self | None]"}},
                           .returns = "Self | None",
                           .binding = Binding::ClassMethod};

}  // namespace

}  // namespace zz::engine::linear

namespace zz::engine {

void define_ConstraintSeries(PyObject* d) {
  using namespace linear;
  PyObject* t = types::ConstraintSeries.get();
  for (FunctionSpec* s : {&s_post_init, &s_from_relation, &s_concatenate})
    add_function(t, *s, d, "ConstraintSeries");
  // Read back through the type once the method is installed, because own_batch_checks compares it
  // with the result of the same attribute lookup.
  g_post_init.set(getattr(t, "__post_init__"));
  record::attach_dataclass_metadata(t);
}

// The methods come from the base class ConstraintSeries, so only the dataclass metadata is left to
// attach.
void define_EqualitySeries(PyObject*) {
  return record::attach_dataclass_metadata(types::EqualitySeries.get());
}
void define_InequalitySeries(PyObject*) {
  return record::attach_dataclass_metadata(types::InequalitySeries.get());
}

}  // namespace zz::engine
