// What may follow a compiled highest/lowest selection. Its output is a block
// of slots per selection period, labelled with the period's first step: the
// slots carry no time step, and beyond the first (the threshold) they are
// bound only by their order and their sum (the threshold itself may lie
// anywhere between the last selected value and the first unselected one). So
// only a sum or mean over whole selection periods, or, with one slot per
// period (which is the selected value), anything element-wise can be compiled
// exactly; the rest is refused with NotImplementedError rather than priced
// differently from data.
#include "_engine/pipeline/slot_consumers.h"

#include <map>
#include <string>

#include "_engine/pipeline/record_support.h"
#include "common/call.h"

namespace zz::engine::pipeline {
namespace {

Global kLevelClass("Level");

std::string text_of(PyObject* o) {
  Ref s = check(PyObject_Str(o));
  const char* t = PyUnicode_AsUTF8(s.get());
  if (!t) throw PyError{};
  return t;
}

std::string value_of(PyObject* member) { return text_of(value_text(member).get()); }

int rank(const std::string& resolution) {
  static const char* order[] = {"quarter_hourly", "hourly", "daily", "weekly", "monthly", "yearly"};
  for (int i = 0; i < 6; ++i)
    if (resolution == order[i]) return i;
  return -1;
}

// Every period of `outer` is a union of whole periods of `inner` (weeks
// straddle months and years).
bool nests(const std::string& inner, const std::string& outer) {
  if (inner == outer) return true;
  if (rank(outer) <= rank(inner)) return false;
  return !(inner == "weekly" && (outer == "monthly" || outer == "yearly"));
}

std::string output_id(PyObject* fn) {
  Ref out = attr(fn, names::output);
  return text_of(attr(out.get(), names::id).get());
}

std::string class_name(PyObject* fn) { return Py_TYPE(fn)->tp_name; }

}  // namespace

SlotTracker::SlotTracker() = default;
SlotTracker::~SlotTracker() = default;

[[noreturn]] static void refuse(const std::string& consumer, const std::string& consumer_id,
                                const std::string& select_id, long long n, bool highest,
                                const std::string& period, const char* why) {
  PyErr_Format(PyExc_NotImplementedError,
               "%s '%s' after Select '%s' (the %lld %s values per %s period) cannot be compiled linearly: "
               "the slots of a highest/lowest selection carry no time step, %s",
               consumer.c_str(), consumer_id.c_str(), select_id.c_str(), n, highest ? "highest" : "lowest",
               period.c_str(), why);
  throw PyError{};
}

void SlotTracker::before(PyObject* fn) {
  // No selection's slots yet: nothing the function reads can be one.
  pending_.reset();
  if (slots_.empty()) return;
  Ref operands = check(PyObject_CallMethodNoArgs(fn, names::input_operands.get()));
  if (!PyDict_Check(operands.get())) return;
  const Slot* slot = nullptr;
  int slot_operands = 0;
  bool others_are_levels = true;
  Py_ssize_t pos = 0;
  PyObject *key, *op;
  while (PyDict_Next(operands.get(), &pos, &key, &op)) {
    if (op == Py_None) continue;
    if (engine::is_instance(op, kLevelClass)) {
      continue;
    }
    if (!is_dataset(op)) continue;
    auto found = slots_.find(text_of(attr(op, names::id).get()));
    if (found == slots_.end()) {
      others_are_levels = false;
      continue;
    }
    slot = &found->second;
    ++slot_operands;
  }
  pending_.reset();
  if (!slot) return;

  const std::string tag = text_of(attr(fn, names::type).get()), consumer = class_name(fn),
                    out = output_id(fn);
  auto no = [&](const char* why) {
    refuse(consumer, out, slot->select_id, slot->n, slot->highest, slot->period, why);
  };
  if (slot_operands > 1 || !others_are_levels) no("so no other series can meet them step by step");
  if (tag == "aggregate") {
    const std::string to = value_of(attr(fn, names::resolution).get());
    const std::string how = value_of(attr(fn, names::aggregation_function).get());
    if (!nests(slot->period, to))
      no("so they cannot be placed in periods finer than, or straddling, the selection's");
    if ((how == "max" || how == "min") && slot->n != 1) no("and only their sum is known, not their extreme");
    return;  // the aggregate's output is an ordinary period series
  }
  // Shifted or scaled by levels, the slots keep their sums; a single slot is
  // the selected value itself.
  const bool linear = tag == "multiply" || tag == "divide" || tag == "add" || tag == "subtract";
  if (!linear && !((tag == "clip" || tag == "lookup") && slot->n == 1))
    no("so this function cannot be applied to them");
  pending_ = std::make_unique<Slot>(*slot);
}

void SlotTracker::after(PyObject* fn, bool compiled) {
  // Computed data holds no slots, and there are none it could replace.
  if (!compiled && slots_.empty()) return;
  const std::string out = output_id(fn);
  slots_.erase(out);
  if (!compiled) return;
  if (pending_) {
    slots_.emplace(out, *pending_);
    pending_.reset();
    return;
  }
  if (text_of(attr(fn, names::type).get()) != "select") return;
  Ref condition = attr(fn, names::condition);
  const std::string kind = text_of(attr(condition.get(), names::type).get());
  if (kind != "highest" && kind != "lowest") return;
  const long long n = PyLong_AsLongLong(attr(condition.get(), names::n).get());
  if (n == -1 && PyErr_Occurred()) throw PyError{};
  const bool highest = kind == "highest";
  slots_.emplace(out, Slot{out, value_of(attr(condition.get(), names::resolution).get()), n, highest});
}

void SlotTracker::check_cost(PyObject* component) {
  if (slots_.empty()) return;
  // A bare list of functions run as a component has no cost to return.
  Ref cost{PyObject_GetAttr(component, names::cost.get())};
  if (!cost) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyError{};
    PyErr_Clear();
    return;
  }
  if (cost.get() == Py_None) return;
  auto found = slots_.find(text_of(attr(cost.get(), names::id).get()));
  if (found == slots_.end()) return;
  const Slot& s = found->second;
  refuse("the cost", text_of(attr(cost.get(), names::id).get()), s.select_id, s.n, s.highest, s.period,
         "so they cannot be returned per step: aggregate them over the selection's periods first");
}

}  // namespace zz::engine::pipeline
