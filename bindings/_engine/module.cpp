// zedozevaza.bindings._engine: the loading sequence. The native classes come
// first, then the imports, then every definition in its fixed order, then the
// completion of the data models.
#include "_engine/definitions.h"
#include "_engine/engine.h"
#include "common/call.h"
#include "common/module.h"
#include "common/numpy.h"

namespace zz::engine {

namespace types {
StaticRef ConstraintSeries, ConstraintTerm, EqualitySeries, ExecutionContext, FunctionBlock, GroupTerm,
    GroupedValues, Groups, InequalitySeries, Slots, Timeline, VariableSeries;
}

namespace {

// The namespace of the module being (or last) loaded. Held strongly and kept
// after a failed load: functions of classes that outlive a failed load then
// find that namespace, not freed memory.
PyObject* g_dict = nullptr;

struct Import {
  const char* module;
  const char* alias;                      // bind the module itself under this name
  std::initializer_list<const char*> names;  // or bind these attributes
};

const Import kImports[] = {
    {"datetime", "datetime", {}},
    {"enum", "enum", {}},
    {"highspy", "highspy", {}},
    {"numpy", "np", {}},
    {"numpy.typing", "npt", {}},
    {"pandas", "pd", {}},
    {"scipy", "scipy", {}},
    {"typing", "typing", {}},
    {"zoneinfo", "zoneinfo", {}},
    {"collections.abc", nullptr, {"Callable", "Mapping", "Sequence"}},
    {"dataclasses", nullptr, {"field"}},
    {"dateutil.relativedelta", nullptr, {"relativedelta"}},
    {"zedozevaza.bindings._pydantic", nullptr,
     {"AfterValidator", "BaseModel", "ConfigDict", "Field", "model_validator"}},
    {"enum", nullptr, {"StrEnum"}},
    {"gurobipy", nullptr, {"GRB", "MVar", "Model", "Var"}},
    {"pandas.core.groupby", nullptr, {"DataFrameGroupBy", "SeriesGroupBy"}},
    {"typing", nullptr,
     {"Annotated", "ClassVar", "Literal", "Protocol", "Self", "TypeVar", "assert_never", "cast", "final",
      "get_args", "override"}},
    {"typing_extensions", nullptr, {"TypeIs"}},
    {"uuid", nullptr, {"UUID"}},
};

struct Definition {
  const char* name;
  Define define;
};

// Level by level; within a level in code-point order of the names.
const Definition kDefinitions[] = {
    // level 0
    {"Add", define_Add},
    {"Aggregate", define_Aggregate},
    {"AndCondition", define_AndCondition},
    {"BoolArray", define_BoolArray},
    {"Clip", define_Clip},
    {"Constant", define_Constant},
    {"ConstraintSeries", define_ConstraintSeries},
    {"ConstraintTerm", define_ConstraintTerm},
    {"Dataset", define_Dataset},
    {"DayOfWeekCondition", define_DayOfWeekCondition},
    {"DayOfWeekInt", define_DayOfWeekInt},
    {"Divide", define_Divide},
    {"ExcludeHolidaysCondition", define_ExcludeHolidaysCondition},
    {"ExecutionContext", define_ExecutionContext},
    {"Float64Array", define_Float64Array},
    {"FunctionBlock", define_FunctionBlock},
    {"FunctionProtocol", define_FunctionProtocol},
    {"GroupTerm", define_GroupTerm},
    {"GroupedValues", define_GroupedValues},
    {"Groups", define_Groups},
    {"HighestCondition", define_HighestCondition},
    {"Holiday", define_Holiday},
    {"HolidayOccurrence", define_HolidayOccurrence},
    {"Int32Array", define_Int32Array},
    {"Int64Array", define_Int64Array},
    {"Level", define_Level},
    {"Lookup", define_Lookup},
    {"LowestCondition", define_LowestCondition},
    {"Mask", define_Mask},
    {"MonthCondition", define_MonthCondition},
    {"MonthInt", define_MonthInt},
    {"Multiply", define_Multiply},
    {"NotCondition", define_NotCondition},
    {"OrCondition", define_OrCondition},
    {"Range", define_Range},
    {"Resample", define_Resample},
    {"Resolution", define_Resolution},
    {"Select", define_Select},
    {"Slots", define_Slots},
    {"Subtract", define_Subtract},
    {"TariffComponent", define_TariffComponent},
    {"TimeOfDayCondition", define_TimeOfDayCondition},
    {"Timeline", define_Timeline},
    {"Unit", define_Unit},
    {"Variable", define_Variable},
    {"VariableSeries", define_VariableSeries},
    {"_T", define__T},
    {"_validate_timezone", define__validate_timezone},
    {"build_timeline", define_build_timeline},
    {"run_pipeline", define_run_pipeline},
    {"timezone_from_str", define_timezone_from_str},
    // level 1
    {"CURRENCIES", define_CURRENCIES},
    {"Coef", define_Coef},
    {"Condition", define_Condition},
    {"EnergyRateUnit", define_EnergyRateUnit},
    {"EqualitySeries", define_EqualitySeries},
    {"Factor", define_Factor},
    {"Function", define_Function},
    {"InequalitySeries", define_InequalitySeries},
    {"Operand", define_Operand},
    {"PowerRateUnit", define_PowerRateUnit},
    {"SolverAdapter", define_SolverAdapter},
    {"TimeCondition", define_TimeCondition},
    {"Timezone", define_Timezone},
    {"_RESOLUTION_ACCESSORS", define__RESOLUTION_ACCESSORS},
    // level 2
    {"CURRENCY_UNITS", define_CURRENCY_UNITS},
    {"ConstraintTermLike", define_ConstraintTermLike},
    {"GroupTermLike", define_GroupTermLike},
    {"GurobiAdapter", define_GurobiAdapter},
    {"HighsAdapter", define_HighsAdapter},
    {"_ENERGY_RATES", define__ENERGY_RATES},
    {"_POWER_RATES", define__POWER_RATES},
    // level 3
    {"RATE_UNITS", define_RATE_UNITS},
};

// The data models completed once the whole namespace exists.
const char* const kModels[] = {
    "Add", "Aggregate", "AndCondition", "Clip", "Constant", "Dataset", "DayOfWeekCondition", "Divide",
    "ExcludeHolidaysCondition", "HighestCondition", "HolidayOccurrence", "Level", "Lookup",
    "LowestCondition", "Mask", "MonthCondition", "Multiply", "NotCondition", "OrCondition", "Range",
    "Resample", "Select", "Subtract", "TariffComponent", "TimeOfDayCondition",
};

const char* const kNativeOrder[] = {
    "ConstraintSeries", "ConstraintTerm", "ExecutionContext", "FunctionBlock", "GroupTerm", "GroupedValues",
    "Groups", "Slots", "Timeline", "VariableSeries", "EqualitySeries", "InequalitySeries",
};

void run_imports(PyObject* d) {
  for (const Import& imp : kImports) {
    Ref mod = check(import(imp.module));
    if (imp.alias) {
      // "import numpy.typing as npt" binds the submodule itself.
      check_status(PyDict_SetItemString(d, imp.alias, mod.get()));
      continue;
    }
    for (const char* name : imp.names) check_status(PyDict_SetItemString(d, name, check(getattr(mod, name)).get()));
  }
}

// d[name], borrowed, or NULL when absent (lookup errors are thrown).
PyObject* find(PyObject* d, const char* name) {
  Ref key = check(str(name));
  PyObject* v = PyDict_GetItemWithError(d, key.get());
  if (v == nullptr && PyErr_Occurred()) throw PyError{};
  return v;
}

int body(PyObject* module) {
  Py_XSETREF(g_dict, Py_NewRef(PyModule_GetDict(module)));
  if (!create_linear_types(module) || !create_timeline_types(module) || !create_pipeline_types(module))
    return -1;
  // The native classes enter the namespace in the fixed order of kNativeOrder,
  // whatever order the folders created them in.
  for (const char* name : kNativeOrder) {
    Ref cls = Ref::borrow(find(g_dict, name));
    if (!cls) {
      PyErr_Format(PyExc_SystemError, "native class %s was not created", name);
      return -1;
    }
    check_status(PyDict_DelItemString(g_dict, name));
    check_status(PyDict_SetItemString(g_dict, name, cls.get()));
  }
  run_imports(g_dict);
  if (!import_numpy()) return -1;
  for (const Definition& def : kDefinitions) {
    if (!def.define(g_dict)) return -1;
    if (!find(g_dict, def.name)) {
      PyErr_Format(PyExc_SystemError, "definition of %s left no name behind", def.name);
      return -1;
    }
  }
  for (const char* name : kModels) check(call_method(lookup_global(g_dict, name).get(), "model_rebuild"));
  check_status(PyDict_SetItemString(g_dict, "__test__", check(PyDict_New()).get()));
  return 0;
}

const ModuleInfo kInfo{.short_name = "_engine", .full_name = kModuleName, .body = body};

}  // namespace

PyObject* module_dict() { return g_dict; }

}  // namespace zz::engine

ZZ_DEFINE_MODULE(_engine, zz::engine::kInfo)
