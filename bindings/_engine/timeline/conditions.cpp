// Time-condition masks over the accessor rows, the value-condition entry of
// build_condition_mask, and the resolution a time condition needs.
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "_engine/engine.h"
#include "_engine/model/walk_depth.h"
#include "_engine/state.h"
#include "_engine/timeline/calendar.h"
#include "_engine/timeline/timeline.h"
#include "common/call.h"
#include "common/module.h"
#include "common/numpy.h"

namespace zz::engine::timeline {
namespace {

enum class Kind { Month, Dow, Tod, Holidays, And, Or, Not };

// Condition trees are user data: a cycle or absurd nesting ends in
// RecursionError, never in a native stack overflow. Each level of a walk
// enters a RecursionGuard, which refuses to go deeper when
//  - the walk is kMaxWalkDepth levels deep (the model's walks' limit), or
//  - less than the headroom is left on the native stack of the thread. A
//    level costs a few hundred bytes in the plain class but kilobytes when a
//    subclass dispatches it through Python calls, and the interpreter's own
//    budget is counted in calls, so only the stack itself bounds every way
//    a level is dispatched; or
//  - the interpreter's recursion check refuses.
using model::kMaxWalkDepth;
thread_local int g_condition_depth = 0;

// The lowest address of this thread's stack and the headroom kept above it;
// 0 when the platform does not say (only the other two limits hold then).
struct StackFloor {
  uintptr_t limit = 0;
  bool known = false;
};
thread_local StackFloor g_stack_floor;

uintptr_t stack_limit() {
  StackFloor& f = g_stack_floor;
  if (f.known) return f.limit;
  f.known = true;
  uintptr_t low = 0;
  size_t size = 0;
#if defined(__linux__)
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) low = reinterpret_cast<uintptr_t>(addr);
    pthread_attr_destroy(&attr);
  }
#elif defined(__APPLE__)
  size = pthread_get_stacksize_np(pthread_self());
  low = reinterpret_cast<uintptr_t>(pthread_get_stackaddr_np(pthread_self())) - size;
#endif
  if (low == 0 || size == 0) return 0;
  // What one more level, and the pandas and numpy calls below it, may need.
  constexpr size_t kHeadroom = 256 * 1024;
  f.limit = low + std::min(kHeadroom, size / 4);
  return f.limit;
}

struct RecursionGuard {
  explicit RecursionGuard(const char* where) {
    const uintptr_t limit = stack_limit();
    if (g_condition_depth >= kMaxWalkDepth ||
        (limit != 0 && reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < limit)) {
      PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
      throw PyError{};
    }
    if (Py_EnterRecursiveCall(where)) throw PyError{};
    ++g_condition_depth;
  }
  ~RecursionGuard() {
    --g_condition_depth;
    Py_LeaveRecursiveCall();
  }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

constexpr const char* kEvaluating = " while evaluating a time condition";

struct KindName {
  Kind kind;
  const char* cls_name;
  const char* evaluator;
  Global cls{cls_name};
};
KindName g_kinds[] = {
    {Kind::Month, "MonthCondition", "_match_month"},
    {Kind::Dow, "DayOfWeekCondition", "_match_dow"},
    {Kind::Tod, "TimeOfDayCondition", "_match_tod"},
    {Kind::Holidays, "ExcludeHolidaysCondition", "_match_exclude_holidays"},
    {Kind::And, "AndCondition", "_match_and"},
    {Kind::Or, "OrCondition", "_match_or"},
    {Kind::Not, "NotCondition", "_match_not"},
};

const char* evaluator_of(Kind kind) {
  for (const auto& k : g_kinds)
    if (k.kind == kind) return k.evaluator;
  return "_match_not";
}

Kind kind_named(const char* cls) {
  for (const auto& k : g_kinds)
    if (std::string_view(k.cls_name) == cls) return k.kind;
  return Kind::Not;
}

// The evaluator of the condition's exact class (subclasses are not listed).
Kind kind_of(PyObject* c) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(c));
  for (auto& k : g_kinds)
    if (k.cls.get() == type) return k.kind;
  Ref name = getattr(type, "__name__");
  PyErr_Format(PyExc_NotImplementedError, "Unknown time condition type: %S", name.get());
  throw PyError{};
}

