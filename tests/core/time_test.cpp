#include "core/time/time.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::chrono;
using ombrel::core::DateTime;
using ombrel::core::DateTimeError;

DateTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, std::uint32_t nanos = 0) {
  DateTime t;
  t.seconds = sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
  t.nanos = nanos;
  return t;
}

TEST(Rfc3339, WritesUtcWithTheFewestFractionDigitsThatHoldTheValue) {
  struct Case {
    DateTime t;
    const char* text;
  } cases[] = {
      {at(2026, 3, 1, 8, 15, 30), "2026-03-01T08:15:30Z"},
      {at(2026, 3, 1, 8, 15, 30, 500'000'000), "2026-03-01T08:15:30.500Z"},
      {at(2026, 3, 1, 8, 15, 30, 250'000'000), "2026-03-01T08:15:30.250Z"},
      {at(2026, 3, 1, 8, 15, 30, 123'456'000), "2026-03-01T08:15:30.123456Z"},
      {at(2026, 3, 1, 8, 15, 30, 1'000), "2026-03-01T08:15:30.000001Z"},
      {at(2026, 3, 1, 8, 15, 30, 123'456'789), "2026-03-01T08:15:30.123456789Z"},
      {at(2026, 3, 1, 8, 15, 30, 1), "2026-03-01T08:15:30.000000001Z"},
      {at(1970, 1, 1, 0, 0, 0), "1970-01-01T00:00:00Z"},
      {at(1, 1, 1, 0, 0, 0), "0001-01-01T00:00:00Z"},
      {at(9999, 12, 31, 23, 59, 59, 999'999'999), "9999-12-31T23:59:59.999999999Z"},
      // A leap second is held as :59 with the nanoseconds running past one
      // second, and written as second 60.
      {at(2016, 12, 31, 23, 59, 59, 1'000'000'000), "2016-12-31T23:59:60Z"},
      {at(2016, 12, 31, 23, 59, 59, 1'500'000'000), "2016-12-31T23:59:60.500Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(ombrel::core::format_rfc3339(c.t), c.text);
}

TEST(Rfc3339, TimeTextEndsInTheOffset) {
  DateTime t = at(2026, 3, 1, 23, 15, 30, 250'000'000);
  EXPECT_EQ(ombrel::core::format_time_text(t), "2026-03-01T23:15:30.250+00:00");
  EXPECT_EQ(ombrel::core::format_time_text(t, minutes{120}), "2026-03-02T01:15:30.250+02:00");
  EXPECT_EQ(ombrel::core::format_time_text(at(2026, 3, 1, 2, 0, 0), minutes{-330}), "2026-02-28T20:30:00-05:30");
}

TEST(Rfc3339, ReadsTheAcceptedFormsAndWritesThemBackInUtc) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2026-03-01T08:15:30Z", "2026-03-01T08:15:30Z"},
      {"2026-03-01t08:15:30z", "2026-03-01T08:15:30Z"},
      {"2026-03-01 08:15:30+02:00", "2026-03-01T06:15:30Z"},
      {"2026-03-01T00:15:30-01:30", "2026-03-01T01:45:30Z"},
      {"2026-03-01T00:15:30+0130", "2026-02-28T22:45:30Z"},
      {"2026-01-01T00:30:00+01:00", "2025-12-31T23:30:00Z"},
      {"2026-03-01T08:15:30.25UTC", "2026-03-01T08:15:30.250Z"},
      {"2026-03-01T08:15:30utc", "2026-03-01T08:15:30Z"},
      {"2026-03-01 08:15:30 UTC", "2026-03-01T08:15:30Z"},
      {"2026-03-01T08:15:30 +02:00", "2026-03-01T06:15:30Z"},
      {"2026-03-01T08:15:30.5Z \t\r\n", "2026-03-01T08:15:30.500Z"},
      {"2026-03-01T08:15:30.1234567891Z", "2026-03-01T08:15:30.123456789Z"},
      {"2026-03-01T08:15:30.000100Z", "2026-03-01T08:15:30.000100Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2016-12-31T23:59:60.25Z", "2016-12-31T23:59:60.250Z"},
      {"2017-01-01T00:59:60+01:00", "2016-12-31T23:59:60Z"},
      {"0000-01-01T00:00:00-00:01", "0000-01-01T00:01:00Z"},
      {"9999-12-31T23:59:59+23:59", "9999-12-31T00:00:59Z"},
  };
  for (const auto& c : cases) {
    auto t = ombrel::core::parse_rfc3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in << ": " << ombrel::core::date_time_error_message(t.error());
    EXPECT_EQ(ombrel::core::format_rfc3339(*t), c.out) << c.in;
  }
}

// Which text each kind of fault yields. The first fault in reading order
// decides; a field is range-checked as soon as it is read.
TEST(Rfc3339, RefusesWithTheErrorOfTheFirstFault) {
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"", "premature end of input"},
      {"2026-03-01", "premature end of input"},
      {"2026-03-01T08:15", "premature end of input"},
      {"2026-03-01T08:15:30", "premature end of input"},
      {"2026-03-01T08:15:30.", "premature end of input"},
      {"2026-03-01T08:15:30+02", "premature end of input"},
      {"2026-3-01T08:15:30Z", "input contains invalid characters"},
      {"2026/03/01T08:15:30Z", "input contains invalid characters"},
      {"2026-03-01X08:15:30Z", "input contains invalid characters"},
      {"2026-03-01T08:15:30.Z", "input contains invalid characters"},
      {"2026-03-01T08:15:30 ", "premature end of input"},
      {"2026-03-01T08:15:30+2:00", "input contains invalid characters"},
      {"2026-03-01T08:15:30GMT", "input contains invalid characters"},
      {" 2026-03-01T08:15:30Z", "input contains invalid characters"},
      {"2026-13-01T08:15:30Z", "input is out of range"},
      {"2026-00-10T08:15:30Z", "input is out of range"},
      {"2026-03-32T08:15:30Z", "input is out of range"},
      {"2026-02-30T08:15:30Z", "input is out of range"},
      {"2025-02-29T08:15:30Z", "input is out of range"},
      {"2026-04-31T08:15:30Z", "input is out of range"},
      {"2026-03-01T24:00:00Z", "input is out of range"},
      {"2026-03-01T08:60:00Z", "input is out of range"},
      {"2026-03-01T08:15:61Z", "input is out of range"},
      {"2026-03-01T08:15:30+24:00", "input is out of range"},
      {"2026-03-01T08:15:30+02:60", "input is out of range"},
      // In range as written, but year -1 or 10000 in UTC, which is never
      // written in a form that reads back.
      {"0000-01-01T00:00:00+00:01", "input is out of range"},
      {"9999-12-31T23:59:59-00:01", "input is out of range"},
      {"2026-13-01Tzz", "input is out of range"},
      {"2026-03-01T08:15:30Zjunk", "trailing input"},
      {"2026-03-01T08:15:30Z x", "trailing input"},
      {"2026-03-01T08:15:30+02:00:00", "trailing input"},
  };
  for (const auto& c : cases) {
    auto t = ombrel::core::parse_rfc3339(c.in);
    ASSERT_FALSE(t.has_value()) << c.in;
    EXPECT_EQ(ombrel::core::date_time_error_message(t.error()), c.error) << c.in;
  }
}

TEST(Rfc3339, EveryErrorKindHasItsText) {
  struct Case {
    DateTimeError e;
    const char* text;
  } cases[] = {
      {DateTimeError::invalid, "input contains invalid characters"},
      {DateTimeError::too_short, "premature end of input"},
      {DateTimeError::too_long, "trailing input"},
      {DateTimeError::out_of_range, "input is out of range"},
      {DateTimeError::impossible, "no possible date and time matching input"},
      {DateTimeError::not_enough, "input is not enough for unique date and time"},
      {DateTimeError::bad_format, "bad or unsupported format string"},
  };
  for (const auto& c : cases) EXPECT_EQ(ombrel::core::date_time_error_message(c.e), c.text);
}

TEST(Rfc3339, LeapSecondSortsBetweenItsNeighbours) {
  auto before = ombrel::core::parse_rfc3339("2016-12-31T23:59:59.9Z");
  auto leap = ombrel::core::parse_rfc3339("2016-12-31T23:59:60.1Z");
  auto after = ombrel::core::parse_rfc3339("2017-01-01T00:00:00Z");
  ASSERT_TRUE(before && leap && after);
  EXPECT_TRUE(leap->is_leap_second());
  EXPECT_LT(*before, *leap);
  EXPECT_LT(*leap, *after);
  // As a plain time point the leap second folds onto the next minute.
  EXPECT_EQ(leap->time_point(), after->time_point() + milliseconds{100});
}

TEST(Rfc3339, TimePointRoundTrip) {
  auto tp = sys_days{year{2026} / 3 / 1} + hours{8} + nanoseconds{123'456'789};
  DateTime t = DateTime::from_time_point(tp);
  EXPECT_EQ(t.time_point(), tp);
  EXPECT_EQ(ombrel::core::format_rfc3339(t), "2026-03-01T08:00:00.123456789Z");
  auto before_epoch = sys_days{year{1969} / 12 / 31} + hours{23} + nanoseconds{999'999'999'000};
  EXPECT_EQ(ombrel::core::format_rfc3339(DateTime::from_time_point(before_epoch)), "1969-12-31T23:16:39.999999Z");
}

// Dates a text may carry but a nanosecond time point cannot: before
// 1677-09-21 and after 2262-04-11.
TEST(Rfc3339, DatesBeyondNanosecondTimePointsKeepTheirOrder) {
  using ombrel::core::millis_between;
  using ombrel::core::time_between;
  const DateTime now = at(2026, 3, 1, 8, 15, 30, 250'000'000);
  struct Case {
    const char* text;
    bool before_now;
  };
  for (const Case& c : {Case{"0000-01-01T00:00:00Z", true}, Case{"1442-06-15T12:00:00Z", true},
                        Case{"2611-06-15T12:00:00Z", false}, Case{"9999-12-31T23:59:60.5Z", false}}) {
    auto t = ombrel::core::parse_rfc3339(c.text);
    ASSERT_TRUE(t) << c.text;
    // Held at the nearer end of what a time point spans, never wrapped round.
    EXPECT_EQ(t->time_point(), c.before_now ? sys_time<nanoseconds>::min() : sys_time<nanoseconds>::max()) << c.text;
    EXPECT_EQ(time_between(*t, now), c.before_now ? nanoseconds::max() : nanoseconds::min()) << c.text;
    EXPECT_EQ(time_between(now, *t), c.before_now ? nanoseconds::min() : nanoseconds::max()) << c.text;
    EXPECT_EQ(millis_between(*t, *t), milliseconds{0}) << c.text;
  }
  // Within what nanoseconds hold the difference is exact, both ways.
  const DateTime earlier = at(1700, 1, 1, 0, 0, 0, 1);
  const DateTime later = at(1980, 1, 1, 0, 0, 0);
  const auto span = sys_days{year{1980} / 1 / 1} - sys_days{year{1700} / 1 / 1};
  EXPECT_EQ(time_between(earlier, later), duration_cast<nanoseconds>(span) - nanoseconds{1});
  EXPECT_EQ(time_between(later, earlier), nanoseconds{1} - duration_cast<nanoseconds>(span));
  // Milliseconds are exact across the whole range of years, truncated
  // toward zero as a duration cast does.
  const DateTime first = at(0, 1, 1, 0, 0, 0);
  const DateTime last = at(9999, 12, 31, 23, 59, 59, 999'999'999);
  const auto whole = sys_days{year{9999} / 12 / 31} + hours{23} + minutes{59} + seconds{59} - sys_days{year{0} / 1 / 1};
  EXPECT_EQ(millis_between(first, last), duration_cast<milliseconds>(whole) + milliseconds{999});
  EXPECT_EQ(millis_between(last, first), -(duration_cast<milliseconds>(whole) + milliseconds{999}));
  EXPECT_EQ(millis_between(at(2026, 3, 1, 8, 0, 0, 999'500'000), at(2026, 3, 1, 8, 0, 1)), milliseconds{0});
  EXPECT_EQ(millis_between(at(2026, 3, 1, 8, 0, 1), at(2026, 3, 1, 8, 0, 0, 999'500'000)), milliseconds{0});
}

}  // namespace
