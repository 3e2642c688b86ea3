// Webhook command display and output masking, evidence tokens and route
// names; the runner against the stand-in's `tovrin webhook`.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "admin/route_errors.hpp"
#include "admin/webhooks/webhook_commands.hpp"
#include "core/crypto/crypto.hpp"
#include "redaction/registry.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/scoped_env.hpp"

namespace ombrel::admin {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

TEST(WebhookDisplay, QuotesLikeAShellAndHidesTheSecret) {
  struct Case {
    Args args;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {{"subscribe", "orders", "--secret", "dummy-s3cret"}, "tovrin webhook subscribe orders --secret '[REDACTED]'"},
      {{"subscribe", "orders", "--secret", ""}, "tovrin webhook subscribe orders --secret '[REDACTED]'"},
      {{"subscribe", "orders", "--secret"}, "tovrin webhook subscribe orders --secret"},
      {{"test", "a b"}, "tovrin webhook test 'a b'"},
      {{"test", "it's"}, "tovrin webhook test 'it'\"'\"'s'"},
      {{"x", "Az09,-./:=_"}, "tovrin webhook x Az09,-./:=_"},
      {{"x", "", "y"}, "tovrin webhook x  y"},
      {{"test", "h", "--payload", "{\"a\":1}"}, "tovrin webhook test h --payload '{\"a\":1}'"},
      // Only the exact flag hides the next element.
      {{"--Secret", "v", "--secret=v"}, "tovrin webhook --Secret v --secret=v"},
  };
  for (const auto& c : cases) EXPECT_EQ(webhook_display_command(c.args), c.shown);
}

TEST(WebhookOutput, MasksSecretsAndSensitiveLines) {
  const Args with_secret = {"subscribe", "orders", "--secret", "dummy-s3cret"};
  struct Case {
    Args args;
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {with_secret, "made dummy-s3cret and dummy-s3cret\nok\n", "made [REDACTED] and [REDACTED]\nok"},
      {{}, "Token: x\nnew tokens issued\nfine", "[REDACTED sensitive webhook output]\n"
                                                "[REDACTED sensitive webhook output]\nfine"},
      {{}, "PassWord here\nSECRET\n", "[REDACTED sensitive webhook output]\n[REDACTED sensitive webhook output]"},
      {{}, "a\r\nb\n", "a\nb"},
      {{}, "\n\nx", "\n\nx"},
      {{}, "", ""},
      // An empty secret masks nothing.
      {{"subscribe", "o", "--secret", ""}, "abc\n", "abc"},
      // Left to right without overlap; a value shorter than the marker.
      {{"--secret", "aa"}, "aaaaa", "[REDACTED][REDACTED]a"},
      // Each pair works on what the one before left.
      {{"--secret", "k1", "--secret", "ED]"}, "k1 x", "[REDACT[REDACTED] x"},
      // Replaced before a line's carriage return is dropped, and across lines.
      {{"--secret", "c\r"}, "abc\r\nd", "ab[REDACTED]\nd"},
      {{"--secret", "a\nb"}, "xa\nby\n", "x[REDACTED]y"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_webhook_output(c.args, c.text), c.shown) << c.text;
  EXPECT_EQ(mask_sensitive_webhook_line("my_secret_value"), "[REDACTED sensitive webhook output]");
  EXPECT_EQ(mask_sensitive_webhook_line("S\u0130CRET"), "S\u0130CRET");  // ASCII case only
}

// Secrets are replaced line by line when none holds a line feed; that must
// give what replacing them in the whole text first gives.
TEST(WebhookOutput, SecretsLineByLineMatchTheWholeText) {
  auto replaced = [](std::string text, const Args& args) {
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
      std::string out;
      std::size_t start = 0;
      for (std::size_t at = text.find(args[i + 1]); at != std::string::npos; at = text.find(args[i + 1], start)) {
        out += text.substr(start, at - start) + "[REDACTED]";
        start = at + args[i + 1].size();
      }
      text = out + text.substr(start);
    }
    return text;
  };
  std::mt19937 random(7);
  auto pick = [&](std::string_view alphabet, std::size_t max) {
    std::string out(random() % (max + 1), ' ');
    for (char& c : out) c = alphabet[random() % alphabet.size()];
    return out;
  };
  for (int i = 0; i < 3000; ++i) {
    const std::string text = pick("ab\r\n[ED]", 24);
    Args args = {"--secret", pick("ab\r[ED]", 3), "--secret", pick("ab\r[ED]", 3)};
    if (args[1].empty()) args[1] = "a";
    if (args[3].empty()) args[3] = "D]";
    ASSERT_EQ(redact_webhook_output(args, text), redact_webhook_text(replaced(text, args)))
        << ::testing::PrintToString(text) << " " << ::testing::PrintToString(args);
  }
}

// The redaction that ends the masking refuses texts over its size limit as
// a whole; what counts is the masked text, not the raw output.
TEST(WebhookOutput, OnlyAMaskedTextOverTheRedactionLimitIsRefused) {
  const std::size_t limit = redaction::kMaxRedactionBytes;
  const std::string long_sensitive = "token " + std::string(limit, 'x') + "\r\nok\n";
  EXPECT_EQ(redact_webhook_output({}, long_sensitive), "[REDACTED sensitive webhook output]\nok");
  EXPECT_EQ(redact_webhook_output({}, std::string(limit + 1, 'x')), redaction::kLimitExceededText);
}

TEST(WebhookEvidence, WindowTimeAndPruning) {
  core::ManualClock clock;
  WebhookEvidenceRegistry registry(clock);
  const core::DateTime issued = registry.now();
  const std::string token = issue_webhook_evidence(registry, issued);
  EXPECT_TRUE(core::is_uuid_text(token));
  EXPECT_EQ(token.size(), 36u);

  EXPECT_TRUE(check_webhook_evidence(registry, issued, token));
  clock.advance(299s);
  EXPECT_TRUE(check_webhook_evidence(registry, issued, token));  // twice within the window

  core::DateTime off = issued;
  off.nanos += 1;
  auto mismatch = check_webhook_evidence(registry, off, token);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(kAdminErrors.status(mismatch.error().code), 409);
  EXPECT_EQ(mismatch.error().message, kWebhookEvidenceMismatch);

  auto unknown = check_webhook_evidence(registry, issued, core::uuid_v4());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, kWebhookEvidenceMissing);

