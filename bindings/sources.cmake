# The C++ sources of each extension module, one list per folder. A new .cpp
# file goes into its folder's list; the check at the end names any file of
# bindings/ that no list holds.

set(ZZ_COMMON_SOURCES
  bindings/common/call.cpp
  bindings/common/classes.cpp
  bindings/common/coroutine.cpp
  bindings/common/function.cpp
  bindings/common/instants.cpp
  bindings/common/loader.cpp
  bindings/common/module.cpp
  bindings/common/numpy.cpp
  bindings/common/record.cpp
  bindings/common/ref.cpp
)

set(ZZ_ENGINE_CORE_SOURCES
  bindings/_engine/internals.cpp
  bindings/_engine/module.cpp
  bindings/_engine/state.cpp
)

set(ZZ_ENGINE_MODEL_SOURCES
  bindings/_engine/model/conditions.cpp
  bindings/_engine/model/datasets.cpp
  bindings/_engine/model/holidays.cpp
  bindings/_engine/model/model_builder.cpp
  bindings/_engine/model/resolution.cpp
  bindings/_engine/model/tariff_component.cpp
  bindings/_engine/model/timezone.cpp
  bindings/_engine/model/units.cpp
)

set(ZZ_ENGINE_TIMELINE_SOURCES
  bindings/_engine/timeline/calendar.cpp
  bindings/_engine/timeline/conditions.cpp
  bindings/_engine/timeline/cut_period.cpp
  bindings/_engine/timeline/definitions.cpp
  bindings/_engine/timeline/grouping.cpp
  bindings/_engine/timeline/internals.cpp
  bindings/_engine/timeline/periods.cpp
  bindings/_engine/timeline/shared_calendar.cpp
  bindings/_engine/timeline/timeline_type.cpp
  bindings/_engine/timeline/window.cpp
)

set(ZZ_ENGINE_LINEAR_SOURCES
  bindings/_engine/linear/arrays.cpp
  bindings/_engine/linear/blocks.cpp
  bindings/_engine/linear/constraint_series.cpp
  bindings/_engine/linear/definitions.cpp
  bindings/_engine/linear/groups.cpp
  bindings/_engine/linear/internals.cpp
  bindings/_engine/linear/relations.cpp
  bindings/_engine/linear/slots.cpp
  bindings/_engine/linear/variable_series.cpp
)

set(ZZ_ENGINE_PIPELINE_SOURCES
  bindings/_engine/pipeline/arithmetic_records.cpp
  bindings/_engine/pipeline/clip.cpp
  bindings/_engine/pipeline/compile_helpers.cpp
  bindings/_engine/pipeline/compile_operands.cpp
  bindings/_engine/pipeline/definitions.cpp
  bindings/_engine/pipeline/execution.cpp
  bindings/_engine/pipeline/group_reductions.cpp
  bindings/_engine/pipeline/lookup.cpp
  bindings/_engine/pipeline/mask.cpp
  bindings/_engine/pipeline/period_records.cpp
  bindings/_engine/pipeline/record_support.cpp
  bindings/_engine/pipeline/relation_batches.cpp
  bindings/_engine/pipeline/resample.cpp
  bindings/_engine/pipeline/selection_records.cpp
  bindings/_engine/pipeline/series.cpp
  bindings/_engine/pipeline/slot_consumers.cpp
)

set(ZZ_ENGINE_SOLVERS_SOURCES
  bindings/_engine/solvers/csr.cpp
  bindings/_engine/solvers/definitions.cpp
  bindings/_engine/solvers/gurobi_adapter.cpp
  bindings/_engine/solvers/highs_adapter.cpp
  bindings/_engine/solvers/internals.cpp
  bindings/_engine/solvers/support.cpp
)

set(ZZ_ENGINE_SOURCES
  ${ZZ_ENGINE_CORE_SOURCES}
  ${ZZ_ENGINE_MODEL_SOURCES}
  ${ZZ_ENGINE_TIMELINE_SOURCES}
  ${ZZ_ENGINE_LINEAR_SOURCES}
  ${ZZ_ENGINE_PIPELINE_SOURCES}
  ${ZZ_ENGINE_SOLVERS_SOURCES}
)

set(ZZ_TIMED_CACHE_SOURCES
  bindings/timed_cache/module.cpp
)

set(ZZ_LOGIC_SOURCES
  bindings/logic/conversions.cpp
  bindings/logic/coroutines.cpp
  bindings/logic/inputs.cpp
  bindings/logic/module.cpp
  bindings/logic/window.cpp
)

# A source file that no list holds would silently be left out of the build
# (and surface only as an undefined symbol at import): refuse to configure.
file(GLOB_RECURSE zz_all_sources RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" CONFIGURE_DEPENDS bindings/*.cpp)
set(zz_listed ${ZZ_COMMON_SOURCES} ${ZZ_ENGINE_SOURCES} ${ZZ_TIMED_CACHE_SOURCES} ${ZZ_LOGIC_SOURCES})
foreach(zz_source IN LISTS zz_all_sources)
  if(NOT zz_source IN_LIST zz_listed)
    message(FATAL_ERROR "${zz_source} is in no source list of bindings/sources.cmake")
  endif()
endforeach()
