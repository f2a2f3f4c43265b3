// Calendar (time) and value conditions, their item types and unions.
#include "_engine/definitions.h"
#include "_engine/engine.h"
#include "_engine/model/model_builder.h"
#include "_engine/model/records.h"
#include "_engine/model/walk_depth.h"
#include "_engine/state.h"
#include "common/call.h"

namespace zz::engine {
namespace {

using namespace model;

// Replaces the list field `name` by a sorted copy. Written past the model's
// __setattr__, which for an already-set field of a model without assignment
// validation does the same store.
PyObject* sort_field(PyObject* self, Name& name) {
  // Builds a new list, so a list object shared with other code is not reordered.
  Ref sorted = check(PySequence_List(attr(self, name).get()));
  // Sorts ascending and keeps duplicates: [12, 1, 1] becomes [1, 1, 12].
  check_status(PyList_Sort(sorted.get()));
  check_status(PyObject_GenericSetAttr(self, name.get(), sorted.get()));
  // An "after" validator has to return the model instance, hence the new reference to self.
  return Py_NewRef(self);
}

PyObject* sort_months(Args& a) { return sort_field(a.self, names::months); }

FunctionSpec kSortMonths{
    .name = "_sort", .impl = sort_months, .returns = "MonthCondition", .binding = Binding::Method};

PyObject* sort_days(Args& a) { return sort_field(a.self, names::days); }

FunctionSpec kSortDays{
    .name = "_sort", .impl = sort_days, .returns = "DayOfWeekCondition", .binding = Binding::Method};

// Refuses equality and nothing else. A period from 22:00 to 06:00 is accepted, while 08:00 to
// 08:00 raises ValueError, which pydantic reports as a validation error.
PyObject* from_ne_to(Args& a) {
  Ref from = attr(a.self, names::from_time), to = attr(a.self, names::to_time);
  int eq = PyObject_RichCompareBool(from.get(), to.get(), Py_EQ);
  // Must precede the test of eq: a failed comparison yields -1, which `if (eq)` would take for
  // equal times.
  check_status(eq);
  if (eq) {
    PyErr_SetString(PyExc_ValueError, "from_time and to_time must differ (use no condition for all-day)");
    throw PyError{};
  }
  return Py_NewRef(a.self);
}

FunctionSpec kFromNeTo{
    .name = "_from_ne_to", .impl = from_ne_to, .returns = "TimeOfDayCondition", .binding = Binding::Method};

// Starts from an empty set on each call, so a holiday named in several branches appears once, and
// a tree without holiday exclusions gives an empty set.
PyObject* collect_from_impl(Args& a) {
  auto [condition] = a.unpack<1>();
  Ref out = check(PySet_New(nullptr));
  model::collect_holidays_into(condition, out.get());
  return out.release();
}

FunctionSpec kCollectFrom{.name = "collect_from",
                          .impl = collect_from_impl,
                          .params = {{.name = "condition", .annotation = "TimeCondition"}},
                          .returns = "set[Holiday]",
                          .binding = Binding::StaticMethod};

// The literal serves as both the annotation and the default of `type`. The unions below choose a
// class by this field, so each value must be unique among the members of a union.
Member tag(const char* annotation, const char* value) { return field_default("type", annotation, value); }

// Binds `name` to Annotated[int, Field(...)], which lets other annotations such as list[MonthInt]
// refer to it. Both limits are inclusive: with 1 and 7, the values 1 and 7 pass and 0 and 8 fail.
void bounded_int(PyObject* d, const char* name, int lo, int hi, const char* description) {
  Ref f = field_object(d, {{"ge", lo}, {"le", hi}, {"description", description}});
  return bind(
      d, name,
      subscript(lookup_global(d, "Annotated").get(), {reinterpret_cast<PyObject*>(&PyLong_Type), f.get()}));
}

// The classes the walk tells apart, looked up once per walk.
// Held as owned references: the walk runs Python code that may rebind the
// module's names.
struct ConditionKinds {
  // and_or is a tuple of two classes, so one instance test covers both kinds of combination.
  Ref exclude, and_or, negation;
};

// Adds the condition's holidays to `out`. Kept out of the walk's own frame,
// which is repeated once per level of the tree.
[[gnu::noinline]] void add_holidays(PyObject* condition, PyObject* out) {
  // The iterator holds its own reference to the list, so the temporary returned by attr may go at
  // the end of this statement.
  Ref it = check(PyObject_GetIter(attr(condition, names::holidays).get()));
  while (Ref h{PyIter_Next(it.get())}) check_status(PySet_Add(out, h.get()));
  // PyIter_Next returns null both at the end and on an error, so only this test tells a finished
  // loop from a failed one.
  if (PyErr_Occurred()) throw PyError{};
}

// The parts of an and/or condition (`parts` true) or the part of a not
// condition, as a new reference. Also kept out of the walk's frame.
[[gnu::noinline]] Ref parts_of(PyObject* condition, bool parts) {
  // Owning the child keeps it alive during the descent even if Python code replaces the parent's
  // field meanwhile.
  return parts ? attr(condition, names::conditions) : attr(condition, names::condition);
}

// Walks depth first and treats "not" as transparent, since the goal is to find which holidays are
// mentioned and not whether they apply. An "and" of exclude [A], not(exclude [B]) and a month
// condition yields {A, B}. Kinds other than the ones tested here add nothing.
void collect_into(PyObject* condition, PyObject* out, const ConditionKinds& kinds) {
  // Leaves are settled before the depth guard is entered, so only conditions with children count
  // as levels.
  if (is_instance(condition, kinds.exclude.get())) return add_holidays(condition, out);
  const bool combination = is_instance(condition, kinds.and_or.get());
  if (!combination && !is_instance(condition, kinds.negation.get())) return;
  // Trees are user data: a cycle or deep nesting ends in RecursionError.
  WalkDepth depth;
  depth.enter(" while collecting holidays");
  Ref sub = parts_of(condition, combination);
  // A "not" has a single child and no sequence, so it is walked directly instead of being
  // iterated.
  if (!combination) return collect_into(sub.get(), out, kinds);
  Ref it = check(PyObject_GetIter(sub.get()));
  while (Ref part{PyIter_Next(it.get())}) collect_into(part.get(), out, kinds);
  // Needed for the same reason as in add_holidays: a failing iterator would otherwise pass for an
  // exhausted one and give an incomplete set.
  if (PyErr_Occurred()) throw PyError{};
}

}  // namespace

namespace model {

// `out` must be a set. Holidays are added as they are found, so if the walk throws, it may already
// hold some of them.
void collect_holidays_into(PyObject* condition, PyObject* out) {
  ConditionKinds kinds;
  kinds.exclude = Ref::borrow(global(names::ExcludeHolidaysCondition));
  kinds.and_or = tuple({global(names::AndCondition), global(names::OrCondition)});
  kinds.negation = Ref::borrow(global(names::NotCondition));
  collect_into(condition, out, kinds);
}

}  // namespace model

// The minimum length turns away an empty list, and the validator then sorts months that have
// already been checked against MonthInt.
void define_MonthCondition(PyObject* d) {
  return define_class(d, ClassSpec{.name = "MonthCondition",
                                   .bases = {"BaseModel"},
                                   .body = {
                                       tag("Literal['month']", "month"),
                                       field("months", "list[MonthInt]", {{"min_length", 1}}),
                                       method(kSortMonths, Decorator::ModelValidatorAfter),
                                   }});
}

void define_DayOfWeekCondition(PyObject* d) {
  return define_class(d, ClassSpec{.name = "DayOfWeekCondition",
                                   .bases = {"BaseModel"},
                                   .body = {
                                       tag("Literal['day_of_week']", "day_of_week"),
                                       field("days", "list[DayOfWeekInt]", {{"min_length", 1}}),
                                       method(kSortDays, Decorator::ModelValidatorAfter),
                                   }});
}

// The comparison is an "after" validator because it needs both fields, already converted to time
// objects.
void define_TimeOfDayCondition(PyObject* d) {
  return define_class(
      d,
      ClassSpec{
          .name = "TimeOfDayCondition",
          .bases = {"BaseModel"},
          .body = {
              tag("Literal['time_of_day']", "time_of_day"),
              field("from_time", "datetime.time", {{"description", "Start of the time period (inclusive)."}}),
              field("to_time", "datetime.time", {{"description", "End of the time period (exclusive)."}}),
              method(kFromNeTo, Decorator::ModelValidatorAfter),
          }});
}

// collect_from is attached without a validator decorator: it is a static method that takes any
// TimeCondition, not just an instance of this class.
void define_ExcludeHolidaysCondition(PyObject* d) {
  return define_class(d, ClassSpec{.name = "ExcludeHolidaysCondition",
                                   .bases = {"BaseModel"},
                                   .body = {
                                       tag("Literal['exclude_holidays']", "exclude_holidays"),
                                       field("holidays", "list[Holiday]",
                                             {{"min_length", 1}, {"description", "One or more holidays"}}),
                                       method(kCollectFrom),
                                   }});
}

// TimeCondition includes this class itself, so conditions can nest, and collect_into has to
// recurse.
void define_AndCondition(PyObject* d) {
  return define_class(
      d, ClassSpec{.name = "AndCondition",
                   .bases = {"BaseModel"},
                   .body = {
                       tag("Literal['and']", "and"),
                       field("conditions", "Sequence[TimeCondition]",
                             {{"min_length", 1}, {"description", "Sub-conditions to be ANDed together"}}),
                   }});
}

void define_OrCondition(PyObject* d) {
  return define_class(
      d, ClassSpec{.name = "OrCondition",
                   .bases = {"BaseModel"},
                   .body = {
                       tag("Literal['or']", "or"),
                       field("conditions", "Sequence[TimeCondition]",
                             {{"min_length", 1}, {"description", "Sub-conditions to be ORed together"}}),
                   }});
}

// Holds one `condition` where the and/or classes hold `conditions`, which is why parts_of needs
// its flag.
void define_NotCondition(PyObject* d) {
  return define_class(
      d, ClassSpec{.name = "NotCondition",
                   .bases = {"BaseModel"},
                   .body = {
                       tag("Literal['not']", "not"),
                       field("condition", "TimeCondition", {{"description", "Sub-condition to be inversed"}}),
                   }});
}

// The limit is exclusive, so 1 is the smallest n and 0 is refused.
void define_HighestCondition(PyObject* d) {
  return define_class(
      d, ClassSpec{
             .name = "HighestCondition",
             .bases = {"BaseModel"},
             .body = {
                 tag("Literal['highest']", "highest"),
                 field("n", "int", {{"gt", 0}, {"description", "Number of top values to keep per period."}}),
                 field("resolution", "Resolution",
                       {{"description", "Period over which to select the N highest values."}}),
             }});
}

void define_LowestCondition(PyObject* d) {
  return define_class(
      d, ClassSpec{.name = "LowestCondition",
                   .bases = {"BaseModel"},
                   .body = {
                       tag("Literal['lowest']", "lowest"),
                       field("n", "int",
                             {{"gt", 0}, {"description", "Number of bottom values to keep per period."}}),
                       field("resolution", "Resolution",
                             {{"description", "Period over which to select the N lowest values."}}),
                   }});
}

// Monday is 1 here, as in Python's isoweekday(); date.weekday() starts at 0 and would be one day
// off.
void define_DayOfWeekInt(PyObject* d) {
  return bounded_int(d, "DayOfWeekInt", 1, 7, "Day of week (1=Monday, 7=Sunday, ISO 8601)");
}

void define_MonthInt(PyObject* d) {
  return bounded_int(d, "MonthInt", 1, 12, "Month number (1=January, 12=December)");
}

// The `type` field picks the class, so input tagged "not" is validated as NotCondition alone
// rather than tried against every member.
void define_TimeCondition(PyObject* d) {
  return bind(d, "TimeCondition",
              discriminated_union(d,
                                  {"MonthCondition", "DayOfWeekCondition", "TimeOfDayCondition",
                                   "ExcludeHolidaysCondition", "AndCondition", "OrCondition", "NotCondition"},
                                  "type"));
}

// Adds the highest and lowest conditions to the seven of TimeCondition. The and/or/not classes
// accept only TimeCondition, so those two can stand alone but not inside a combination. A new time
// condition has to be entered in both lists.
void define_Condition(PyObject* d) {
  return bind(d, "Condition",
              discriminated_union(
                  d,
                  {"MonthCondition", "DayOfWeekCondition", "TimeOfDayCondition", "ExcludeHolidaysCondition",
                   "AndCondition", "OrCondition", "NotCondition", "HighestCondition", "LowestCondition"},
                  "type"));
}

}  // namespace zz::engine
