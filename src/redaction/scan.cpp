#include "redaction/scan.hpp"

#include <array>
#include <bit>
#include <cstring>

namespace ombrel::redaction {
namespace {

constexpr std::uint16_t bit(Trigger t) { return static_cast<std::uint16_t>(t); }

// The first byte low, so that on a little-endian machine the two bytes
// loaded as one 16-bit word are the index (pair_at).
constexpr std::size_t pair_index(unsigned char a, unsigned char b) { return static_cast<std::size_t>(b) << 8 | a; }

std::size_t pair_at(const unsigned char* p) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint16_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
  } else {
    return pair_index(p[0], p[1]);
  }
}

constexpr unsigned char upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c; }

// For every pair of adjacent bytes, the triggers that may start there. 128
// KiB, looked up once per byte. A trigger compared in any ASCII case is
// entered under every case of its pair; the others only as written, so that
// ordinary words ("was", "Skip") bring no candidate that the exact test would
// then drop.
const std::array<std::uint16_t, 65536>& pair_table() {
  static const auto* table = [] {
    auto* t = new std::array<std::uint16_t, 65536>{};
    auto mark = [t](const char* pair, Trigger trig) {
      (*t)[pair_index(static_cast<unsigned char>(pair[0]), static_cast<unsigned char>(pair[1]))] |= bit(trig);
    };
    auto mark_any_case = [t](const char* pair, Trigger trig) {
      const auto a = static_cast<unsigned char>(pair[0]);
      const auto b = static_cast<unsigned char>(pair[1]);
      for (unsigned char x : {a, upper(a)}) {
        for (unsigned char y : {b, upper(b)}) (*t)[pair_index(x, y)] |= bit(trig);
      }
    };
    mark_any_case("be", Trigger::kBearer);
    mark_any_case("ap", Trigger::kKeyword);
    mark_any_case("to", Trigger::kKeyword);
    mark_any_case("se", Trigger::kKeyword);
    mark_any_case("pa", Trigger::kKeyword);
    mark("\xE2\x84", Trigger::kFolded);
    mark("\xC5\xBF", Trigger::kFolded);
    mark(":/", Trigger::kUrl);
    mark("gh", Trigger::kGithub);
    mark("ey", Trigger::kJwt);
    mark("sk", Trigger::kSk);
    mark_any_case("\\u", Trigger::kEscape);
    mark("AK", Trigger::kAwsKeyId);
    mark("AS", Trigger::kAwsKeyId);
    mark_any_case("aw", Trigger::kAwsSecret);
    mark("--", Trigger::kPem);
    mark("xo", Trigger::kChatToken);
    mark("\"a", Trigger::kJsonSecret);
    mark("\"c", Trigger::kJsonSecret);
    mark("\"p", Trigger::kJsonSecret);
    for (int second = 0; second < 256; ++second) {
      (*t)[pair_index('/', static_cast<unsigned char>(second))] |= bit(Trigger::kPath);
      (*t)[pair_index('\\', static_cast<unsigned char>(second))] |= bit(Trigger::kPath);
    }
    return t;
  }();
  return *table;
}

constexpr unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

bool word_at(const unsigned char* p, std::size_t n, std::size_t i, std::string_view word) {
  if (i > n || n - i < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (lower(p[i + k]) != static_cast<unsigned char>(word[k])) return false;
  }
  return true;
}

bool keyword_at(const unsigned char* p, std::size_t n, std::size_t i) {
  if (word_at(p, n, i, "api")) {
    const std::size_t j = i + 3;
    if (j < n && (p[j] == '_' || p[j] == '-') && word_at(p, n, j + 1, "key")) return true;
    return word_at(p, n, j, "key");
  }
  return word_at(p, n, i, "token") || word_at(p, n, i, "secret") || word_at(p, n, i, "password");
}

bool exact_at(const unsigned char* p, std::size_t n, std::size_t i, std::string_view lit) {
  return n - i >= lit.size() && std::memcmp(p + i, lit.data(), lit.size()) == 0;
}

bool json_secret_at(const unsigned char* p, std::size_t n, std::size_t i) {
  return exact_at(p, n, i, "\"api_key\"") || exact_at(p, n, i, "\"apiKey\"") ||
         exact_at(p, n, i, "\"client_secret\"") || exact_at(p, n, i, "\"password\"");
}

// May stand before a path: ASCII white space, or a byte of a longer UTF-8
// character (which may be a Unicode space; the rule itself decides).
bool may_be_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D) || c >= 0x80; }
bool starts_path(const unsigned char* p, std::size_t at) { return at == 0 || may_be_space(p[at - 1]); }