  clock.advance(1s);  // exactly 300 s: still good
  EXPECT_TRUE(check_webhook_evidence(registry, issued, token));
  clock.advance(1s);
  auto expired = check_webhook_evidence(registry, issued, token);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message, kWebhookEvidenceMissing);
  // Pruned: winding the clock back does not bring it back.
  clock.set_wall(clock.wall_now() - 100s);
  EXPECT_FALSE(check_webhook_evidence(registry, issued, token));
}

TEST(WebhookEvidence, ClockSetBackAndOtherOffsets) {
  core::ManualClock clock;
  WebhookEvidenceRegistry registry(clock);
  const core::DateTime issued = registry.now();
  const std::string token = issue_webhook_evidence(registry, issued);

  // The same instant written with another offset is the same time.
  const std::string text = core::format_time_text(issued, std::chrono::minutes(-330));
  auto parsed = core::parse_rfc3339(text);
  ASSERT_TRUE(parsed) << text;
  EXPECT_TRUE(check_webhook_evidence(registry, *parsed, token));

  clock.set_wall(clock.wall_now() - 1s);
  auto future = check_webhook_evidence(registry, issued, token);
  ASSERT_FALSE(future);
  EXPECT_EQ(future.error().message, kWebhookEvidenceMissing);
  clock.set_wall(clock.wall_now() + 1s);
  EXPECT_FALSE(check_webhook_evidence(registry, issued, token));  // gone for good
}

TEST(WebhookEvidence, HoldsABoundedNumberOfTokens) {
  core::ManualClock clock;
  WebhookEvidenceRegistry registry(clock);
  const core::DateTime first_time = registry.now();
  const std::string first = issue_webhook_evidence(registry, first_time);
  clock.advance(1ms);
  const core::DateTime later = registry.now();
  std::string last;
  for (std::size_t i = 0; i < kWebhookEvidenceMaxTokens; ++i) last = issue_webhook_evidence(registry, later);
  EXPECT_FALSE(check_webhook_evidence(registry, first_time, first));  // the oldest went first
  EXPECT_TRUE(check_webhook_evidence(registry, later, last));
}

