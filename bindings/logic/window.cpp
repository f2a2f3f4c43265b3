// Where a component is priced: the caller's window cut to where the
// component applies, and nothing outside it. The timeline is built for that
// part alone (the engine's build_timeline, given the inputs, would widen it
// to the whole period of an input's first or last key and of no other, so
// the bill would depend on which keys lie outside). A period that the part
// cuts is priced whole, over its steps inside it: its value is the one keyed
// at its first step there or, for the period that the part begins inside,
// at that period's own start or at the caller's first step (whichever the
// caller gave; for every version of a tariff alike, so a version change does
// not lose the value). Keys are compared at the precision the engine matches
// them (nanoseconds).
#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "logic/logic.h"

// After Python.h, which logic.h brings in.
#include "common/civil_date.h"
#include "common/instants.h"
#include "common/numpy.h"
#include "common/time_units.h"

namespace zz::logic {
namespace {

// The periods of the dataset resolutions, finest first.
enum class Period : uint8_t { QuarterHour, Hour, Day, Week, Month, Year };

std::optional<Period> period_of(PyObject* resolution) {
  Ref text = getattr(resolution, "value");
  if (!PyUnicode_Check(text.get())) return std::nullopt;
  constexpr std::pair<const char*, Period> kNames[] = {{"quarter_hourly", Period::QuarterHour},
                                                       {"hourly", Period::Hour},
                                                       {"daily", Period::Day},
                                                       {"weekly", Period::Week},
                                                       {"monthly", Period::Month},
                                                       {"yearly", Period::Year}};
  for (auto [name, period] : kNames)
    if (PyUnicode_CompareWithASCIIString(text.get(), name) == 0) return period;
  return std::nullopt;
}

// More than the longest period of each kind can last (a clock change
// included): keys further back than this from the window cannot lie in
// the period it cuts.
int64_t longest(Period p) {
  switch (p) {
    case Period::QuarterHour:
      return kMicrosPerHour;
    case Period::Hour:
      return 2 * kMicrosPerHour;
    case Period::Day:
      return 2 * kMicrosPerDay;
    case Period::Week:
      return 8 * kMicrosPerDay;
    case Period::Month:
      return 32 * kMicrosPerDay;
    case Period::Year:
      return 367 * kMicrosPerDay;
  }
  return 0;
}

// The calendar reading of an instant in a zone: what tells its periods apart.
struct Local {
  int64_t days;  // the local date, as days since 1970-01-01
  int year, month, day, hour, minute;
  int64_t offset;  // local wall clock minus UTC, in microseconds
};

// The reading of `us` (microseconds since the epoch) in `tz`, as the
// timeline's calendar reads its steps (the zone's fromutc); none outside the
// years a datetime holds after any offset.
std::optional<Local> local_at(int64_t us, PyObject* tz) {
  Ref utc = utc_wall_clock(us, tz);
  if (!utc) return std::nullopt;
  Ref local = call_method(tz, "fromutc", utc);
  if (!PyDateTime_Check(local.get())) {
    PyErr_Format(PyExc_TypeError, "fromutc() must return a datetime, not %.200s",
                 Py_TYPE(local.get())->tp_name);
    throw PyError{};
  }
  PyObject* l = local.get();
  const int64_t wall = wall_microseconds(l);
  return Local{.days = floor_div(wall, kMicrosPerDay),
               .year = PyDateTime_GET_YEAR(l),
               .month = PyDateTime_GET_MONTH(l),
               .day = PyDateTime_GET_DAY(l),
               .hour = PyDateTime_DATE_GET_HOUR(l),
               .minute = PyDateTime_DATE_GET_MINUTE(l),
               .offset = wall - us};
}

// The values that identify the period of kind `p` that `t` lies in: those of
// the timeline's period columns (a quarter hour by its quarter of the hour,
// so that any instant inside it reads the same).
using Key = std::array<int64_t, 6>;
Key key_of(const Local& t, Period p) {
  switch (p) {
    case Period::QuarterHour:
      return {t.year, t.month, t.day, t.hour, t.minute / 15, t.offset};
    case Period::Hour:
      return {t.year, t.month, t.day, t.hour, 0, t.offset};
    case Period::Day:
      return {t.year, t.month, t.day, 0, 0, 0};
    case Period::Week: {
      const DayFields f = day_fields(t.days);
      return {f.iso_y, f.iso_w, 0, 0, 0, 0};
    }
    case Period::Month:
      return {t.year, t.month, 0, 0, 0, 0};
    case Period::Year:
      return {t.year, 0, 0, 0, 0, 0};
  }
  return {};
}

// The start of the quarter hour of `tz` that `us` lies in; `us` itself where
// the zone's offset changed inside that quarter hour (only offsets of odd
// minutes, long past, do).
int64_t quarter_hour_start(int64_t us, PyObject* tz) {
  const auto t = local_at(us, tz);
  if (!t) return us;
  const int64_t into =
      us + t->offset - floor_div(us + t->offset, kMicrosPerQuarterHour) * kMicrosPerQuarterHour;
  if (into == 0) return us;
  const auto begun = local_at(us - into, tz);
  if (!begun || key_of(*begun, Period::QuarterHour) != key_of(*t, Period::QuarterHour)) return us;
  return us - into;
}

// a later than b: instants when both are aware, otherwise the interpreter's
// comparison (which refuses naive against aware).
bool later(PyObject* a, PyObject* b) {
  int64_t ta, tb;
  if (PyDateTime_Check(a) && PyDateTime_Check(b) && Instants().read(a, ta) && Instants().read(b, tb))
    return ta > tb;
  int r = PyObject_RichCompareBool(a, b, Py_GT);
  check_status(r);
  return r != 0;
}

// The window [s, e) of a component's part, as instants.
struct Span {
  Instant s, e;
  bool holds(const Instant& k) const { return !(k < s) && k < e; }
};

// The part of the caller's window [start, end) where `component` applies,
// its start taken down to the start of the quarter hour of `tz` (the
// component's zone) that it lies in, so that the steps lie on the quarter
// hours; its bounds as instants; and the caller's own first step, found the
// same way.
struct Part {
  Ref start, end;
  Span span;
  Instant caller_first;
};

Part part_of_window(PyObject* component, PyObject* tz, PyObject* start, PyObject* end) {
  Ref from = getattr(component, "applicable_from");
  Ref to = getattr(component, "applicable_to");
  const Instant asked = bound_instant(start, "start_time");
  Part part{Ref::borrow(start), Ref::borrow(end), {}, {quarter_hour_start(asked.us, tz), 0}};
  if (from.get() != Py_None && later(from.get(), start)) part.start = from;
  if (to.get() != Py_None && later(end, to.get())) part.end = to;
  // A start inside a quarter hour takes it in whole (one outside the years a
  // datetime holds after any offset stays as it is); an empty part stays empty.
  Instant at = part.start.get() == start ? asked : bound_instant(part.start.get(), "start_time");
  const Instant last = bound_instant(part.end.get(), "end_time");
  if (at < last) {
    const int64_t begun = part.start.get() == start ? part.caller_first.us : quarter_hour_start(at.us, tz);
    if (begun != at.us || at.ns != 0)
      if (Ref snapped = utc_wall_clock(begun, utc_zone())) {
        part.start = std::move(snapped);
        at = {begun, 0};
      }
  }
  part.span = {at, last};
  return part;
}

// The instants of a timeline's period starts (`get_as`), ascending.
std::vector<Instant> period_instants(PyObject* starts) {
  Ref instants = index_instants(starts);
  if (!instants) {
    PyErr_Format(PyExc_TypeError, "period starts must be a time-zone-aware DatetimeIndex, got %.200s",
                 Py_TYPE(starts)->tp_name);
    throw PyError{};
  }
  auto rows = instants_of(instants.get());
  std::vector<Instant> out(rows.begin(), rows.end());
  if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
  return out;
}

// Refuses `k`, a key of `argument` that is no period start of the dataset's
// resolution in the component's zone (`tz`, its zone object), shown as the
// local time there, where periods start, in nanoseconds where it has them.
[[noreturn]] void refuse_not_a_start(Instant k, PyObject* tz, const char* argument, PyObject* dataset,
                                     PyObject* component) {
  Ref stamp = stamp_of(k, tz);
  Ref resolution = getattr(dataset, "resolution");
  Ref text = check(PyObject_Str(resolution.get()));
  Ref zone = getattr(component, "timezone");
  refuse(PyExc_ValueError, argument, dataset, "is %U, but %S is not the start of a%s %U period in %S",
         text.get(), stamp.get(), PyUnicode_READ_CHAR(text.get(), 0) == 'h' ? "n" : "", text.get(),
         zone.get());
}

// Calls on(i, found) for each of `keys` in order, found telling whether the
// key is one of `periods` (sorted ascending), until on returns false. Keys
// in ascending order (a mapping filled in time order, a series' index) are
// matched in one merge walk; any other order by a search each.
template <class F>
void match_each(std::span<const Instant> keys, const std::vector<Instant>& periods, F on) {
  if (std::is_sorted(keys.begin(), keys.end())) {
    auto p = periods.begin();
    for (size_t i = 0; i < keys.size(); ++i) {
      while (p != periods.end() && *p < keys[i]) ++p;
      if (!on(i, p != periods.end() && *p == keys[i])) return;
    }
    return;
  }
  for (size_t i = 0; i < keys.size(); ++i)
    if (!on(i, std::binary_search(periods.begin(), periods.end(), keys[i]))) return;
}

// Refuses the first key inside the part that is not one of `periods` (the
// timeline's period starts at the dataset's resolution), naming the
// argument ("data" or "variables"), the dataset and the resolution.
void check_period_starts(std::span<const Instant> keys, const std::vector<Instant>& periods, const Span& part,
                         PyObject* tz, const char* argument, PyObject* dataset, PyObject* component) {
  size_t missing = keys.size();
  match_each(keys, periods, [&](size_t i, bool found) {
    if (found || !part.holds(keys[i])) return true;
    missing = i;
    return false;
  });
  if (missing < keys.size()) refuse_not_a_start(keys[missing], tz, argument, dataset, component);
}

// The position among `keys` of the key that gives the value of the period
// of `period` that the part begins inside (the first of `periods` lies in
// it): the key at that period's own start, or at the caller's first step
// where that lies in the period before the part; -1 when the part begins at
// a period start, no such key is given, or it is the part's first step. The
// other keys of that period before the part are checked as keys inside it
// are, and the two keys at once are refused.

Py_ssize_t cut_period_position(std::span<const Instant> keys, const std::vector<Instant>& periods,
                               Instant caller_first, Period period, PyObject* tz, const char* argument,
                               PyObject* dataset, PyObject* component) {
  if (periods.empty()) return -1;
  const Instant f = periods.front();
  const auto at_first = local_at(f.us, tz);
  if (!at_first) return -1;
  const Key cut = key_of(*at_first, period);
  const auto before_first = local_at(f.us - 1, tz);
  if (!before_first || key_of(*before_first, period) != cut) return -1;  // the part begins a period
  // The keys that may lie in the cut period before the first step, latest
  // first (those of the period are the latest run of them), and one at the
  // first step itself: the caller's first step, or no period start.
  const int64_t reach = f.us - longest(period);
  std::vector<Py_ssize_t> near;
  for (size_t i = 0; i < keys.size(); ++i) {
    const Instant& k = keys[i];
    if (k == f && f != caller_first) refuse_not_a_start(k, tz, argument, dataset, component);
    if (k.us >= reach && !(f < k)) near.push_back(static_cast<Py_ssize_t>(i));
  }
  std::sort(near.begin(), near.end(), [&](Py_ssize_t a, Py_ssize_t b) { return keys[b] < keys[a]; });
  Py_ssize_t own = -1, first_step = -1;
  for (Py_ssize_t i : near) {
    const Instant& k = keys[static_cast<size_t>(i)];
    const auto t = local_at(k.us, tz);
    if (!t || key_of(*t, period) != cut) break;
    if (k == caller_first) {
      first_step = i;
      continue;
    }
    // Only a whole microsecond whose previous one lies in another period
    // starts the period.
    const auto previous = k.ns == 0 ? local_at(k.us - 1, tz) : std::nullopt;
    if (!previous || key_of(*previous, period) == cut)
      refuse_not_a_start(k, tz, argument, dataset, component);
    own = i;
  }
  if (own >= 0 && first_step >= 0) {
    Ref own_start = stamp_of(keys[static_cast<size_t>(own)], tz);
    Ref first = stamp_of(caller_first, tz);
    Ref text = check(PyObject_Str(getattr(dataset, "resolution").get()));
    refuse(PyExc_ValueError, argument, dataset,
           "gives the %U period from %S twice: at its start and at %S, where the window starts; give one "
           "value",
           text.get(), own_start.get(), first.get());
  }
  if (own >= 0) return own;
  // A key at the first step itself is where the run looks already.
  return first_step >= 0 && keys[static_cast<size_t>(first_step)] != f ? first_step : -1;
}

// `index` with its label at `position` replaced by the first of `starts`.
Ref relabelled_at_first_start(PyObject* index, Py_ssize_t position, PyObject* starts) {
  Ref first = check(PySequence_GetItem(starts, 0));
  Ref inserted = call_method(index, "insert", integer(position), first);
  return call_method(inserted.get(), "delete", integer(position + 1));
}

// The data series (its keys' instants `keys`, in its order) cut to the keys
// the part reads: those inside it, and the one at `cut` (the key of
// cut_period_position), labelled as the first of `starts`; the series itself
// when there is nothing to change. The engine need not read the others (a
// key far in the past leaves the nanoseconds pandas 2 converts it to).
Ref data_on_part(PyObject* series, std::span<const Instant> keys, const Span& part, Py_ssize_t cut,
                 PyObject* starts) {
  std::vector<npy_intp> kept;
  kept.reserve(keys.size());
  Py_ssize_t cut_at = -1;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (static_cast<Py_ssize_t>(i) == cut) cut_at = static_cast<Py_ssize_t>(kept.size());
    if (part.holds(keys[i]) || static_cast<Py_ssize_t>(i) == cut) kept.push_back(static_cast<npy_intp>(i));
  }
  Ref out = Ref::borrow(series);
  if (kept.size() < keys.size()) {
    npy_intp n = static_cast<npy_intp>(kept.size());
    Ref positions = check(PyArray_SimpleNew(1, &n, NPY_INTP));
    std::copy(kept.begin(), kept.end(),
              static_cast<npy_intp*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(positions.get()))));
    out = call_method(series, "take", positions);
  }
  if (cut_at < 0) return out;
  return call_method(out.get(), "set_axis",
                     relabelled_at_first_start(getattr(out.get(), "index").get(), cut_at, starts));
}

