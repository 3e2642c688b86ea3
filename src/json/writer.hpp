#pragma once

// The JSON writer: compact or pretty layout into a std::string.
//
// Strings: only the quotation mark, the backslash, \b \f \n \r \t and the
// other characters below U+0020 (as \u00XX, lower-case hex) are escaped; the
// slash, U+007F and everything beyond ASCII are written as they are. Bytes
// that are not valid UTF-8 are written as U+FFFD (one per maximal ill-formed
// subpart), so the output is always valid JSON in UTF-8.
//
// Numbers: integers with all their digits; floating-point values as the
// shortest decimal that reads back to the same value, always with a point or
// an exponent (1.0, 0.25, 1e16, 1.5e-7); infinities and NaN as null.
//
// Pretty layout: every member and element on its own line, two spaces per
// level, ": " after keys, empty containers as {} and [].
//
// Writing never fails on the data: every value has a written form (see
// above), so callers have no error to handle and must not turn one into a
// placeholder. The only exception that can leave is std::bad_alloc.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace ombrel::core {
struct DateTime;
}

namespace ombrel::json {

enum class Layout : std::uint8_t { compact, pretty };

// "text" with the escaping above.
void append_quoted(std::string& out, std::string_view text);
// The number forms above, without quotes.
void append_double(std::string& out, double v);
void append_float(std::string& out, float v);

class Writer {
 public:
  explicit Writer(std::string& out, Layout layout = Layout::compact)
      : out_(out), pretty_(layout == Layout::pretty) {}

  void begin_object() {
    out_.push_back('{');
    ++depth_;
    empty_ = true;
  }
  // A member name (escaped as any string).
  void key(std::string_view name) {
    separate();
    append_quoted(out_, name);
    colon();
  }
  // A member name known to need no escaping (record keys are checked for
  // that when they are declared).
  void plain_key(std::string_view name) {
    separate();
    out_.push_back('"');
    out_.append(name);
    out_.push_back('"');
    colon();
  }
  void end_object() { close('}'); }

  void begin_array() {
    out_.push_back('[');
    ++depth_;
    empty_ = true;
  }
  // Before each element.
  void element() { separate(); }
  void end_array() { close(']'); }

  void null() { out_.append("null", 4); }
  void boolean(bool b) {
    if (b) {
      out_.append("true", 4);
    } else {
      out_.append("false", 5);
    }
  }
  void integer(std::int64_t v);
  void unsigned_integer(std::uint64_t v);
  void number(double v) { append_double(out_, v); }
  void number(float v) { append_float(out_, v); }
  void string(std::string_view s) { append_quoted(out_, s); }
  void date_time(const core::DateTime& t);
  // A free-form value: object members in the value's own (ascending byte)
  // order.
  void value(const nlohmann::json& v);
  // Members in the object's own (insertion) order.
  void value(const nlohmann::ordered_json& v);

  std::string& buffer() { return out_; }

  // Whether this writer writes compact text. A compact writer may take a
  // value already written by a compact writer of its own, as it is.
  bool compact() const { return !pretty_; }
  void compact_value(std::string_view text) {
    out_.append(text);
    empty_ = false;
  }

 private:
  void separate() {
    if (!empty_) out_.push_back(',');
    empty_ = false;
    if (pretty_) newline();
  }
  void colon() {
    if (pretty_) {
      out_.append(": ", 2);
    } else {
      out_.push_back(':');
    }
  }
  void close(char c) {
    --depth_;
    if (!empty_ && pretty_) newline();
    out_.push_back(c);
    empty_ = false;
  }
  void newline();

  std::string& out_;
  bool pretty_;
  // Whether the innermost open container has no member yet. One flag is
  // enough: a nested container is only opened after its parent got a
  // member, so the parent is never empty once the child closes.
  bool empty_ = true;
  int depth_ = 0;
};

// A free-form value as text.
std::string dump(const nlohmann::json& v, Layout layout = Layout::compact);
// Members in insertion order, for documents whose key order matters.
std::string dump(const nlohmann::ordered_json& v, Layout layout = Layout::compact);

}  // namespace ombrel::json
