#pragma once

// Cheap literal scanning that keeps regex work off texts that cannot match.
//
// Every built-in pattern can only match where a fixed literal occurs (its
// trigger): "bearer", a key word, "://", "gh?_", "eyJ", "sk-", "AKIA" or
// "ASIA", "aws_secret_access_key", "-----BEGIN ", "xox?-", a quoted secret
// member name, a path separator. `scan_triggers` finds which triggers a text
// holds in one pass, so a text with none (most JSON strings: names, ids,
// prose) costs that pass and no regex work. `next_trigger` finds the next
// occurrence of one trigger, which is where the matchers try their anchored
// patterns.
//
// Case-insensitive words are compared as ASCII. The only non-ASCII characters
// that Unicode case folding maps onto letters of the key words are U+212A
// KELVIN SIGN (k) and U+017F LATIN SMALL LETTER LONG S (s); either one sets
// kFolded, and then the case-insensitive patterns keyed on a word with those
// letters (`folds_case`) fall back to a full regex search.
//
// A replacement by "[REDACTED]" never creates a trigger (the marker holds
// none, and its brackets cannot join a neighbour into one), so one scan of
// the input serves every rule applied after it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::redaction {

enum class Trigger : std::uint16_t {
  kBearer = 1 << 0,       // "bearer", any ASCII case
  kKeyword = 1 << 1,      // "api" [_-]? "key", "token", "secret", "password", any ASCII case
  kUrl = 1 << 2,          // "://"
  kGithub = 1 << 3,       // "gh" + one of "pousr" + "_"
  kJwt = 1 << 4,          // "eyJ"
  kSk = 1 << 5,           // "sk-"
  kPath = 1 << 6,         // "/" or "\"
  kEscape = 1 << 7,       // "\u" or "\U"
  kFolded = 1 << 8,       // U+212A or U+017F somewhere in the text
  kAwsKeyId = 1 << 9,     // "AKIA" or "ASIA"
  kAwsSecret = 1 << 10,   // "aws_secret_access_key", any ASCII case
  kPem = 1 << 11,         // "-----BEGIN "
  kChatToken = 1 << 12,   // "xox" + one of "abprs" + "-"
  kJsonSecret = 1 << 13,  // a quoted "api_key", "apiKey", "client_secret" or "password"
};

// Triggers whose patterns compare case-insensitively a word holding "k" or
// "s": Unicode case folding can spell them without their ASCII letters.
constexpr bool folds_case(Trigger t) { return t == Trigger::kKeyword || t == Trigger::kAwsSecret; }

struct Triggers {
  std::uint16_t bits = 0;
  bool has(Trigger t) const { return (bits & static_cast<std::uint16_t>(t)) != 0; }
  bool any() const { return bits != 0; }
};

Triggers scan_triggers(std::string_view text);

// Position of the first occurrence of `kind` at or after `from`, or npos.
// For the `folds_case` triggers only the ASCII spellings count; kFolded is
// not searchable.
std::size_t next_trigger(std::string_view text, std::size_t from, Trigger kind);

// True when the text holds a backslash followed by "u" or "U".
bool has_ascii_escape(std::string_view text);

// The literals one of which begins every match of `pattern`, read off the
// pattern's text: after an "(?i)" and any look-behind before them, literal
// characters, small classes of literal characters ("[pousr]"), groups of
// literal alternatives ("(?:AKIA|ASIA)") and "?" on any of these. Reading
// stops at the first other construct. Empty when the pattern begins with
// none of these (or would spell more than 64 literals).
struct LeadingLiterals {
  std::vector<std::string> literals;
  bool caseless = false;  // the pattern began with "(?i)"
};
LeadingLiterals leading_literals(std::string_view pattern);

// Whether every match of `pattern` begins where `next_trigger` finds `kind`:
// every leading literal, as written and (for a caseless pattern) in lower
// and upper case, begins with the trigger; and a caseless literal with a "k"
// or "s" in it has a trigger that `folds_case`. What a rule's search may
// skip is decided by this test, not by the trigger table alone: a rule that
// fails it is searched in full on every text.
bool trigger_covers(std::string_view pattern, Trigger kind);

}  // namespace ombrel::redaction