TEST(WebhookRouteName, Normalises) {
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"  My Hook\t", "my-hook"},
      {"Orders_2", "orders_2"},
      {"\u212Aelvin", "kelvin"},  // the Kelvin sign lower-cases to an ASCII k
      {"9lives", "9lives"},
  };
  for (const auto& [raw, name] : accepted) {
    auto got = normalize_webhook_route_name(raw);
    ASSERT_TRUE(got) << raw;
    EXPECT_EQ(*got, name);
  }
  for (std::string raw : {"-lead", "_lead", "a.b", "a/b", "", " \u3000 ", "caf\u00e9", "\u0130x"}) {
    auto got = normalize_webhook_route_name(raw);
    ASSERT_FALSE(got) << raw;
    EXPECT_EQ(kAdminErrors.status(got.error().code), 400);
    EXPECT_EQ(got.error().message, kWebhookNameRule);
  }
}

class WebhookRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [name, value] : platform.env()) env.set(name, value);
  }
  ombrel::test::fake_tovrin::FakeTovrin platform;
  ombrel::test::ScopedEnv env;
  core::ManualClock clock;
  WebhookEvidenceRegistry registry{clock};
};

TEST_F(WebhookRunner, SuccessIssuesATokenAndFailuresAre502) {
  namespace ft = ombrel::test::fake_tovrin;
  ft::set_rules(platform.home(), nlohmann::json::array({{{"id", "echo"},
                                                         {"surface", "cli"},
                                                         {"match", {{"command.1", "subscribe"}}},
                                                         {"do", {{"stdout", "stored dummy-s3cret\n"}, {"default", true}}}},
                                                        {{"id", "boom"},
                                                         {"surface", "cli"},
                                                         {"match", {{"command.1", "remove"}}},
                                                         {"do", {{"stdout", "out\n"}, {"stderr", "boom\n"}, {"exit", 1}}}}}));
  auto made = ombrel::test::run_sync(run_webhook_command({"subscribe", "orders", "--secret", "dummy-s3cret"}, registry, {}));
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_TRUE(made->ok);
  EXPECT_EQ(made->command, "tovrin webhook subscribe orders --secret '[REDACTED]'");
  EXPECT_EQ(made->stdout_text, "stored [REDACTED]\nSubscribed webhook orders\n  URL: http://127.0.0.1:8644/webhooks/orders");
  EXPECT_TRUE(check_webhook_evidence(registry, made->evidence_checked_at, made->evidence_token));

  auto failed = ombrel::test::run_sync(run_webhook_command({"remove", "orders"}, registry, {}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(kAdminErrors.status(failed.error().code), 502);
  EXPECT_EQ(failed.error().message, "Webhook command failed: tovrin webhook remove orders\nboomout");

  env.set("PATH", platform.home().home.string() + "/no-bin");
  auto missing = ombrel::test::run_sync(run_webhook_command({"remove", "orders"}, registry, {}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(kAdminErrors.status(missing.error().code), 502);
  EXPECT_EQ(missing.error().message, "Failed to run tovrin webhook: No such file or directory (os error 2)");
}

TEST_F(WebhookRunner, TimesOutAt120Seconds) {
  namespace ft = ombrel::test::fake_tovrin;
  ft::set_rules(platform.home(), nlohmann::json::array({{{"id", "hang"}, {"surface", "cli"}, {"do", {{"hang", true}}}}}));
  CliTiming timing;
  timing.scale = 0.5 / 120;
  timing.terminate_grace = 100ms;
  auto r = ombrel::test::run_sync(run_webhook_command({"test", "orders"}, registry, timing));
  ASSERT_FALSE(r);
  EXPECT_EQ(kAdminErrors.status(r.error().code), 502);
  EXPECT_EQ(r.error().message, "Failed to run tovrin webhook: timed out after 120 seconds");
}

}  // namespace
}  // namespace ombrel::admin