// The rows a mask is computed for: every row of the table, or the rows at
// the given positions, in that order.
struct Rows {
  TimelineObject* t;
  const std::vector<int64_t>* pos;  // nullptr: every row
  size_t size() const { return pos ? pos->size() : static_cast<size_t>(derived(t).rows); }
  size_t at(size_t i) const { return pos ? static_cast<size_t>((*pos)[i]) : i; }
};

// A mask over every row of the table computed by pandas (`mask` a boolean
// Series or array), taken at the rows asked for.
void take_mask(const Rows& r, const Ref& mask, std::vector<uint8_t>& out) {
  Ref values = call_method(mask.get(), "to_numpy", kw("dtype", np("bool_")));
  Ref arr(PyArray_FROMANY(values.get(), NPY_BOOL, 1, 1, NPY_ARRAY_CARRAY_RO));
  check(arr);
  const auto n = static_cast<size_t>(PyArray_SIZE(reinterpret_cast<PyArrayObject*>(arr.get())));
  const auto* p = static_cast<const npy_bool*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get())));
  for (size_t i = 0; i < out.size(); ++i) {
    const size_t k = r.at(i);
    if (k >= n) {
      PyErr_SetString(PyExc_ValueError, "accessor column of another length");
      throw PyError{};
    }
    out[i] = p[k] != 0;
  }
}

std::vector<int64_t> int_list(PyObject* seq_obj, const char* what) {
  Ref seq = check(PySequence_Fast(seq_obj, what));
  std::vector<int64_t> out;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    long long v = PyLong_AsLongLong(PySequence_Fast_GET_ITEM(seq.get(), i));
    if (v == -1 && PyErr_Occurred()) throw PyError{};
    out.push_back(v);
  }
  return out;
}

long long int_attr(PyObject* o, Name& name) {
  Ref v = attr(o, name);
  long long x = PyLong_AsLongLong(v.get());
  if (x == -1 && PyErr_Occurred()) throw PyError{};
  return x;
}

// The minute of the day, exact for any int64 hour and minute (a table built
// directly or a condition built without validation may hold any).
__extension__ typedef __int128 Minutes;
Minutes minutes(int64_t hour, int64_t minute) {
  return static_cast<Minutes>(hour) * kMinutesPerHour + minute;
}

// The same number as a Python int (for the pandas comparisons).
Ref minutes_object(Minutes m) {
  if (m >= INT64_MIN && m <= INT64_MAX) return integer(static_cast<long long>(m));
  const bool negative = m < 0;
  const unsigned __int128 mag =
      negative ? -static_cast<unsigned __int128>(m) : static_cast<unsigned __int128>(m);
  Ref hi = check(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(mag >> 64)));
  Ref lo = check(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(mag)));
  Ref shift = integer(64);
  Ref shifted = check(PyNumber_Lshift(hi.get(), shift.get()));
  Ref sum = check(PyNumber_Or(shifted.get(), lo.get()));
  return negative ? check(PyNumber_Negative(sum.get())) : sum;
}

void eval(const Rows& r, Kind kind, PyObject* c, std::vector<uint8_t>& out);

void eval_any(const Rows& r, PyObject* c, std::vector<uint8_t>& out) {
  RecursionGuard guard(kEvaluating);
  if (r.pos || !overridable(r.t)) return eval(r, kind_of(c), c, out);
  Ref mask = call_method(reinterpret_cast<PyObject*>(r.t), "match_time_condition", c);
  Ref arr(PyArray_FROMANY(mask.get(), NPY_BOOL, 1, 1, NPY_ARRAY_CARRAY_RO | NPY_ARRAY_FORCECAST));
  check(arr);
  if (static_cast<size_t>(PyArray_SIZE(reinterpret_cast<PyArrayObject*>(arr.get()))) != out.size()) {
    PyErr_SetString(PyExc_ValueError, "match_time_condition returned a mask of another length");
    throw PyError{};
  }
  const auto* p = static_cast<const npy_bool*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get())));
  for (size_t i = 0; i < out.size(); ++i) out[i] = p[i] != 0;
}

