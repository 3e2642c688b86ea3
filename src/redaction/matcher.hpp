#pragma once

// How one redaction pattern is searched for.
//
// A backtracking engine searching a whole text tries the pattern at every
// position whose first byte could start it; for case-insensitive key words
// that is every "a", "t", "s" and "p" of ordinary prose. Every built-in
// pattern can only match starting at its trigger literal (see scan.hpp), so
// instead the next trigger is found with a cheap scan and the pattern, in an
// anchored form, is tried there. Trying the candidates in increasing order
// and taking the first that matches gives exactly the leftmost match.

#include <cstddef>
#include <string_view>

#include "redaction/regex.hpp"
#include "redaction/scan.hpp"

namespace ombrel::redaction {

enum class MatchStrategy {
  kScan,           // plain regex search (extension rules)
  kAtTrigger,      // matches start at the trigger
  kQuotedKeyword,  // at a key word, or at a quote right before one
  kJwtRun,         // at the first "eyJ" of a run of token characters
  kPath,           // within five bytes before a path separator
};

class RuleMatcher {
 public:
  RuleMatcher(std::string_view pattern, std::string_view failure_message, MatchStrategy strategy,
              Trigger trigger);

  // Leftmost match at or after `pos`; `triggers` are those of the text the
  // search runs over (or of a text it was derived from by redaction).
  RegexFind find(std::string_view subject, std::size_t pos, const Triggers& triggers, RegexMatch& m) const;


 private:
  Regex scan_;
  Regex anchored_;
  MatchStrategy strategy_;
  Trigger trigger_;
};

}  // namespace ombrel::redaction
