#pragma once

// The pull reader over JSON text.
//
// Records are read straight from the bytes (codec.hpp drives this reader);
// free-form values are built into nlohmann::json with exact numbers:
// non-negative integers as unsigned 64-bit, negative ones as signed 64-bit,
// everything else (a fraction, an exponent, "-0", or an integer beyond 64
// bits) as double. Nesting is limited: the kMaxDepth-th open container (the
// 128th bracket or brace) fails with "recursion limit exceeded", whether the
// value is read, built or skipped. Strings must be valid UTF-8; "\u" escapes
// must pair surrogates.
//
// Faults are thrown as detail::Failure and turned into ReadError by the entry
// points in codec.hpp. Besides the codec itself, only hand-written Codec
// specialisations should drive a Reader.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "json/error.hpp"

namespace ombrel::json {

inline constexpr int kMaxDepth = 128;

struct Number {
  enum class Kind : std::uint8_t { unsigned_integer, signed_integer, floating };
  Kind kind = Kind::unsigned_integer;
  std::uint64_t u = 0;  // unsigned_integer
  std::int64_t i = 0;   // signed_integer (always negative)
  double f = 0;         // floating
};

class Reader {
 public:
  explicit Reader(std::string_view text) : base_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // Skips white space; the next byte, or -1 at the end of the text.
  int peek() {
    while (p_ < end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c > ' ') return c;
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
        ++p_;
        continue;
      }
      return c;
    }
    return -1;
  }

  // Only white space may follow the value just read.
  void finish();

  // --- scalars (the caller has peeked the first byte) ---------------------
  void read_null();                       // 'n'
  bool read_true_false();                 // 't' or 'f'
  Number read_number();                   // '-' or a digit
  // '"': the string's content, pointing into the text when it holds no
  // escapes, otherwise into `buffer` (which is overwritten).
  std::string_view read_string_view(std::string& buffer);
  void read_string(std::string& out);     // '"'
  std::string_view read_string_view() { return read_string_view(scratch_); }

  // --- containers ---------------------------------------------------------
  void enter_object();                    // '{'; checks the depth
  // Before each member: false at the closing brace (not consumed), true when
  // a key follows (its opening quote is next).
  bool next_member(bool first);
  void read_colon();
  void leave_object();                    // '}'
  void enter_array();                     // '['
  bool next_element(bool first);          // false at ']' (not consumed)
  void leave_array();                     // ']'
  // A fixed-length array has had all its elements: its closing bracket must
  // follow (then leave_array).
  void expect_array_end();

  void skip_value();
  void read_value(nlohmann::json& out);
  // Insertion order: members stay in document order; a repeated name keeps
  // its first place and takes the last value.
  void read_value(nlohmann::ordered_json& out);

  // The byte range of the next value, checked but not decoded, and a reader
  // over just that range (positions keep counting from the start of the
  // whole text).
  struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  Span capture_value();
  Reader sub_reader(Span s) const {
    Reader r(*this);
    r.p_ = base_ + s.begin;
    r.end_ = base_ + s.end;
    return r;
  }

  // --- faults ---------------------------------------------------------------
  // The value ahead is of the wrong type: names what it is (consuming a
  // scalar to do so) and throws "invalid type: <given>, expected <expected>".
  [[noreturn]] void invalid_type(std::string_view expected);
  // A fault right after what was consumed.
  [[noreturn]] void fail_here(ReadError::Kind kind, std::string message);
  // A fault at the byte ahead.
  [[noreturn]] void fail_at_peek(ReadError::Kind kind, std::string message);
  // A fault whose position the enclosing container fixes.
  detail::Failure pending(std::string message) const;

  // When a failure with a pending position leaves a container, the reader
  // steps over what closes that container first, so the position points
  // past it: white space and a closing brace for an object; white space, a
  // closing bracket, or a comma and the white space after it for an array.
  void settle_object_failure(detail::Failure& f);
  void settle_array_failure(detail::Failure& f);

  std::size_t offset() const { return static_cast<std::size_t>(p_ - base_); }

 private:
  // Both value forms share one reader; only how members are kept differs.
  template <class Json>
  void read_any_value(Json& out);
  void parse_literal(std::string_view word);
  void skip_string();
  [[noreturn]] void fail_eof_value();
  void descend();
  void ascend() { ++depth_left_; }

  const char* base_;
  const char* p_;
  const char* end_;
  int depth_left_ = kMaxDepth;
  std::string scratch_;
};

}  // namespace ombrel::json
