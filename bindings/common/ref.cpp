/*
 * Links each StaticRef at construction into one list, newest first, which clearing walks without
 * unlinking.
 */
#include "ref.h"

namespace zz {
namespace {
// Constant-initialised, so it is ready before any StaticRef constructor runs.
StaticRef* g_static_refs = nullptr;
}

StaticRef::StaticRef() noexcept : next_(g_static_refs) { g_static_refs = this; }

void clear_static_refs() noexcept {
  for (StaticRef* s = g_static_refs; s != nullptr; s = s->next_) s->clear();
}

}  // namespace zz
