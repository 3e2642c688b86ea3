// The regex engine under the rules: that PCRE2 matches what the rule texts
// mean (Unicode White_Space for \s, Unicode case folding), that the trigger
// scan and the candidate-driven anchored search never change a result, and
// that long adversarial texts are handled in linear time.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/text/text.hpp"
#include "redaction/regex.hpp"
#include "redaction/registry.hpp"
#include "redaction/scan.hpp"

namespace ombrel::redaction {
namespace {

std::chrono::nanoseconds frozen_clock() { return std::chrono::nanoseconds(0); }

TEST(TranslatePattern, RewritesOnlyWhiteSpaceEscapes) {
  const std::string ws = R"(\t-\r\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";
  EXPECT_EQ(translate_pattern(R"(a\s+b)"), "a[" + ws + "]+b");
  EXPECT_EQ(translate_pattern(R"([^\s&,;\"'])"), "[^" + ws + R"(&,;\"'])");
  EXPECT_EQ(translate_pattern(R"(\\s)"), R"(\\s)");
  EXPECT_EQ(translate_pattern(R"([]\s]x\s)"), "[]" + ws + "]x[" + ws + "]");
  EXPECT_EQ(translate_pattern(R"(\S\d)"), R"(\S\d)");
}

std::string encode(char32_t c) {
  std::string s;
  core::utf8_append(s, c);
  return s;
}

TEST(RegexEngine, WhiteSpaceIsExactlyUnicodeWhiteSpace) {
  auto re = Regex::compile(R"(^\s$)");
  ASSERT_TRUE(re.has_value());
  RegexMatch m;
  for (char32_t c = 0; c < 0x110000; ++c) {
    if (c >= 0xD800 && c < 0xE000) continue;
    const std::string s = encode(c);
    const bool matched = re->find(s, 0, m) == RegexFind::kMatch;
    ASSERT_EQ(matched, core::is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
}

// The prefilter compares keywords as ASCII and treats these two characters
// as wildcards; that is only sound if they are the only non-ASCII case
// variants of the keywords' letters.
TEST(RegexEngine, OnlyKelvinAndLongSFoldOntoKeywordLetters) {
  auto re = Regex::compile(R"((?i)^[apikeytonscrwdbh]$)");
  ASSERT_TRUE(re.has_value());
  RegexMatch m;
  std::vector<char32_t> found;
  for (char32_t c = 0x80; c < 0x110000; ++c) {
    if (c >= 0xD800 && c < 0xE000) continue;
    const std::string s = encode(c);
    if (re->find(s, 0, m) == RegexFind::kMatch) found.push_back(c);
  }
  EXPECT_EQ(found, (std::vector<char32_t>{0x17F, 0x212A}));
}

// A straightforward reading of the rules, with the stored pattern texts as
// they are written and no shortcuts: every rule over the whole text, every
// non-marker match replaced.
class ReferenceRedactor {
 public:
  ReferenceRedactor() {
    for (const BuiltinRule& rule : builtin_rules()) rules_.push_back(std::move(*Regex::compile(rule.pattern)));
  }

  // Every rule in order, again until nothing changes (a marker can complete
  // a match); then the paths, and all of it again until neither changes the
  // text.
  std::string run(std::string text, PathPolicy policy) const {
    text = rules_until_stable(std::move(text));
    if (policy == PathPolicy::None) return text;
    while (true) {
      std::string masked = mask(text, policy);
      if (masked == text) return text;
      text = rules_until_stable(std::move(masked));
    }
  }

 private:
  std::string rules_until_stable(std::string text) const {
    while (true) {
      const std::string before = text;
      for (const Regex& re : rules_) text = replace(text, re);
      if (text == before) return text;
    }
  }

  static std::string replace(const std::string& text, const Regex& re) {
    std::string out;
    std::size_t pos = 0;
    std::size_t copied = 0;
    RegexMatch m;
    while (pos <= text.size() && re.find(text, pos, m) == RegexFind::kMatch) {
      const std::string_view hit = m.group(text, 0);
      out.append(text, copied, m.begin[0] - copied);
      const bool marker =
          hit == "[REDACTED]" || hit == "[redacted]" || hit == "[redacted sensitive line]" || hit == "[path]";
      out.append(marker ? std::string(hit) : "[REDACTED]");
      copied = m.end[0];
      pos = m.end[0];
    }
    out.append(text, copied);
    return out;
  }

  std::string mask(const std::string& text, PathPolicy policy) const {
    std::string out;
    std::size_t pos = 0;
    RegexMatch m;
    while (pos < text.size() && path_.find(text, pos, m) == RegexFind::kMatch) {
      out.append(text, pos, m.begin[0] - pos);
      out.append(m.group(text, 1));
      const std::string_view path = m.group(text, 2);
      const std::string_view rest = path.starts_with("~/") ? path.substr(2)
                                    : path.starts_with("/") ? path.substr(1)
                                                            : std::string_view{};
      const bool one_component = !rest.empty() && rest.find('/') == std::string_view::npos &&
                                 rest.find('\\') == std::string_view::npos;
      if (policy == PathPolicy::Label) {
        out.append("[path:external]");
      } else if (one_component) {
        out.append(path);
      } else {
        std::string last(path.substr(path.find_last_of("/\\") == std::string_view::npos
                                         ? 0
                                         : path.find_last_of("/\\") + 1));
        std::erase(last, '\0');
        out.append(last);
      }
      pos = m.end[0];
    }
    out.append(text, std::min(pos, text.size()));
    return out;
  }

  std::vector<Regex> rules_;
  Regex path_ = std::move(*Regex::compile(R"((?m)(^|\s)(/[^\s]+|~/[^\s]+|[A-Za-z]:[\\\\/][^\s]+))"));
};

TEST(RegexEngine, ShortcutsNeverChangeAResult) {
  const std::vector<std::string> pieces = {
      "Bearer ", "bearer", "BEARER\t", "token", "TOKEN", "to\xE2\x84\xAA" "en", "\xC5\xBF" "ecret", "password",
      "api_key", "apiKey", "api-key", ":", "=", " ", "\t", "\n", "\xE1\xA0\x8E", "\xC2\xA0", "://", "@", "/",
      "ghp_", "gho_", "eyJ", ".", "sk-", "sk-ant-", "abc", "XYZ09", "_", "-", "[REDACTED]", "[path]", "\"", "'",
      "&", ",", ";", "~/", "C:\\", "\xC3\xA9", "abcdefgh", "0123456789", "eyJabcdefgh", "\xE3\x80\x80", "\xC2\x85",
      "x:/", "\\", "'token'", "\"password\"", "-", "Bearer\xE3\x80\x80", "\\u0022",
      // Around the separators and URLs whose triggers look at their neighbours.
      "\v", "\f", "\r", "https", "u:p@h", "C:/", "d:", "~", "1:/", "\xC2\xA0/",
      // The vendor key, key block and JSON member rules and their neighbours.
      "sk-proj-", "AKIA", "ASIA", "ABCDEFGHIJ012345", "aws_secret_access_key", "AWS_SECRET_ACCESS_KEY",
      "aws_\xC5\xBF" "ecret_access_key", "-----BEGIN RSA PRIVATE KEY-----", "-----END RSA PRIVATE KEY-----",
      "-----BEGIN PRIVATE KEY-----", "-----", "xoxb-", "xoxp-", "\"api_key\"", "\"apiKey\"", "\"client_secret\"",
      "\"password\"", ": \"", "\\\"",
  };
  RedactionRegistry registry({}, &frozen_clock);
  const ReferenceRedactor reference;
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<std::size_t> count(1, 14);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  for (int i = 0; i < 40'000; ++i) {
    std::string text;
    for (std::size_t n = count(rng); n > 0; --n) text += pieces[pick(rng)];
    for (PathPolicy policy : {PathPolicy::None, PathPolicy::Label, PathPolicy::Basename}) {
      const RedactionOutcome out = registry.redact(text, policy, false);
      ASSERT_FALSE(out.truncated) << text;
      ASSERT_EQ(out.text, reference.run(text, policy)) << "input: " << text;
    }
  }
}

TEST(RegexEngine, AsciiEscapeDecodingMatchesThePattern) {
  auto re = Regex::compile(R"((?i)\\u00([0-7][0-9a-f]))");
  ASSERT_TRUE(re.has_value());
  auto decode = [&](const std::string& text) {
    std::string out;
    std::size_t pos = 0;
    RegexMatch m;
    while (pos < text.size() && re->find(text, pos, m) == RegexFind::kMatch) {
      out.append(text, pos, m.begin[0] - pos);
      out.push_back(static_cast<char>(std::stoi(std::string(m.group(text, 1)), nullptr, 16)));
      pos = m.end[0];
    }
    out.append(text, std::min(pos, text.size()));
    return out;
  };
  const std::vector<std::string> pieces = {"\\u00", "\\U00", "\\u0", "\\", "u", "U", "0", "4", "1", "7f", "8",
                                           "a",     "F",     "x",    "2",  "\\u005c"};
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> count(1, 12);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  for (int i = 0; i < 20'000; ++i) {
    std::string text;
    for (std::size_t n = count(rng); n > 0; --n) text += pieces[pick(rng)];
    // Decoded letters spelling a keyword would bring in the other two steps.
    const std::string lowered = core::ascii_lower(decode(text));
    if (lowered.find("token") != std::string::npos || lowered.find("api") != std::string::npos) continue;
    ASSERT_EQ(redact_escaped_assignments(text), decode(text)) << text;
  }
}

TEST(RegexEngine, EscapedAssignmentShortcutsNeverChangeAResult) {
  auto escape = Regex::compile(R"((?i)\\u00([0-7][0-9a-f]))");
  auto escaped = Regex::compile(
      R"((?i)[\"']?(?:api[_-]?key|token|secret|password)(?:\\+)?[\"']?\s*[:=]\s*(?:\\+)?[\"']?[^\s&,;]+)");
  auto unicode = Regex::compile(
      R"((?i)(?:api[_-]?key|token|secret|password)(?:\\u00(?:22|27))?\s*(?:\\u003a|[:=])\s*(?:\\u00(?:22|27))?[^\s&,;]+)");
  ASSERT_TRUE(escape && escaped && unicode);
  auto replace = [](const std::string& text, const Regex& re, bool decode) {
    std::string out;
    std::size_t pos = 0;
    RegexMatch m;
    while (pos < text.size() && re.find(text, pos, m) == RegexFind::kMatch) {
      out.append(text, pos, m.begin[0] - pos);
      if (decode) {
        out.push_back(static_cast<char>(std::stoi(std::string(m.group(text, 1)), nullptr, 16)));
      } else {
        out.append("[REDACTED]");
      }
      pos = m.end[0];
    }
    out.append(text, std::min(pos, text.size()));
    return out;
  };
  const std::vector<std::string> pieces = {
      "\\u0022", "\\u0027", "\\u003a", "\\U003A", "\\", "\\\\", "'", "\"", "token", "API_KEY", "api-key", "Secret",
      "password", "to\xE2\x84\xAA" "en", ":", "=", " ", "\t", "\xE3\x80\x80", "abc", ",", "&", ";", "\\u0074oken", "x",
  };
  std::mt19937 rng(99);
  std::uniform_int_distribution<std::size_t> count(1, 10);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  for (int i = 0; i < 40'000; ++i) {
    std::string text;
    for (std::size_t n = count(rng); n > 0; --n) text += pieces[pick(rng)];
    const std::string expected = replace(replace(replace(text, *escape, true), *escaped, false), *unicode, false);
    ASSERT_EQ(redact_escaped_assignments(text), expected) << "input: " << text;
  }
}

std::string repeat(std::string_view piece, std::size_t total_bytes) {
  std::string out;
  out.reserve(total_bytes + piece.size());
  while (out.size() + piece.size() <= total_bytes) out.append(piece);
  return out;
}

// Texts on which a backtracking engine could go quadratic. With the clock
// frozen the budget never ends a call, so each must finish on its own (a
// quadratic one would take minutes at this size and hit the test timeout)
// and must not be cut short by the engine's match limit.
TEST(RegexEngine, AdversarialTextsStayLinear) {
  RedactionRegistry registry({}, &frozen_clock);
  const std::size_t size = kMaxRedactionBytes - 256;
  struct Adversary {
    std::string text;
    PathPolicy policy;
  };
  const std::vector<Adversary> cases = {
      {repeat("eyJ", size), PathPolicy::None},
      {repeat("eyJabcDEF123_-", size), PathPolicy::None},
      {repeat("eyJ", size / 2) + "." + repeat("a", 8) + "." + repeat("b", 7), PathPolicy::None},
      {repeat("://a:", size), PathPolicy::None},
      {"://" + repeat("a:", size), PathPolicy::None},
      {"Bearer" + repeat(" ", size), PathPolicy::None},
      {repeat("token ", size), PathPolicy::None},
      {"password" + repeat(" ", size) + ":" + repeat(" ", 100), PathPolicy::None},
      {repeat("sk-", size), PathPolicy::None},
      {repeat("ghp_", size), PathPolicy::None},
      {repeat("sk-ant-", size), PathPolicy::None},
      {repeat(" /", size), PathPolicy::Basename},
      {repeat("/", size), PathPolicy::Label},
      {repeat("a\n", size), PathPolicy::Basename},
      {repeat("AKIA", size), PathPolicy::None},
      {repeat("AKIAAKIAAKIAAKIAAKIAx", size), PathPolicy::None},
      {repeat("xoxb-", size), PathPolicy::None},
      {repeat("aws_secret_access_key", size), PathPolicy::None},
      {"aws_secret_access_key=\"" + repeat("a", size), PathPolicy::None},
      {"aws_secret_access_key" + repeat(" ", size) + "x", PathPolicy::None},
      {repeat("-----BEGIN PRIVATE KEY----x", size), PathPolicy::None},
      {repeat("-----BEGIN RSA ", size), PathPolicy::None},
      {"-----BEGIN " + repeat("A ", size), PathPolicy::None},
      {"-----BEGIN PRIVATE KEY-----" + repeat("-a", size), PathPolicy::None},
      {"-----BEGIN PRIVATE KEY-----" + repeat("----a", size), PathPolicy::None},
      {repeat("-----END PRIVATE KEY-----", size), PathPolicy::None},
      {repeat("\"password\": \"", size), PathPolicy::None},
      {"\"password\": \"" + repeat("\\a", size), PathPolicy::None},
      {"\"password\": \"" + repeat("a", size), PathPolicy::None},
      {repeat("\"api_key\"", size), PathPolicy::None},
  };
  for (const Adversary& a : cases) {
    const RedactionOutcome out = registry.redact(a.text, a.policy, true);
    EXPECT_FALSE(out.truncated) << a.text.substr(0, 40);
  }
  // Whole-run matches come out as one marker.
  EXPECT_EQ(registry.redact(repeat("ghp_", size), PathPolicy::None, true).text, "[REDACTED]");
  EXPECT_EQ(registry.redact(repeat("eyJ", size), PathPolicy::None, true).matches, 0u);

  // The escaped-assignment pass has no budget at all.
  for (const std::string& text : {"token" + repeat("\\", size), repeat("token\\", size), repeat("\\u00", size),
                                  "'token'" + repeat(" ", size) + "=" + repeat(" ", size)}) {
    EXPECT_NE(redact_escaped_assignments(text), kLimitExceededText) << text.substr(0, 20);
  }
}

}  // namespace
}  // namespace ombrel::redaction

namespace ombrel::redaction {
namespace {

// What the trigger scan may skip is read off each rule's pattern text: the
// literals a match must begin with, each of which must begin with the
// rule's trigger.
TEST(TriggerCoverage, LeadingLiteralsOfPatternTexts) {
  struct Case {
    const char* pattern;
    std::vector<std::string> literals;
    bool caseless;
  };
  const Case cases[] = {
      {R"((?i)Bearer\s+[A-Za-z0-9._~+/=-]+)", {"Bearer"}, true},
      {R"((?i)(?:api[_-]?key|token|secret|password)\s*[:=])", {"apikey", "api_key", "api-key", "token", "secret",
                                                                "password"}, true},
      {R"(gh[pousr]_[A-Za-z0-9_]{20,})", {"ghp_", "gho_", "ghu_", "ghs_", "ghr_"}, false},
      {R"((?:(?<![A-Za-z0-9_])|(?<=\\[bfnrt]))sk-(?!ant-)[A-Za-z0-9_-]{8,})", {"sk-"}, false},
      {R"((?<![A-Za-z0-9])(?:AKIA|ASIA)[A-Z0-9]{16})", {"AKIA", "ASIA"}, false},
      {R"((?i)aws_secret_access_key["']?\s*[:=])", {"aws_secret_access_key", "aws_secret_access_key\"",
                                                     "aws_secret_access_key'"}, true},
      {R"(eyJ[A-Za-z0-9_-]{8,}\.)", {"eyJ"}, false},
      {R"(\.x)", {".x"}, false},
      // Nothing literal to begin with.
      {R"(\s*token)", {}, false},
      {R"([a-z]+x)", {}, false},
      {R"((?=x)x)", {}, false},
      {R"(ab|c)", {"ab", "c"}, false},
      // Every branch must begin with a literal.
      {R"(token|\s+x)", {}, false},
  };
  for (const Case& c : cases) {
    const LeadingLiterals found = leading_literals(c.pattern);
    EXPECT_EQ(found.literals, c.literals) << c.pattern;
    if (!c.literals.empty()) EXPECT_EQ(found.caseless, c.caseless) << c.pattern;
  }
}

TEST(TriggerCoverage, ATriggerCoversOnlyWhatItFindsAtEveryLiteral) {
  struct Case {
    const char* pattern;
    Trigger trigger;
    bool covered;
  };
  const Case cases[] = {
      {R"((?i)Bearer\s+x)", Trigger::kBearer, true},
      {R"(Bearer\s+x)", Trigger::kBearer, true},
      {R"(xyz-[0-9]+)", Trigger::kBearer, false},
      // A caseless literal must be found in every case.
      {R"((?i)eyJ[a-z]+)", Trigger::kJwt, false},
      // One of the literals is not found.
      {R"((?:AKIA|AKIB)[A-Z0-9]{16})", Trigger::kAwsKeyId, false},
      // Shorter than what the trigger needs.
      {R"(sk[A-Za-z0-9]{8,})", Trigger::kSk, false},
      // A caseless "s" may be spelt U+017F, which only a folding trigger
      // sends to the full search.
      {R"((?i)bearers)", Trigger::kBearer, false},
      {R"((?i)secrets?\s*=)", Trigger::kKeyword, true},
      {R"(\s*token)", Trigger::kKeyword, false},
      {R"((?i)token|sk-[a-z]{8})", Trigger::kKeyword, false},
  };
  for (const Case& c : cases) EXPECT_EQ(trigger_covers(c.pattern, c.trigger), c.covered) << c.pattern;
}

// Today's rules are all searched from their triggers; a rule added with a
// trigger that does not cover it is still found (by a full search) but
// shows here.
TEST(TriggerCoverage, EveryBuiltinIsKeyedOnItsTrigger) {
  const std::vector<bool> keyed = builtin_rules_keyed();
  ASSERT_EQ(keyed.size(), builtin_rules().size());
  for (std::size_t i = 0; i < keyed.size(); ++i) EXPECT_TRUE(keyed[i]) << builtin_rules()[i].name;
}

}  // namespace
}  // namespace ombrel::redaction
