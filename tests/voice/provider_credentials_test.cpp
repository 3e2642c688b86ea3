// Provider credentials: where the keys come from, the platform's xAI sign-in,
// the xAI and Gemini token endpoints (the TLS stand-in), the failure record.

#include "voice/providers/provider_credentials.hpp"

#include "api/settings/http_settings.hpp"
#include "api/settings/voice_settings.hpp"
#include "http/server/tls_settings.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../tovrin/platform_env.hpp"
#include "core/process/spawn.hpp"
#include "provider_fixture.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"
#include "support/scoped_env.hpp"
#include "support/service_context.hpp"
#include "support/wait.hpp"
#include "support/temp_dir.hpp"

namespace ombrel::voice {
namespace {

namespace ft = test::fake_tovrin;
using namespace provider_testing;
using namespace std::chrono_literals;

constexpr const char* kXaiNames[] = {"XAI_API_KEY"};
constexpr const char* kGeminiNames[] = {"GEMINI_API_KEY", "GOOGLE_API_KEY"};

std::optional<std::string> key_from(const EnvMap& env, const std::string& root, std::span<const char* const> names) {
  return lookup_provider_api_key(api::read_provider_keys(map_lookup(std::make_shared<EnvMap>(env))), root, names);
}

TEST(ProviderKeyLookup, EnvironmentThenDotEnv) {
  struct Case {
    std::string name;
    EnvMap env;
    std::optional<std::string> dotenv;
    bool gemini;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"environment, trimmed", {{"XAI_API_KEY", "  xk-1 \n"}}, "XAI_API_KEY=file", false, "xk-1"},
      {"a set but empty variable ends the search", {{"XAI_API_KEY", ""}}, "XAI_API_KEY=file", false, std::nullopt},
      {"a blank variable ends the search", {{"XAI_API_KEY", " \t"}}, "XAI_API_KEY=file", false, std::nullopt},
      {"blank GEMINI_API_KEY hides GOOGLE_API_KEY", {{"GEMINI_API_KEY", " "}, {"GOOGLE_API_KEY", "g"}}, {}, true,
       std::nullopt},
      {"GOOGLE_API_KEY alone", {{"GOOGLE_API_KEY", "g-2"}}, {}, true, "g-2"},
      {"a value that is not UTF-8 is passed over", {{"XAI_API_KEY", "\xff\xfe"}}, "XAI_API_KEY=file", false, "file"},
      {"export, blanks around =, double quotes", {},
       "# XAI_API_KEY=commented\nnot an assignment\n  export XAI_API_KEY = \"xk-3\"  \nXAI_API_KEY=second\n", false,
       "xk-3"},
      {"CR LF lines and single quotes", {}, "OTHER=1\r\nXAI_API_KEY='xk-4'\r\n", false, "xk-4"},
      {"double quotes, then single quotes", {}, "XAI_API_KEY=\"'xk-5'\"", false, "xk-5"},
      {"names are case-sensitive", {}, "xai_api_key=lower", false, std::nullopt},
      {"an empty value in the file is no key", {}, "XAI_API_KEY=\"\"\nXAI_API_KEY=later", false, std::nullopt},
      {"the names' order, not the lines'", {}, "GOOGLE_API_KEY=google\nGEMINI_API_KEY=gemini\n", true, "gemini"},
      {"the second name from the file", {}, "GOOGLE_API_KEY=google\n", true, "google"},
      {"no file, no variable", {}, {}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    test::TempDir root;
    if (c.dotenv) root.write(".env", *c.dotenv);
    EXPECT_EQ(key_from(c.env, root.path().string(), c.gemini ? std::span<const char* const>(kGeminiNames) : std::span<const char* const>(kXaiNames)),
              c.expected)
        << c.name;
  }
}

TEST(ProviderKeyLookup, AFolderInPlaceOfDotEnvIsNotRead) {
  test::TempDir root;
  std::filesystem::create_directory(root.path() / ".env");
  EXPECT_EQ(key_from({}, root.path().string(), kXaiNames), std::nullopt);
}

TEST(ProviderCredentialSource, KeysAndTheXaiSignIn) {
  using Kind = ProviderCredentialSource::Kind;
  struct Case {
    std::string name;
    VoiceProvider provider;
    EnvMap env;
    std::optional<std::string> auth_json;
    ProviderCredentialSource expected;
  };
  const std::string tokens = R"({"providers": {"xai-oauth": {"tokens": )";
  const std::vector<Case> cases = {
      {"xai key", VoiceProvider::xai, {{"XAI_API_KEY", "xk"}}, tokens + R"({"refresh_token": "r"}}}})",
       {Kind::api_key, "xk"}},
      {"blank xai key, no sign-in", VoiceProvider::xai, {{"XAI_API_KEY", " "}}, {}, {}},
      {"blank xai key, refresh token", VoiceProvider::xai, {{"XAI_API_KEY", " "}},
       tokens + R"({"refresh_token": "r"}}}})", {Kind::sign_in, {}}},
      {"empty refresh, access token", VoiceProvider::xai, {}, tokens + R"({"refresh_token": "", "access_token": "a"}}}})",
       {Kind::sign_in, {}}},
      {"both empty", VoiceProvider::xai, {}, tokens + R"({"refresh_token": "", "access_token": ""}}}})", {}},
      {"tokens not strings", VoiceProvider::xai, {}, tokens + R"({"refresh_token": 1, "access_token": ["a"]}}}})", {}},
      {"another provider's sign-in", VoiceProvider::xai, {},
       R"({"providers": {"openai": {"tokens": {"refresh_token": "r"}}}})", {}},
      {"auth.json not JSON", VoiceProvider::xai, {}, "refresh_token=r", {}},
      {"auth.json an array", VoiceProvider::xai, {}, "[1, 2]", {}},
      {"gemini key", VoiceProvider::gemini, {{"GOOGLE_API_KEY", "g"}}, {}, {Kind::api_key, "g"}},
      {"gemini has no sign-in", VoiceProvider::gemini, {}, tokens + R"({"refresh_token": "r"}}}})", {}},
      {"openai never has one", VoiceProvider::openai, {{"XAI_API_KEY", "xk"}, {"GEMINI_API_KEY", "g"}}, {}, {}},
  };
  for (const auto& c : cases) {
    test::TempDir root;
    if (c.auth_json) root.write("auth.json", *c.auth_json);
    auto keys = api::read_provider_keys(map_lookup(std::make_shared<EnvMap>(c.env)));
    EXPECT_EQ(find_provider_credential_source(keys, root.path().string(), c.provider), c.expected) << c.name;
  }
}

TEST(ProviderEndpointSettings, DefaultsAndRefusals) {
  auto read = [](EnvMap env) { return api::read_provider_endpoints(map_lookup(std::make_shared<EnvMap>(env))); };
  auto defaults = read({});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->xai_api, "https://api.x.ai");
  EXPECT_EQ(defaults->gemini_api, "https://generativelanguage.googleapis.com");
  auto local = read({{"OMBREL_XAI_API_URL", "http://127.0.0.1:9"}, {"OMBREL_GEMINI_API_URL", " "}});
  ASSERT_TRUE(local);
  EXPECT_EQ(local->xai_api, "http://127.0.0.1:9");
  EXPECT_EQ(local->gemini_api, "https://generativelanguage.googleapis.com");
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"OMBREL_XAI_API_URL", "http://api.x.ai"},
           {"OMBREL_XAI_CONSOLE_URL", "not a url"},
           {"OMBREL_GEMINI_API_URL", "https://user:pw@example.com"},
       }) {
    auto refused = read({{name, value}});
    ASSERT_FALSE(refused) << name;
    EXPECT_TRUE(refused.error().message.starts_with(name)) << refused.error().message;
  }
}

