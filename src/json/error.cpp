#include "json/error.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "json/writer.hpp"

namespace ombrel::json {

std::string ReadError::text() const {
  if (line == 0) return message;
  std::string out = message;
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

namespace msg {

std::string name_list(std::span<const std::string_view> names) {
  std::string out;
  auto quoted = [&](std::string_view n) {
    out.push_back('`');
    out.append(n);
    out.push_back('`');
  };
  switch (names.size()) {
    case 0: return out;
    case 1: quoted(names[0]); return out;
    case 2:
      quoted(names[0]);
      out += " or ";
      quoted(names[1]);
      return out;
    default:
      out += "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) out += ", ";
        quoted(names[i]);
      }
      return out;
  }
}

std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  std::string out = "unknown field `" + std::string(key) + "`, ";
  if (expected.empty()) return out + "there are no fields";
  return out + "expected " + name_list(expected);
}

std::string unknown_variant(std::string_view given, std::span<const std::string_view> expected) {
  std::string out = "unknown variant `" + std::string(given) + "`, ";
  if (expected.empty()) return out + "there are no variants";
  return out + "expected " + name_list(expected);
}

std::string invalid_type(std::string_view given, std::string_view expected) {
  return "invalid type: " + std::string(given) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view given, std::string_view expected) {
  return "invalid value: " + std::string(given) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string untagged(std::string_view type_name) {
  return "data did not match any variant of untagged enum " + std::string(type_name);
}

std::string given_unsigned(std::uint64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string given_signed(std::int64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string given_float(double v) { return "floating point `" + float_text(v) + "`"; }
std::string given_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }

std::string given_string(std::string_view s) {
  std::string out = "string ";
  append_quoted(out, s);
  return out;
}

std::string given_value(const nlohmann::json& v) {
  using Json = nlohmann::json;
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return "null";
    case Json::value_t::boolean: return given_bool(v.get<bool>());
    case Json::value_t::number_integer: return given_signed(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return given_unsigned(v.get<std::uint64_t>());
    case Json::value_t::number_float: return given_float(v.get<double>());
    case Json::value_t::string: return given_string(v.get_ref<const std::string&>());
    case Json::value_t::array:
    case Json::value_t::binary: return "sequence";
    case Json::value_t::object: return "map";
  }
  return "null";
}

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string out;
  if (std::signbit(v)) out.push_back('-');
  v = std::fabs(v);
  if (v == 0) return out + "0.0";
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string digits;
  const char* p = buf;
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') digits.push_back(*p);
  }
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), r.ptr, exp);
  int point = exp + 1;
  int n = static_cast<int>(digits.size());
  if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else if (point > 0) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  }
  return out;
}

}  // namespace msg

namespace detail {

void throw_data(std::string message) {
  Failure f;
  f.kind = ReadError::Kind::data;
  f.position = Failure::Position::none;
  f.message = std::move(message);
  throw f;
}

ReadError to_read_error(Failure&& f, std::string_view text) {
  ReadError e;
  e.kind = f.kind;
  e.message = std::move(f.message);
  if (f.position == Failure::Position::fixed) {
    std::size_t offset = std::min(f.offset, text.size());
    std::string_view before = text.substr(0, offset);
    e.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    std::size_t last_newline = before.rfind('\n');
    e.column = last_newline == std::string_view::npos ? offset : offset - last_newline - 1;
  }
  for (auto it = f.path.rbegin(); it != f.path.rend(); ++it) {
    if (it->is_index) {
      e.path += '[';
      e.path += std::to_string(it->index);
      e.path += ']';
    } else {
      if (!e.path.empty()) e.path += '.';
      e.path += it->key;
    }
  }
  return e;
}

}  // namespace detail

}  // namespace ombrel::json
