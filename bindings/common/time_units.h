// Lengths of time as integer counts of the units instants are kept in, and
// the resolutions pandas keeps datetimes in: the one table every module's
// arithmetic on instants reads. Microseconds are what datetime.datetime and
// timedelta hold (and pandas 3's datetimes by default), nanoseconds pandas'
// finest resolution (pandas 2's default); each length is derived from the
// second, so the two columns cannot disagree.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zz {

inline constexpr int64_t kMinutesPerHour = 60;
inline constexpr int64_t kSecondsPerMinute = 60;
inline constexpr int64_t kSecondsPerHour = kMinutesPerHour * kSecondsPerMinute;
inline constexpr int64_t kSecondsPerDay = 24 * kSecondsPerHour;

inline constexpr int64_t kMicrosPerSecond = 1'000'000;
inline constexpr int64_t kMicrosPerMinute = kSecondsPerMinute * kMicrosPerSecond;
inline constexpr int64_t kMicrosPerQuarterHour = 15 * kMicrosPerMinute;  // a timeline's step
inline constexpr int64_t kMicrosPerHour = kSecondsPerHour * kMicrosPerSecond;
inline constexpr int64_t kMicrosPerDay = kSecondsPerDay * kMicrosPerSecond;

inline constexpr int64_t kNanosPerMicro = 1'000;
inline constexpr int64_t kNanosPerMilli = 1'000 * kNanosPerMicro;
inline constexpr int64_t kNanosPerSecond = kMicrosPerSecond * kNanosPerMicro;
inline constexpr int64_t kNanosPerMinute = kMicrosPerMinute * kNanosPerMicro;
inline constexpr int64_t kNanosPerQuarterHour = kMicrosPerQuarterHour * kNanosPerMicro;
inline constexpr int64_t kNanosPerHour = kMicrosPerHour * kNanosPerMicro;
inline constexpr int64_t kNanosPerDay = kMicrosPerDay * kNanosPerMicro;

// The resolutions pandas keeps datetimes in, coarsest first: the unit's
// name, nanoseconds per tick, and numpy's dtype of its ticks.
struct TimeUnit {
  const char* name;
  int64_t nanos;
  const char* m8;
  constexpr int64_t per_second() const { return kNanosPerSecond / nanos; }
};
inline constexpr TimeUnit kTimeUnits[] = {{"s", kNanosPerSecond, "M8[s]"},
                                          {"ms", kNanosPerMilli, "M8[ms]"},
                                          {"us", kNanosPerMicro, "M8[us]"},
                                          {"ns", 1, "M8[ns]"}};
inline constexpr size_t kMicrosecondUnit = 2, kNanosecondUnit = 3;

}  // namespace zz
