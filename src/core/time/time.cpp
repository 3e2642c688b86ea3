#include "core/time/time.hpp"

#include <cstdio>

namespace ombrel::core {

namespace {

using namespace std::chrono;

constexpr std::uint32_t kNanosPerSecond = 1'000'000'000u;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }
  void advance() { ++pos_; }
  std::string_view rest() const { return s_.substr(pos_); }

  // Exactly `width` digits.
  std::expected<int, DateTimeError> digits(int width) {
    int value = 0;
    for (int i = 0; i < width; ++i) {
      if (at_end()) return std::unexpected(DateTimeError::too_short);
      char c = peek();
      if (!is_digit(c)) return std::unexpected(DateTimeError::invalid);
      value = value * 10 + (c - '0');
      advance();
    }
    return value;
  }

  std::expected<void, DateTimeError> literal(char want) {
    if (at_end()) return std::unexpected(DateTimeError::too_short);
    if (peek() != want) return std::unexpected(DateTimeError::invalid);
    advance();
    return {};
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

// Fields are range-checked as soon as they are read, so the first fault in
// reading order decides the error.
std::expected<int, DateTimeError> field(Scanner& sc, int width, int lo, int hi) {
  auto v = sc.digits(width);
  if (!v) return v;
  if (*v < lo || *v > hi) return std::unexpected(DateTimeError::out_of_range);
  return v;
}

std::expected<int, DateTimeError> parse_zone(Scanner& sc) {
  if (sc.at_end()) return std::unexpected(DateTimeError::too_short);
  char c = sc.peek();
  if (c == 'Z' || c == 'z') {
    sc.advance();
    return 0;
  }
  std::string_view rest = sc.rest();
  if (rest.size() >= 3) {
    auto lower = [](char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 32) : ch; };
    if (lower(rest[0]) == 'u' && lower(rest[1]) == 't' && lower(rest[2]) == 'c') {
      sc.advance();
      sc.advance();
      sc.advance();
      return 0;
    }
  }
  if (c != '+' && c != '-') return std::unexpected(DateTimeError::invalid);
  int sign = c == '-' ? -1 : 1;
  sc.advance();
  auto hours = field(sc, 2, 0, 23);
  if (!hours) return hours;
  if (!sc.at_end() && sc.peek() == ':') sc.advance();
  auto minutes = field(sc, 2, 0, 59);
  if (!minutes) return minutes;
  return sign * (*hours * 60 + *minutes);
}

void append_digits(std::string& out, unsigned value, int width) {
  char buf[16];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

void append_year(std::string& out, int y) {
  if (y >= 0 && y <= 9999) {
    append_digits(out, static_cast<unsigned>(y), 4);
    return;
  }
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, "%+05d", y);
  out.append(buf, static_cast<std::size_t>(n));
}

void append_fraction(std::string& out, std::uint32_t nanos) {
  if (nanos == 0) return;
  out.push_back('.');
  if (nanos % 1'000'000 == 0) {
    append_digits(out, nanos / 1'000'000, 3);
  } else if (nanos % 1'000 == 0) {
    append_digits(out, nanos / 1'000, 6);
  } else {
    append_digits(out, nanos, 9);
  }
}

// Writes the wall-clock fields of `t` shifted by `offset`, without a zone.
void append_fields(std::string& out, const DateTime& t, minutes offset) {
  bool leap = t.is_leap_second();
  std::uint32_t nanos = leap ? t.nanos - kNanosPerSecond : t.nanos;
  sys_seconds local = t.seconds + offset;
  sys_days day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss<seconds> hms{local - day};
  append_year(out, static_cast<int>(ymd.year()));
  out.push_back('-');
  append_digits(out, static_cast<unsigned>(ymd.month()), 2);
  out.push_back('-');
  append_digits(out, static_cast<unsigned>(ymd.day()), 2);
  out.push_back('T');
  append_digits(out, static_cast<unsigned>(hms.hours().count()), 2);
  out.push_back(':');
  append_digits(out, static_cast<unsigned>(hms.minutes().count()), 2);
  out.push_back(':');
  append_digits(out, static_cast<unsigned>(hms.seconds().count()) + (leap ? 1u : 0u), 2);
  append_fraction(out, nanos);
}

}  // namespace

DateTime DateTime::from_time_point(sys_time<nanoseconds> t) {
  auto secs = floor<std::chrono::seconds>(t);
  return DateTime{secs, static_cast<std::uint32_t>((t - secs).count())};
}

namespace {

// `to` minus `from` in nanoseconds, wide enough for any pair of seconds.
__int128 nanos_between(const DateTime& from, const DateTime& to) {
  const __int128 secs = static_cast<__int128>(to.seconds.time_since_epoch().count()) -
                        static_cast<__int128>(from.seconds.time_since_epoch().count());
  return secs * kNanosPerSecond + (static_cast<__int128>(to.nanos) - static_cast<__int128>(from.nanos));
}

template <class Duration>
Duration saturated(__int128 count) {
  using Rep = typename Duration::rep;
  if (count > static_cast<__int128>(Duration::max().count())) return Duration::max();
  if (count < static_cast<__int128>(Duration::min().count())) return Duration::min();
  return Duration(static_cast<Rep>(count));
}

}  // namespace

sys_time<nanoseconds> DateTime::time_point() const {
  return sys_time<nanoseconds>(saturated<nanoseconds>(nanos_between(DateTime{}, *this)));
}

nanoseconds time_between(const DateTime& from, const DateTime& to) {
  return saturated<nanoseconds>(nanos_between(from, to));
}

milliseconds millis_between(const DateTime& from, const DateTime& to) {
  // Division of __int128 truncates toward zero, as duration_cast does.
  return saturated<milliseconds>(nanos_between(from, to) / 1'000'000);
}

std::string_view date_time_error_message(DateTimeError e) {
  switch (e) {
    case DateTimeError::invalid: return "input contains invalid characters";
    case DateTimeError::too_short: return "premature end of input";
    case DateTimeError::too_long: return "trailing input";
    case DateTimeError::out_of_range: return "input is out of range";
    case DateTimeError::impossible: return "no possible date and time matching input";
    case DateTimeError::not_enough: return "input is not enough for unique date and time";
    case DateTimeError::bad_format: return "bad or unsupported format string";
  }
  return "input contains invalid characters";
}

std::expected<DateTime, DateTimeError> parse_rfc3339(std::string_view text) {
  Scanner sc(text);
  auto y = field(sc, 4, 0, 9999);
  if (!y) return std::unexpected(y.error());
  if (auto r = sc.literal('-'); !r) return std::unexpected(r.error());
  auto mo = field(sc, 2, 1, 12);
  if (!mo) return std::unexpected(mo.error());
  if (auto r = sc.literal('-'); !r) return std::unexpected(r.error());
  auto d = field(sc, 2, 1, 31);
  if (!d) return std::unexpected(d.error());

  if (sc.at_end()) return std::unexpected(DateTimeError::too_short);
  if (char c = sc.peek(); c == 'T' || c == 't' || c == ' ') {
    sc.advance();
  } else {
    return std::unexpected(DateTimeError::invalid);
  }

  auto h = field(sc, 2, 0, 23);
  if (!h) return std::unexpected(h.error());
  if (auto r = sc.literal(':'); !r) return std::unexpected(r.error());
  auto mi = field(sc, 2, 0, 59);
  if (!mi) return std::unexpected(mi.error());
  if (auto r = sc.literal(':'); !r) return std::unexpected(r.error());
  auto s = field(sc, 2, 0, 60);
  if (!s) return std::unexpected(s.error());

  std::uint32_t nanos = 0;
  if (!sc.at_end() && sc.peek() == '.') {
    sc.advance();
    if (sc.at_end()) return std::unexpected(DateTimeError::too_short);
    if (!is_digit(sc.peek())) return std::unexpected(DateTimeError::invalid);
    std::uint32_t scale = 100'000'000;
    while (!sc.at_end() && is_digit(sc.peek())) {
      nanos += static_cast<std::uint32_t>(sc.peek() - '0') * scale;
      scale /= 10;
      sc.advance();
    }
  }

  // "08:15:30 UTC" is common enough in hand-written text to accept.
  while (!sc.at_end() && is_space(sc.peek())) sc.advance();
  auto offset = parse_zone(sc);
  if (!offset) return std::unexpected(offset.error());
  for (char c : sc.rest()) {
    if (!is_space(c)) return std::unexpected(DateTimeError::too_long);
  }

  year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  if (!ymd.ok()) return std::unexpected(DateTimeError::out_of_range);

  bool leap = *s == 60;
  sys_seconds local = sys_days{ymd} + hours{*h} + minutes{*mi} + seconds{leap ? 59 : *s};
  DateTime out;
  out.seconds = local - minutes{*offset};
  out.nanos = nanos + (leap ? kNanosPerSecond : 0u);
  // An offset can carry a date at the edge of the four-digit years into
  // year -1 or 10000 in UTC, which the writer can only give in the extended
  // form this reader refuses: a record holding it would save and then fail
  // to load.
  const year utc_year = year_month_day{floor<days>(out.seconds)}.year();
  if (utc_year < year{0} || utc_year > year{9999}) return std::unexpected(DateTimeError::out_of_range);
  return out;
}

void append_rfc3339(std::string& out, const DateTime& t) {
  append_fields(out, t, minutes{0});
  out.push_back('Z');
}

std::string format_rfc3339(const DateTime& t) {
  std::string out;
  out.reserve(32);
  append_rfc3339(out, t);
  return out;
}

std::string format_time_text(const DateTime& t) { return format_time_text(t, minutes{0}); }

std::string format_time_text(const DateTime& t, minutes offset) {
  std::string out;
  out.reserve(40);
  append_fields(out, t, offset);
  long total = offset.count();
  out.push_back(total < 0 ? '-' : '+');
  if (total < 0) total = -total;
  append_digits(out, static_cast<unsigned>(total / 60), 2);
  out.push_back(':');
  append_digits(out, static_cast<unsigned>(total % 60), 2);
  return out;
}

}  // namespace ombrel::core