void match_in(const Rows& r, const char* col, PyObject* values, const char* what, std::vector<uint8_t>& out) {
  ColumnView v;
  if (!column_view(r.t, col, v)) {
    // A table of other columns (floats, a missing column): pandas decides.
    Ref column = getitem(table(r.t), col);
    return take_mask(r, call_method(column.get(), "isin", values), out);
  }
  std::vector<int64_t> set = int_list(values, what);
  for (size_t i = 0; i < out.size(); ++i) out[i] = std::find(set.begin(), set.end(), v[r.at(i)]) != set.end();
}

// Whether `x` compares with str's own comparison (a str or a str enumeration
// member that keeps it): comparing it runs no Python code and cannot fail.
bool compares_as_str(PyObject* x) {
  return PyUnicode_Check(x) && Py_TYPE(x)->tp_richcompare == PyUnicode_Type.tp_richcompare;
}

// `holiday in listed`. Holidays are enumeration members, listed by the same
// objects: where every comparison is str's own, the member found by identity
// is the answer `in` gives, without comparing the texts before it.
int listed_holiday(PyObject* listed, PyObject* holiday) {
  if (PyList_CheckExact(listed) && compares_as_str(holiday)) {
    const Py_ssize_t n = PyList_GET_SIZE(listed);
    bool plain = true;
    for (Py_ssize_t i = 0; i < n && plain; ++i) plain = compares_as_str(PyList_GET_ITEM(listed, i));
    if (plain)
      for (Py_ssize_t i = 0; i < n; ++i)
        if (PyList_GET_ITEM(listed, i) == holiday) return 1;
  }
  return PySequence_Contains(listed, holiday);
}

void eval_holidays(const Rows& r, PyObject* c, std::vector<uint8_t>& out) {
  Ref listed = attr(c, names::holidays);
  // The dates of the occurrences of listed holidays.
  Ref dates(PySet_New(nullptr));
  check(dates);
  Ref it = check(PyObject_GetIter(r.t->holidays));
  while (Ref occ = Ref(PyIter_Next(it.get()))) {
    Ref holiday = attr(occ.get(), names::holiday);
    const int in = listed_holiday(listed.get(), holiday.get());
    if (in < 0) throw PyError{};
    if (in) check_status(PySet_Add(dates.get(), attr(occ.get(), names::date).get()));
  }
  if (PyErr_Occurred()) throw PyError{};
  std::fill(out.begin(), out.end(), 1);
  if (PySet_GET_SIZE(dates.get()) == 0) return;
  Derived& d = derived(r.t);
  // A compact calendar knows each row's local day: no date objects to read.
  const CompactCalendar* compact = compact_of(r.t);
  if (!compact && !d.dates_done) {
    d.dates_done = true;
    Ref col = getitem(table(r.t), "date");
    Ref values = call_method(col.get(), "to_numpy");
    Ref arr(PyArray_FROMANY(values.get(), NPY_OBJECT, 1, 1, NPY_ARRAY_CARRAY_RO));
    check(arr);
    auto** objs = static_cast<PyObject**>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get())));
    const npy_intp n = PyArray_SIZE(reinterpret_cast<PyArrayObject*>(arr.get()));
    d.days.resize(static_cast<size_t>(n));
    d.dates_ok = n == d.rows;
    for (npy_intp i = 0; i < n && d.dates_ok; ++i)
      d.dates_ok = objs[i] && date_to_days(objs[i], d.days[static_cast<size_t>(i)]);
    if (!d.dates_ok) d.days.clear();
  }
  // Holiday dates that are plain dates compare by day number; anything else
  // (or a date column of other objects) by the interpreter's equality.
  std::unordered_set<int64_t> day_set;
  bool plain = compact || d.dates_ok;
  {
    Ref dit = check(PyObject_GetIter(dates.get()));
    while (Ref x = Ref(PyIter_Next(dit.get()))) {
      int64_t dn;
      if (date_to_days(x.get(), dn))
        day_set.insert(dn);
      else
        plain = false;
    }
    if (PyErr_Occurred()) throw PyError{};
  }
  if (plain && compact) {
    // Whether each day of the calendar is a holiday, then each row's day.
    std::vector<uint8_t> holiday(static_cast<size_t>(compact->days));
    for (size_t k = 0; k < holiday.size(); ++k)
      holiday[k] = day_set.count(compact->first_day + static_cast<int64_t>(k)) != 0;
    const auto* rows =
        static_cast<const int32_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(compact->day_row.get())));
    for (size_t i = 0; i < out.size(); ++i) out[i] = !holiday[static_cast<size_t>(rows[r.at(i)])];
    return;
  }
  if (plain) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = !day_set.count(d.days[r.at(i)]);
    return;
  }
  Ref col = getitem(table(r.t), "date");
  Ref values = call_method(col.get(), "to_numpy");
  for (size_t i = 0; i < out.size(); ++i) {
    Ref item = check(PySequence_GetItem(values.get(), static_cast<Py_ssize_t>(r.at(i))));
    int in = PySet_Contains(dates.get(), item.get());
    if (in < 0) throw PyError{};
    out[i] = !in;
  }
}

