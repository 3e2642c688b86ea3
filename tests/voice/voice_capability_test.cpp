// GET /api/collection/voice/capability through the voice broker's routes, and
// the provider status it reports.

#include "voice/voice_capability.hpp"

#include "api/settings/tovrin_settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "api/settings/voice_settings.hpp"
#include "broker_fixture.hpp"
#include "support/fake_gpt_live_backend.hpp"
#include "support/temp_dir.hpp"
#include "voice/lifecycle_routes.hpp"
#include "voice/providers/provider_status.hpp"
#include "support/service_context.hpp"

namespace ombrel::voice {
namespace {

using test::BrokerFixture;
using namespace std::chrono_literals;

constexpr std::string_view kCapability = "/api/collection/voice/capability";

struct CapabilityFixture : BrokerFixture {
  test::TempDir home;
  http::Router router;

  CapabilityFixture() {
    (*env)["HOME"] = home.path().string();
    attach();
    register_voice_broker_routes(router, state);
  }

  // A new broker with provider credentials on the fixture's clock and
  // environment.
  void attach() {
    auto layout = api::resolve_layout(lookup());
    ProviderCredentialSettings settings;
    settings.keys = api::read_provider_keys(lookup());
    settings.layout = std::make_shared<const tovrin::Layout>(std::move(*layout));
    parts.providers = std::make_shared<ProviderCredentials>(std::move(settings), ombrel::test::service_context_on(clock));
    rebuild();
  }

  // A new broker, credentials and routes reading the environment table as
  // it is now, as a restart would.
  void restart() {
    attach();
    router = http::Router();
    register_voice_broker_routes(router, state);
  }

  http::Reply send(const http::Router& via, const records::AuthSession& caller) {
    http::Request request("GET", std::string(kCapability));
    request.insert_extension(caller);
    return test::run_sync(io, via.handle(request));
  }
  std::string body(const records::AuthSession& caller) {
    http::Reply reply = send(router, caller);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers.get("content-type").value_or(""), "application/json");
    return std::string(reply.buffered_body());
  }
  nlohmann::json json(const records::AuthSession& caller) { return nlohmann::json::parse(body(caller)); }
};

TEST(VoiceCapability, TheServiceAsBuilt) {
  CapabilityFixture f;
  (*f.env)["XAI_API_KEY"] = "xk";
  f.restart();
  // Every key in its place, for an allowed caller with no backend installed.
  EXPECT_EQ(f.body(f.phone),
            R"({"providers":{"gemini":{"configured":false,"source":null,"error":null},)"
            R"("xai":{"configured":true,"source":"api_key","error":null}},"supported":false,"eligible":false,)"
            R"("enabled":true,"gate_configured":false,"authenticated":true,"upstream_auth_status":"unverified",)"
            R"("auth_status":"authenticated","usage_status":"unavailable",)"
            R"("reason":"upstream_task_execution_not_prevented"})");

  // A caller the gate refuses gets no providers at all.
  const auto op = test::voice_caller("password", "operator");
  auto refused = f.json(op);
  EXPECT_FALSE(refused.contains("providers"));
  EXPECT_EQ(refused["auth_status"], "authenticated");

  // The development bypass is not an authenticated caller.
  auto bypass = f.json(test::voice_caller("dev-bypass", "local"));
  EXPECT_EQ(bypass["authenticated"], false);
  EXPECT_EQ(bypass["auth_status"], "bypassed");
}

TEST(VoiceCapability, ARecordedFailureIsShownRedacted) {
  CapabilityFixture f;
  const std::string secret = "sk-" + std::string(40, 'Q');
  f.state->providers()->record_failure(VoiceProvider::gemini,
                                     "Gemini could not start a voice session (HTTP 500): key " + secret);
  const std::string error = f.json(f.phone)["providers"]["gemini"]["error"];
  EXPECT_TRUE(error.starts_with("Gemini could not start a voice session (HTTP 500): key ")) << error;
  EXPECT_EQ(error.find(secret), std::string::npos) << error;
}

TEST(VoiceCapability, EnabledFollowsTheGate) {
  CapabilityFixture f;
  f.env->erase("OM_GPT_LIVE_VOICE_ENABLED");
  f.restart();
  EXPECT_EQ(f.json(f.phone)["enabled"], false);
  (*f.env)["OM_GPT_LIVE_VOICE_ENABLED"] = "True";
  f.restart();
  EXPECT_EQ(f.json(f.phone)["enabled"], false);
  (*f.env)["OM_GPT_LIVE_VOICE_ENABLED"] = "true";
  f.restart();
  EXPECT_EQ(f.json(f.phone)["enabled"], true);

  // Off at start-up stays off, whatever the variable says now.
  f.env->erase("OM_GPT_LIVE_VOICE_ENABLED");
  f.restart();
  http::Router router;
  register_voice_capability_route(router, f.state, [] {
    return std::optional<GptLiveCapabilityProbe>(GptLiveCapabilityProbe{[]() -> boost::asio::awaitable<bool> {
      ADD_FAILURE() << "asked the backend with the gate closed";
      co_return true;
    }, {}});
  });
  (*f.env)["OM_GPT_LIVE_VOICE_ENABLED"] = "true";
  auto reply = nlohmann::json::parse(f.send(router, f.phone).buffered_body());
  EXPECT_EQ(reply["enabled"], false);
  EXPECT_EQ(reply["gate_configured"], false);
  EXPECT_EQ(reply["reason"], "upstream_task_execution_not_prevented");
}

TEST(VoiceCapability, UsageCountsTheCallersLiveCallsAfterTheSweep) {
  CapabilityFixture f;
  auto call = f.admit(f.phone);
  ASSERT_EQ(call.status, 0);
  EXPECT_EQ(f.json(f.phone)["usage_status"], "active");
  EXPECT_EQ(f.json(f.other_phone)["usage_status"], "unavailable");
  // A call past its 900 seconds is swept by this very request.
  f.clock.advance(900s);
  EXPECT_EQ(f.json(f.phone)["usage_status"], "unavailable");
  EXPECT_EQ(call.handle->closes, 1);
  EXPECT_EQ(f.call_count(), 0u);
}

TEST(VoiceCapability, WithAGptLiveBackend) {
  struct Case {
    std::string name;
    bool status_obtained;
    bool sign_in_required;
    bool allowed;
    bool eligible;
    bool gate_configured;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"status obtained", true, true, true, true, true, "consent_required_entitlement_unverified"},
      {"status failed, not signed in", false, true, true, false, true, "voice_sign_in_required"},
      {"status failed", false, false, true, false, true, "upstream_auth_unverified"},
      {"caller refused", true, true, false, false, false, "upstream_task_execution_not_prevented"},
  };
  for (const auto& c : cases) {
    CapabilityFixture f;
    int asked = 0;
    http::Router router;
    register_voice_capability_route(router, f.state, [&] {
      return std::optional<GptLiveCapabilityProbe>(GptLiveCapabilityProbe{
          [&]() -> boost::asio::awaitable<bool> {
            ++asked;
            co_return c.status_obtained;
          },
          [&] { return c.sign_in_required; }});
    });
    const auto caller = c.allowed ? f.phone : test::voice_caller("password", "operator");
    auto reply = nlohmann::json::parse(f.send(router, caller).buffered_body());
    EXPECT_EQ(reply["eligible"], c.eligible) << c.name;
    EXPECT_EQ(reply["gate_configured"], c.gate_configured) << c.name;
    EXPECT_EQ(reply["reason"], c.reason) << c.name;
    EXPECT_EQ(reply["supported"], false) << c.name;
    EXPECT_EQ(asked, c.allowed ? 1 : 0) << c.name;
  }
}

