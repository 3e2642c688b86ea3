#pragma once

// Reading errors and the texts they carry.
//
// A reading error is a message ("missing field `id`", "invalid type: null,
// expected a string", ...), a position when it came from JSON text, and the
// path to the failing value (for the 422 reply to a request body).
//
// Positions: line and column both start at 1; the column is the number of
// bytes of that line up to and including the last byte the reader consumed
// (or looked at, for errors about the next token), so a fault at the very
// start of a line or of an empty text shows column 0.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ombrel::json {

struct ReadError {
  // syntax: the text is not well-formed JSON, or ends early (a request body
  // failing this way is answered 400). data: well-formed JSON that does not
  // fit the expected type (answered 422).
  enum class Kind : std::uint8_t { syntax, data };

  Kind kind = Kind::data;
  std::string message;
  // 0 when the error has no position: read from an in-memory value, or a
  // failure that concerns a whole top-level value taken in first.
  std::size_t line = 0;
  std::size_t column = 0;
  // Keys from the top to the failing value joined by ".", an array index as
  // "[i]" after its key; empty for an error at the top.
  std::string path;

  bool is_syntax() const { return kind == Kind::syntax; }
  // The message, then " at line L column C" when it has a position.
  std::string text() const;
};

// Message builders, shared by the text and the in-memory readers.
namespace msg {

// `a`; `a` or `b`; one of `a`, `b`, `c`
std::string name_list(std::span<const std::string_view> names);

std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// `expected` empty gives "..., there are no fields".
std::string unknown_field(std::string_view key, std::span<const std::string_view> expected);
std::string unknown_variant(std::string_view given, std::span<const std::string_view> expected);
std::string invalid_type(std::string_view given, std::string_view expected);
std::string invalid_value(std::string_view given, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string untagged(std::string_view type_name);

// How a given value is named in "invalid type" / "invalid value" texts.
std::string given_unsigned(std::uint64_t v);
std::string given_signed(std::int64_t v);
std::string given_float(double v);
std::string given_string(std::string_view s);
std::string given_bool(bool b);
std::string given_value(const nlohmann::json& v);

// A float as these texts show it: every digit spelled out, never an
// exponent, and ".0" after a whole number (1.0, 100.0, 0.0000001).
std::string float_text(double v);

}  // namespace msg

namespace detail {

struct PathSegment {
  std::string key;
  std::size_t index = 0;
  bool is_index = false;
};

// Thrown inside the codec and turned into a ReadError at its entry points;
// it never leaves this library.
struct Failure {
  // fixed: `offset` is final. pending: the innermost enclosing container
  // decides the position once it has tidied up its end (so an error about a
  // whole record points past its closing brace). none: no position.
  enum class Position : std::uint8_t { none, pending, fixed };

  ReadError::Kind kind = ReadError::Kind::data;
  Position position = Position::none;
  std::size_t offset = 0;
  std::string message;
  std::vector<PathSegment> path;  // innermost first

  void push_key(std::string_view key) { path.push_back(PathSegment{std::string(key), 0, false}); }
  void push_index(std::size_t i) { path.push_back(PathSegment{{}, i, true}); }
};

[[noreturn]] void throw_data(std::string message);  // no position (in-memory values)

// Positions are byte offsets while reading; line and column are worked out
// only for the error that is reported.
ReadError to_read_error(Failure&& f, std::string_view text);

}  // namespace detail

}  // namespace ombrel::json
