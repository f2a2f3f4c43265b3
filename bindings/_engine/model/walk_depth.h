// Depth limit of the native walks over condition trees. Trees are user data:
// a cycle or absurd nesting must end in RecursionError, never in a native
// stack overflow. The interpreter's C recursion budget allows more native
// frames than a small thread stack holds, so the walks also keep a limit of
// their own, far beyond any tariff and the same as the interpreter's default
// for Python frames.
#pragma once

#include "common/ref.h"

namespace zz::engine::model {

inline constexpr int kMaxWalkDepth = 1000;
inline thread_local int g_walk_depth = 0;

// One level of a walk: enter() before descending, left when it goes out of
// scope.
class WalkDepth {
 public:
  WalkDepth() = default;
  WalkDepth(const WalkDepth&) = delete;
  WalkDepth& operator=(const WalkDepth&) = delete;
  ~WalkDepth() {
    if (entered_) {
      --g_walk_depth;
      Py_LeaveRecursiveCall();
    }
  }

  // Throws PyError (RecursionError) when the walk is too deep.
  void enter(const char* where) {
    if (g_walk_depth >= kMaxWalkDepth) {
      PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
      throw PyError{};
    }
    if (Py_EnterRecursiveCall(where)) throw PyError{};
    ++g_walk_depth;
    entered_ = true;
  }

 private:
  bool entered_ = false;
};

}  // namespace zz::engine::model
