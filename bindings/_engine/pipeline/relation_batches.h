// Several relations' rows as one constraint batch, for the compile
// operations whose rows are relations (eq, le/ge, gated le_when/ge_when).
#pragma once

#include <vector>

#include "_engine/linear/internal.h"

namespace zz::engine::pipeline {

// cls.concatenate of the relations' batches, each built as eq/le/ge (no
// delta; sign 1 or -1, `cls` the batch class) or le_when/ge_when (with a
// delta) would build it. Written in one pass where every relation is on the
// fast path; otherwise built one by one and concatenated.
Ref joined_relations(PyObject* cls, const std::vector<linear::RelationSpec>& specs);

}  // namespace zz::engine::pipeline
