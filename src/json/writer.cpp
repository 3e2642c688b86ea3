#include "json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/time/time.hpp"
#include "json/utf8.hpp"

namespace ombrel::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Lays out shortest round-trip digits: plain decimals while the decimal
// point stays within 16 digits of the first digit and no more than five
// zeros follow it; otherwise d.ddde<exp>.
void layout_decimal(std::string& out, const char* sci, std::size_t len) {
  // `sci` is std::to_chars' scientific form: [-]d[.ddd]e(+|-)xx
  const char* p = sci;
  const char* end = sci + len;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[24];
  int n = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp);
  int point = exp + 1;  // digits before the decimal point
  if (n <= point && point <= 16) {
    out.append(digits, static_cast<std::size_t>(n));
    out.append(static_cast<std::size_t>(point - n), '0');
    out.append(".0", 2);
  } else if (0 < point && point <= 16) {
    out.append(digits, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits + point, static_cast<std::size_t>(n - point));
  } else if (-5 < point && point <= 0) {
    out.append("0.", 2);
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, static_cast<std::size_t>(n));
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<std::size_t>(n - 1));
    }
    out.push_back('e');
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, point - 1);
    out.append(buf, r.ptr);
  }
}

template <class F>
void append_floating(std::string& out, F v) {
  if (!std::isfinite(v)) {
    out.append("null", 4);
    return;
  }
  if (v == 0) {
    if (std::signbit(v)) {
      out.append("-0.0", 4);
    } else {
      out.append("0.0", 3);
    }
    return;
  }
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  layout_decimal(out, buf, static_cast<std::size_t>(r.ptr - buf));
}

template <class Json>
void write_value(Writer& w, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      w.begin_object();
      for (const auto& [name, member] : v.template get_ref<const typename Json::object_t&>()) {
        w.key(name);
        write_value(w, member);
      }
      w.end_object();
      return;
    case Json::value_t::array:
      w.begin_array();
      for (const auto& item : v.template get_ref<const typename Json::array_t&>()) {
        w.element();
        write_value(w, item);
      }
      w.end_array();
      return;
    case Json::value_t::string: w.string(v.template get_ref<const std::string&>()); return;
    case Json::value_t::boolean: w.boolean(v.template get<bool>()); return;
    case Json::value_t::number_integer: w.integer(v.template get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: w.unsigned_integer(v.template get<std::uint64_t>()); return;
    case Json::value_t::number_float: w.number(v.template get<double>()); return;
    case Json::value_t::binary: {
      // Not produced by this codec; written as its bytes.
      w.begin_array();
      for (std::uint8_t b : v.get_binary()) {
        w.element();
        w.unsigned_integer(b);
      }
      w.end_array();
      return;
    }
    case Json::value_t::null:
    case Json::value_t::discarded: w.null(); return;
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  const char* p = text.data();
  const char* end = p + text.size();
  const char* run = p;
  for (;;) {
    p = detail::find_special(p, end);
    if (p == end) break;
    auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      std::size_t bad = 0;
      std::size_t n = detail::utf8_sequence(reinterpret_cast<const unsigned char*>(p),
                                            reinterpret_cast<const unsigned char*>(end), bad);
      if (n != 0) {
        p += n;
        continue;
      }
      out.append(run, p);
      out.append("\xEF\xBF\xBD", 3);
      p += bad;
      run = p;
      continue;
    }
    out.append(run, p);
    switch (c) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case '\b': out.append("\\b", 2); break;
      case '\f': out.append("\\f", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\r': out.append("\\r", 2); break;
      case '\t': out.append("\\t", 2); break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
    ++p;
    run = p;
  }
  out.append(run, end);
  out.push_back('"');
}

void append_double(std::string& out, double v) { append_floating(out, v); }
void append_float(std::string& out, float v) { append_floating(out, v); }

void Writer::integer(std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::unsigned_integer(std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::date_time(const core::DateTime& t) {
  out_.push_back('"');
  core::append_rfc3339(out_, t);
  out_.push_back('"');
}

void Writer::value(const nlohmann::json& v) { write_value(*this, v); }
void Writer::value(const nlohmann::ordered_json& v) { write_value(*this, v); }

void Writer::newline() {
  out_.push_back('\n');
  out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
}

std::string dump(const nlohmann::json& v, Layout layout) {
  std::string out;
  Writer w(out, layout);
  w.value(v);
  return out;
}

std::string dump(const nlohmann::ordered_json& v, Layout layout) {
  std::string out;
  Writer w(out, layout);
  w.value(v);
  return out;
}

}  // namespace ombrel::json
