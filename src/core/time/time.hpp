#pragma once

// RFC 3339 date-times as the service writes and reads them.
//
// Written: always UTC, "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z"; the
// fraction is left out at a whole second and otherwise has 3, 6 or 9 digits,
// the fewest that hold the value exactly. The "time text" form is the same
// with "+00:00" (or a local offset) in place of "Z".
//
// Read: date, then "T", "t" or one space, then the time with an optional
// fraction (digits past the ninth are ignored), then the zone, which white
// space may precede: "Z", "z", "UTC" in any case, or "+hh:mm" / "-hh:mm" (the
// colon may be left out); white space after the zone is ignored. A value with
// an offset is converted to UTC.

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ombrel::core {

// A moment in UTC with nanosecond precision that can also stand inside a leap
// second. A leap second is held the way it is written: `seconds` is the :59
// second before it and `nanos` runs on past one second (1'000'000'000 and
// up), so it prints as second 60 and still sorts between :59 and the next :00.
struct DateTime {
  std::chrono::sys_seconds seconds{};
  std::uint32_t nanos = 0;

  static DateTime from_time_point(std::chrono::sys_time<std::chrono::nanoseconds> t);
  // A leap second maps onto the first second of the next minute. A
  // nanosecond time point spans only 1677-09-21 to 2262-04-11, while a date
  // read from text may be anywhere in years 0000 to 9999: outside the span
  // the result is held at its nearer end. Take ages with time_between, not by
  // subtracting two of these.
  std::chrono::sys_time<std::chrono::nanoseconds> time_point() const;
  bool is_leap_second() const { return nanos >= 1'000'000'000u; }

  friend auto operator<=>(const DateTime&, const DateTime&) = default;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// Why a date-time text did not read. The message texts are what reading
// errors show; see date_time_error_message.
//  invalid      a character that cannot stand where it is
//  too_short    the text ends before the date-time is complete
//  too_long     something other than white space follows the zone
//  out_of_range a field beyond its range (month 13, hour 24, minute 60,
//               second 61, offset beyond 23:59) or a day the month lacks
//               (February 30)
//  impossible, not_enough, bad_format
//               part of the same family of texts; the fixed RFC 3339 form
//               read here never yields them
enum class DateTimeError : std::uint8_t {
  invalid,
  too_short,
  too_long,
  out_of_range,
  impossible,
  not_enough,
  bad_format,
};

std::string_view date_time_error_message(DateTimeError e);

// `to` minus `from`, taken in whole seconds first, so that any two
// date-times (a year 0000 and a year 9999 among them) give their true order;
// beyond what nanoseconds hold (about 292 years either way) the result is
// held at nanoseconds' least or greatest value.
std::chrono::nanoseconds time_between(const DateTime& from, const DateTime& to);
// The same, in milliseconds truncated toward zero; exact for every pair.
std::chrono::milliseconds millis_between(const DateTime& from, const DateTime& to);

std::expected<DateTime, DateTimeError> parse_rfc3339(std::string_view text);

// "2026-03-01T08:15:30.250Z"
std::string format_rfc3339(const DateTime& t);
void append_rfc3339(std::string& out, const DateTime& t);

// "2026-03-01T08:15:30.250+00:00"
std::string format_time_text(const DateTime& t);
// The same moment as wall-clock time at `offset` east of UTC, ending in that
// offset ("+02:00", "-05:30").
std::string format_time_text(const DateTime& t, std::chrono::minutes offset);

}  // namespace ombrel::core