// A separator at i can be the first one of a path the path rule masks: one
// standing at the start or after white space ("/x"), after a "~" that does
// ("~/x"), or after a drive letter and colon that do ("C:\x"). Every other
// separator (inside a URL, a relative path, a date) never starts a match.
bool path_separator_at(const unsigned char* p, std::size_t i) {
  if (p[i] != '/' && p[i] != '\\') return false;
  if (starts_path(p, i)) return true;
  const unsigned char before = p[i - 1];
  if (before == '~') return starts_path(p, i - 1);
  if (before == ':' && i >= 2) {
    const unsigned char letter = p[i - 2];
    return ((letter | 0x20) >= 'a' && (letter | 0x20) <= 'z') && starts_path(p, i - 2);
  }
  return false;
}

// The exact test of one trigger at position i (i < n).
bool confirm(const unsigned char* p, std::size_t n, std::size_t i, Trigger t) {
  switch (t) {
    case Trigger::kBearer:
      return word_at(p, n, i, "bearer");
    case Trigger::kKeyword:
      return keyword_at(p, n, i);
    case Trigger::kUrl:
      return exact_at(p, n, i, "://");
    case Trigger::kGithub:
      return n - i >= 4 && p[i] == 'g' && p[i + 1] == 'h' &&
             std::string_view("pousr").find(static_cast<char>(p[i + 2])) != std::string_view::npos &&
             p[i + 3] == '_';
    case Trigger::kJwt:
      return exact_at(p, n, i, "eyJ");
    case Trigger::kSk:
      return exact_at(p, n, i, "sk-");
    case Trigger::kPath:
      return path_separator_at(p, i);
    case Trigger::kEscape:
      return n - i >= 2 && p[i] == '\\' && (p[i + 1] == 'u' || p[i + 1] == 'U');
    case Trigger::kFolded:
      return exact_at(p, n, i, "\xE2\x84\xAA") || exact_at(p, n, i, "\xC5\xBF");
    case Trigger::kAwsKeyId:
      return exact_at(p, n, i, "AKIA") || exact_at(p, n, i, "ASIA");
    case Trigger::kAwsSecret:
      return word_at(p, n, i, "aws_secret_access_key");
    case Trigger::kPem:
      return exact_at(p, n, i, "-----BEGIN ");
    case Trigger::kChatToken:
      return n - i >= 5 && p[i] == 'x' && p[i + 1] == 'o' && p[i + 2] == 'x' &&
             std::string_view("abprs").find(static_cast<char>(p[i + 3])) != std::string_view::npos &&
             p[i + 4] == '-';
    case Trigger::kJsonSecret:
      return json_secret_at(p, n, i);
  }
  return false;
}

constexpr std::array<Trigger, 14> kAllTriggers{
    Trigger::kBearer, Trigger::kKeyword,  Trigger::kUrl,       Trigger::kGithub,     Trigger::kJwt,
    Trigger::kSk,     Trigger::kPath,     Trigger::kEscape,    Trigger::kFolded,     Trigger::kAwsKeyId,
    Trigger::kAwsSecret, Trigger::kPem,   Trigger::kChatToken, Trigger::kJsonSecret,
};

// Bits of `wanted` confirmed at position i.
std::uint16_t confirm_all(const unsigned char* p, std::size_t n, std::size_t i, std::uint16_t candidates) {
  std::uint16_t found = 0;
  for (Trigger t : kAllTriggers) {
    if ((candidates & bit(t)) != 0 && confirm(p, n, i, t)) found |= bit(t);
  }
  return found;
}

// Every trigger needs two bytes except a path separator, which may be the
// text's last byte.
std::uint16_t last_byte_bits(const unsigned char* p, std::size_t n) {
  return path_separator_at(p, n - 1) ? bit(Trigger::kPath) : 0;
}

}  // namespace

Triggers scan_triggers(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  if (n == 0) return {};
  const auto& table = pair_table();
  constexpr std::uint16_t kEverything = [] {
    std::uint16_t all = 0;
    for (Trigger t : kAllTriggers) all |= bit(t);
    return all;
  }();
  std::uint16_t wanted = kEverything;
  std::uint16_t found = 0;
  // The URL-credential rule needs an "@" after the "://". Rules applied
  // before it may join the parts of a URL (a bearer token or key word
  // running into it is replaced whole), but none writes an "@": without one
  // after a "://" here, the rule cannot match there later either.
  // Looked for at the first "://" candidate only: most texts have none.
  bool at_known = false;
  const void* last_at = nullptr;
  std::size_t at_end = 0;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    std::uint16_t candidates = table[pair_at(p + i)] & wanted;
    if (candidates == 0) continue;
    if ((candidates & bit(Trigger::kUrl)) != 0 && !at_known) {
      at_known = true;
      last_at = memrchr(p, '@', n);
      at_end = last_at == nullptr ? 0 : static_cast<std::size_t>(static_cast<const unsigned char*>(last_at) - p);
    }
    if (last_at == nullptr || at_end <= i + 2) candidates &= static_cast<std::uint16_t>(~bit(Trigger::kUrl));
    if (candidates == 0) continue;
    const std::uint16_t hit = confirm_all(p, n, i, candidates);
    if (hit == 0) continue;
    found |= hit;
    wanted &= static_cast<std::uint16_t>(~hit);
    if (wanted == 0) break;
  }
  if ((wanted & bit(Trigger::kPath)) != 0) found |= last_byte_bits(p, n);
  return Triggers{found};
}

