// The pipeline run as the rest of the engine calls it from C++, and the
// series helpers that the compute operations share.
//
// Every function throws PyError with the Python exception set on failure and
// returns a new reference; arguments are borrowed.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/function.h"
#include "common/ref.h"

namespace zz::engine::timeline {
struct TimelineObject;
}

namespace zz::engine::pipeline {

// ---- series -----------------------------------------------------------------

// timeline.get_as(resolution): read from the timeline's own cache, or called
// through the instance when the timeline is of a subclass (which may
// override it).
Ref period_starts(PyObject* timeline, PyObject* resolution);

// A new pandas Series holding `values` (a 1-D array the caller made and hands
// over: the series takes it without copying) on `index`, named `name` (no
// name when NULL). `series_cls` is pd.Series as the caller has just read it
// (read here when NULL), so an operation reads it once.
Ref new_series(PyObject* values, PyObject* index, PyObject* name = nullptr, PyObject* series_cls = nullptr);

// series.rename(name): the series library's own copy under a new name.
Ref renamed(PyObject* series, PyObject* name);

// timeline.align_dataset(series.rename(name), resolution), where `starts`
// is timeline.get_as(resolution), for a timeline of the Timeline class (whose
// methods are its own) and a canonical series (as combine_fast) whose index
// equals `starts` or holds strictly increasing time-zone-aware stamps: its
// values at the period starts, 0.0 at the others, named `name` (a str).
// Empty Ref (no exception) otherwise.
Ref align_fast(PyObject* timeline, PyObject* series, PyObject* starts, PyObject* resolution, PyObject* name);

// The timeline rows of `index` when it is the timeline's own period starts
// of `resolution` (the index every series of a run is labelled with): the
// first rows of those periods, known without reading the stamps. False
// (no exception) for any other index or a NULL resolution.
bool own_period_start_rows(timeline::TimelineObject* t, PyObject* index, PyObject* resolution,
                           std::vector<int64_t>& rows);

// The float64 values of an exact pandas Series that the series library
// handles without anything carried along (no attrs, default flags, a 1-D
// contiguous native-order float64 array): NULL when the series is not
// canonical. `n` receives the length, `keep` holds the array; `series_cls`
// as for new_series.
const double* canonical_values(PyObject* series, Py_ssize_t& n, Ref& keep, PyObject* series_cls = nullptr);

// series.where(keep, other) for a canonical series (as canonical_values) and
// a canonical bool array `mask` of its length, where keep is `mask` (its
// negation with `invert`), or also true at NaN values with `keep_nan`; named
// `name` (the series' own name when NULL). Empty Ref (no exception) when an
// operand is not canonical.
Ref where_fast(PyObject* series, PyObject* mask, bool invert, bool keep_nan, double other, PyObject* name);

// ---- per-period reductions of compute -------------------------------------------

enum class Reduction { Sum, Mean, Max, Min };

// timeline.group_by(series, resolution, <the reduction>) named `name`: the
// sum (min_count=1), mean, largest or smallest number of each period, NaN
// skipped, bit for bit what the series library's grouping gives. Computed
// from the timeline's period numbers for a timeline of the Timeline class
// and a canonical series (as canonical_values) whose stamps are steps in
// strictly increasing order and cover as many periods as the resolution
// has; when its index is the timeline's own period starts of
// `input_resolution` (may be NULL) the stamps are not read. Empty Ref (no
// exception) otherwise, or when the library's way of reducing groups is not
// one of the two known forms.
Ref group_reduce_fast(PyObject* timeline, PyObject* series, PyObject* resolution, PyObject* input_resolution,
                      Reduction how, PyObject* name);

// `series` with a NaN entry at the start of every period of `resolution`
// in which no period of `input_resolution` begins within the window (a month
// or year in which no week begins), so that grouping it gives one value per
// period, NaN for those. Empty Ref when every period holds such a start.
Ref with_every_period(PyObject* timeline, PyObject* series, PyObject* resolution, PyObject* input_resolution);

// ---- element-wise arithmetic of compute ---------------------------------------

enum class Op { Add, Subtract, Multiply, Divide };

// operands[0] op operands[1] op ... from left to right with the operands'
// own operators (label alignment, NaN and broadcasting as the series
// library does them).
Ref combine_literal(Op op, std::span<PyObject* const> operands);

// The same result named `name`, computed in one C++ pass when every operand
// is canonical: exact pandas Series of float64 values (1-D, contiguous,
// native order) without attrs, on one index (the same object, or equal so
// that the series library would not align them), or exact Python floats,
// with at least two operands and one series. Empty Ref (no exception)
// otherwise.
Ref combine_fast(Op op, std::span<PyObject* const> operands, PyObject* name);

// ---- function records -----------------------------------------------------------

// A compute body that can name its result: with `name` NULL it is the
// record's compute as called directly (unnamed, the series library's
// result); with a name it returns what compute followed by rename(name)
// returns, without the copy that rename makes.
using NamedCompute = Ref (*)(Args& args, PyObject* name);

// A body with a NamedCompute, as the record's compute called directly.
template <NamedCompute body>
PyObject* unnamed(Args& a) {
  return body(a, nullptr).release();
}

// Records `<record>.compute` (the function made from `spec`; `record` names
// a class in the module namespace `d`) as one with a NamedCompute body.
// Called once per record class while the module loads; false with an
// exception set on failure.
void register_named_compute(PyObject* d, const char* record, FunctionSpec& spec, NamedCompute body);

// ---- compile operands -----------------------------------------------------------

// How a record's operands are put on its variable operand's labels before
// compile: `inputs` is the keyword arguments of fn's compile call (a dict),
// changed in place.
using Alignment = void (*)(PyObject* inputs, PyObject* fn, PyObject* timeline);

// A sum or difference has a value only where every operand has one: the
// variable operands are cut to the labels they all hold.
void align_sum(PyObject* inputs, PyObject* fn, PyObject* timeline);
// A mask's operands are cut to the steps where compute's result has a value.
void align_mask(PyObject* inputs, PyObject* fn, PyObject* timeline);
// A clip's data limits bound nothing where they have no value (NaN becomes
// the infinity on their side). A clip whose input holds data (so that only
// a limit holds variables) is refused with NotImplementedError.
void align_clip(PyObject* inputs, PyObject* fn, PyObject* timeline);

// Records the alignment of the record class `record` (a class in the module
// namespace `d`); its subclasses share it, as they share its compute.
// Called once per record class while the module loads.
void register_alignment(PyObject* d, const char* record, Alignment how);

// In `inputs`, what fn's class (or the nearest base that has one) registered
// is done first; then every data series whose index is not the first
// variable operand's is replaced by its values at the periods of that
// operand's labels.
void align_to_variables(PyObject* inputs, PyObject* fn, PyObject* timeline);

// ---- the run ------------------------------------------------------------------------

// Runs every function of every component on `ctx` (an ExecutionContext), in
// order, storing each result under its output id.
void run_components(PyObject* ctx, PyObject* components);

}  // namespace zz::engine::pipeline