TEST(ProviderCredentialTimingsScale, SignInAndDisplayScaleTheRequestLimitDoesNot) {
  const auto scaled = ProviderCredentialTimings::scaled(0.01);
  EXPECT_EQ(scaled.sign_in_limit, std::chrono::milliseconds(450));
  EXPECT_EQ(scaled.failure_display, std::chrono::seconds(36));
  EXPECT_EQ(scaled.request_limit, std::chrono::seconds(20));
}

TEST(ProviderKeysReachThePlatform, KeysAreNotOnTheDenyList) {
  // The platform's own processes need them; the service keeps its secrets.
  for (const char* name : {"XAI_API_KEY", "GEMINI_API_KEY", "GOOGLE_API_KEY"}) {
    EXPECT_FALSE(core::process::is_denied_env_name(name)) << name;
  }
  EXPECT_TRUE(core::process::is_denied_env_name("OMBREL_SESSION_SECRET"));
}

TEST(ProviderErrorMessage, PointersRedactionAndTheCut) {
  const std::string long_text = std::string(239, 'a') + "\xc3\xa9" + "tail";
  struct Case {
    std::string name;
    Json body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"error.message", {{"error", {{"message", "quota gone"}}}}, "quota gone"},
      {"error.message not a string", {{"error", {{"message", 5}}}, {"message", "x"}}, ""},
      {"error object without message", {{"error", {{"code", 5}}}}, ""},
      {"error as a string", {{"error", "bad key"}}, "bad key"},
      {"error as a number", {{"error", 7}}, ""},
      {"no error", {{"message", "top"}}, ""},
      {"null body", nullptr, ""},
      {"cut on a character boundary", {{"error", {{"message", long_text}}}}, std::string(239, 'a')},
      {"exactly 240 bytes", {{"error", std::string(240, 'b')}}, std::string(240, 'b')},
  };
  for (const auto& c : cases) EXPECT_EQ(read_provider_error_message(c.body), c.expected) << c.name;

  const std::string secret = "sk-" + std::string(40, 'Q');
  const std::string redacted = read_provider_error_message({{"error", {{"message", "key " + secret + " refused"}}}});
  EXPECT_EQ(redacted.find(secret), std::string::npos) << redacted;
  EXPECT_TRUE(redacted.starts_with("key ")) << redacted;
}