// `series` (a VariableSeries) without the elements whose stamps are not
// among `periods`, the element at `cut` (the key of cut_period_position)
// kept as the first start's; the series itself when there is nothing to
// change.
Ref variables_on(PyObject* series, PyObject* starts, const std::vector<Instant>& periods,
                 const Instant* cut) {
  Ref index = getattr(series, "index");
  Ref mask;
  Py_ssize_t cut_at = -1;
  if (Ref instants = index_instants(index.get())) {
    auto stamps = instants_of(instants.get());
    npy_intp n = static_cast<npy_intp>(stamps.size());
    mask = check(PyArray_SimpleNew(1, &n, NPY_BOOL));
    auto* m = static_cast<npy_bool*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(mask.get())));
    bool every = true;
    match_each(stamps, periods, [&](size_t i, bool found) {
      if (cut && stamps[i] == *cut) {
        found = true;
        cut_at = static_cast<Py_ssize_t>(i);
      }
      m[i] = found;
      every = every && found;
      return true;
    });
    if (every && cut_at < 0) return Ref::borrow(series);
  } else {
    mask = call_method(index.get(), "isin", starts);
    int every = PyObject_IsTrue(call_method(mask.get(), "all").get());
    check_status(every);
    if (every) return Ref::borrow(series);
  }
  if (cut_at < 0) return call_method(series, "gather", mask);
  // The element of the cut period stands at the window's first step.
  Ref positions = call_method(mask.get(), "nonzero");
  positions = check(PySequence_GetItem(positions.get(), 0));
  Ref kept = call_method(index.get(), "take", positions);
  Ref at = check(PyNumber_Index(call_method(positions.get(), "searchsorted", integer(cut_at)).get()));
  const Py_ssize_t position = PyLong_AsSsize_t(at.get());
  if (position == -1 && PyErr_Occurred()) throw PyError{};
  return call_method(series, "gather", positions, relabelled_at_first_start(kept.get(), position, starts));
}

