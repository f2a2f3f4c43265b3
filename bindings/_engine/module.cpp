// zedozevaza.bindings._engine: the loading sequence. The native classes come
// first, then the imports, then every definition in its fixed order, then the
// completion of the data models.
#include "common/module.h"

#include "_engine/definitions.h"
#include "_engine/engine.h"
#include "common/call.h"
#include "common/loader.h"
#include "common/numpy.h"

namespace zz::engine {

namespace types {
#define ZZ_NATIVE(name) StaticRef name;
#include "_engine/names.def"
}  // namespace types

namespace {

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
    {"zedozevaza.bindings._pydantic",
     nullptr,
     {"AfterValidator", "BaseModel", "ConfigDict", "Field", "model_validator"}},
    {"enum", nullptr, {"StrEnum"}},
    {"gurobipy", nullptr, {"GRB", "MVar", "Model", "Var"}},
    {"pandas.core.groupby", nullptr, {"DataFrameGroupBy", "SeriesGroupBy"}},
    {"typing",
     nullptr,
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
#define ZZ_DEFINE(name, folder) {#name, define_##name},
#include "_engine/names.def"
};

// The data models completed once the whole namespace exists.
const char* const kModels[] = {
#define ZZ_MODEL(name, folder) #name,
#include "_engine/names.def"
};

const char* const kNativeOrder[] = {
#define ZZ_NATIVE(name) #name,
#include "_engine/names.def"
};

// d[name], borrowed, or NULL when absent (lookup errors are thrown).
PyObject* find(PyObject* d, const char* name) {
  Ref key = str(name);
  PyObject* v = PyDict_GetItemWithError(d, key.get());
  if (v == nullptr && PyErr_Occurred()) throw PyError{};
  return v;
}

void body(PyObject* module) {
  PyObject* d = module_dict();
  create_linear_types(module);
  create_timeline_types(module);
  create_pipeline_types(module);
  // The native classes enter the namespace in the fixed order of kNativeOrder,
  // whatever order the folders created them in.
  for (const char* name : kNativeOrder) {
    Ref cls = Ref::borrow(find(d, name));
    if (!cls) {
      PyErr_Format(PyExc_SystemError, "native class %s was not created", name);
      throw PyError{};
    }
    check_status(PyDict_DelItemString(d, name));
    check_status(PyDict_SetItemString(d, name, cls.get()));
  }
  run_imports(d, kImports);
  import_numpy();
  for (const Definition& def : kDefinitions) {
    def.define(d);
    if (!find(d, def.name)) {
      PyErr_Format(PyExc_SystemError, "definition of %s left no name behind", def.name);
      throw PyError{};
    }
  }
  for (const char* name : kModels) call_method(lookup_global(d, name).get(), "model_rebuild");
  check_status(PyDict_SetItemString(d, "__test__", check(PyDict_New()).get()));
}

const ModuleInfo kInfo{.short_name = "_engine", .full_name = kModuleName, .body = body};

}  // namespace

}  // namespace zz::engine

ZZ_DEFINE_MODULE(_engine, zz::engine::kInfo)
