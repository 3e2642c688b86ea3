#pragma once

// PCRE2 behind a small value type, for the redaction rules and nothing else.
//
// Every pattern is compiled with UTF and UCP (Unicode classes and case
// folding) and JIT-compiled once. Subjects are always valid UTF-8 by the time
// they get here (redaction decodes ill-formed input lossily first), so the
// per-call UTF check, which costs a pass over the whole subject on every
// call, is skipped.
//
// `\s` in a pattern text means Unicode White_Space. PCRE2's own `\s` also
// matches U+180E (MONGOLIAN VOWEL SEPARATOR), which stopped being white space
// in Unicode 6.3; a secret followed by that character would otherwise be cut
// short. Pattern texts are therefore rewritten before compilation so that
// `\s` becomes the exact White_Space set.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace ombrel::redaction {

// Byte offsets of a match and of its first capturing groups. A group that did
// not take part is [npos, npos).
struct RegexMatch {
  static constexpr std::size_t kGroups = 4;
  std::size_t begin[kGroups];
  std::size_t end[kGroups];

  std::string_view group(std::string_view subject, std::size_t i) const {
    if (begin[i] == std::string_view::npos) return {};
    return subject.substr(begin[i], end[i] - begin[i]);
  }
};

enum class RegexFind {
  kMatch,
  kNoMatch,
  // The engine gave up (match or JIT stack limit). Callers fail closed.
  kError,
};

class Regex {
 public:
  // Compiles a pattern text (after the `\s` rewrite). An anchored regex
  // only matches starting exactly at the offset it is given.
  static core::Result<Regex> compile(std::string_view pattern, bool anchored = false);
  // For the module's constant patterns: a failure is a programming error, so
  // the process stops with `failure_message`.
  static Regex compile_or_die(std::string_view pattern, std::string_view failure_message, bool anchored = false);

  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

  // Leftmost match starting at or after `start` (exactly at `start` when
  // anchored), which must be a character boundary of a valid UTF-8 subject.
  RegexFind find(std::string_view subject, std::size_t start, RegexMatch& out) const;

 private:
  struct Code;
  explicit Regex(std::unique_ptr<Code> code);
  std::unique_ptr<Code> code_;
};

// The pattern text as it is handed to PCRE2: every `\s` (inside or outside a
// bracket class) replaced by the White_Space set. Other text is unchanged.
std::string translate_pattern(std::string_view pattern);

}  // namespace ombrel::redaction
