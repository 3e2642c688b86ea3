#include "redaction/registry.hpp"

#include <algorithm>
#include <cstring>

#include "core/crypto/crypto.hpp"
#include "core/runtime/per_thread.hpp"
#include "core/text/text.hpp"
#include "redaction/matcher.hpp"
#include "redaction/regex.hpp"
#include "redaction/scan.hpp"

namespace ombrel::redaction {
namespace {

// The stored rule texts. The vendor key rules follow the published key
// forms: GitHub's "gh" + type letter + "_", OpenAI's "sk-" (whose newer keys
// carry "-" and "_": "sk-proj-...", "sk-svcacct-..."), Anthropic's "sk-ant-"
// (left to its own rule), AWS's "AKIA" / "ASIA" access key ids and the
// "xox" + type letter + "-" tokens of the chat platform. An OpenAI key starts
// a token: the same three letters end ordinary words ("task-", "desk-",
// "risk-"), so "sk-" counts only where no ASCII letter, digit or "_" stands
// before it, or right after an escape ("\n", "\u0022", "%3D": a JSON body in
// a log line, a query string), whose last letter or digit ends no word. The
// class is ASCII on purpose: a key written straight after a word of another
// script is still masked. An access key id and a chat token are whole words
// as well.
//
// The rules added after the first seven keep their matches cheap to find:
// each starts on a literal (see scan.hpp), and none can run long without
// moving on (a private key block stops at the next "-----", a JSON member's
// value at its closing quote or the end of its line). A key block with no
// END line (a preview cut short) is masked to the next "-----" or the end of
// the text. Of a JSON member only the value goes; the name stays readable.
constexpr std::array<BuiltinRule, 12> kBuiltins{{
    {"bearer", R"((?i)Bearer\s+[A-Za-z0-9._~+/=-]+)"},
    {"api-key", R"((?i)(?:api[_-]?key|token|secret|password)\s*[:=]\s*[^\s&,;\"']+)"},
    {"url-credential", R"((?i)://[^\s/@:]+:[^\s/@]+@)"},
    {"github-token", R"(gh[pousr]_[A-Za-z0-9_]{20,})"},
    {"jwt", R"(eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,})"},
    {"openai-key",
     R"((?:(?<![A-Za-z0-9_])|(?<=\\[bfnrt])|(?<=\\u[0-9A-Fa-f]{4})|(?<=%[0-9A-Fa-f]{2}))sk-(?!ant-)[A-Za-z0-9_-]{8,})"},
    {"anthropic-key", R"(sk-ant-[A-Za-z0-9_-]{20,})"},
    {"aws-access-key-id", R"((?<![A-Za-z0-9])(?:AKIA|ASIA)[A-Z0-9]{16}(?![A-Za-z0-9]))"},
    {"aws-secret-access-key",
     R"((?i)aws_secret_access_key["']?\s*[:=]\s*(?:"[^"\r\n]+"?|'[^'\r\n]+'?|[^\s&,;"']+))"},
    {"private-key-block",
     R"(-----BEGIN (?:[A-Z0-9]++ ){0,4}PRIVATE KEY(?: BLOCK)?-----(?:[^-]++|-(?!----))*+(?:-----END (?:[A-Z0-9]++ ){0,4}PRIVATE KEY(?: BLOCK)?-----)?)"},
    {"chat-token", R"((?<![A-Za-z0-9])xox[abprs]-[A-Za-z0-9-]{10,})"},
    {"json-secret-member", R"re("(?:api_key|apiKey|client_secret|password)"\s*:\s*"\K(?:[^"\\\r\n]++|\\.)++)re"},
}};
static_assert(kBuiltins.size() <= kMaxBuiltins, "builtins().len() <= MAX_BUILTINS");

// How each built-in is searched for (same order as kBuiltins), and whether a
// replacement can give it a match it did not have. The look-behind before
// "sk-" is never opened by a replacement: no rule's match ends right before
// an "s" on a letter, digit or "_" (each takes the "s" in, or ends on "@",
// "-", a quote, before a line end, or before a character that is no letter
// or digit). Rules without look-around can only gain a match that runs
// through a marker, which the classes of most of them cannot hold; a rule
// whose look-around checks a neighbour (an access key id, a chat token) can
// see a marker take that neighbour's place. The rules that can gain matches
// run again after a pass that replaced something; the others never do.
struct BuiltinSearch {
  MatchStrategy strategy;
  Trigger trigger;
  bool gains_from_markers;
};
constexpr std::array<BuiltinSearch, 12> kBuiltinSearch{{
    {MatchStrategy::kAtTrigger, Trigger::kBearer, false},
    {MatchStrategy::kAtTrigger, Trigger::kKeyword, true},
    {MatchStrategy::kAtTrigger, Trigger::kUrl, true},
    {MatchStrategy::kAtTrigger, Trigger::kGithub, false},
    {MatchStrategy::kJwtRun, Trigger::kJwt, false},
    {MatchStrategy::kAtTrigger, Trigger::kSk, false},
    {MatchStrategy::kAtTrigger, Trigger::kSk, false},
    {MatchStrategy::kAtTrigger, Trigger::kAwsKeyId, true},
    {MatchStrategy::kAtTrigger, Trigger::kAwsSecret, true},
    {MatchStrategy::kAtTrigger, Trigger::kPem, true},
    {MatchStrategy::kAtTrigger, Trigger::kChatToken, true},
    {MatchStrategy::kAtTrigger, Trigger::kJsonSecret, true},
}};

constexpr std::string_view kEscapedAssignment =
    R"((?i)[\"']?(?:api[_-]?key|token|secret|password)(?:\\+)?[\"']?\s*[:=]\s*(?:\\+)?[\"']?[^\s&,;]+)";
constexpr std::string_view kUnicodeEscapedAssignment =
    R"((?i)(?:api[_-]?key|token|secret|password)(?:\\u00(?:22|27))?\s*(?:\\u003a|[:=])\s*(?:\\u00(?:22|27))?[^\s&,;]+)";
constexpr std::string_view kPathPattern = R"((?m)(^|\s)(/[^\s]+|~/[^\s]+|[A-Za-z]:[\\\\/][^\s]+))";
constexpr std::string_view kValidRedactedAssignment = R"((?P<delimiter>[:=])(?P<spacing>\s*[\"']?)\[REDACTED\])";

struct CompiledSet {
  std::vector<RuleMatcher> builtins;
  // Per built-in: its trigger provably starts every match (trigger_covers),
  // so it is searched from its trigger and skipped on a text without one.
  std::array<bool, kBuiltins.size()> keyed;
  // Every built-in is keyed: a text without any trigger is left as it is.
  bool all_keyed;
  RuleMatcher escaped_assignment;
  RuleMatcher unicode_escaped_assignment;
  RuleMatcher path;
  Regex valid_redacted_assignment;
};

const CompiledSet& compiled() {
  // Never destroyed: threads that outlive static destruction may still
  // redact a last diagnostic line.
  static const CompiledSet* set = [] {
    std::vector<RuleMatcher> builtins;
    builtins.reserve(kBuiltins.size());
    std::array<bool, kBuiltins.size()> keyed{};
    bool all_keyed = true;
    for (std::size_t i = 0; i < kBuiltins.size(); ++i) {
      // The trigger table is written by hand; what it may skip is decided
      // from the rule's own pattern, so a rule it does not cover is still
      // found, by a search of the whole text.
      keyed[i] = trigger_covers(kBuiltins[i].pattern, kBuiltinSearch[i].trigger);
      all_keyed = all_keyed && keyed[i];
      builtins.emplace_back(kBuiltins[i].pattern, "built-in redaction regex is valid",
                            keyed[i] ? kBuiltinSearch[i].strategy : MatchStrategy::kScan, kBuiltinSearch[i].trigger);
    }
    return new CompiledSet{
        std::move(builtins),
        keyed,
        all_keyed,
        RuleMatcher(kEscapedAssignment, "escaped JSON assignment regex is valid", MatchStrategy::kQuotedKeyword,
                    Trigger::kKeyword),
        RuleMatcher(kUnicodeEscapedAssignment, "unicode-escaped JSON assignment regex is valid",
                    MatchStrategy::kAtTrigger, Trigger::kKeyword),
        RuleMatcher(kPathPattern, "path policy regex is valid", MatchStrategy::kPath, Trigger::kPath),
        Regex::compile_or_die(kValidRedactedAssignment, "valid redacted assignment regex"),
    };
  }();
  return *set;
}

constexpr std::uint16_t kBuiltinTriggerBits = [] {
  std::uint16_t bits = static_cast<std::uint16_t>(Trigger::kFolded);
  for (const BuiltinSearch& search : kBuiltinSearch) bits |= static_cast<std::uint16_t>(search.trigger);
  return bits;
}();

// Rounds of path masking and rules again that one call may take; real texts
// settle in one.
constexpr std::size_t kMaxMaskRounds = 8;

// Texts up to this size that no rule can touch skip the clock: scanning them
// takes well under a microsecond, so their elapsed time is 0 either way.
constexpr std::size_t kSmallText = 256;

// Whether a pattern keyed on `trigger` can match a text with `triggers`.
bool may_match(const Triggers& triggers, Trigger trigger) {
  return triggers.has(trigger) || (folds_case(trigger) && triggers.has(Trigger::kFolded));
}

bool is_protected_match(std::string_view m) {
  return m == "[REDACTED]" || m == "[redacted]" || m == "[redacted sensitive line]" || m == "[path]";
}

// Length of the code point starting at `pos` of valid UTF-8.
std::size_t code_point_length(std::string_view text, std::size_t pos) {
  const auto b = static_cast<unsigned char>(text[pos]);
  if (b < 0x80) return 1;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  return 4;
}

struct Clock {
  MonotonicNow now;
  std::chrono::nanoseconds start;
  bool over_time() const { return now() - start > kRedactionTimeBudget; }
};

struct StepResult {
  bool limit = false;
  std::size_t count = 0;
};

// One left-to-right pass of a rule: every replaceable match becomes the
// marker. Output is only built once the first replacement happens.
// `find(subject, pos, m)` is the rule's search.
template <class Find>
StepResult apply_rule(std::string& text, std::string& scratch, const Find& find, std::size_t allowed,
                      const Clock& clock) {
  StepResult result;
  std::string_view subject = text;
  std::size_t pos = 0;
  std::size_t copied = 0;  // subject bytes already in `scratch`
  std::size_t last_end = std::string_view::npos;
  bool building = false;
  RegexMatch m;
  while (pos <= subject.size()) {
    const RegexFind found = find(subject, pos, m);
    if (found == RegexFind::kNoMatch) break;
    if (found == RegexFind::kError) return {true, 0};
    const std::size_t begin = m.begin[0];
    const std::size_t end = m.end[0];
    if (begin == end) {
      // An empty match right where the previous match ended is not a match
      // of its own; otherwise it marks an insertion point.
      const bool skip = begin == last_end;
      if (!skip) {
        if (result.count == allowed) return {true, 0};
        if (!building) {
          scratch.clear();
          scratch.reserve(subject.size() + kRedactedMarker.size());
          building = true;
        }
        scratch.append(subject, copied, begin - copied);
        scratch.append(kRedactedMarker);
        copied = begin;
        if (scratch.size() > kMaxRedactionBytes) return {true, 0};
        if (clock.over_time()) return {true, 0};
        ++result.count;
      }
      last_end = end;
      if (begin >= subject.size()) break;
      pos = begin + code_point_length(subject, begin);
      continue;
    }
    last_end = end;
    pos = end;
    if (is_protected_match(subject.substr(begin, end - begin))) continue;
    if (result.count == allowed) return {true, 0};
    if (!building) {
      scratch.clear();
      scratch.reserve(std::min(subject.size() + kRedactedMarker.size(), kMaxRedactionBytes + 1));
      building = true;
    }
    scratch.append(subject, copied, begin - copied);
    scratch.append(kRedactedMarker);
    copied = end;
    if (scratch.size() > kMaxRedactionBytes) return {true, 0};
    if (clock.over_time()) return {true, 0};
    ++result.count;
  }
  if (!building) return result;
  scratch.append(subject, copied, std::string_view::npos);
  if (scratch.size() > kMaxRedactionBytes) return {true, 0};
  text.swap(scratch);
  return result;
}

// "/paste", "/help", "~/notes": one component after the leading "/" or "~/"
// names no folder, and its basename differs from it only by the separator,
// so masking it hides nothing while it breaks commands and route paths.
bool single_component(std::string_view path) {
  std::string_view rest;
  if (path.starts_with("~/")) {
    rest = path.substr(2);
  } else if (path.starts_with('/')) {
    rest = path.substr(1);
  }
  return !rest.empty() && rest.find_first_of("/\\") == std::string_view::npos;
}

StepResult mask_paths(std::string& text, std::string& scratch, PathPolicy policy, const Triggers& triggers,
                      std::size_t allowed, const Clock& clock) {
  StepResult result;
  const RuleMatcher& re = compiled().path;
  std::string_view subject = text;
  std::size_t pos = 0;
  std::size_t copied = 0;
  bool building = false;
  RegexMatch m;
  while (pos < subject.size()) {
    const RegexFind found = re.find(subject, pos, triggers, m);
    if (found == RegexFind::kNoMatch) break;
    if (found == RegexFind::kError) return {true, 0};
    if (policy == PathPolicy::Basename && single_component(m.group(subject, 2))) {
      pos = m.end[0];
      continue;
    }
    if (result.count == allowed) return {true, 0};
    if (clock.over_time()) return {true, 0};
    if (!building) {
      scratch.clear();
      scratch.reserve(subject.size());
      building = true;
    }
    scratch.append(subject, copied, m.begin[0] - copied);
    scratch.append(m.group(subject, 1));
    if (policy == PathPolicy::Label) {
      scratch.append(kPathLabelMarker);
    } else {
      const std::string_view path = m.group(subject, 2);
      const std::size_t sep = path.find_last_of("/\\");
      const std::string_view last = sep == std::string_view::npos ? path : path.substr(sep + 1);
      for (char c : last) {
        if (c != '\0') scratch.push_back(c);
      }
    }
    copied = m.end[0];
    pos = m.end[0];
    if (scratch.size() > kMaxRedactionBytes) return {true, 0};
    ++result.count;
  }
  if (!building) return result;
  scratch.append(subject, copied, std::string_view::npos);
  if (scratch.size() > kMaxRedactionBytes) return {true, 0};
  text.swap(scratch);
  return result;
}

// Replaces every match with the marker, with no budgets and no shielding of
// markers, and sets `changed` when it replaced anything. Fails only when the
// engine gives up.
bool replace_all_unbounded(std::string& text, std::string& scratch, const RuleMatcher& re, const Triggers& triggers,
                           bool& changed) {
  std::string_view subject = text;
  std::size_t pos = 0;
  std::size_t copied = 0;
  bool building = false;
  RegexMatch m;
  while (pos < subject.size()) {
    const RegexFind found = re.find(subject, pos, triggers, m);
    if (found == RegexFind::kNoMatch) break;
    if (found == RegexFind::kError) return false;
    if (!building) {
      scratch.clear();
      scratch.reserve(subject.size());
      building = true;
    }
    scratch.append(subject, copied, m.begin[0] - copied);
    scratch.append(kRedactedMarker);
    copied = m.end[0];
    // None of these patterns can match the empty string.
    pos = std::max(m.end[0], m.begin[0] + 1);
  }
  if (!building) return true;
  scratch.append(subject, copied, std::string_view::npos);
  text.swap(scratch);
  changed = true;
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "\u00XX" (u of either case, XX from 00 to 7f, hex of either case) becomes
// that ASCII character; one left-to-right pass, escapes are not re-read.
// True when anything was decoded.
bool decode_ascii_escapes(std::string& text) {
  std::size_t out = 0;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    if (text[i] == '\\' && i + 5 < n && (text[i + 1] == 'u' || text[i + 1] == 'U') && text[i + 2] == '0' &&
        text[i + 3] == '0' && text[i + 4] >= '0' && text[i + 4] <= '7' && hex_value(text[i + 5]) >= 0) {
      text[out++] = static_cast<char>((text[i + 4] - '0') * 16 + hex_value(text[i + 5]));
      i += 6;
      continue;
    }
    text[out++] = text[i++];
  }
  const bool decoded = out != n;
  text.resize(out);
  return decoded;
}

std::uint64_t elapsed_micros(std::chrono::nanoseconds elapsed) {
  const auto ns = elapsed.count();
  return ns <= 0 ? 0 : static_cast<std::uint64_t>(ns) / 1000;
}

}  // namespace

std::span<const BuiltinRule> builtin_rules() { return kBuiltins; }

std::vector<bool> builtin_rules_keyed() {
  const CompiledSet& set = compiled();
  return std::vector<bool>(set.keyed.begin(), set.keyed.end());
}

core::Result<ExtensionRule> make_extension_rule(ExtensionRule rule) {
  auto re = Regex::compile(rule.pattern);
  if (!re) return std::unexpected(re.error());
  rule.compiled = std::make_shared<const Regex>(std::move(*re));
  return rule;
}

std::string registry_digest_of(std::span<const BuiltinRule> builtins, std::span<const ExtensionRule> extension_rules) {
  std::string buf;
  auto put = [&buf](std::string_view s) {
    buf.append(s);
    buf.push_back('\0');
  };
  put(kContractVersion);
  put(kValidatorVersion);
  for (const BuiltinRule& rule : builtins) {
    put("builtin");
    put(rule.name);
    put(core::sha256_hex(rule.pattern));
  }
  for (const ExtensionRule& rule : extension_rules) {
    put(rule.plugin_id);
    put(rule.plugin_version);
    put(rule.plugin_content_digest);
    put(rule.manifest_digest);
    put(rule.tovrin_runtime_sha);
    put(rule.ombrel_build_sha);
    put(rule.rule_id);
    put(std::to_string(rule.load_generation));
    put(rule.pattern_label);
    put(rule.pattern);
  }
  return "sha256:" + core::sha256_hex(buf);
}

std::string registry_digest(std::span<const ExtensionRule> extension_rules) {
  return registry_digest_of(kBuiltins, extension_rules);
}

const RedactionRegistry& RedactionRegistry::global() {
  static const RedactionRegistry* registry = new RedactionRegistry();
  return *registry;
}

RedactionRegistry::RedactionRegistry(std::vector<ExtensionRule> extension_rules, MonotonicNow now)
    : extension_rules_(std::move(extension_rules)), now_(now) {
  digest_ = registry_digest(extension_rules_);
  // Compile the shared patterns now rather than inside the first request.
  (void)compiled();
}

RedactionRegistry::~RedactionRegistry() = default;

void RedactionRegistry::count_call(const RedactionOutcome& outcome) const {
  CounterShard& s = shards_[core::thread_slot_index() % kShards];
  constexpr auto relaxed = std::memory_order_relaxed;
  s.calls.fetch_add(1, relaxed);
  if (outcome.truncated) s.failures.fetch_add(1, relaxed);
  if (outcome.matches != 0) s.matches.fetch_add(outcome.matches, relaxed);
  if (outcome.paths_masked != 0) s.paths_masked.fetch_add(outcome.paths_masked, relaxed);
  if (outcome.input_bytes != 0) s.input_bytes.fetch_add(outcome.input_bytes, relaxed);
  if (outcome.output_bytes != 0) s.output_bytes.fetch_add(outcome.output_bytes, relaxed);
}

void RedactionRegistry::count_untouched(std::uint64_t calls, std::uint64_t bytes) const {
  CounterShard& s = shards_[core::thread_slot_index() % kShards];
  constexpr auto relaxed = std::memory_order_relaxed;
  s.calls.fetch_add(calls, relaxed);
  if (bytes != 0) {
    s.input_bytes.fetch_add(bytes, relaxed);
    s.output_bytes.fetch_add(bytes, relaxed);
  }
}

RedactionOutcome RedactionRegistry::limit_outcome(std::size_t input_bytes, std::chrono::nanoseconds start) const {
  RedactionOutcome out;
  out.text.assign(kLimitExceededText);
  out.registry_digest = digest_;
  out.registry_generation = generation_;
  out.input_bytes = input_bytes;
  out.output_bytes = kLimitExceededText.size();
  out.elapsed_us = elapsed_micros(now_() - start);
  out.truncated = true;
  count_call(out);
  return out;
}

RedactionOutcome RedactionRegistry::redact(std::string_view text, PathPolicy policy, bool extensions) const {
  if (text.size() > kMaxRedactionBytes) {
    // Not worth copying a text that is refused anyway.
    return limit_outcome(text.size(), now_());
  }
  return redact_owned(std::string(text), policy, extensions);
}

RedactionOutcome RedactionRegistry::redact_owned(std::string&& text, PathPolicy policy, bool extensions) const {
  return redact_impl(std::move(text), policy, extensions, nullptr);
}

RedactionOutcome RedactionRegistry::redact_impl(std::string&& text, PathPolicy policy, bool extensions,
                                                const Triggers* known) const {
  const std::size_t input_bytes = text.size();
  std::string working = std::move(text);
  Triggers triggers;
  if (known != nullptr) {
    triggers = *known;
  } else if (input_bytes <= kMaxRedactionBytes) {
    if (!core::is_valid_utf8(working)) working = core::utf8_lossy(working);
    triggers = scan_triggers(working);
  }

  const bool rules_may_match = !compiled().all_keyed || (triggers.bits & kBuiltinTriggerBits) != 0 ||
                               (policy != PathPolicy::None && triggers.has(Trigger::kPath)) ||
                               (extensions && !extension_rules_.empty());
  if (input_bytes <= kMaxRedactionBytes && !rules_may_match && working.size() <= kSmallText) {
    // The common case (ids, names, short prose): nothing to do, and done far
    // inside a microsecond, so no clock is read.
    RedactionOutcome out;
    out.text = std::move(working);
    out.registry_digest = digest_;
    out.registry_generation = generation_;
    out.input_bytes = input_bytes;
    out.output_bytes = out.text.size();
    count_call(out);
    return out;
  }

  const Clock clock{now_, now_()};
  if (input_bytes > kMaxRedactionBytes) return limit_outcome(input_bytes, clock.start);

  const CompiledSet& set = compiled();
  std::string scratch;
  std::size_t matches = 0;
  std::size_t paths_masked = 0;
  // Replacements and masked paths share one budget.
  const auto allowed = [&] { return kMaxReplacements - matches - paths_masked; };

  // Every rule once over `working`, whose triggers are `found`; false when a
  // limit is reached. A repeated pass takes only the rules that can run
  // through a marker, and reads the clock only after a rule that replaced
  // something: the pass that finds nothing left costs no reads.
  const auto apply_rules = [&](const Triggers& found, bool repeat) {
    for (std::size_t i = 0; i < kBuiltins.size(); ++i) {
      if (set.keyed[i] && !may_match(found, kBuiltinSearch[i].trigger)) continue;
      if (repeat && !kBuiltinSearch[i].gains_from_markers) continue;
      const RuleMatcher& matcher = set.builtins[i];
      const auto find = [&](std::string_view subject, std::size_t pos, RegexMatch& m) {
        return matcher.find(subject, pos, found, m);
      };
      const StepResult r = apply_rule(working, scratch, find, allowed(), clock);
      if (r.limit) return false;
      matches += r.count;
      if ((!repeat || r.count > 0) && clock.over_time()) return false;
    }
    if (extensions) {
      for (const ExtensionRule& rule : extension_rules_) {
        if (!rule.compiled) continue;
        const Regex& re = *rule.compiled;
        const auto find = [&re](std::string_view subject, std::size_t pos, RegexMatch& m) {
          return re.find(subject, pos, m);
        };
        const StepResult r = apply_rule(working, scratch, find, allowed(), clock);
        if (r.limit) return false;
        matches += r.count;
        if ((!repeat || r.count > 0) && clock.over_time()) return false;
      }
    }
    return true;
  };
  // A marker can complete a match it now stands in: "://u:PS://u:pp@@h"
  // leaves "://u:PS[REDACTED]@h". The rules that can run through a marker
  // run again until a pass replaces nothing, so that the result holds
  // nothing left to redact. Each match takes a trigger with it, which no
  // marker brings back, so this ends quickly; the replacement limit bounds
  // it in any case.
  const auto apply_until_stable = [&](const Triggers& found) {
    std::size_t before = matches;
    if (!apply_rules(found, false)) return false;
    while (matches != before) {
      before = matches;
      if (!apply_rules(found, true)) return false;
    }
    return true;
  };
  // A masked path can complete what the rules refused: a file name whose
  // NUL bytes were dropped ("sk\0-..." becomes "sk-..."), or a key word that
  // a folder kept from its value ("API_KEY /:x" becomes "API_KEY :x"). So
  // the rules run again over the masked text, and their markers can join
  // separators into a new path ("/APIKEY // :H;/" becomes "/[REDACTED];/"),
  // so the paths are masked again: until a round of masking finds nothing
  // or the rules after it replace nothing (masking alone gives a text that
  // masking leaves as it is: a last component holds no separator). Each
  // round spends budget, and a text still changing after kMaxMaskRounds
  // gets the limit text rather than one that a second call would change.
  const auto mask_until_stable = [&](Triggers found) {
    for (std::size_t round = 0; round < kMaxMaskRounds; ++round) {
      const StepResult r = mask_paths(working, scratch, policy, found, allowed(), clock);
      if (r.limit) return false;
      if (r.count == 0) return true;
      paths_masked += r.count;
      const std::size_t before = matches;
      found = scan_triggers(working);
      if (!apply_until_stable(found)) return false;
      if (matches == before) return true;
    }
    return false;
  };
  if (!apply_until_stable(triggers)) return limit_outcome(input_bytes, clock.start);
  if (policy != PathPolicy::None && triggers.has(Trigger::kPath) && !mask_until_stable(triggers)) {
    return limit_outcome(input_bytes, clock.start);
  }
  const auto end = now_();
  if (end - clock.start > kRedactionTimeBudget) return limit_outcome(input_bytes, clock.start);
  // Lossy decoding can lengthen a text that needed no replacement at all.
  if (working.size() > kMaxRedactionBytes) return limit_outcome(input_bytes, clock.start);

  RedactionOutcome out;
  out.text = std::move(working);
  out.registry_digest = digest_;
  out.registry_generation = generation_;
  out.matches = matches;
  out.paths_masked = paths_masked;
  out.input_bytes = input_bytes;
  out.output_bytes = out.text.size();
  out.elapsed_us = elapsed_micros(end - clock.start);
  count_call(out);
  return out;
}

RedactionCounters RedactionRegistry::counters() const {
  RedactionCounters c;
  constexpr auto relaxed = std::memory_order_relaxed;
  for (const CounterShard& s : shards_) {
    c.redaction_calls_total += s.calls.load(relaxed);
    c.redaction_failures_total += s.failures.load(relaxed);
    c.redaction_matches_total += s.matches.load(relaxed);
    c.paths_masked_total += s.paths_masked.load(relaxed);
    c.input_bytes += s.input_bytes.load(relaxed);
    c.output_bytes += s.output_bytes.load(relaxed);
  }
  return c;
}

RedactionIntegrity RedactionRegistry::integrity() const {
  RedactionIntegrity r;
  if (extension_rules_.size() <= kMaxExtensionRules && registry_digest(extension_rules_) == digest_) {
    r.extension_count = extension_rules_.size();
    r.digest = digest_;
    r.validation_state = "valid";
  } else {
    r.extension_count = 0;
    r.digest = "unavailable";
    r.validation_state = "unavailable";
  }
  return r;
}

RedactionOutcome redact_text(std::string_view text, PathPolicy policy, bool extensions) {
  return RedactionRegistry::global().redact(text, policy, extensions);
}

RedactionOutcome redact_owned_text(std::string&& text, PathPolicy policy, bool extensions) {
  return RedactionRegistry::global().redact_owned(std::move(text), policy, extensions);
}

namespace {

// Index of the rule for quoted secret members in kBuiltins.
constexpr std::size_t kJsonSecretRule = 11;
static_assert(kBuiltins[kJsonSecretRule].name == "json-secret-member");

// Rounds of the display sanitiser's passes one text may take; real texts
// settle in one.
constexpr std::size_t kMaxDisplayRounds = 8;

// The escaped-assignment pass; `changed` is set when it changed the text.
// With `members`, the values of quoted secret members ("password": "...")
// are masked once the escapes are decoded and before the assignment
// patterns run: those stop a value at its first space or comma, and would
// show the rest of a quoted value that holds one.
std::string escaped_pass(std::string&& text, bool members, bool& changed) {
  std::string working = std::move(text);
  if (!core::is_valid_utf8(working)) {
    working = core::utf8_lossy(working);
    changed = true;
  }
  if (has_ascii_escape(working) && decode_ascii_escapes(working)) changed = true;
  const Triggers triggers = scan_triggers(working);
  const CompiledSet& set = compiled();
  const bool json_members = members && (!set.keyed[kJsonSecretRule] || triggers.has(Trigger::kJsonSecret));
  if (!triggers.has(Trigger::kKeyword) && !triggers.has(Trigger::kFolded) && !json_members) return working;
  std::string scratch;
  if ((json_members &&
       !replace_all_unbounded(working, scratch, set.builtins[kJsonSecretRule], triggers, changed)) ||
      !replace_all_unbounded(working, scratch, set.escaped_assignment, triggers, changed) ||
      !replace_all_unbounded(working, scratch, set.unicode_escaped_assignment, triggers, changed)) {
    changed = true;
    return std::string(kLimitExceededText);
  }
  return working;
}

}  // namespace

std::string redact_escaped_assignments_owned(std::string&& text) {
  bool changed = false;
  return escaped_pass(std::move(text), false, changed);
}

std::string redact_escaped_assignments(std::string_view text) {
  return redact_escaped_assignments_owned(std::string(text));
}

// Both sanitiser passes end with an escaped-assignment pass, which the rules
// never see: its decoding can bring out what they would mask ("\u005cu0041"
// decodes to "\u0041", then to "A"), and its markers can join what they
// would mask. Whenever it changes the text, the whole pass runs again, so
// that a text shown once has nothing left that a second pass would change;
// a text still changing after kMaxDisplayRounds gets the limit text.
std::string redact_display_text(std::string&& text) {
  const RedactionRegistry& registry = RedactionRegistry::global();
  if (text.size() <= kMaxRedactionBytes && core::is_valid_utf8(text)) {
    const Triggers triggers = scan_triggers(text);
    // No trigger: neither escaped pass nor any rule can change the text.
    if (!triggers.any() && compiled().all_keyed) {
      return registry.redact_impl(std::move(text), PathPolicy::Basename, true, &triggers).text;
    }
  }
  std::string working = std::move(text);
  for (std::size_t round = 0; round < kMaxDisplayRounds; ++round) {
    bool decoded = false;
    std::string once = escaped_pass(std::move(working), true, decoded);
    std::string redacted = registry.redact_owned(std::move(once), PathPolicy::Basename, true).text;
    bool changed = false;
    working = escaped_pass(std::move(redacted), true, changed);
    if (!changed) return working;
  }
  return std::string(kLimitExceededText);
}

std::string redact_identifier_text(std::string&& text) {
  const RedactionRegistry& registry = RedactionRegistry::global();
  if (text.size() <= kMaxRedactionBytes && core::is_valid_utf8(text)) {
    const Triggers triggers = scan_triggers(text);
    if (!triggers.any() && compiled().all_keyed) {
      return registry.redact_impl(std::move(text), PathPolicy::Basename, false, &triggers).text;
    }
  }
  std::string working = std::move(text);
  for (std::size_t round = 0; round < kMaxDisplayRounds; ++round) {
    std::string redacted = registry.redact_owned(std::move(working), PathPolicy::Basename, false).text;
    bool changed = false;
    working = escaped_pass(std::move(redacted), false, changed);
    if (!changed) return working;
  }
  return std::string(kLimitExceededText);
}

bool fits_display_redaction(std::string_view text) {
  if (text.size() > kMaxRedactionBytes) return false;
  // The limit text itself is shown as it is.
  if (text == kLimitExceededText) return true;
  return redact_display_text(std::string(text)) != kLimitExceededText;
}

bool display_text_untouched(std::string_view text, bool identifier, UntouchedTally& tally) {
  // Longer texts read the clock even when no rule can match them.
  if (text.size() > kSmallText || !compiled().all_keyed || scan_triggers(text).any()) return false;
  // Extension rules have no trigger: with any loaded, every display text is
  // searched for them.
  if (!identifier && !RedactionRegistry::global().extension_rules_.empty()) return false;
  ++tally.calls;
  tally.bytes += text.size();
  return true;
}

void count_untouched_texts(const UntouchedTally& tally) {
  if (tally.calls != 0) RedactionRegistry::global().count_untouched(tally.calls, tally.bytes);
}

bool display_text_untouched(std::string_view text, bool identifier) {
  UntouchedTally tally;
  const bool untouched = display_text_untouched(text, identifier, tally);
  count_untouched_texts(tally);
  return untouched;
}

std::string redact_text_keeping_redacted_assignments(std::string_view text) {
  return redact_owned_text_keeping_redacted_assignments(std::string(text));
}

std::string redact_owned_text_keeping_redacted_assignments(std::string&& text) {
  // U+E000 / U+E001 stand in for ":" / "=" of an assignment that is already
  // redacted, so that no rule sees a key, a delimiter and a value there.
  constexpr std::string_view kColonShield = "\xEE\x80\x80";
  constexpr std::string_view kEqualsShield = "\xEE\x80\x81";
  std::string source = std::move(text);
  if (!core::is_valid_utf8(source)) source = core::utf8_lossy(source);

  std::string shielded;
  const Regex& re = compiled().valid_redacted_assignment;
  std::string_view subject = source;
  std::size_t pos = 0;
  RegexMatch m;
  while (pos < subject.size()) {
    const RegexFind found = re.find(subject, pos, m);
    if (found == RegexFind::kError) return std::string(kLimitExceededText);
    if (found == RegexFind::kNoMatch) break;
    if (shielded.empty()) shielded.reserve(source.size() + source.size() / 8);
    shielded.append(subject, pos, m.begin[0] - pos);
    shielded.append(m.group(subject, 1) == ":" ? kColonShield : kEqualsShield);
    shielded.append(m.group(subject, 2));
    shielded.append(kRedactedMarker);
    pos = m.end[0];
  }
  if (pos == 0) {
    shielded = std::move(source);
  } else {
    shielded.append(subject, std::min(pos, subject.size()), std::string_view::npos);
  }

  // Restored in place: each shield is three bytes and its delimiter one.
  std::string out = redact_owned_text(std::move(shielded), PathPolicy::None, true).text;
  char* const data = out.data();
  const std::size_t n = out.size();
  std::size_t written = 0;
  std::size_t read = 0;
  while (read < n) {
    const void* lead = std::memchr(data + read, '\xEE', n - read);
    const std::size_t at = lead ? static_cast<std::size_t>(static_cast<const char*>(lead) - data) : n;
    const std::string_view rest = std::string_view(out).substr(at);
    const bool colon = rest.starts_with(kColonShield);
    const bool shield = colon || rest.starts_with(kEqualsShield);
    const std::size_t run = at - read + (lead && !shield ? 1 : 0);
    if (written != read) std::memmove(data + written, data + read, run);
    written += run;
    read += run;
    if (shield) {
      data[written++] = colon ? ':' : '=';
      read += kColonShield.size();
    }
  }
  out.resize(written);
  return out;
}

RedactionIntegrity redaction_integrity() { return RedactionRegistry::global().integrity(); }

}  // namespace ombrel::redaction
