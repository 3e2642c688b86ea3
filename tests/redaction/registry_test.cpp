#include "redaction/registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace ombrel::redaction {
namespace {

struct Case {
  std::string input;
  std::string expected;
};

// For the size and count limits: a registry whose clock stands still, so a
// slow (sanitizer) build can never turn a budget test into a time-out.
std::chrono::nanoseconds still_clock() { return std::chrono::nanoseconds(0); }
const RedactionRegistry& unhurried() {
  static const RedactionRegistry registry({}, &still_clock);
  return registry;
}

// The rule tables go through the unhurried registry too: a loaded machine
// must not turn a rule's verdict into the time budget's mark.
std::string redact(std::string_view text, PathPolicy policy = PathPolicy::None) {
  return unhurried().redact(text, policy, true).text;
}

void expect_table(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(redact(c.input), c.expected) << "input: " << c.input;
  }
}

// Each rule: texts it must catch and near misses it must leave alone.

TEST(RedactionRules, Bearer) {
  expect_table({
      {"Authorization: Bearer abc.DEF_123~+/=-x", "Authorization: [REDACTED]"},
      {"bearer\t\tXYZ", "[REDACTED]"},
      {"BEARER x and more", "[REDACTED] and more"},
      {"Bearer\xE3\x80\x80tok", "[REDACTED]"},           // U+3000 is white space
      {"Bearer\xC2\x85tok", "[REDACTED]"},               // so is U+0085
      {"Bearer\xE1\xA0\x8Etok", "Bearer\xE1\xA0\x8Etok"},  // U+180E is not (since Unicode 6.3)
      {"Bearer ", "Bearer "},
      {"Bearertoken", "Bearertoken"},
      {"Bearer (abc)", "Bearer (abc)"},
  });
}

TEST(RedactionRules, ApiKeyAssignment) {
  expect_table({
      {"?password=hunter2&user=bob", "?[REDACTED]&user=bob"},
      {"API_KEY : abc", "[REDACTED]"},
      {"apikey=1 api-key=2 Api_Key=3", "[REDACTED] [REDACTED] [REDACTED]"},
      {"Secret:\ts3cr3t,next", "[REDACTED],next"},
      {"xtoken=abc", "x[REDACTED]"},
      // Unicode case folding: KELVIN SIGN for k, LONG S for s.
      {"to\xE2\x84\xAA" "en=abc", "[REDACTED]"},
      {"\xC5\xBF" "ecret=abc", "[REDACTED]"},
      // The value may not start with a quote, so quoted values are the
      // escaped-assignment pass's business.
      {"token = 'x'", "token = 'x'"},
      {"token", "token"},
      {"api key=1", "api key=1"},
      {"password: ,x", "password: ,x"},
  });
}

TEST(RedactionRules, UrlCredential) {
  expect_table({
      {"https://user:pa55@example.com/x", "https[REDACTED]example.com/x"},
      {"git clone HTTPS://u:p@h", "git clone HTTPS[REDACTED]h"},
      {"https://example.com/a@b", "https://example.com/a@b"},
      {"https://user@example.com", "https://user@example.com"},
      {"https://user:pass word@example.com", "https://user:pass word@example.com"},
  });
}

TEST(RedactionRules, GithubToken) {
  const std::string body20 = "A1b2C3d4E5f6G7h8I9j0";
  expect_table({
      {"ghp_" + body20, "[REDACTED]"},
      {"x gho_" + body20 + "_more y", "x [REDACTED] y"},
      {"ghu_" + body20, "[REDACTED]"},
      {"ghs_" + body20, "[REDACTED]"},
      {"ghr_" + body20, "[REDACTED]"},
      {"ghx_" + body20, "ghx_" + body20},
      {"ghp_" + body20.substr(1), "ghp_" + body20.substr(1)},
      {"GHP_" + body20, "GHP_" + body20},
  });
}

TEST(RedactionRules, Jwt) {
  const std::string jwt = "eyJhbGciOiJI.eyJzdWIiOiIx.SflKxwRJSM";
  expect_table({
      {jwt, "[REDACTED]"},
      {"xyz" + jwt + " tail", "xyz[REDACTED] tail"},
      {"eyJeyJ" + jwt.substr(3), "[REDACTED]"},
      {"eyJshort.eyJzdWIiOiIx.SflKxwRJSM", "eyJshort.eyJzdWIiOiIx.SflKxwRJSM"},
      {"eyjhbGciOiJI.eyJzdWIiOiIx.SflKxwRJSM", "eyjhbGciOiJI.eyJzdWIiOiIx.SflKxwRJSM"},
      {"eyJhbGciOiJI.eyJzdWIiOiIx", "eyJhbGciOiJI.eyJzdWIiOiIx"},
  });
}