TEST(SignInExceptionName, TheLastLineWithAColonDecides) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Traceback (most recent call last):\n  File \"x.py\", line 1\n"
       "tovrin_cli.auth_xai.XaiAuthError: refresh token expired\n",
       "tovrin_cli.auth_xai.XaiAuthError"},
      {"first: line\nValueError: late\nno colon here\n", "ValueError"},
      {"Fatal error (xai): boom\n", "unknown"},
      {"Bad Name: detail", "unknown"},
      {"  spaced_Name.2 : detail\r\n", "spaced_Name.2"},
      {": nothing before the colon\n", ""},
      {"no colon at all\n", "unknown"},
      {"", "unknown"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(sign_in_exception_name(text), expected) << text;
}

// ---- against the stand-ins ------------------------------------------------

Json sign_in_rule(Json effect) {
  return {{"id", "xai-sign-in"},
          {"surface", "module"},
          {"match",
           {{"module", "tovrin_cli.auth_xai"}, {"event", "call"}, {"function", "resolve_xai_oauth_runtime_credentials"}}},
          {"do", std::move(effect)}};
}

class ProviderCredentialsTest : public ::testing::Test {
 protected:
  ProviderCredentialsTest() : fake_(Json::object()), platform_env_(fake_.env()) {
    env_->emplace("OMBREL_TLS_CA_FILE", ProviderCerts::get().file("ca.pem"));
    rebuild();
  }

  // Providers over the current settings.
  void rebuild(std::optional<std::string> tokens_base = std::nullopt) {
    ProviderCredentialSettings settings;
    settings.keys = api::read_provider_keys(map_lookup(env_));
    settings.tls_ca_file = api::read_tls_ca_file(map_lookup(env_));
    settings.layout = test::shared_layout_from_environment();
    const std::string base = tokens_base.value_or(tokens().base());
    settings.endpoints = {base, "https://console.example.test:8443/home", base};
    settings.timings = timings_;
    providers_ = std::make_unique<ProviderCredentials>(std::move(settings), context_);
  }

  static VoiceTokenFake& tokens() {
    static VoiceTokenFake fake;
    return fake;
  }

  std::expected<ProviderCredential, ProviderFailure> resolve(VoiceProvider provider, Json setup = nullptr) {
    return test::run_sync(resolve_voice_provider_credential(*providers_, provider, std::move(setup)));
  }
  std::expected<ProviderCredential, ProviderFailure> xai(std::string key = "xk-test") {
    return test::run_sync(mint_xai_client_secret(*providers_, std::move(key)));
  }
  std::expected<ProviderCredential, ProviderFailure> gemini(Json setup = Json::object()) {
    return test::run_sync(mint_gemini_ephemeral_token(*providers_, "gk-test", std::move(setup)));
  }
  std::expected<std::string, ProviderFailure> sign_in() {
    return test::run_sync(read_xai_sign_in_key(*providers_));
  }
  // The lines written since the last call, each ending in "\n".
  std::string new_lines() {
    const auto lines = diag_.lines();
    std::string out;
    for (; seen_ < lines.size(); ++seen_) out += lines[seen_] + "\n";
    return out;
  }
  std::optional<std::string> recorded(VoiceProvider provider) {
    auto failures = providers_->provider_failures();
    auto it = failures.entries.find(provider);
    if (it == failures.entries.end()) return std::nullopt;
    return it->second.message;
  }

