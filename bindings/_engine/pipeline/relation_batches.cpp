/*
 * Joins relations into one constraint batch: an empty Ref from the one-pass writer sends control
 * to a loop that builds one batch per relation, in spec order.
 */
#include "_engine/pipeline/relation_batches.h"

#include "_engine/linear/linear.h"
#include "common/call.h"

namespace zz::engine::pipeline {

Ref joined_relations(PyObject* cls, const std::vector<linear::RelationSpec>& specs) {
  if (Ref done = linear::joined_fast(cls, specs)) return done;
  Ref blocks = check(PyList_New(0));
  for (const linear::RelationSpec& r : specs) {
    // A null delta selects the ungated form, which ignores `active`.
    Ref block = r.delta ? linear::gated(r.y, r.terms, r.rhs, r.delta, r.active, r.sign)
                        : linear::from_relation(cls, r.y, r.terms, r.rhs, r.sign);
    check_status(PyList_Append(blocks.get(), block.get()));
  }
  return linear::concatenate(cls, blocks.get());
}

}  // namespace zz::engine::pipeline
