#pragma once

// The one text redaction entry point of the service and its process-wide
// rule registry.
//
// `redact_text` replaces credential-looking substrings with "[REDACTED]" and,
// on request, masks file-system paths. It never fails: past its limits (1 MiB
// in or out, 10,000 replacements plus masked paths, 100 ms) it returns the
// fixed text "[REDACTION LIMIT EXCEEDED]" instead of a partly redacted text.
//
// Input that is not valid UTF-8 is decoded lossily first (every maximal
// ill-formed subpart becomes U+FFFD), so the output is always valid UTF-8;
// `input_bytes` still reports the length of the bytes given.
//
// The rule set is immutable for the life of the process, so calls take no
// lock; the usage counters are relaxed atomics spread over per-thread shards
// so that parallel calls do not fight over one cache line.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/time/budget_clock.hpp"
#include "core/error.hpp"

namespace ombrel::redaction {

class Regex;
struct Triggers;
struct UntouchedTally;

inline constexpr std::string_view kContractVersion = "om.redaction/v1";
inline constexpr std::string_view kValidatorVersion = "v1-safe-regex";
inline constexpr std::string_view kRedactedMarker = "[REDACTED]";
inline constexpr std::string_view kPathLabelMarker = "[path:external]";
inline constexpr std::string_view kLimitExceededText = "[REDACTION LIMIT EXCEEDED]";

inline constexpr std::size_t kMaxRedactionBytes = 1'048'576;
inline constexpr std::size_t kMaxReplacements = 10'000;
inline constexpr std::chrono::nanoseconds kRedactionTimeBudget = std::chrono::milliseconds(100);
inline constexpr std::size_t kMaxBuiltins = 256;
inline constexpr std::size_t kMaxExtensionRules = 256;

enum class PathPolicy {
  None,      // paths untouched
  Label,     // every path becomes "[path:external]"
  Basename,  // every path becomes its last component
};

struct BuiltinRule {
  std::string_view name;
  std::string_view pattern;  // the stored text; it is what the digest covers
};

// The built-in rules in the order they are applied.
std::span<const BuiltinRule> builtin_rules();

// Per built-in, in that order: whether its pattern is proven to begin every
// match at its trigger (scan.hpp, trigger_covers), so that it is searched
// from there and skipped on texts without one. A rule that is not is
// searched in full on every text, and then no text skips the rules.
std::vector<bool> builtin_rules_keyed();

// A rule contributed from outside the service's own code. This service has
// no procedure that registers one, so the process-wide registry's list is
// always empty; the shape exists because the digest and the snapshot read it.
struct ExtensionRule {
  std::string plugin_id;
  std::string plugin_version;
  std::string plugin_content_digest;
  std::string manifest_digest;
  std::string tovrin_runtime_sha;
  std::string ombrel_build_sha;
  std::string rule_id;
  std::uint64_t load_generation = 0;
  std::string pattern_label;
  std::string pattern;
  std::shared_ptr<const Regex> compiled;
};

// Builds an extension rule, compiling `rule.pattern` (its `compiled` member
// is filled in). Fails with the compiler's message.
core::Result<ExtensionRule> make_extension_rule(ExtensionRule rule);

struct RedactionOutcome {
  std::string text;
  // Points at the registry's digest, which lives as long as the registry (the
  // process-wide one: until the process ends).
  std::string_view registry_digest;
  std::string_view contract_version = kContractVersion;
  std::uint64_t registry_generation = 0;
  std::size_t matches = 0;
  std::size_t paths_masked = 0;
  std::size_t input_bytes = 0;
  std::size_t output_bytes = 0;
  std::uint64_t elapsed_us = 0;
  bool truncated = false;
};

// The eleven usage counters, in their reporting order.
struct RedactionCounters {
  std::uint64_t registrations_attempted = 0;
  std::uint64_t registrations_accepted = 0;
  std::uint64_t registrations_rejected = 0;
  std::uint64_t registry_rebuild_total = 0;
  std::uint64_t registry_rebuild_failures_total = 0;
  std::uint64_t redaction_calls_total = 0;
  std::uint64_t redaction_failures_total = 0;
  std::uint64_t redaction_matches_total = 0;
  std::uint64_t paths_masked_total = 0;
  std::uint64_t input_bytes = 0;
  std::uint64_t output_bytes = 0;
};

struct RedactionIntegrity {
  bool enabled = true;
  std::size_t extension_count = 0;
  std::string digest;
  std::string_view contract_version = kContractVersion;
  std::string_view validator_version = kValidatorVersion;
  std::string_view validation_state;  // "valid" or "unavailable"
};

// Monotonic time source; injectable so the time budget can be tested without
// waiting. The default is the budget clock (core/time/budget_clock.hpp).
using MonotonicNow = std::chrono::nanoseconds (*)();

class RedactionRegistry {
 public:
  // The process-wide registry: built on first use, never rebuilt.
  static const RedactionRegistry& global();

  explicit RedactionRegistry(std::vector<ExtensionRule> extension_rules = {}, MonotonicNow now = &core::budget_clock_now);
  ~RedactionRegistry();
  RedactionRegistry(const RedactionRegistry&) = delete;
  RedactionRegistry& operator=(const RedactionRegistry&) = delete;

