// A record type with checked setters, one writable field of each kind and
// one read-only field, for the tests of the shared record implementation.
#include "common/call.h"
#include "common/record.h"

namespace zz::commontest {

extern StaticRef s_marker_cls;

namespace {

record::Spec s_checked{
    .name = "_commontest.Checked",
    .fields = {{.name = "anything", .annotation = "object", .writable = true},
               {.name = "marker",
                .annotation = "Marker | None",
                .kind = record::FieldKind::Record,
                .type = &s_marker_cls,
                .writable = true},
               {.name = "items", .annotation = "tuple", .kind = record::FieldKind::Tuple, .writable = true},
               {.name = "flag", .annotation = "bool", .kind = record::FieldKind::Bool, .writable = true},
               {.name = "fixed", .annotation = "int"}}};

}  // namespace

void add_record_types(PyObject* module) {
  Ref type = record::create_type(module, s_checked);
  record::attach_dataclass_metadata(type.get());
  check_status(PyModule_AddObjectRef(module, "Checked", type.get()));
}

}  // namespace zz::commontest
