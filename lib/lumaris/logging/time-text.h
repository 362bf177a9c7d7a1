// The time and duration texts of the records, written at a write position: what the encoders'
// fields need of them, out of line as before.
#pragma once

#include <cstddef>
#include <cstdint>

namespace logging::detail {

// The room putSeconds takes: nanoseconds / 1e9 lies within 9.3e9, so the fixed form has at
// most 10 integer digits, or a point and 9 zeros before 17 significant digits; with the stores
// past the end that putDigits makes, it stays within 40 bytes.
constexpr std::size_t kSecondsRoom = 40;

// nanoseconds / 1e9 in the fewest digits that read back the same, at `at`; returns the end.
char* putSeconds(char* at, std::int64_t nanoseconds);

// The room putDuration takes: 25 bytes for "-2562047h47m16.854775808s", and the stores past
// the end that putDigits makes.
constexpr std::size_t kDurationRoom = 40;

// The duration text of nanoseconds at `at`; returns the end.
char* putDuration(char* at, std::int64_t nanoseconds);

// The room putLocalTime takes, all of which it stores: a year of up to 11 characters, the rest
// of the date and time, the milliseconds and the zone fit.
constexpr std::size_t kLocalTimeRoom = 40;

// 2022-05-13T15:27:55.123+0200 in the local zone ("Z" at offset zero) at `at`; milliseconds are
// cut. zoneKey names the zone setting: the thread's text of the current second is reused only
// for the same key. Returns the end.
char* putLocalTime(char* at, std::int64_t nanoseconds, std::uint64_t zoneKey);

}  // namespace logging::detail