  ft::FakeTovrin fake_;
  test::PlatformEnv platform_env_;
  std::shared_ptr<EnvMap> env_ = std::make_shared<EnvMap>();
  core::ManualClock clock_;
  test::CollectedDiag diag_;
  std::size_t seen_ = 0;
  core::ServiceContext context_{clock_, core::file_system(), core::default_blocking_pool(), diag_, nullptr, nullptr};
  ProviderCredentialTimings timings_;
  std::unique_ptr<ProviderCredentials> providers_;
};

const ProviderFailure kSignInUnusable{503, std::string(kXaiSignInUnusableMessage)};

TEST_F(ProviderCredentialsTest, SignInOutcomes) {
  struct Case {
    std::string name;
    Json rules;
    std::expected<std::string, ProviderFailure> expected;
    std::optional<std::string> logged_name;
  };
  const std::vector<Case> cases = {
      {"a key", Json::array({sign_in_rule({{"return", {{"api_key", "signed-in-key"}}}})}), "signed-in-key", {}},
      {"an empty key", Json::array({sign_in_rule({{"return", {{"api_key", ""}}}})}), std::unexpected(kSignInUnusable),
       {}},
      {"no api_key entry", Json::array({sign_in_rule({{"return", {{"token", "t"}}}})}),
       std::unexpected(kSignInUnusable), {}},
      {"the platform's exception",
       Json::array({sign_in_rule(
           {{"raise", {{"type", "RuntimeError"}, {"class", "XaiAuthError"}, {"message", "refresh: token expired"}}}})}),
       std::unexpected(kSignInUnusable), "tovrin_cli.auth_xai.XaiAuthError"},
      {"a blank before the colon",
       Json::array({{{"id", "script"},
                     {"surface", "interp"},
                     {"match", {{"mode", "file"}}},
                     {"do", {{"stderr", "Traceback\nFatal error (xai): boom\n"}, {"exit", 1}}}}}),
       std::unexpected(kSignInUnusable), "unknown"},
      {"not signed in (the platform's default)", Json::array(), std::unexpected(kSignInUnusable),
       "tovrin_cli.auth_xai.XaiAuthError"},
  };
  for (const auto& c : cases) {
    ft::set_rules(fake_.home(), c.rules);
    (void)new_lines();
    auto got = sign_in();
    const std::string err = new_lines();
    EXPECT_EQ(got, c.expected) << c.name;
    if (c.logged_name) {
      EXPECT_NE(err.find("[voice-provider] xai sign-in unavailable: " + *c.logged_name + "\n"), std::string::npos)
          << c.name << ": " << err;
    } else {
      EXPECT_EQ(err.find("sign-in unavailable"), std::string::npos) << c.name << ": " << err;
    }
    EXPECT_EQ(err.find("signed-in-key"), std::string::npos) << c.name;
  }
}

TEST_F(ProviderCredentialsTest, SignInChildAndItsEnvironment) {
  ft::set_rules(fake_.home(), Json::array({sign_in_rule({{"return", {{"api_key", "k"}}}})}));
  test::ScopedEnv keys;
  keys.set("XAI_API_KEY", "platform-xai").set("GEMINI_API_KEY", "platform-gemini").set("GOOGLE_API_KEY", "g");
  keys.set("OMBREL_SESSION_SECRET", "service-only");
  ASSERT_EQ(sign_in(), "k");
  auto calls = ft::read_calls(fake_.home(), "interp", "call");
  ASSERT_EQ(calls.size(), 1u);
  const Json env = calls[0].value("env", Json::object());
  EXPECT_EQ(env.value("TOVRIN_HOME", ""), fake_.home().tovrin_home.string());
  // The platform's own provider keys pass; the service's secrets do not.
  EXPECT_EQ(env.value("XAI_API_KEY", ""), "platform-xai");
  EXPECT_EQ(env.value("GEMINI_API_KEY", ""), "platform-gemini");
  EXPECT_EQ(env.value("GOOGLE_API_KEY", ""), "g");
  EXPECT_FALSE(env.contains("OMBREL_SESSION_SECRET"));
  EXPECT_EQ(calls[0]["details"].value("mode", ""), "file");
  // Its own process group.
  EXPECT_EQ(calls[0].value("pgid", 0), calls[0].value("pid", -1));
}