std::size_t next_trigger(std::string_view text, std::size_t from, Trigger kind) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  if (from >= n) return std::string_view::npos;
  if (kind == Trigger::kPath) {
    // One walk for both separators: searching for each separately would
    // rescan the rest of the text for the rarer one on every call.
    for (std::size_t i = from; i < n; ++i) {
      if (p[i] == '/' || p[i] == '\\') return i;
    }
    return std::string_view::npos;
  }
  const auto& table = pair_table();
  const std::uint16_t want = bit(kind);
  for (std::size_t i = from; i + 1 < n; ++i) {
    if ((table[pair_at(p + i)] & want) != 0 && confirm(p, n, i, kind)) return i;
  }
  return std::string_view::npos;
}

bool has_ascii_escape(std::string_view text) {
  for (std::size_t i = text.find('\\'); i != std::string_view::npos; i = text.find('\\', i + 1)) {
    if (i + 1 < text.size() && (text[i + 1] == 'u' || text[i + 1] == 'U')) return true;
  }
  return false;
}

namespace {

constexpr std::size_t kMaxLiterals = 64;

// A literal read so far, and whether the pattern goes on literally after it
// (false once reading stopped inside its branch).
struct Prefix {
  std::string text;
  bool open = true;
};

// Reads the pattern text from `i` (its leading-literal part only).
class LiteralReader {
 public:
  explicit LiteralReader(std::string_view pattern) : s_(pattern) {}

  LeadingLiterals read() {
    LeadingLiterals result;
    std::size_t i = 0;
    if (s_.starts_with("(?i)")) {
      result.caseless = true;
      i = 4;
    }
    i = skip_look_behinds(i);
    std::vector<Prefix> prefixes;
    if (!branches(i, s_.size(), prefixes) || prefixes.size() > kMaxLiterals) return result;
    for (Prefix& p : prefixes) {
      if (p.text.empty()) return {};
      result.literals.push_back(std::move(p.text));
    }
    return result;
  }

 private:
  static bool is_meta(char c) { return std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos; }
  static bool is_punct(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b < 0x7F && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
  }

  // The index just past the group opening at `open` (a "(" outside a class).
  std::size_t group_end(std::size_t open) const {
    int depth = 0;
    bool in_class = false;
    for (std::size_t i = open; i < s_.size(); ++i) {
      const char c = s_[i];
      if (c == '\\') {
        ++i;
      } else if (in_class) {
        if (c == ']') in_class = false;
      } else if (c == '[') {
        in_class = true;
        if (i + 1 < s_.size() && s_[i + 1] == ']') ++i;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')' && --depth == 0) {
        return i + 1;
      }
    }
    return std::string_view::npos;
  }

  bool is_look_behind(std::size_t i) const {
    return s_.substr(i).starts_with("(?<=") || s_.substr(i).starts_with("(?<!");
  }

  // A group of look-behind alternatives only ("(?:(?<!x)|(?<=y))").
  bool is_look_behind_group(std::size_t i, std::size_t end) const {
    if (!s_.substr(i).starts_with("(?:")) return false;
    std::size_t j = i + 3;
    for (;;) {
      if (!is_look_behind(j)) return false;
      j = group_end(j);
      if (j == std::string_view::npos || j >= end) return false;
      if (s_[j] == ')') return j + 1 == end;
      if (s_[j] != '|') return false;
      ++j;
    }
  }

  std::size_t skip_look_behinds(std::size_t i) const {
    while (i < s_.size() && s_[i] == '(') {
      const std::size_t end = group_end(i);
      if (end == std::string_view::npos) return i;
      if (!is_look_behind(i) && !is_look_behind_group(i, end)) return i;
      i = end;
    }
    return i;
  }