TEST(RedactionRules, OpenAiAndAnthropicKeys) {
  expect_table({
      {"sk-abcdefgh12", "[REDACTED]"},
      {"key sk-abc1234 end", "key sk-abc1234 end"},
      {"SK-abcdefgh12", "SK-abcdefgh12"},
      // Newer keys carry "-" and "_" after the prefix: taken whole.
      {"OPENAI_KEY=sk-proj-Ab3_dE-fGh1jK2lMn0pQ rest", "OPENAI_KEY=[REDACTED] rest"},
      {"sk-svcacct-x_Y-z0123456789", "[REDACTED]"},
      {"sk-admin-0123456789abcdef", "[REDACTED]"},
      {"(sk-None-abcdefgh12)", "([REDACTED])"},
      {"sk-proj-ab", "sk-proj-ab"},
      // Rule 7 takes the whole Anthropic key; rule 6 leaves its prefix alone.
      {"sk-ant-api03-abcdefghijklmnopqrstuv", "[REDACTED]"},
      {"sk-ant-abcdefghijklmnopqrs", "sk-ant-abcdefghijklmnopqrs"},
      {"sk-antelope-abcdefgh", "[REDACTED]"},
  });
}

TEST(RedactionRules, CloudKeys) {
  expect_table({
      {"AKIAIOSFODNN7EXAMPLE", "[REDACTED]"},
      {"aws_access_key_id = AKIAIOSFODNN7EXAMPLE\n", "aws_access_key_id = [REDACTED]\n"},
      {"id=ASIAY34FZKBOKMUTVV7A,next", "id=[REDACTED],next"},
      {"\"AKIAIOSFODNN7EXAMPLE\"", "\"[REDACTED]\""},
      // Sixteen upper-case letters or digits after the prefix, as a word.
      {"AKIAIOSFODNN7EXAMPL", "AKIAIOSFODNN7EXAMPL"},
      {"AKIAIOSFODNN7EXAMPLE1", "AKIAIOSFODNN7EXAMPLE1"},
      {"XAKIAIOSFODNN7EXAMPLE", "XAKIAIOSFODNN7EXAMPLE"},
      {"AKIAiosfodnn7example", "AKIAiosfodnn7example"},
      {"ASIAN MARKETS GREW 12 PERCENT", "ASIAN MARKETS GREW 12 PERCENT"},
      // The secret key's assignment in the credentials file, the
      // environment, YAML and JSON.
      {"aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\nregion = x",
       "[REDACTED]\nregion = x"},
      {"AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG+bPxRfiCY&x=1", "[REDACTED]&x=1"},
      {"aws_secret_access_key: 'wJalr XUtn' # quoted", "[REDACTED] # quoted"},
      {"{\"aws_secret_access_key\": \"wJalr,XUtn\"}", "{\"[REDACTED]}"},
      {"aws_secret_access_key: \"cut short", "[REDACTED]"},
      {"aws_\xC5\xBF" "ecret_access_key=abc", "[REDACTED]"},
      {"aws_secret_access_key is read from the file", "aws_secret_access_key is read from the file"},
      {"aws_secret_access_key=", "aws_secret_access_key="},
      {"aws_secret_access_key = \"\"", "aws_secret_access_key = \"\""},
  });
}