// Refuses variables (a VariableSeries cut to the part) that leave one of
// its periods without a variable, naming the first and the window [start,
// end) the caller asked for.
void check_variables_cover(PyObject* series, PyObject* starts, const std::vector<Instant>& periods,
                           PyObject* dataset, PyObject* start, PyObject* end) {
  Ref index = getattr(series, "index");
  const Py_ssize_t have = PyObject_Length(index.get());
  if (have < 0) throw PyError{};
  if (static_cast<size_t>(have) >= periods.size()) return;
  Ref stamps = index_instants(index.get());
  if (!stamps) return;  // the engine names the shortfall
  std::vector<Instant> given(instants_of(stamps.get()).begin(), instants_of(stamps.get()).end());
  std::sort(given.begin(), given.end());
  for (const Instant& p : periods) {
    if (std::binary_search(given.begin(), given.end(), p)) continue;
    Ref period = stamp_of(p, getattr(starts, "tz").get());
    Ref resolution = check(PyObject_Str(getattr(dataset, "resolution").get()));
    refuse(PyExc_ValueError, "variables", dataset,
           "hold no variable for the %U period from %S, which the window from %S to %S takes in; a model "
           "needs one for each %U period of its window",
           resolution.get(), period.get(), start, end, resolution.get());
  }
}