TEST_F(ProviderCredentialsTest, ASignInPastItsLimitIsKilled) {
  timings_.sign_in_limit = 2s;
  rebuild();
  ft::set_rules(fake_.home(), Json::array({sign_in_rule({{"sleep", 120}, {"return", {{"api_key", "late"}}}})}));
  EXPECT_EQ(sign_in(), std::unexpected(kSignInUnusable));
  // The child is gone with its group. (On a machine so busy that the
  // interpreter had not even logged its start, there is no pid to look at.)
  for (const Json& call : ft::read_calls(fake_.home(), "interp", "call")) {
    const pid_t pid = call.value("pid", 0);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(test::wait_until([&] { return ::kill(pid, 0) != 0; }));
  }
}

TEST_F(ProviderCredentialsTest, XaiReplies) {
  const std::string no_credits =
      "xAI says this account has no API credits for voice: Grok voice needs prepaid xAI API credits (or a plan that "
      "includes API access). Add credits at console.example.test, or set an xAI API key with credits (XAI_API_KEY) "
      "in Tovrin.";
  const std::string not_accepted =
      "xAI did not accept the credential. Sign in to xAI again in Tovrin, or check XAI_API_KEY.";
  const std::string url = "wss" + tokens().base().substr(5) + "/v1/realtime?model=grok-voice-latest";
  using Outcome = std::expected<ProviderCredential, ProviderFailure>;
  auto fail = [](std::string message) { return Outcome(std::unexpected(ProviderFailure{502, std::move(message)})); };
  struct Case {
    std::string name;
    Json reply;
    Outcome expected;
  };
  const std::vector<Case> cases = {
      {"top-level value, no expiry", {{"json", {{"value", "sec-1"}}}}, ProviderCredential{"sec-1", std::nullopt, url}},
      {"nested secret and expiry", {{"json", {{"client_secret", {{"value", "sec-2"}, {"expires_at", 1700000000}}}}}},
       ProviderCredential{"sec-2", 1700000000, url}},
      {"a top-level expiry that is no integer hides the nested one",
       {{"json", {{"value", "sec-3"}, {"expires_at", "soon"}, {"client_secret", {{"expires_at", 5}}}}}},
       ProviderCredential{"sec-3", std::nullopt, url}},
      {"expiry past 64 bits", {{"raw", R"({"value": "sec-4", "expires_at": 18446744073709551615})"}},
       ProviderCredential{"sec-4", std::nullopt, url}},
      {"a token of 8192 bytes", {{"status", 201}, {"json", {{"value", std::string(8192, 't')}}}},
       ProviderCredential{std::string(8192, 't'), std::nullopt, url}},
      {"a token of 8193 bytes", {{"json", {{"value", std::string(8193, 't')}}}}, fail("xAI returned no voice credential.")},
      {"an empty token", {{"json", {{"value", ""}}}}, fail("xAI returned no voice credential.")},
      {"a body that is not JSON", {{"raw", "<html>ok</html>"}}, fail("xAI returned no voice credential.")},
      {"a body over 1 MiB", {{"size", 1024 * 1024 + 1}}, fail("xAI returned no voice credential.")},
      {"403 naming credits", {{"status", 403}, {"json", {{"error", {{"message", "No CREDITS left"}}}}}}, fail(no_credits)},
      {"402 naming spending", {{"status", 402}, {"json", {{"error", "spending limit reached"}}}}, fail(no_credits)},
      {"403 otherwise", {{"status", 403}, {"json", {{"error", "forbidden"}}}}, fail(not_accepted)},
      {"401", {{"status", 401}, {"json", {{"error", "subscription"}}}}, fail(not_accepted)},
      {"402 otherwise", {{"status", 402}, {"json", {{"error", "pay"}}}},
       fail("xAI could not start a voice session (HTTP 402).")},
      {"429", {{"status", 429}}, fail("xAI is limiting voice sessions right now. Try again in a minute.")},
      {"a redirect is not followed", {{"status", 307}, {"location", tokens().base() + "/elsewhere"}},
       fail("xAI could not start a voice session (HTTP 307).")},
      {"no answer", {{"drop", true}}, fail("xAI could not be reached. Try again.")},
  };
  for (const auto& c : cases) {
    tokens().script({{"xai", Json::array({c.reply})}});
    EXPECT_EQ(xai(), c.expected) << c.name;
    EXPECT_EQ(tokens().calls().size(), 1u) << c.name;
  }
  tokens().script(Json::object());
  ASSERT_TRUE(xai("xk-header"));
  const Json call = tokens().calls().at(0);
  EXPECT_EQ(call["path"], "/v1/realtime/client_secrets");
  EXPECT_EQ(call["headers"]["authorization"], "Bearer xk-header");
  EXPECT_FALSE(call["headers"].contains("x-goog-api-key"));
  EXPECT_EQ(Json::parse(call["body"].get<std::string>()), Json::parse(R"({"expires_after": {"seconds": 300}})"));
}