void eval(const Rows& r, Kind kind, PyObject* c, std::vector<uint8_t>& out) {
  switch (kind) {
    case Kind::Month:
      match_in(r, "month", attr(c, names::months).get(), "months must be a sequence", out);
      return;
    case Kind::Dow:
      match_in(r, "day_of_week", attr(c, names::days).get(), "days must be a sequence", out);
      return;
    case Kind::Tod: {
      Ref from = attr(c, names::from_time), to = attr(c, names::to_time);
      const Minutes f = minutes(int_attr(from.get(), names::hour), int_attr(from.get(), names::minute));
      const Minutes e = minutes(int_attr(to.get(), names::hour), int_attr(to.get(), names::minute));
      ColumnView hour, minute;
      if (!column_view(r.t, "hour", hour) || !column_view(r.t, "minute", minute)) {
        // Columns of other types: the same comparisons in pandas.
        Ref h = getitem(table(r.t), "hour"), mi = getitem(table(r.t), "minute");
        Ref m = check(
            PyNumber_Add(check(PyNumber_Multiply(h.get(), integer(kMinutesPerHour).get())).get(), mi.get()));
        Ref f_obj = minutes_object(f), e_obj = minutes_object(e);
        Ref ge = check(PyObject_RichCompare(m.get(), f_obj.get(), Py_GE));
        Ref lt = check(PyObject_RichCompare(m.get(), e_obj.get(), Py_LT));
        return take_mask(r, check(f > e ? PyNumber_Or(ge.get(), lt.get()) : PyNumber_And(ge.get(), lt.get())),
                         out);
      }
      for (size_t i = 0; i < out.size(); ++i) {
        const size_t k = r.at(i);
        const Minutes m = minutes(hour[k], minute[k]);
        out[i] = f > e ? (m >= f || m < e) : (m >= f && m < e);
      }
      return;
    }
    case Kind::Holidays:
      eval_holidays(r, c, out);
      return;
    case Kind::And:
    case Kind::Or: {
      const bool is_and = kind == Kind::And;
      std::fill(out.begin(), out.end(), is_and ? 1 : 0);
      Ref parts = attr(c, names::conditions);
      Ref it = check(PyObject_GetIter(parts.get()));
      std::vector<uint8_t> part(out.size());
      while (Ref p = Ref(PyIter_Next(it.get()))) {
        eval_any(r, p.get(), part);
        for (size_t i = 0; i < out.size(); ++i) out[i] = is_and ? (out[i] && part[i]) : (out[i] || part[i]);
      }
      if (PyErr_Occurred()) throw PyError{};
      return;
    }
    case Kind::Not: {
      Ref inner = attr(c, names::condition);
      eval_any(r, inner.get(), out);
      for (auto& x : out) x = !x;
      return;
    }
  }
}

Global kHighest("HighestCondition"), kLowest("LowestCondition"), kTimeOfDay("TimeOfDayCondition"),
    kDayOfWeek("DayOfWeekCondition"), kExcludeHolidays("ExcludeHolidaysCondition"),
    kMonthly("MonthCondition"), kNotCondition("NotCondition");
