#include "json/reader.hpp"

#include "core/text/encoding.hpp"

#include <algorithm>
#include <type_traits>
#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/text/text.hpp"
#include "json/utf8.hpp"

namespace ombrel::json {

using detail::Failure;
using Kind = ReadError::Kind;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }


// For a number that does not fit a double: whether it is too large (rather
// than too close to zero). Only the order of magnitude matters, and it is far
// from zero either way.
bool overflows(const char* p, const char* end) {
  if (*p == '-') ++p;
  long long magnitude = 0;
  bool seen_nonzero = false;
  for (; p < end && is_digit(*p); ++p) {
    if (seen_nonzero) {
      ++magnitude;
    } else if (*p != '0') {
      seen_nonzero = true;
    }
  }
  if (p < end && *p == '.') {
    for (++p; p < end && is_digit(*p); ++p) {
      if (seen_nonzero) break;
      if (*p != '0') {
        seen_nonzero = true;
      }
      --magnitude;
    }
    while (p < end && is_digit(*p)) ++p;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool neg = false;
    if (*p == '+' || *p == '-') neg = *p++ == '-';
    long long e = 0;
    for (; p < end && is_digit(*p); ++p) e = std::min<long long>(e * 10 + (*p - '0'), 1'000'000'000);
    magnitude += neg ? -e : e;
  }
  return magnitude > 0;
}

}  // namespace

void Reader::fail_here(Kind kind, std::string message) {
  Failure f;
  f.kind = kind;
  f.position = Failure::Position::fixed;
  f.offset = offset();
  f.message = std::move(message);
  throw f;
}

void Reader::fail_at_peek(Kind kind, std::string message) {
  Failure f;
  f.kind = kind;
  f.position = Failure::Position::fixed;
  f.offset = std::min(offset() + 1, static_cast<std::size_t>(end_ - base_));
  f.message = std::move(message);
  throw f;
}

void Reader::fail_eof_value() { fail_at_peek(Kind::syntax, "EOF while parsing a value"); }

Failure Reader::pending(std::string message) const {
  Failure f;
  f.kind = Kind::data;
  f.position = Failure::Position::pending;
  f.message = std::move(message);
  return f;
}

void Reader::settle_object_failure(Failure& f) {
  if (f.position != Failure::Position::pending) return;
  if (peek() == '}') ++p_;
  f.position = Failure::Position::fixed;
  f.offset = offset();
}

void Reader::settle_array_failure(Failure& f) {
  if (f.position != Failure::Position::pending) return;
  int c = peek();
  if (c == ']') {
    ++p_;
  } else if (c == ',') {
    ++p_;
    peek();
  }
  f.position = Failure::Position::fixed;
  f.offset = offset();
}

void Reader::finish() {
  if (peek() != -1) fail_at_peek(Kind::syntax, "trailing characters");
}

void Reader::parse_literal(std::string_view word) {
  ++p_;
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (p_ == end_) fail_here(Kind::syntax, "EOF while parsing a value");
    if (*p_++ != word[i]) fail_here(Kind::syntax, "expected ident");
  }
}

void Reader::read_null() { parse_literal("null"); }

bool Reader::read_true_false() {
  if (*p_ == 't') {
    parse_literal("true");
    return true;
  }
  parse_literal("false");
  return false;
}

Number Reader::read_number() {
  const char* start = p_;
  bool negative = false;
  if (*p_ == '-') {
    negative = true;
    ++p_;
    if (p_ == end_) fail_here(Kind::syntax, "EOF while parsing a value");
  }
  std::uint64_t mantissa = 0;
  bool is_float = false;
  char c = *p_;
  if (c == '0') {
    ++p_;
    if (p_ < end_ && is_digit(*p_)) fail_at_peek(Kind::syntax, "invalid number");
  } else if (c >= '1' && c <= '9') {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    while (p_ < end_ && is_digit(*p_)) {
      auto digit = static_cast<std::uint64_t>(*p_ - '0');
      if (!is_float) {
        if (mantissa > (kMax - digit) / 10) {
          is_float = true;  // beyond 64 bits: read as a double
        } else {
          mantissa = mantissa * 10 + digit;
        }
      }
      ++p_;
    }
  } else {
    ++p_;
    fail_here(Kind::syntax, "invalid number");
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_) fail_eof_value();
    if (!is_digit(*p_)) fail_at_peek(Kind::syntax, "invalid number");
    while (p_ < end_ && is_digit(*p_)) ++p_;
    is_float = true;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) fail_eof_value();
    if (!is_digit(*p_)) fail_at_peek(Kind::syntax, "invalid number");
    while (p_ < end_ && is_digit(*p_)) ++p_;
    is_float = true;
  }

  Number n;
  if (!is_float) {
    if (!negative) {
      n.kind = Number::Kind::unsigned_integer;
      n.u = mantissa;
      return n;
    }
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (mantissa != 0 && mantissa <= kMinMagnitude) {
      n.kind = Number::Kind::signed_integer;
      n.i = mantissa == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                      : -static_cast<std::int64_t>(mantissa);
      return n;
    }
    // "-0" and integers below the 64-bit range are doubles.
  }
  n.kind = Number::Kind::floating;
  auto r = std::from_chars(start, p_, n.f);
  if (r.ec == std::errc::result_out_of_range) {
    if (overflows(start, p_)) fail_here(Kind::syntax, "number out of range");
    n.f = negative ? -0.0 : 0.0;
  }
  return n;
}