TEST_F(ProviderCredentialsTest, GeminiReplies) {
  const std::string url = "wss" + tokens().base().substr(5) +
                          "/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContentConstrained";
  // The manual clock's wall time starts at 1700000000 (2023-11-14T22:13:20Z).
  const std::int64_t expiry = 1700000000 + 1800;
  using Outcome = std::expected<ProviderCredential, ProviderFailure>;
  auto fail = [](std::string message) { return Outcome(std::unexpected(ProviderFailure{502, std::move(message)})); };
  struct Case {
    std::string name;
    Json reply;
    Outcome expected;
  };
  const std::vector<Case> cases = {
      {"a token", {{"json", {{"name", "auth_tokens/abc"}}}}, ProviderCredential{"auth_tokens/abc", expiry, url}},
      {"a name that is no string", {{"json", {{"name", 5}}}}, fail("Gemini returned no voice token.")},
      {"a body that is not JSON", {{"raw", "token=abc"}}, fail("Gemini returned no voice token.")},
      {"401", {{"status", 401}}, fail("Google did not accept the Gemini API key. Check GEMINI_API_KEY in Tovrin.")},
      {"403", {{"status", 403}}, fail("Google did not accept the Gemini API key. Check GEMINI_API_KEY in Tovrin.")},
      {"429", {{"status", 429}}, fail("Gemini is limiting voice sessions (quota). Try again in a minute.")},
      {"500 with a message", {{"status", 500}, {"json", {{"error", {{"message", "backend down"}}}}}},
       fail("Gemini could not start a voice session (HTTP 500): backend down")},
      {"500 without one", {{"status", 500}, {"raw", "oops"}}, fail("Gemini could not start a voice session (HTTP 500).")},
      {"no answer", {{"drop", true}}, fail("Gemini could not be reached. Try again.")},
  };
  for (const auto& c : cases) {
    tokens().script({{"gemini", Json::array({c.reply})}});
    EXPECT_EQ(gemini(), c.expected) << c.name;
  }
  tokens().script(Json::object());
  const Json setup = {{"model", "models/gemini-live"}, {"generationConfig", {{"responseModalities", {"AUDIO"}}}}};
  ASSERT_TRUE(gemini(setup));
  const Json call = tokens().calls().at(0);
  EXPECT_EQ(call["path"], "/v1beta/auth_tokens");
  EXPECT_EQ(call["headers"]["x-goog-api-key"], "gk-test");
  EXPECT_FALSE(call["headers"].contains("authorization"));
  // Keys in byte order, the setup unchanged, whole seconds with "Z".
  EXPECT_EQ(call["body"].get<std::string>(),
            R"({"bidiGenerateContentSetup":{"generationConfig":{"responseModalities":["AUDIO"]},)"
            R"("model":"models/gemini-live"},"expireTime":"2023-11-14T22:43:20Z",)"
            R"("newSessionExpireTime":"2023-11-14T22:15:20Z","uses":1})");
}

TEST_F(ProviderCredentialsTest, UntrustedPeersCannotBeReached) {
  // A peer whose authority is not the configured one, and one whose
  // certificate names another host.
  VoiceTokenFake wrong_name("wrong-name");
  for (const auto& [name, ca, base] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"other authority", ProviderCerts::get().file("other-ca.pem"), tokens().base()},
           {"system store", "", tokens().base()},
           {"wrong host name", ProviderCerts::get().file("ca.pem"), wrong_name.base()},
       }) {
    if (ca.empty()) {
      env_->erase("OMBREL_TLS_CA_FILE");
    } else {
      (*env_)["OMBREL_TLS_CA_FILE"] = ca;
    }
    rebuild(base);
    EXPECT_EQ(xai(), std::unexpected(ProviderFailure{502, "xAI could not be reached. Try again."})) << name;
    EXPECT_EQ(gemini(), std::unexpected(ProviderFailure{502, "Gemini could not be reached. Try again."})) << name;
  }
}

