#include "redaction/matcher.hpp"

#include <algorithm>

namespace ombrel::redaction {
namespace {

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

RuleMatcher::RuleMatcher(std::string_view pattern, std::string_view failure_message, MatchStrategy strategy,
                         Trigger trigger)
    : scan_(Regex::compile_or_die(pattern, failure_message)),
      anchored_(Regex::compile_or_die(pattern, failure_message, /*anchored=*/true)),
      strategy_(strategy),
      trigger_(trigger) {}

RegexFind RuleMatcher::find(std::string_view s, std::size_t pos, const Triggers& triggers, RegexMatch& m) const {
  constexpr std::size_t npos = std::string_view::npos;
  switch (strategy_) {
    case MatchStrategy::kScan:
      return scan_.find(s, pos, m);

    case MatchStrategy::kAtTrigger: {
      // Case folding can spell a key word without its ASCII letters.
      if (folds_case(trigger_) && triggers.has(Trigger::kFolded)) return scan_.find(s, pos, m);
      for (std::size_t k = next_trigger(s, pos, trigger_); k != npos; k = next_trigger(s, k + 1, trigger_)) {
        const RegexFind r = anchored_.find(s, k, m);
        if (r != RegexFind::kNoMatch) return r;
      }
      return RegexFind::kNoMatch;
    }

    case MatchStrategy::kQuotedKeyword: {
      if (triggers.has(Trigger::kFolded)) return scan_.find(s, pos, m);
      for (std::size_t k = next_trigger(s, pos, Trigger::kKeyword); k != npos;
           k = next_trigger(s, k + 1, Trigger::kKeyword)) {
        // An optional quote may open the match one byte earlier; when the
        // match from the key word exists, the one from the quote does too.
        if (k > pos && (s[k - 1] == '"' || s[k - 1] == '\'')) {
          const RegexFind r = anchored_.find(s, k - 1, m);
          if (r != RegexFind::kNoMatch) return r;
        }
        const RegexFind r = anchored_.find(s, k, m);
        if (r != RegexFind::kNoMatch) return r;
      }
      return RegexFind::kNoMatch;
    }

    case MatchStrategy::kJwtRun: {
      // The token part must run to the end of its run of token characters
      // before the first ".", so a later "eyJ" in the same run sees the same
      // dots with fewer characters before them: once the first fails, the
      // whole run is done with. Searches start at a run boundary (the start
      // of the text or the end of a previous match).
      for (std::size_t k = next_trigger(s, pos, Trigger::kJwt); k != npos;) {
        const RegexFind r = anchored_.find(s, k, m);
        if (r != RegexFind::kNoMatch) return r;
        std::size_t end = k;
        while (end < s.size() && is_token_char(s[end])) ++end;
        k = next_trigger(s, end, Trigger::kJwt);
      }
      return RegexFind::kNoMatch;
    }

    case MatchStrategy::kPath: {
      // A path starts at most two bytes before its first separator ("/",
      // "~/", "C:\"), and the match at most one white-space character (three
      // bytes) before the path.
      std::size_t low = pos;
      for (std::size_t q = next_trigger(s, pos, Trigger::kPath); q != npos; q = next_trigger(s, q + 1, Trigger::kPath)) {
        for (std::size_t start = std::max(low, q >= 5 ? q - 5 : 0); start <= q; ++start) {
          if (is_continuation_byte(s[start])) continue;
          const RegexFind r = anchored_.find(s, start, m);
          if (r != RegexFind::kNoMatch) return r;
        }
        low = q + 1;
      }
      return RegexFind::kNoMatch;
    }
  }
  return RegexFind::kNoMatch;
}

}  // namespace ombrel::redaction