std::string_view Reader::read_string_view(std::string& buffer) {
  ++p_;  // the opening quote
  const char* start = p_;
  const char* run = p_;
  const char* q = p_;
  bool decoded = false;
  for (;;) {
    q = detail::find_special(q, end_);
    if (q == end_) {
      p_ = end_;
      fail_here(Kind::syntax, "EOF while parsing a string");
    }
    auto c = static_cast<unsigned char>(*q);
    if (c == '"') {
      p_ = q + 1;
      if (!decoded) return {start, static_cast<std::size_t>(q - start)};
      buffer.append(run, q);
      return buffer;
    }
    if (c >= 0x80) {
      std::size_t bad = 0;
      std::size_t n = detail::utf8_sequence(reinterpret_cast<const unsigned char*>(q),
                                            reinterpret_cast<const unsigned char*>(end_), bad);
      if (n == 0) {
        p_ = q + 1;
        fail_here(Kind::syntax, "invalid unicode code point");
      }
      q += n;
      continue;
    }
    if (c < 0x20) {
      p_ = q + 1;
      fail_here(Kind::syntax, "control character (\\u0000-\\u001F) found while parsing a string");
    }
    // A backslash.
    if (!decoded) {
      buffer.clear();
      decoded = true;
    }
    buffer.append(run, q);
    p_ = q + 1;
    if (p_ == end_) fail_here(Kind::syntax, "EOF while parsing a string");
    char e = *p_++;
    switch (e) {
      case '"': buffer.push_back('"'); break;
      case '\\': buffer.push_back('\\'); break;
      case '/': buffer.push_back('/'); break;
      case 'b': buffer.push_back('\b'); break;
      case 'f': buffer.push_back('\f'); break;
      case 'n': buffer.push_back('\n'); break;
      case 'r': buffer.push_back('\r'); break;
      case 't': buffer.push_back('\t'); break;
      case 'u': {
        auto hex4 = [&]() -> char32_t {
          if (end_ - p_ < 4) {
            p_ = end_;
            fail_here(Kind::syntax, "EOF while parsing a string");
          }
          char32_t v = 0;
          bool ok = true;
          for (int i = 0; i < 4; ++i) {
            int d = core::hex_digit_value(p_[i]);
            ok = ok && d >= 0;
            v = (v << 4) | static_cast<char32_t>(d < 0 ? 0 : d);
          }
          p_ += 4;
          if (!ok) fail_here(Kind::syntax, "invalid escape");
          return v;
        };
        char32_t cp = hex4();
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail_here(Kind::syntax, "lone trailing surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
            fail_here(Kind::syntax, "lone leading surrogate in hex escape");
          }
          p_ += 2;
          char32_t low = hex4();
          if (low < 0xDC00 || low > 0xDFFF) fail_here(Kind::syntax, "lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        core::utf8_append(buffer, cp);
        break;
      }
      default: fail_here(Kind::syntax, "invalid escape");
    }
    run = q = p_;
  }
}

void Reader::read_string(std::string& out) {
  std::string_view v = read_string_view(out);
  if (v.data() != out.data()) out.assign(v.data(), v.size());
}

void Reader::skip_string() { read_string_view(scratch_); }

void Reader::descend() {
  if (--depth_left_ == 0) fail_at_peek(Kind::syntax, "recursion limit exceeded");
}

void Reader::enter_object() {
  descend();
  ++p_;
}

bool Reader::next_member(bool first) {
  int c = peek();
  if (c == '}') return false;
  if (!first) {
    if (c == ',') {
      ++p_;
      c = peek();
      if (c == '}') fail_at_peek(Kind::syntax, "trailing comma");
      if (c == -1) fail_eof_value();
    } else if (c == -1) {
      fail_at_peek(Kind::syntax, "EOF while parsing an object");
    } else {
      fail_at_peek(Kind::syntax, "expected `,` or `}`");
    }
  } else if (c == -1) {
    fail_at_peek(Kind::syntax, "EOF while parsing an object");
  }
  if (c != '"') fail_at_peek(Kind::syntax, "key must be a string");
  return true;
}

void Reader::read_colon() {
  int c = peek();
  if (c == ':') {
    ++p_;
    return;
  }
  if (c == -1) fail_at_peek(Kind::syntax, "EOF while parsing an object");
  fail_at_peek(Kind::syntax, "expected `:`");
}

void Reader::leave_object() {
  ++p_;
  ascend();
}

void Reader::enter_array() {
  descend();
  ++p_;
}

bool Reader::next_element(bool first) {
  int c = peek();
  if (c == ']') return false;
  if (!first) {
    if (c == ',') {
      ++p_;
      c = peek();
      if (c == ']') fail_at_peek(Kind::syntax, "trailing comma");
    } else if (c == -1) {
      fail_at_peek(Kind::syntax, "EOF while parsing a list");
    } else {
      fail_at_peek(Kind::syntax, "expected `,` or `]`");
    }
  } else if (c == -1) {
    fail_at_peek(Kind::syntax, "EOF while parsing a list");
  }
  return true;
}

void Reader::expect_array_end() {
  int c = peek();
  if (c == ']') return;
  if (c == ',') {
    ++p_;
    if (peek() == ']') fail_at_peek(Kind::syntax, "trailing comma");
    fail_at_peek(Kind::syntax, "trailing characters");
  }
  if (c == -1) fail_at_peek(Kind::syntax, "EOF while parsing a list");
  fail_at_peek(Kind::syntax, "trailing characters");
}

void Reader::leave_array() {
  ++p_;
  ascend();
}

void Reader::skip_value() {
  switch (peek()) {
    case '{': {
      enter_object();
      for (bool first = true; next_member(first); first = false) {
        skip_string();
        read_colon();
        skip_value();
      }
      leave_object();
      return;
    }
    case '[': {
      enter_array();
      for (bool first = true; next_element(first); first = false) skip_value();
      leave_array();
      return;
    }
    case '"': skip_string(); return;
    case 'n': parse_literal("null"); return;
    case 't': parse_literal("true"); return;
    case 'f': parse_literal("false"); return;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      read_number();
      return;
    case -1: fail_eof_value();
    default: fail_at_peek(Kind::syntax, "expected value");
  }
}

void Reader::read_value(nlohmann::json& out) { read_any_value(out); }

void Reader::read_value(nlohmann::ordered_json& out) { read_any_value(out); }

template <class Json>
void Reader::read_any_value(Json& out) {
  switch (peek()) {
    case '{': {
      enter_object();
      out = Json::value_t::object;
      auto& members = out.template get_ref<typename Json::object_t&>();
      std::string key;
      for (bool first = true; next_member(first); first = false) {
        read_string(key);
        read_colon();
        if constexpr (std::is_same_v<Json, nlohmann::ordered_json>) {
          // Document order: a repeated member name keeps its first place and
          // takes the later value.
          auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
          if (it == members.end()) {
            members.emplace_back(std::move(key), Json());
            key = std::string();
            read_any_value(members.back().second);
          } else {
            read_any_value(it->second);
          }
        } else {
          // A repeated member name keeps the later value. Writers of values
          // give sorted keys, so the end is usually the right place.
          auto it = members.try_emplace(members.end(), std::move(key));
          key = std::string();
          read_any_value(it->second);
        }
      }
      leave_object();
      return;
    }
    case '[': {
      enter_array();
      out = Json::value_t::array;
      auto& items = out.template get_ref<typename Json::array_t&>();
      for (bool first = true; next_element(first); first = false) {
        items.emplace_back();
        read_any_value(items.back());
      }
      leave_array();
      return;
    }
    case '"': {
      out = Json::value_t::string;
      read_string(out.template get_ref<std::string&>());
      return;
    }
    case 'n': parse_literal("null"); out = nullptr; return;
    case 't': parse_literal("true"); out = true; return;
    case 'f': parse_literal("false"); out = false; return;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      Number n = read_number();
      switch (n.kind) {
        case Number::Kind::unsigned_integer: out = n.u; break;
        case Number::Kind::signed_integer: out = n.i; break;
        case Number::Kind::floating: out = n.f; break;
      }
      return;
    }
    case -1: fail_eof_value();
    default: fail_at_peek(Kind::syntax, "expected value");
  }
}

Reader::Span Reader::capture_value() {
  peek();
  Span s;
  s.begin = offset();
  skip_value();
  s.end = offset();
  return s;
}

void Reader::invalid_type(std::string_view expected) {
  std::string given;
  switch (peek()) {
    case -1: fail_eof_value();
    case 'n': parse_literal("null"); given = "null"; break;
    case 't': parse_literal("true"); given = msg::given_bool(true); break;
    case 'f': parse_literal("false"); given = msg::given_bool(false); break;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      Number n = read_number();
      switch (n.kind) {
        case Number::Kind::unsigned_integer: given = msg::given_unsigned(n.u); break;
        case Number::Kind::signed_integer: given = msg::given_signed(n.i); break;
        case Number::Kind::floating: given = msg::given_float(n.f); break;
      }
      break;
    }
    case '"': given = msg::given_string(read_string_view(scratch_)); break;
    case '[': given = "sequence"; break;
    case '{': given = "map"; break;
    default: fail_at_peek(Kind::syntax, "expected value");
  }
  fail_here(Kind::data, msg::invalid_type(given, expected));
}

}  // namespace ombrel::json