  // The characters of the literal class at `i` ("[abc]"), its end in `next`.
  bool literal_class(std::size_t i, std::string& chars, std::size_t& next) const {
    for (std::size_t j = i + 1; j < s_.size(); ++j) {
      char c = s_[j];
      if (c == ']' && j > i + 1) {
        next = j + 1;
        return !chars.empty();
      }
      if (c == '^' || c == '[' || (c == '-' && j > i + 1 && j + 1 < s_.size() && s_[j + 1] != ']')) return false;
      if (c == '\\') {
        if (j + 1 >= s_.size() || !is_punct(s_[j + 1])) return false;
        c = s_[++j];
      }
      chars.push_back(c);
    }
    return false;
  }

  // The alternatives of one atom at `i`, each a literal (or, from a group,
  // a prefix that may have stopped), and the index after it; false when the
  // atom is no literal.
  bool atom(std::size_t i, std::size_t end, std::vector<Prefix>& alternatives, std::size_t& next) {
    const char c = s_[i];
    if (c == '\\') {
      if (i + 1 >= end || !is_punct(s_[i + 1])) return false;
      alternatives = {Prefix{std::string(1, s_[i + 1])}};
      next = i + 2;
      return true;
    }
    if (c == '[') {
      std::string chars;
      if (!literal_class(i, chars, next) || next > end) return false;
      alternatives.clear();
      for (char ch : chars) alternatives.push_back(Prefix{std::string(1, ch)});
      return true;
    }
    if (c == '(') {
      const std::size_t close = group_end(i);
      if (close == std::string_view::npos || close > end) return false;
      std::size_t from = i + 1;
      if (s_.substr(from).starts_with("?:")) {
        from += 2;
      } else if (s_[from] == '?') {
        return false;  // look-ahead, named group, flags
      }
      alternatives.clear();
      return branches(from, close - 1, alternatives) && (next = close, true);
    }
    if (is_meta(c)) return false;
    alternatives = {Prefix{std::string(1, c)}};
    next = i + 1;
    return true;
  }

  // The alternatives of s_[from, to) split at its top-level "|".
  bool branches(std::size_t from, std::size_t to, std::vector<Prefix>& out) {
    std::size_t start = from;
    for (std::size_t j = from; j <= to; ++j) {
      if (j < to) {
        const char c = s_[j];
        if (c == '\\') {
          ++j;
          continue;
        }
        if (c == '(' || c == '[') {
          const std::size_t close = c == '(' ? group_end(j) : s_.find(']', j + 2);
          if (close == std::string_view::npos) return false;
          j = (c == '(' ? close : close + 1) - 1;
          continue;
        }
        if (c != '|') continue;
      }
      std::vector<Prefix> branch{Prefix{}};
      if (!sequence(start, j, branch)) return false;
      out.insert(out.end(), branch.begin(), branch.end());
      if (out.size() > kMaxLiterals) return false;
      start = j + 1;
    }
    return true;
  }

  // Extends every open prefix by the literal atoms of s_[i, end); a prefix
  // stops at the first atom that is no literal or takes another quantifier.
  bool sequence(std::size_t i, std::size_t end, std::vector<Prefix>& prefixes) {
    while (i < end) {
      std::vector<Prefix> alternatives;
      std::size_t next = i;
      if (!atom(i, end, alternatives, next)) break;
      bool optional = false;
      if (next < end && (s_[next] == '*' || s_[next] == '+' || s_[next] == '{')) break;
      if (next < end && s_[next] == '?') {
        optional = true;
        ++next;
      }
      std::vector<Prefix> extended;
      for (const Prefix& p : prefixes) {
        if (!p.open) {
          extended.push_back(p);
          continue;
        }
        if (optional) extended.push_back(p);
        for (const Prefix& a : alternatives) extended.push_back(Prefix{p.text + a.text, a.open});
        if (extended.size() > kMaxLiterals) return false;
      }
      prefixes = std::move(extended);
      i = next;
    }
    if (i < end) {
      for (Prefix& p : prefixes) p.open = false;
    }
    return true;
  }

  std::string_view s_;
};

std::string ascii_cased(std::string_view text, bool upper_case) {
  std::string out(text);
  for (char& c : out) {
    if (upper_case && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper_case && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

}  // namespace

LeadingLiterals leading_literals(std::string_view pattern) { return LiteralReader(pattern).read(); }

bool trigger_covers(std::string_view pattern, Trigger kind) {
  const LeadingLiterals found = leading_literals(pattern);
  if (found.literals.empty()) return false;
  for (const std::string& literal : found.literals) {
    if (next_trigger(literal, 0, kind) != 0) return false;
    if (!found.caseless) continue;
    if (next_trigger(ascii_cased(literal, false), 0, kind) != 0) return false;
    if (next_trigger(ascii_cased(literal, true), 0, kind) != 0) return false;
    if (literal.find_first_of("kKsS") != std::string::npos && !folds_case(kind)) return false;
  }
  return true;
}

}  // namespace ombrel::redaction