TEST_F(ProviderCredentialsTest, TooSlowIsNotReached) {
  timings_.request_limit = 300ms;
  rebuild();
  tokens().script({{"xai", Json::array({{{"delay_ms", 5000}}})}});
  EXPECT_EQ(xai(), std::unexpected(ProviderFailure{502, "xAI could not be reached. Try again."}));
}

TEST_F(ProviderCredentialsTest, ResolutionRecordsEachFailureAndClearsOnSuccess) {
  tokens().script({{"xai", Json::array({{{"status", 429}}, {{"json", {{"value", "ok"}}}}})}});
  // No source at all.
  (void)new_lines();
  EXPECT_EQ(resolve(VoiceProvider::xai), std::unexpected(ProviderFailure{503, std::string(kXaiNoSourceMessage)}));
  EXPECT_EQ(resolve(VoiceProvider::gemini),
            std::unexpected(ProviderFailure{503, std::string(kGeminiNoSourceMessage)}));
  std::string err = new_lines();
  EXPECT_NE(err.find("[voice-provider] xai refused: status=503\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[voice-provider] gemini refused: status=503\n"), std::string::npos) << err;
  EXPECT_EQ(recorded(VoiceProvider::xai), std::string(kXaiNoSourceMessage));
  EXPECT_EQ(recorded(VoiceProvider::gemini), std::string(kGeminiNoSourceMessage));

  // A key (the agent root's .env is read at each resolution): the provider
  // refuses, then answers; the record follows.
  std::ofstream(fake_.home().tovrin_home / ".env") << "XAI_API_KEY=xk-env\n";
  (void)new_lines();
  EXPECT_EQ(resolve(VoiceProvider::xai).error().status, 502);
  err = new_lines();
  EXPECT_NE(err.find("[voice-provider] xai refused: status=502\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("xk-env"), std::string::npos);
  EXPECT_EQ(recorded(VoiceProvider::xai), "xAI is limiting voice sessions right now. Try again in a minute.");
  auto ok = resolve(VoiceProvider::xai);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->credential, "ok");
  EXPECT_EQ(recorded(VoiceProvider::xai), std::nullopt);
  EXPECT_EQ(recorded(VoiceProvider::gemini), std::string(kGeminiNoSourceMessage));
  EXPECT_EQ(tokens().calls().back()["headers"]["authorization"], "Bearer xk-env");
}

TEST_F(ProviderCredentialsTest, SignInKeyMintsTheSecret) {
  std::ofstream(fake_.home().tovrin_home / "auth.json")
      << R"({"providers": {"xai-oauth": {"tokens": {"refresh_token": "r", "access_token": "signed-in-access"}}}})";
  tokens().script(Json::object());
  auto got = resolve(VoiceProvider::xai);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->credential, "xai-secret-default");
  EXPECT_EQ(tokens().calls().at(0)["headers"]["authorization"], "Bearer signed-in-access");

  // A sign-in that fails ends the resolution before xAI is asked.
  ft::set_rules(fake_.home(), Json::array({sign_in_rule({{"return", {{"api_key", ""}}}})}));
  tokens().script(Json::object());
  EXPECT_EQ(resolve(VoiceProvider::xai), std::unexpected(kSignInUnusable));
  EXPECT_TRUE(tokens().calls().empty());
  EXPECT_EQ(recorded(VoiceProvider::xai), std::string(kXaiSignInUnusableMessage));
}

TEST_F(ProviderCredentialsTest, GeminiKeyFromTheDotEnv) {
  std::ofstream(fake_.home().tovrin_home / ".env") << "export GEMINI_API_KEY=\"gk-file\"\n";
  tokens().script(Json::object());
  auto got = resolve(VoiceProvider::gemini, Json{{"model", "m"}});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(tokens().calls().at(0)["headers"]["x-goog-api-key"], "gk-file");
}

}  // namespace
}  // namespace ombrel::voice
