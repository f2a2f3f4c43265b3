// The timeline's internal functions, as functions for tests and benchmarks
// (see _engine/internals.h).
#include "_engine/internals.h"
#include "_engine/timeline/timeline.h"

namespace zz::engine::timeline {
namespace {

PyObject* i_min_condition_resolution(Args& a) { return min_condition_resolution(a[0]).release(); }

PyObject* i_period_numbers(Args& a) {
  if (!is_timeline(a[0])) {
    PyErr_SetString(PyExc_TypeError, "expected a Timeline");
    return nullptr;
  }
  return period_numbers(a[0], a[1], a[2]).release();
}

FunctionSpec g_specs[] = {
    {.name = "min_condition_resolution", .impl = i_min_condition_resolution, .params = {{.name = "condition"}}},
    {.name = "period_numbers",
     .impl = i_period_numbers,
     .params = {{.name = "timeline"}, {.name = "index"}, {.name = "resolution"}}},
};

}  // namespace
}  // namespace zz::engine::timeline

std::span<zz::FunctionSpec> zz::engine::timeline_internals() { return timeline::g_specs; }