// The broker's own routes probe the GPT-Live slot: nothing while it is
// empty, the backend's account status and the sign-in folder once a backend
// is installed.
TEST(VoiceCapability, TheBrokerRoutesProbeAnInstalledBackend) {
  struct Case {
    std::string name;
    bool install;
    int account_failures;
    bool codex_home;
    bool eligible;
    bool gate_configured;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no backend", false, 0, true, false, false, "upstream_task_execution_not_prevented"},
      {"status obtained", true, 0, true, true, true, "consent_required_entitlement_unverified"},
      {"status refused, not signed in", true, 1, true, false, true, "voice_sign_in_required"},
      {"status refused, no account home", true, 1, false, false, true, "upstream_auth_unverified"},
  };
  for (const auto& c : cases) {
    CapabilityFixture f;
    const auto codex_home = f.home.path() / "codex";
    if (c.codex_home) (*f.env)["OM_GPT_LIVE_CODEX_HOME"] = codex_home.string();
    f.restart();
    auto backend = std::make_shared<test::FakeGptLiveBackend>(f.clock);
    backend->account_failures = c.account_failures;
    if (c.install) f.state->gpt_live().backend = backend;

    auto reply = f.json(f.phone);
    EXPECT_EQ(reply["eligible"], c.eligible) << c.name;
    EXPECT_EQ(reply["gate_configured"], c.gate_configured) << c.name;
    EXPECT_EQ(reply["reason"], c.reason) << c.name;
    EXPECT_EQ(backend->account_calls.load(), c.install ? 1 : 0) << c.name;
    // The account status went through the slot: a success is what a start reuses.
    EXPECT_EQ(f.state->gpt_live().account_cache.has_value(), c.eligible) << c.name;
    // The sign-in folder is made private when it is looked at.
    if (c.install && c.account_failures > 0 && c.codex_home) {
      struct stat info {};
      ASSERT_EQ(::stat(codex_home.c_str(), &info), 0) << c.name;
      EXPECT_EQ(info.st_mode & 0777, 0700u) << c.name;
    }
  }
}

TEST(VoiceProviderStatusReport, SourcesAndRecentFailures) {
  CapabilityFixture f;
  (*f.env)["GEMINI_API_KEY"] = "gk";
  f.restart();
  std::filesystem::create_directories(f.home.path() / ".tovrin");
  f.home.write(".tovrin/auth.json", R"({"providers": {"xai-oauth": {"tokens": {"access_token": "a"}}}})");
  f.state->providers()->record_failure(VoiceProvider::xai, "xAI could not be reached. Try again.");
  f.state->providers()->record_failure(VoiceProvider::gemini, "old failure");
  f.clock.advance(1s);
  f.state->providers()->record_failure(VoiceProvider::xai, "xAI could not be reached. Try again.");
  f.clock.advance(3599s);

  // gemini's failure is 3,600 s old, xai's 3,599 s.
  auto status = voice_provider_status(*f.state->providers());
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status["xai"], (VoiceProviderStatus{true, "sign_in", "xAI could not be reached. Try again."}));
  EXPECT_EQ(status["gemini"], (VoiceProviderStatus{true, "api_key", std::nullopt}));
  f.clock.advance(1s);
  EXPECT_EQ(voice_provider_status(*f.state->providers())["xai"].error, std::nullopt);
  // An old entry is ignored, not removed; a success removes it.
  EXPECT_EQ(f.state->providers()->provider_failures().entries.size(), 2u);
  f.state->providers()->clear_failure(VoiceProvider::xai);
  EXPECT_EQ(f.state->providers()->provider_failures().entries.size(), 1u);
}

}  // namespace
}  // namespace ombrel::voice
