// The linear model algebra as the rest of the engine calls it from C++.
//
// Every function takes interpreter objects (borrowed) and returns a new
// reference; on failure it throws PyError with the Python exception set
// (wrap a call in the usual entry-point try/catch). None of them is a module
// attribute. Builders run one C++ pass over canonical inputs (exact ndarray,
// 1-D, native byte order, contiguous, expected dtype, matching lengths, plain
// int/float scalars) and otherwise evaluate the literal numpy expressions, so
// results, dtypes, warnings and errors stay numpy's (a fast pass that sets a
// floating-point flag is redone through numpy). Inputs are never written.
//
// Arguments named after a record (y, vs, block, next_block, slots, groups,
// z) must be instances of that class or a subclass: each function checks
// them (the parser's TypeError) before reading their fields. Everything else
// may be any object.
#pragma once

#include <utility>

#include "common/ref.h"
#include "common/vectorise.h"

namespace zz::engine::linear {

// The engine's one test for a VariableSeries (a subclass included). It goes
// by the type alone, not isinstance: the builders read the record's fields
// from its memory, which an object merely claiming the class lacks.
bool is_variable_series(PyObject* x);

// ---- array helpers --------------------------------------------------------
void ensure_1d(PyObject* x);          // ValueError "array must be 1-D, got N-D"
PyObject* ensure_int64(PyObject* x);  // returns x (borrowed) or raises
PyObject* ensure_float64(PyObject* x);
PyObject* ensure_bool(PyObject* x);
Ref to_bool(PyObject* x);
Ref to_int32(PyObject* x);
Ref to_int64(PyObject* x);
Ref to_float64(PyObject* x);
Ref where_indices(PyObject* mask);         // int64 positions where mask is true
Ref broadcast(PyObject* x, Py_ssize_t n);  // number/series -> float64[n]; else x
std::pair<Ref, Ref> get_bounds(PyObject* x, PyObject* index);

// ---- variable series --------------------------------------------------------
void validate_variable_series(PyObject* vs);  // the __post_init__ checks
Ref continuous(PyObject* cls, long long start_col, PyObject* lb, PyObject* ub, PyObject* index);
Ref binary(PyObject* cls, long long start_col, PyObject* index);
Ref gather(PyObject* vs, PyObject* indices, PyObject* index /* NULL or None: own index */);

// ---- constraint batches and relations ---------------------------------------
void validate_constraint_series(PyObject* cs);  // the __post_init__ checks
// cls.concatenate(blocks): None when no block is present.
Ref concatenate(PyObject* cls, PyObject* blocks);
Ref as_term(PyObject* t);  // ConstraintTerm
Ref from_relation(PyObject* cls, PyObject* y, PyObject* terms, PyObject* rhs, double sign);
// rhs NULL means 0.0. `terms` is any iterable of term-likes.
Ref eq(PyObject* y, PyObject* terms, PyObject* rhs = nullptr);
Ref le(PyObject* y, PyObject* terms, PyObject* rhs = nullptr);
Ref ge(PyObject* y, PyObject* terms, PyObject* rhs = nullptr);
// Gated big-M rows (InequalitySeries); `active` is compared with 1.
Ref gated(PyObject* y, PyObject* terms, PyObject* rhs, PyObject* delta, PyObject* active, double sign);
Ref le_when(PyObject* y, PyObject* terms, PyObject* delta, PyObject* active);
Ref ge_when(PyObject* y, PyObject* terms, PyObject* delta, PyObject* active);

// ---- per-group sums and reductions --------------------------------------
Ref as_group_term(PyObject* t);  // GroupTerm
Ref sum_per_group(PyObject* terms, PyObject* rhs = nullptr);
Ref group_count(PyObject* allocation);
Ref group_sum(PyObject* values, PyObject* allocation);
Ref group_mean(PyObject* values, PyObject* allocation);
Ref group_min(PyObject* values, PyObject* allocation);
Ref group_max(PyObject* values, PyObject* allocation);

// ---- function blocks --------------------------------------------------------
Ref linear_combination(PyObject* terms, long long start_col);
Ref then(PyObject* block, PyObject* next_block);
Ref next_available_col(PyObject* block);

// ---- top-N slots ------------------------------------------------------------
Ref slots_for_groups(PyObject* cls, PyObject* groups, PyObject* condition, long long start_col);
// (equalities, inequalities) as a tuple.
Ref slots_linear_base_constraints(PyObject* slots, PyObject* groups, PyObject* z);
Ref slots_milp_brackets(PyObject* slots, PyObject* groups, PyObject* z, PyObject* delta);

}  // namespace zz::engine::linear