TEST(RedactionRules, PrivateKeyBlocks) {
  expect_table({
      {"a\n-----BEGIN RSA PRIVATE KEY-----\nMIIEow+/=\nAbc\n-----END RSA PRIVATE KEY-----\nb", "a\n[REDACTED]\nb"},
      {"-----BEGIN PRIVATE KEY-----\r\nMIIE\r\n-----END PRIVATE KEY-----", "[REDACTED]"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl\n-----END OPENSSH PRIVATE KEY-----", "[REDACTED]"},
      {"-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQ\n-----END PGP PRIVATE KEY BLOCK-----", "[REDACTED]"},
      // Header lines hold single hyphens.
      {"-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,AB\n\nxyz\n"
       "-----END RSA PRIVATE KEY-----",
       "[REDACTED]"},
      // Escaped line ends, as in a JSON file shown as text.
      {R"({"private_key": "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n"})",
       R"({"private_key": "[REDACTED]\n"})"},
      // A block cut short is masked to the end; one followed by another
      // armour block leaves that one.
      {"key:\n-----BEGIN EC PRIVATE KEY-----\nMHcCAQEE", "key:\n[REDACTED]"},
      {"-----BEGIN PRIVATE KEY-----\nAA\n-----END PRIVATE KEY-----\n-----BEGIN CERTIFICATE-----\nMI\n"
       "-----END CERTIFICATE-----",
       "[REDACTED]\n-----BEGIN CERTIFICATE-----\nMI\n-----END CERTIFICATE-----"},
      {"-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----", "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----"},
      {"-----BEGIN private key-----\nx", "-----BEGIN private key-----\nx"},
      {"the BEGIN PRIVATE KEY line", "the BEGIN PRIVATE KEY line"},
      {"--- a/x\n+++ b/x\n-- \n", "--- a/x\n+++ b/x\n-- \n"},
  });
}

TEST(RedactionRules, ChatPlatformTokens) {
  expect_table({
      {"xoxb-123456789012-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx", "[REDACTED]"},
      {"use xoxp-1234-5678-abcdef done", "use [REDACTED] done"},
      {"BOT=xoxa-2-abcdefghij", "BOT=[REDACTED]"},
      {"xoxr-0123456789 xoxs-0123456789", "[REDACTED] [REDACTED]"},
      {"xoxb-short", "xoxb-short"},
      {"xoxc-1234567890ab", "xoxc-1234567890ab"},
      {"XOXB-1234567890ab", "XOXB-1234567890ab"},
      {"detoxoxb-1234567890ab", "detoxoxb-1234567890ab"},
  });
}

TEST(RedactionRules, JsonSecretMembersInText) {
  expect_table({
      {R"(config {"api_key": "abc def,ghi", "model": "m"})", R"(config {"api_key": "[REDACTED]", "model": "m"})"},
      {R"({"apiKey":"k-1"})", R"({"apiKey":"[REDACTED]"})"},
      {R"("client_secret" :  "a\"b\\")", R"("client_secret" :  "[REDACTED]")"},
      {"\"password\":\n  \"hunter2\"", "\"password\":\n  \"[REDACTED]\""},
      // A value cut at its line is masked to the line end.
      {"\"password\": \"abc\nnext line", "\"password\": \"[REDACTED]\nnext line"},
      // The key rule got there first: one marker, not two.
      {R"({"password": "token=abc"})", R"({"password": "[REDACTED]"})"},
      {R"({"password": "", "api_key": null})", R"({"password": "", "api_key": null})"},
      {R"({"password_hint": "pet", "username": "bob"})", R"({"password_hint": "pet", "username": "bob"})"},
      {R"({"api_key_id": "k1", "passwords": "x"})", R"({"api_key_id": "k1", "passwords": "x"})"},
  });
  EXPECT_EQ(unhurried().redact(R"({"password": "token=abc"})", PathPolicy::None, true).matches, 1u);
}

TEST(RedactionRules, OpenAiKeyStartsAToken) {
  expect_table({
      // The letters end ordinary words: nothing to mask.
      {"ombrel-task-activity-bridge", "ombrel-task-activity-bridge"},
      {"ombrel-task-progress", "ombrel-task-progress"},
      {"desk-12345678", "desk-12345678"},
      {"disk-fullness", "disk-fullness"},
      {"risk-assessment", "risk-assessment"},
      {"mask-abcdefgh1", "mask-abcdefgh1"},
      {"TASK-abcdefgh", "TASK-abcdefgh"},
      {"v2sk-abcdefgh", "v2sk-abcdefgh"},
      {"my_sk-abcdefgh", "my_sk-abcdefgh"},
      // A key wherever a token starts.
      {"sk-abcdefgh12 rest", "[REDACTED] rest"},
      {"key=sk-abcdefgh12", "key=[REDACTED]"},
      {"key:sk-abcdefgh12", "key:[REDACTED]"},
      {"say 'sk-abcdefgh12'", "say '[REDACTED]'"},
      {"use sk-abcdefgh12", "use [REDACTED]"},
      {"(sk-abcdefgh12)", "([REDACTED])"},
      {"-sk-abcdefgh12", "-[REDACTED]"},
      {"task-1 sk-abcdefgh12", "task-1 [REDACTED]"},
      {"line\nsk-abcdefgh12", "line\n[REDACTED]"},
      // Escaped text (a JSON body in a log line, a query string) still
      // starts a token after its escape.
      {R"(line\nsk-abcdefgh12 \tsk-abcdefgh12)", R"(line\n[REDACTED] \t[REDACTED])"},
      {R"(\u0022sk-abcdefgh12\u0022)", R"(\u0022[REDACTED]\u0022)"},
      {"q=1%3Dsk-abcdefgh12&x", "q=1%3D[REDACTED]&x"},
      {"a%2sk-abcdefgh12", "a%2sk-abcdefgh12"},
      {R"({"k":"sk-abcdefgh12","n":1})", R"({"k":"[REDACTED]","n":1})"},
      {"caf\xC3\xA9 sk-abcdefgh12", "caf\xC3\xA9 [REDACTED]"},
      // Only ASCII letters guard it: a key right after a word of another
      // script is still a key.
      {"\xE5\xAF\x86\xE9\x92\xA5sk-abcdefgh12", "\xE5\xAF\x86\xE9\x92\xA5[REDACTED]"},
      // Anthropic keys are a rule of their own, unchanged.
      {"x-sk-ant-api03-abcdefghijklmnopqrstuv", "x-[REDACTED]"},
  });
}

TEST(RedactionRules, RulesApplyInOrder) {
  // The bearer rule takes the whole credential before the key rules see it.
  EXPECT_EQ(redact("Authorization: Bearer sk-abcdefgh12"), "Authorization: [REDACTED]");
  // A URL credential after a key assignment is swallowed into it.
  EXPECT_EQ(redact("token=https://u:p@h/x rest"), "[REDACTED] rest");
}

TEST(RedactText, EmptyTextStillCounts) {
  RedactionRegistry registry;
  const RedactionOutcome out = registry.redact("", PathPolicy::Basename, true);
  EXPECT_EQ(out.text, "");
  EXPECT_EQ(out.matches, 0u);
  EXPECT_EQ(out.input_bytes, 0u);
  EXPECT_EQ(out.output_bytes, 0u);
  EXPECT_FALSE(out.truncated);
  EXPECT_EQ(registry.counters().redaction_calls_total, 1u);
}

TEST(RedactText, OutcomeDescribesTheCall) {
  const RedactionOutcome out = unhurried().redact("a token=x b /srv/y", PathPolicy::Label, true);
  EXPECT_EQ(out.text, "a [REDACTED] b [path:external]");
  EXPECT_EQ(out.matches, 1u);
  EXPECT_EQ(out.paths_masked, 1u);
  EXPECT_EQ(out.input_bytes, 18u);
  EXPECT_EQ(out.output_bytes, out.text.size());
  EXPECT_EQ(out.contract_version, "om.redaction/v1");
  EXPECT_EQ(out.registry_digest, RedactionRegistry::global().digest());
  EXPECT_EQ(out.registry_generation, 0u);
}

TEST(RedactText, PathPolicies) {
  struct PathCase {
    std::string input;
    PathPolicy policy;
    std::string expected;
    std::size_t masked;
  };
  const std::vector<PathCase> cases = {
      {"open /srv/data/notes.txt now", PathPolicy::Basename, "open notes.txt now", 1},
      {"open /srv/data/notes.txt now", PathPolicy::Label, "open [path:external] now", 1},
      {"open /srv/data/notes.txt now", PathPolicy::None, "open /srv/data/notes.txt now", 0},
      {"rm /tmp/dir/ now", PathPolicy::Basename, "rm  now", 1},
      {"~/notes/today.md", PathPolicy::Basename, "today.md", 1},
      // One component after "/" or "~/" shows no folder: kept as written
      // with Basename (commands and route paths stay usable), labelled as
      // every path with Label.
      {"/paste", PathPolicy::Basename, "/paste", 0},
      {"try /help now", PathPolicy::Basename, "try /help now", 0},
      {"Usage: /title <name>", PathPolicy::Basename, "Usage: /title <name>", 0},
      {"~/notes.md", PathPolicy::Basename, "~/notes.md", 0},
      {"x\n/paste and /srv/a", PathPolicy::Basename, "x\n/paste and a", 1},
      {"/paste/", PathPolicy::Basename, "", 1},
      {"/paste", PathPolicy::Label, "[path:external]", 1},
      {"try ~/notes.md", PathPolicy::Label, "try [path:external]", 1},
      {"C:\\Users\\me\\file.txt", PathPolicy::Basename, "file.txt", 1},
      {"d:/games/x.exe", PathPolicy::Label, "[path:external]", 1},
      {"see https://example.com/a/b", PathPolicy::Basename, "see https://example.com/a/b", 0},
      {"x\n/etc/hosts\t/a/b", PathPolicy::Basename, "x\nhosts\tb", 2},
      {"/a/b\xE2\x80\x83tail", PathPolicy::Basename, "b\xE2\x80\x83tail", 1},  // ends at U+2003
      {std::string("/a/b\0c", 6), PathPolicy::Basename, "bc", 1},
      // What the masking joins is redacted: a key whose NUL is dropped, an
      // assignment whose folder is dropped.
      {std::string("/tmp/sk\0-abcdefgh1", 18), PathPolicy::Basename, "[REDACTED]", 1},
      {"API_KEY /x/:au:gH", PathPolicy::Basename, "[REDACTED]", 1},
      // What the rules join is masked again: the marker ends a new path.
      {"/APIKEY // :H;/", PathPolicy::Basename, "", 2},
      {"/APIKEY // :H;/", PathPolicy::Label, "[path:external] [path:external] :H;/", 2},
      {"ratio 3/4", PathPolicy::Basename, "ratio 3/4", 0},
  };
  for (const PathCase& c : cases) {
    const RedactionOutcome out = unhurried().redact(c.input, c.policy, true);
    EXPECT_EQ(out.text, c.expected) << "input: " << c.input;
    EXPECT_EQ(out.paths_masked, c.masked) << "input: " << c.input;
  }
}

TEST(RedactText, MarkersAreStable) {
  const std::vector<std::string> inputs = {
      "[REDACTED]",
      "[redacted] [redacted sensitive line] [path]",
      "Authorization: Bearer abc password=x https://u:p@h ghp_A1b2C3d4E5f6G7h8I9j0 /srv/x",
      "[REDACTION LIMIT EXCEEDED]",
      "token: [REDACTED]",
      // The second credential's marker completes the first URL's.
      "a://u:b://u:pp@@h",
      // The rules' marker joins separators into a new path.
      "/APIKEY // :H;/",
      "AKIAIOSFODNN7EXAMPLExoxb-1234567890ab sk-abc",
      "{\"password\": \"-----BEGIN PRIVATE KEY-----\\nAA\\n-----END PRIVATE KEY-----\\n\"}",
  };
  for (PathPolicy policy : {PathPolicy::None, PathPolicy::Label, PathPolicy::Basename}) {
    for (const std::string& input : inputs) {
      const std::string once = unhurried().redact(input, policy, true).text;
      const RedactionOutcome twice = unhurried().redact(once, policy, true);
      EXPECT_EQ(twice.text, once) << input;
      EXPECT_EQ(twice.matches, 0u) << input;
    }
  }
  EXPECT_EQ(unhurried().redact("[REDACTED]", PathPolicy::None, true).matches, 0u);
  const RedactionOutcome nested = unhurried().redact("a://u:b://u:pp@@h", PathPolicy::None, true);
  EXPECT_EQ(nested.text, "a[REDACTED]h");
  EXPECT_EQ(nested.matches, 2u);
}

TEST(RedactText, ExtensionRuleSparesMarkers) {
  ExtensionRule rule;
  rule.plugin_id = "p";
  rule.pattern_label = "brackets";
  rule.pattern = R"(\[[A-Z]+\]|internal-\d+)";
  auto made = make_extension_rule(rule);
  ASSERT_TRUE(made.has_value());
  RedactionRegistry registry({*made});

  RedactionOutcome out = registry.redact("[REDACTED]", PathPolicy::None, true);
  EXPECT_EQ(out.text, "[REDACTED]");
  EXPECT_EQ(out.matches, 0u);

  out = registry.redact("id internal-42 [ABC]", PathPolicy::None, true);
  EXPECT_EQ(out.text, "id [REDACTED] [REDACTED]");
  EXPECT_EQ(out.matches, 2u);
  // Without the flag the extension list is not applied.
  EXPECT_EQ(registry.redact("id internal-42", PathPolicy::None, false).text, "id internal-42");
}

TEST(RedactText, InvalidUtf8IsDecodedLossily) {
  const RedactionOutcome out = unhurried().redact("abc\xFF" "def \xC3token=x", PathPolicy::None, true);
  EXPECT_EQ(out.text, "abc\xEF\xBF\xBD" "def \xEF\xBF\xBD[REDACTED]");
  EXPECT_EQ(out.input_bytes, 16u);
  EXPECT_FALSE(out.truncated);
  // Decoding can make a text grow past the output limit.
  const std::string bad(kMaxRedactionBytes, '\xFF');
  EXPECT_EQ(unhurried().redact(bad, PathPolicy::None, true).text, kLimitExceededText);
}

TEST(RedactText, InputSizeBoundary) {
  RedactionRegistry registry({}, &still_clock);
  const std::string at_limit(kMaxRedactionBytes, 'a');
  RedactionOutcome out = registry.redact(at_limit, PathPolicy::Basename, true);
  EXPECT_FALSE(out.truncated);
  EXPECT_EQ(out.text.size(), kMaxRedactionBytes);

  out = registry.redact(at_limit + "a", PathPolicy::Basename, true);
  EXPECT_TRUE(out.truncated);
  EXPECT_EQ(out.text, "[REDACTION LIMIT EXCEEDED]");
  EXPECT_EQ(out.input_bytes, 1'048'577u);
  EXPECT_EQ(out.output_bytes, 26u);
  EXPECT_EQ(out.matches, 0u);

  const RedactionCounters c = registry.counters();
  EXPECT_EQ(c.redaction_calls_total, 2u);
  EXPECT_EQ(c.redaction_failures_total, 1u);
  EXPECT_EQ(c.input_bytes, 2 * kMaxRedactionBytes + 1);
  EXPECT_EQ(c.output_bytes, kMaxRedactionBytes + 26);
}

std::string repeated(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out.append(piece);
  return out;
}

TEST(RedactText, ReplacementBudget) {
  RedactionOutcome out = unhurried().redact(repeated("sk-abcdefgh ", 10'000), PathPolicy::None, true);
  ASSERT_FALSE(out.truncated);
  EXPECT_EQ(out.matches, 10'000u);
  EXPECT_EQ(out.text, repeated("[REDACTED] ", 10'000));

  out = unhurried().redact(repeated("sk-abcdefgh ", 10'001), PathPolicy::None, true);
  EXPECT_TRUE(out.truncated);
  EXPECT_EQ(out.matches, 0u);

  // The 10,001st may come from another rule or be a masked path.
  out = unhurried().redact(repeated("sk-abcdefgh ", 10'000) + "Bearer x", PathPolicy::None, true);
  EXPECT_TRUE(out.truncated);
  out = unhurried().redact(repeated("sk-abcdefgh ", 9'999) + "/a/b", PathPolicy::Basename, true);
  EXPECT_FALSE(out.truncated);
  EXPECT_EQ(out.paths_masked, 1u);
  out = unhurried().redact(repeated("sk-abcdefgh ", 10'000) + "/a/b", PathPolicy::Basename, true);
  EXPECT_TRUE(out.truncated);
  // The same text without path masking is within budget.
  EXPECT_FALSE(unhurried().redact(repeated("sk-abcdefgh ", 10'000) + "/a/b", PathPolicy::None, true).truncated);
}

TEST(RedactText, OutputSizeLimit) {
  // "Bearer x" (8 bytes) becomes the 10-byte marker: a text at the input
  // limit grows past the output limit.
  const std::string tail = repeated("Bearer x ", 10'000);
  const std::string text = std::string(kMaxRedactionBytes - tail.size(), 'a') + tail;
  ASSERT_EQ(text.size(), kMaxRedactionBytes);
  EXPECT_TRUE(unhurried().redact(text, PathPolicy::None, true).truncated);
  // Label masking grows "/a" into "[path:external]".
  const std::string paths = std::string(kMaxRedactionBytes - 30'000, 'a') + repeated(" /a", 10'000);
  EXPECT_FALSE(unhurried().redact(paths, PathPolicy::Basename, true).truncated);
  EXPECT_TRUE(unhurried().redact(paths, PathPolicy::Label, true).truncated);
}

// A clock the test moves: every read advances it by `g_step`.
std::atomic<std::int64_t> g_now_ns{0};
std::atomic<std::int64_t> g_step_ns{0};
std::chrono::nanoseconds stepping_clock() { return std::chrono::nanoseconds(g_now_ns.fetch_add(g_step_ns) + g_step_ns); }

TEST(RedactText, TimeBudget) {
  RedactionRegistry registry({}, &stepping_clock);
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;

  // Exactly 100 ms between the start and the end is still within budget.
  // (Short texts that no rule can touch do not read the clock at all.)
  g_step_ns = nanoseconds(milliseconds(100)).count();
  RedactionOutcome out = registry.redact(std::string(300, 'w'), PathPolicy::None, true);
  EXPECT_FALSE(out.truncated);
  EXPECT_EQ(out.elapsed_us, 100'000u);

  // One replacement (read at 100 ms) and the check after the rule (200 ms).
  out = registry.redact("Bearer x", PathPolicy::None, true);
  EXPECT_TRUE(out.truncated);
  EXPECT_EQ(out.text, kLimitExceededText);

  // Checked after every replacement: 30 ms per read runs out on the fourth.
  g_step_ns = nanoseconds(milliseconds(30)).count();
  EXPECT_FALSE(registry.redact("Bearer a", PathPolicy::None, true).truncated);
  EXPECT_TRUE(registry.redact("Bearer a Bearer b Bearer c Bearer d", PathPolicy::None, true).truncated);
  EXPECT_EQ(registry.counters().redaction_failures_total, 2u);
}

TEST(RedactText, CountersAddUpPerCall) {
  // A frozen clock: on a busy machine the time budget must not turn a call
  // into a failure.
  RedactionRegistry registry({}, &still_clock);
  registry.redact("token=a /x/y", PathPolicy::Basename, true);
  registry.redact("nothing", PathPolicy::None, false);
  const RedactionCounters c = registry.counters();
  EXPECT_EQ(c.redaction_calls_total, 2u);
  EXPECT_EQ(c.redaction_failures_total, 0u);
  EXPECT_EQ(c.redaction_matches_total, 1u);
  EXPECT_EQ(c.paths_masked_total, 1u);
  EXPECT_EQ(c.input_bytes, 12u + 7u);
  EXPECT_EQ(c.output_bytes, std::string("[REDACTED] y").size() + 7u);
  EXPECT_EQ(c.registrations_attempted + c.registrations_accepted + c.registrations_rejected +
                c.registry_rebuild_total + c.registry_rebuild_failures_total,
            0u);
}

TEST(RedactText, CountersAreExactUnderParallelCalls) {
  RedactionRegistry registry({}, &still_clock);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&registry] {
      for (int i = 0; i < 500; ++i) registry.redact("x token=y", PathPolicy::None, true);
    });
  }
  for (std::thread& t : threads) t.join();
  const RedactionCounters c = registry.counters();
  EXPECT_EQ(c.redaction_calls_total, 3000u);
  EXPECT_EQ(c.redaction_matches_total, 3000u);
  EXPECT_EQ(c.input_bytes, 3000u * 9);
  EXPECT_EQ(c.output_bytes, 3000u * 12);
}

TEST(RegistryDigest, GoldenValueAndSensitivity) {
  // Changes only when a built-in rule's name or pattern text changes.
  EXPECT_EQ(RedactionRegistry::global().digest(),
            "sha256:c7be95ba9f030338e2b34e48945903947662a5fac38f0b6c965447fff2f35bc0");
  EXPECT_EQ(registry_digest({}), RedactionRegistry::global().digest());

  std::vector<BuiltinRule> rules(builtin_rules().begin(), builtin_rules().end());
  const std::string base = registry_digest_of(rules, {});
  EXPECT_EQ(base, RedactionRegistry::global().digest());
  rules[3].name = "github";
  EXPECT_NE(registry_digest_of(rules, {}), base);
  rules = {builtin_rules().begin(), builtin_rules().end()};
  rules[4].pattern = "eyJ";
  EXPECT_NE(registry_digest_of(rules, {}), base);

  ExtensionRule ext;
  ext.pattern = "x";
  const std::string with_ext = registry_digest(std::vector<ExtensionRule>{ext});
  EXPECT_NE(with_ext, base);
  ext.load_generation = 1;
  EXPECT_NE(registry_digest(std::vector<ExtensionRule>{ext}), with_ext);
}

TEST(RegistryIntegrity, ReportsTheStoredDigest) {
  const RedactionIntegrity global = redaction_integrity();
  EXPECT_TRUE(global.enabled);
  EXPECT_EQ(global.extension_count, 0u);
  EXPECT_EQ(global.digest, RedactionRegistry::global().digest());
  EXPECT_EQ(global.contract_version, "om.redaction/v1");
  EXPECT_EQ(global.validator_version, "v1-safe-regex");
  EXPECT_EQ(global.validation_state, "valid");

  ExtensionRule rule;
  rule.pattern = "abc";
  auto ext = make_extension_rule(rule);
  ASSERT_TRUE(ext.has_value());
  RedactionRegistry registry({*ext});
  const RedactionIntegrity local = registry.integrity();
  EXPECT_EQ(local.extension_count, 1u);
  EXPECT_EQ(local.validation_state, "valid");
  EXPECT_NE(local.digest, global.digest);
}

TEST(RedactEscapedAssignments, DecodesThenRedacts) {
  const std::vector<Case> cases = {
      {"\\u0041\\U0042\\u004a", "ABJ"},
      {"\\u0080 \\u00zz \\u0", "\\u0080 \\u00zz \\u0"},
      {"\\u0022api_key\\u0022:\\u0022secret-value\\u0022", "[REDACTED]"},
      {"{\\\"password\\\":\\\"abc\\\"}", "{\\[REDACTED]"},
      {"'token' = abc, rest", "[REDACTED], rest"},
      {"token\\u003a abc", "[REDACTED]"},
      // No budgets and no shielding: an already redacted assignment is
      // replaced whole.
      {"token: [REDACTED]", "[REDACTED]"},
      {"plain text", "plain text"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_escaped_assignments(c.input), c.expected) << c.input;
}

TEST(RedactKeepingRedactedAssignments, KeepsKeysOfRedactedValues) {
  EXPECT_EQ(redact_text_keeping_redacted_assignments("password: [REDACTED] and token=abc"),
            "password: [REDACTED] and [REDACTED]");
  EXPECT_EQ(redact_text_keeping_redacted_assignments("api_key=\"[REDACTED]\" /srv/x"),
            "api_key=\"[REDACTED]\" /srv/x");
  // Without the shield the key goes with the marker.
  EXPECT_EQ(redact("password: [REDACTED]"), "[REDACTED]");
  // Shield characters the text held come out as their delimiters; U+E002
  // and other characters around them stay.
  const std::string held = "a\xEE\x80\x80" "b \xEE\x80\x82\xC3\xA9 password= [REDACTED]\xEE\x80\x81";
  EXPECT_EQ(redact_text_keeping_redacted_assignments(held), "a:b \xEE\x80\x82\xC3\xA9 password= [REDACTED]=");
  EXPECT_EQ(redact_owned_text_keeping_redacted_assignments(std::string(held)),
            redact_text_keeping_redacted_assignments(held));
}

// The display sanitiser's shortcut agrees with the full passes: a text it
// lets through is one they hand back unchanged, and what it refuses includes
// every text they change.
TEST(DisplayShortcut, LetsThroughOnlyWhatThePassesLeaveAlone) {
  const std::string long_plain(257, 'x');
  struct Case {
    std::string text;
    bool untouched;  // as display text and as an identifier
  };
  const std::vector<Case> cases = {
      {"bench note 7", true},
      {"", true},
      {"6f1c2a34-9b7e-4d2f-a1c3-0e5b7d9f2a61", true},
      {"2026-12-17T05:40:01.123Z", true},
      {std::string(256, 'x'), true},
      {"caf\xC3\xA9 \xE2\x84\xA2", true},
      {long_plain, false},
      {"sk-abcdefghijkl", false},
      {"Bearer abcdef123456", false},
      {"token=xyz", false},
      {"see /srv/data/f.txt", false},
      {"https://u:p@h", false},
      {"a \\u0022 b", false},
      {"\u212Aey", false},  // KELVIN SIGN
  };
  for (const Case& c : cases) {
    for (const bool identifier : {false, true}) {
      const bool through = display_text_untouched(c.text, identifier);
      EXPECT_EQ(through, c.untouched) << c.text << " identifier=" << identifier;
      const std::string full =
          identifier ? redact_identifier_text(std::string(c.text)) : redact_display_text(std::string(c.text));
      if (through) EXPECT_EQ(full, c.text) << c.text;
    }
  }
}

}  // namespace
}  // namespace ombrel::redaction
