/*
 * Converts Timestamp values to and from text. Formatting adds the stored offset to the Unix
 * seconds and splits the result into a day number and a second of day. The day number is turned
 * into a date with std::chrono's civil calendar, and parsing runs the same steps in reverse, so
 * neither does any zone lookup. Only Now asks the system, through localtime_r, for the offset in
 * force at that moment. Reader is a small forward cursor used only by ParseRFC3339.
 */
#include "singbox/timestamp.h"

#include <time.h>

#include <chrono>
#include <cstdio>

#include "base/text.h"

namespace corvane::singbox {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

struct Civil {
  int year, month, day, hour, minute, second;
};

// Wall-clock fields of the moment as seen in its own offset.
Civil civil(const Timestamp& t) {
  std::int64_t local = t.seconds + t.offset;
  // Division truncates toward zero, so a moment before 1970 gives a negative remainder, and
  // shifting it up by a day keeps second_of_day in 0..86399. Example: local = -1 gives day -1 and
  // second 86399, which is 1969-12-31 23:59:59.
  std::int64_t day_number = local / 86400;
  std::int64_t second_of_day = local % 86400;
  if (second_of_day < 0) {
    second_of_day += 86400;
    --day_number;
  }
  year_month_day date{sys_days{days{day_number}}};
  return {int(date.year()),          int(unsigned(date.month())),  int(unsigned(date.day())),
          int(second_of_day / 3600), int(second_of_day / 60 % 60), int(second_of_day % 60)};
}

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  // Reads exactly `count` ASCII digits and fails on any shortfall; on failure `out` may hold a
  // partial value.
  bool Digits(int count, int& out) {
    out = 0;
    for (int i = 0; i < count; ++i) {
      if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') return false;
      out = out * 10 + (s_[pos_++] - '0');
    }
    return true;
  }
  bool Char(char c) {
    if (pos_ >= s_.size() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool Peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool PeekDigit() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }
  // Callers check PeekDigit first, because Next itself does no bounds check.
  char Next() { return s_[pos_++]; }
  bool AtEnd() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

Timestamp Timestamp::Now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  Timestamp t;
  t.seconds = now.tv_sec;
  t.nanos = static_cast<std::int32_t>(now.tv_nsec);
  t.offset = static_cast<std::int32_t>(local.tm_gmtoff);
  return t;
}

std::string FormatDateTime(const Timestamp& t) {
  Civil c = civil(t);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day,
                c.hour, c.minute, c.second);
  return buffer;
}

std::string FormatRFC3339Nano(const Timestamp& t) {
  std::string out = FormatDateTime(t);
  // Index 10 is the space after the YYYY-MM-DD date, and it becomes the RFC 3339 date/time
  // separator.
  out[10] = 'T';
  if (t.nanos != 0) {
    char fraction[16];
    // The nanoseconds are printed as nine zero-padded digits and then have their trailing zeros
    // trimmed: 500000000 gives ".500000000" and then ".5". Nonzero nanoseconds always leave at
    // least one digit, so the point is never left bare.
    std::snprintf(fraction, sizeof fraction, ".%09d", t.nanos);
    std::string digits = fraction;
    while (digits.back() == '0') digits.pop_back();
    out += digits;
  }
  if (t.offset == 0) {
    out += 'Z';
  } else {
    // Offsets are shown to the minute, and any leftover seconds are dropped. Example: -19800 gives
    // 330 minutes, written "-05:30".
    int minutes = (t.offset < 0 ? -t.offset : t.offset) / 60;
    char zone[16];
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", t.offset < 0 ? '-' : '+', minutes / 60,
                  minutes % 60);
    out += zone;
  }
  return out;
}

Result<Timestamp> ParseRFC3339(std::string_view text) {
  auto fail = [&] {
    return Fail("parsing time " + text::Quote(text) + " as RFC 3339: invalid time");
  };
  Reader r(text);
  int year, month, day, hour, minute, second;
  if (!r.Digits(4, year) || !r.Char('-') || !r.Digits(2, month) || !r.Char('-') ||
      !r.Digits(2, day) || !r.Char('T') || !r.Digits(2, hour) || !r.Char(':') ||
      !r.Digits(2, minute) || !r.Char(':') || !r.Digits(2, second)) {
    return fail();
  }
  year_month_day date{std::chrono::year{year}, std::chrono::month{unsigned(month)},
                      std::chrono::day{unsigned(day)}};
  // date.ok() rejects days the month lacks, such as 02-30, or 02-29 outside leap years; a second
  // of 60 is rejected too.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return fail();

  std::int32_t nanos = 0;
  if (r.Char('.')) {
    if (!r.PeekDigit()) return fail();
    // Each fraction digit is weighted one place lower, starting at tenths of a second expressed in
    // nanoseconds. After nine digits the scale reaches 0, so further digits are consumed but add
    // nothing. Example: ".25" gives 200000000 + 50000000.
    int scale = 100000000;
    while (r.PeekDigit()) {
      int digit = r.Next() - '0';
      nanos += digit * scale;
      scale /= 10;
    }
  }

  std::int32_t offset = 0;
  if (!r.Char('Z')) {
    // The sign is noted before Char consumes it, because it can no longer be seen afterwards.
    bool negative = r.Peek('-');
    if (!r.Char('+') && !r.Char('-')) return fail();
    int oh, om;
    if (!r.Digits(2, oh) || !r.Char(':') || !r.Digits(2, om) || oh > 23 || om > 59) return fail();
    offset = (oh * 3600 + om * 60) * (negative ? -1 : 1);
  }
  if (!r.AtEnd()) return fail();

  Timestamp t;
  std::int64_t day_number = sys_days{date}.time_since_epoch().count();
  // The offset is subtracted to reach UTC: 09:00 at +08:00 is 01:00 UTC of the same day.
  t.seconds = day_number * 86400 + hour * 3600 + minute * 60 + second - offset;
  t.nanos = nanos;
  t.offset = offset;
  return t;
}

}  // namespace corvane::singbox