ClassMember kHourly("Resolution", "HOURLY"), kDaily("Resolution", "DAILY"),
    kMonthlyRes("Resolution", "MONTHLY");

}  // namespace

Ref match_time_condition(TimelineObject* t, PyObject* condition, const char* expected) {
  // A subclass's evaluators come back here once per level of the tree.
  RecursionGuard guard(kEvaluating);
  const Kind kind = expected ? kind_named(expected) : kind_of(condition);
  if (!expected && overridable(t))
    return call_method(reinterpret_cast<PyObject*>(t), evaluator_of(kind), condition);
  Rows r{t, nullptr};
  if (derived(t).rows < 0) {
    PyErr_SetString(PyExc_TypeError, "the accessor table has no length");
    throw PyError{};
  }
  std::vector<uint8_t> out(r.size());
  eval(r, kind, condition, out);
  return bool_array(out);
}

Ref get_condition_mask(TimelineObject* t, PyObject* index, PyObject* condition) {
  std::vector<int64_t> pos;
  if (rows_of(t, index, pos)) {
    const bool missing = std::any_of(pos.begin(), pos.end(), [](int64_t x) { return x < 0; });
    if (missing) {
      if (!check_assertion(false, "index must be a subset of the timeline")) throw PyError{};
      // Without assertions the label lookup fails as pandas does.
      Ref loc = getattr(table(t), "loc");
      getitem(loc.get(), index);
    } else {
      // The rows at `index` form a plain Timeline; its masks are the rows'.
      Rows r{t, &pos};
      std::vector<uint8_t> out(pos.size());
      eval(r, kind_of(condition), condition, out);
      return bool_array(out);
    }
  }
  // The literal form for tables and indexes the fast path does not cover.
  Ref own_index = table_index(t);
  Ref isin = call_method(index, "isin", own_index);
  Ref all = call_method(isin.get(), "all");
  int ok = PyObject_IsTrue(all.get());
  if (ok < 0) throw PyError{};
  if (!check_assertion(ok != 0, "index must be a subset of the timeline")) throw PyError{};
  Ref loc = getattr(table(t), "loc");
  Ref rows = getitem(loc.get(), index);
  Ref sub = call(reinterpret_cast<PyObject*>(timeline_type()), rows, t->holidays);
  return match_time_condition(reinterpret_cast<TimelineObject*>(sub.get()), condition, nullptr);
}

Ref build_condition_mask(TimelineObject* t, PyObject* series, PyObject* condition) {
  if (is_instance(condition, kHighest)) return top_n_mask(t, series, condition, true);
  if (is_instance(condition, kLowest)) return top_n_mask(t, series, condition, false);
  Ref index = attr(series, names::index);
  if (overridable(t))
    return call_method(reinterpret_cast<PyObject*>(t), "get_condition_mask", index, condition);
  return get_condition_mask(t, index.get(), condition);
}

Ref min_condition_resolution(PyObject* c) {
  RecursionGuard guard(" while finding a condition's resolution");
  if (is_instance(c, kTimeOfDay)) return Ref::borrow(kHourly.get());
  if (is_instance(c, kDayOfWeek) || is_instance(c, kExcludeHolidays)) return Ref::borrow(kDaily.get());
  if (is_instance(c, kMonthly)) return Ref::borrow(kMonthlyRes.get());
  if (is_instance(c, kNotCondition)) {
    Ref inner = getattr(c, "condition");
    return min_condition_resolution(inner.get());
  }
  // The finest of the parts: min() keeps the first of equal results.
  Ref parts = getattr(c, "conditions");
  Ref it = check(PyObject_GetIter(parts.get()));
  Ref results(PyList_New(0));
  check(results);
  while (Ref p = Ref(PyIter_Next(it.get())))
    check_status(PyList_Append(results.get(), min_condition_resolution(p.get()).get()));
  if (PyErr_Occurred()) throw PyError{};
  Ref builtins = import("builtins");
  Ref min_fn = getattr(builtins, "min");
  return call(min_fn, results);
}

}  // namespace zz::engine::timeline
