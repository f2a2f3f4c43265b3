// The functions that may follow a compiled highest/lowest selection
// (slot_consumers.cpp), checked as a pipeline runs.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "common/ref.h"

namespace zz::engine::pipeline {

class SlotTracker {
 public:
  SlotTracker();
  ~SlotTracker();
  // Before `fn` runs: NotImplementedError when it reads a slot block in a way
  // that cannot be compiled exactly.
  void before(PyObject* fn);
  // After `fn` ran; `compiled` when it returned a block.
  void after(PyObject* fn, bool compiled);
  // NotImplementedError when the component's cost is a slot block.
  void check_cost(PyObject* component);

 private:
  struct Slot {
    std::string select_id;
    std::string period;  // the selection's resolution
    long long n;
    bool highest;
  };
  std::map<std::string, Slot> slots_;  // output id -> the slots it holds
  std::unique_ptr<Slot> pending_;      // what the running function's output will hold
};

}  // namespace zz::engine::pipeline
