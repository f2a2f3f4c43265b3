// The timeline's internal functions, as functions for tests and benchmarks
// (see _engine/internals.h).
#include "_engine/internals.h"
#include "_engine/timeline/timeline.h"

namespace zz::engine::timeline {
namespace {

PyObject* i_min_condition_resolution(Args& a) {
  auto [condition] = a.unpack<1>();
  return min_condition_resolution(condition).release();
}

PyObject* i_period_numbers(Args& a) {
  auto [timeline, index, resolution] = a.unpack<3>();
  if (!is_timeline(timeline)) {
    PyErr_SetString(PyExc_TypeError, "expected a Timeline");
    return nullptr;
  }
  return period_numbers(timeline, index, resolution).release();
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