  RedactionOutcome redact(std::string_view text, PathPolicy policy, bool extensions) const;
  // Same, taking the text over: when nothing changes it is returned without
  // a copy.
  RedactionOutcome redact_owned(std::string&& text, PathPolicy policy, bool extensions) const;

  std::string_view digest() const { return digest_; }
  std::uint64_t generation() const { return generation_; }
  std::string_view last_rebuild() const { return "ok"; }
  std::span<const ExtensionRule> extension_rules() const { return extension_rules_; }

  RedactionCounters counters() const;
  RedactionIntegrity integrity() const;

 private:
  struct alignas(64) CounterShard {
    std::atomic<std::uint64_t> calls{0};
    std::atomic<std::uint64_t> failures{0};
    std::atomic<std::uint64_t> matches{0};
    std::atomic<std::uint64_t> paths_masked{0};
    std::atomic<std::uint64_t> input_bytes{0};
    std::atomic<std::uint64_t> output_bytes{0};
  };
  static constexpr std::size_t kShards = 32;

  friend std::string redact_display_text(std::string&& text);
  friend std::string redact_identifier_text(std::string&& text);
  friend bool display_text_untouched(std::string_view text, bool identifier, UntouchedTally& tally);
  friend void count_untouched_texts(const UntouchedTally& tally);

  // `known` are the triggers of `text` when the caller has scanned it
  // already (and found it valid UTF-8).
  RedactionOutcome redact_impl(std::string&& text, PathPolicy policy, bool extensions, const Triggers* known) const;
  RedactionOutcome limit_outcome(std::size_t input_bytes, std::chrono::nanoseconds start) const;
  void count_call(const RedactionOutcome& outcome) const;
  // `calls` calls that handed back their `bytes` of text unchanged.
  void count_untouched(std::uint64_t calls, std::uint64_t bytes) const;

  std::vector<ExtensionRule> extension_rules_;
  std::string digest_;
  std::uint64_t generation_ = 0;
  MonotonicNow now_;
  mutable std::array<CounterShard, kShards> shards_;
};

// `RedactionRegistry::global().redact(...)`.
RedactionOutcome redact_text(std::string_view text, PathPolicy policy, bool extensions);
RedactionOutcome redact_owned_text(std::string&& text, PathPolicy policy, bool extensions);

// The pass over JSON-escaped text used around `redact_text` by the display
// sanitiser: decodes \u00XX escapes of ASCII characters, then replaces
// assignments whose quotes or delimiters are escaped. No limits, no counters.
std::string redact_escaped_assignments(std::string_view text);
std::string redact_escaped_assignments_owned(std::string&& text);

// The display sanitiser's two string passes, each counted as one
// `redact_text` call of the process-wide registry per round. Text:
//   redact_escaped_assignments(redact_text(redact_escaped_assignments(t),
//                                          Basename, extensions).text)
// where both escaped passes also mask the values of quoted secret members
// ("password": "...") before their assignment patterns run. Identifier-like
// values:
//   redact_escaped_assignments(redact_text(t, Basename, no extensions).text)
// When the last escaped pass changes what `redact_text` gave, the round is
// repeated on its result (at most eight rounds, then the limit text), so a
// second call changes nothing. A text in which nothing could match is
// handed back after one scan.
std::string redact_display_text(std::string&& text);
std::string redact_identifier_text(std::string&& text);

// Whether a reply can show `text`: its display redaction (above) gives a
// redacted text, not the limit text, because the text is within
// kMaxRedactionBytes and its redaction within the replacement, size and time
// limits. For routes that store a text only to show it later: one that fails
// here would be stored yet read back only as the limit text.
bool fits_display_redaction(std::string_view text);

// The display sanitiser's shortcut for a text it knows to be valid UTF-8:
// true when `redact_display_text` (`redact_identifier_text` when
// `identifier`) would hand `text` back unchanged after its one scan, and
// then the call is counted as theirs would be. False decides nothing: the
// text takes the full pass.
bool display_text_untouched(std::string_view text, bool identifier);

// The same for a caller that decides many texts in one go (the display
// rewriter over a whole reply): the calls of the untouched texts gather in
// `tally`, and count_untouched_texts adds them to the counters at once, so a
// reply of a few hundred strings pays for the shared counters once, not per
// string.
struct UntouchedTally {
  std::uint64_t calls = 0;
  std::uint64_t bytes = 0;
};
bool display_text_untouched(std::string_view text, bool identifier, UntouchedTally& tally);
void count_untouched_texts(const UntouchedTally& tally);

// Callers that redact a text which may already hold redacted assignments
// ("password: [REDACTED]") use this so the key name is not swallowed into a
// new marker: such assignments are shielded, the text is redacted with no
// path masking and extension rules applied, and the shield is removed.
std::string redact_text_keeping_redacted_assignments(std::string_view text);
std::string redact_owned_text_keeping_redacted_assignments(std::string&& text);

// "sha256:" and the lower-case hex SHA-256 naming the built-ins plus the
// given extension rules.
std::string registry_digest(std::span<const ExtensionRule> extension_rules);
// The same over an arbitrary built-in list (the digest's own tests use it).
std::string registry_digest_of(std::span<const BuiltinRule> builtins, std::span<const ExtensionRule> extension_rules);

// The integrity status of the process-wide registry.
RedactionIntegrity redaction_integrity();

}  // namespace ombrel::redaction
