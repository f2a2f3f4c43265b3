// Definitions of the timeline folder in the module body.
#include "_engine/definitions.h"

#include "_engine/engine.h"
#include "_engine/timeline/timeline.h"
#include "common/call.h"
#include "common/function.h"

namespace zz::engine {
namespace timeline {
void create_type(PyObject* module);
void attach_methods(PyObject* d);
// Takes the five arguments as borrowed pointers and returns an owned result, which the wrapper
// below hands on to Python.
Ref build_timeline(PyObject* components, PyObject* inputs, PyObject* holidays, PyObject* start_time,
                   PyObject* end_time);
}  // namespace timeline

namespace {

PyObject* impl_build_timeline(Args& a) {
  // Binding is by position, so these five names must stay in the order of `.params` in
  // g_build_timeline; swapping two would still compile.
  auto [components, inputs, holidays, start_time, end_time] = a.unpack<5>();
  return timeline::build_timeline(components, inputs, holidays, start_time, end_time).release();
}

FunctionSpec g_build_timeline{
    .name = "build_timeline",
    .impl = impl_build_timeline,
    .params = {{.name = "components", .annotation = "Sequence[TariffComponent]"},
               {.name = "inputs", .annotation = "Mapping[Dataset, pd.Series | VariableSeries]"},
               {.name = "holidays", .annotation = "Sequence[HolidayOccurrence]"},
               {.name = "start_time",
                .annotation = "datetime.datetime | None",
                .default_expr = "None",
                .kw_only = true},
               {.name = "end_time",
                .annotation = "datetime.datetime | None",
                .default_expr = "None",
                .kw_only = true}},
    .returns = "Timeline"};

}  // namespace

void create_timeline_types(PyObject* module) { timeline::create_type(module); }

void define_Timeline(PyObject* d) { timeline::attach_methods(d); }

void define_build_timeline(PyObject* d) { add_function(d, g_build_timeline, d, nullptr); }

// Needs `Resolution` to be in `d` already, since its members become the keys.
void define__RESOLUTION_ACCESSORS(PyObject* d) {
  struct Row {
    const char* member;
    // An initializer_list owns no storage; the arrays behind it last here because kRows is static
    // and brace-initialised directly.
    std::initializer_list<const char*> cols;
  };
  // Steps share a period when they agree in every listed column. `utc_offset` separates the two
  // passes of a repeated hour: 02:00 at +02:00 and 02:00 at +01:00 are two periods. Weeks pair
  // with `iso_year` because 2024-12-30 lies in week 1 of 2025; with `year` it would join January
  // 2024.
  static const Row kRows[] = {
      {"QUARTER_HOURLY", {"year", "month", "day", "hour", "minute", "utc_offset"}},
      {"HOURLY", {"year", "month", "day", "hour", "utc_offset"}},
      {"DAILY", {"year", "month", "day"}},
      {"WEEKLY", {"iso_year", "week"}},
      {"MONTHLY", {"year", "month"}},
      {"YEARLY", {"year"}},
  };
  PyObject* resolution = lookup_global(d, "Resolution").get();
  Ref table = check(PyDict_New());
  for (const Row& row : kRows) {
    Ref key = getattr(resolution, row.member);
    Ref cols = check(PyList_New(0));
    // The list takes its own reference, so the temporary string may go at once.
    for (const char* c : row.cols) check_status(PyList_Append(cols.get(), str(c).get()));
    check_status(PyDict_SetItem(table.get(), key.get(), cols.get()));
  }
  // Stored last, so the global never shows a partly filled table.
  check_status(PyDict_SetItemString(d, "_RESOLUTION_ACCESSORS", table.get()));
}

}  // namespace zz::engine
