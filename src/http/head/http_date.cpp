#include "http/head/http_date.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <string>

#include "core/runtime/per_thread.hpp"

namespace ombrel::http {

namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
long long days_from_civil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

bool read_number(std::string_view& s, std::size_t digits, int& out) {
  if (s.size() < digits) return false;
  for (std::size_t i = 0; i < digits; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  std::from_chars(s.data(), s.data() + digits, out);
  s.remove_prefix(digits);
  return true;
}

bool expect(std::string_view& s, std::string_view lit) {
  if (!s.starts_with(lit)) return false;
  s.remove_prefix(lit.size());
  return true;
}

bool read_month(std::string_view& s, int& month) {
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (s.starts_with(kMonths[i])) {
      month = static_cast<int>(i) + 1;
      s.remove_prefix(3);
      return true;
    }
  }
  return false;
}

bool read_time(std::string_view& s, int& h, int& mi, int& se) {
  return read_number(s, 2, h) && expect(s, ":") && read_number(s, 2, mi) && expect(s, ":") && read_number(s, 2, se);
}

std::optional<std::time_t> assemble(int year, int month, int day, int h, int mi, int se) {
  if (month < 1 || month > 12 || day < 1 || day > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  long long days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return static_cast<std::time_t>(days * 86400 + h * 3600 + mi * 60 + se);
}

}  // namespace

std::string format_http_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[static_cast<std::size_t>(tm.tm_wday)].data(),
                tm.tm_mday, kMonths[static_cast<std::size_t>(tm.tm_mon)].data(), tm.tm_year + 1900, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<std::time_t> parse_http_date(std::string_view text) {
  int day = 0, month = 0, year = 0, h = 0, mi = 0, se = 0;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  for (auto d : kDays) {
    std::string_view s = text;
    if (expect(s, d) && expect(s, ", ")) {
      if (read_number(s, 2, day) && expect(s, " ") && read_month(s, month) && expect(s, " ") && read_number(s, 4, year) &&
          expect(s, " ") && read_time(s, h, mi, se) && s == " GMT") {
        return assemble(year, month, day, h, mi, se);
      }
      return std::nullopt;
    }
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  for (auto d : kLongDays) {
    std::string_view s = text;
    if (expect(s, d) && expect(s, ", ")) {
      if (read_number(s, 2, day) && expect(s, "-") && read_month(s, month) && expect(s, "-") && read_number(s, 2, year) &&
          expect(s, " ") && read_time(s, h, mi, se) && s == " GMT") {
        year += year < 70 ? 2000 : 1900;
        return assemble(year, month, day, h, mi, se);
      }
      return std::nullopt;
    }
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  for (auto d : kDays) {
    std::string_view s = text;
    if (expect(s, d) && expect(s, " ")) {
      if (!read_month(s, month) || !expect(s, " ")) return std::nullopt;
      if (expect(s, " ")) {
        if (!read_number(s, 1, day)) return std::nullopt;
      } else if (!read_number(s, 2, day)) {
        return std::nullopt;
      }
      if (expect(s, " ") && read_time(s, h, mi, se) && expect(s, " ") && read_number(s, 4, year) && s.empty()) {
        return assemble(year, month, day, h, mi, se);
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

namespace {

constexpr std::string_view kDateLinePrefix = "date: ";

// The line is made once a second per thread; both forms are views into it.
std::string_view date_line_now() {
  struct Cache {
    std::time_t second = 0;
    std::string line;
  };
  Cache& cache = core::thread_scratch<Cache>();
  const std::time_t now = std::time(nullptr);
  if (now != cache.second || cache.line.empty()) {
    cache.second = now;
    cache.line.assign(kDateLinePrefix);
    cache.line += format_http_date(now);
    cache.line += "\r\n";
  }
  return cache.line;
}

}  // namespace

std::string_view cached_http_date() {
  std::string_view line = date_line_now();
  return line.substr(kDateLinePrefix.size(), line.size() - kDateLinePrefix.size() - 2);
}

std::string_view cached_http_date_line() { return date_line_now(); }

}  // namespace ombrel::http