// domain.build_timeline([component], {}, holidays, start_time=..., end_time=...)
Ref part_timeline(PyObject* component, PyObject* holidays, const Part& part) {
  Ref components = list({component});
  Ref no_inputs = check(PyDict_New());
  return call(global_attr("domain", "build_timeline"), components, no_inputs, Ref::borrow(holidays),
              kw("start_time", part.start), kw("end_time", part.end));
}

}  // namespace

PricedPart priced_part(PyObject* component, PyObject* start, PyObject* end, PyObject* holidays,
                       PyObject* datasets, std::span<const Input> inputs) {
  require_datetime_api();
  Ref tz = call(global_attr("domain", "timezone_from_str"), getattr(component, "timezone"));
  const Part part = part_of_window(component, tz.get(), start, end);
  auto keys_of = [](const Input& in) {
    return in.instants.get() == Py_None ? std::span<const Instant>{} : instants_of(in.instants.get());
  };
  // The part alone makes the timeline: no input widens it.
  PricedPart out{part_timeline(component, holidays, part), check(PyDict_New())};
  for (size_t i = 0; i < inputs.size(); ++i) {
    PyObject* ds = PyList_GET_ITEM(datasets, static_cast<Py_ssize_t>(i));
    const Input& in = inputs[i];
    Ref resolution = getattr(ds, "resolution");
    Ref starts = call_method(out.timeline.get(), "get_as", resolution);
    const std::vector<Instant> periods = period_instants(starts.get());
    const auto keys = keys_of(in);
    Py_ssize_t cut = -1;
    if (in.instants.get() != Py_None) {
      if (const auto period = period_of(resolution.get()))
        cut = cut_period_position(keys, periods, part.caller_first, *period, tz.get(), name_of(in.argument),
                                  ds, component);
      check_period_starts(keys, periods, part.span, tz.get(), name_of(in.argument), ds, component);
    }
    Ref value = in.value;
    if (in.argument == Argument::Variables) {
      // Variables outside the component's part are not its own.
      value = variables_on(value.get(), starts.get(), periods,
                           cut < 0 ? nullptr : &keys[static_cast<size_t>(cut)]);
      check_variables_cover(value.get(), starts.get(), periods, ds, start, end);
    } else {
      value = data_on_part(value.get(), keys, part.span, cut, starts.get());
    }
    check_status(PyDict_SetItem(out.inputs.get(), ds, value.get()));
  }
  return out;
}

}  // namespace zz::logic
