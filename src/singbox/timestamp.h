// A moment together with the zone offset it was recorded in, as the engine state file keeps its
// start time: written in RFC 3339 with trimmed fractional seconds and read back exactly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::singbox {

// A moment in time (Unix seconds and nanoseconds) and the UTC offset it is shown in. The
// default value is the zero time, 0001-01-01T00:00:00Z.
struct Timestamp {
  static constexpr std::int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  std::int64_t seconds = kZeroSeconds;
  std::int32_t nanos = 0;
  // Seconds east of UTC.
  std::int32_t offset = 0;

  // The current moment in the machine's local zone.
  static Timestamp Now();

  // True for the zero time, which stands for "no time recorded".
  bool IsZero() const { return seconds == kZeroSeconds && nanos == 0; }

  bool operator==(const Timestamp&) const = default;
};

// RFC 3339 with up to nine fraction digits, trailing zeros (and a bare point) removed, and "Z"
// for a zero offset: "2025-03-07T09:05:02.5+08:00".
std::string FormatRFC3339Nano(const Timestamp& t);

// "2025-03-07 09:05:02": date and time to the second in the recorded offset, without the zone.
std::string FormatDateTime(const Timestamp& t);

// Reads an RFC 3339 text (an optional fraction of any length, of which nine digits count; "Z" or
// a "+hh:mm"/"-hh:mm" offset). Fails with a message naming the text when it is not one.
Result<Timestamp> ParseRFC3339(std::string_view text);

}  // namespace corvane::singbox
