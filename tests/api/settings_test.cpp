#include "auth/config/config.hpp"
#include "core/env/env.hpp"
#include "http/server/address_settings.hpp"

#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace core = ombrel::core;
namespace http = ombrel::http;
using ombrel::auth::AuthMode;
using ombrel::test::ScopedEnv;

namespace {

constexpr const char* kVar = "OMBREL_SETTINGS_TEST_VALUE";

const char* const kSettingsVars[] = {
    kVar,
    "OMBREL_PUBLIC_URL",
    "OMBREL_BASE_URL",
    "OMBREL_BIND_HOST",
    "OMBREL_ALLOW_PUBLIC_BIND",
    "OMBREL_TRUSTED_ORIGINS",
};

// Every test starts from a blank slate for the variables it reads and leaves
// the process environment as it found it.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kSettingsVars) env.unset(name);
  }

  ScopedEnv env;
};

std::string error_of(const auto& result) { return result ? std::string("<ok>") : result.error().message; }

// The address settings as start-up reads them: the environment once, then the
// values into the functions.
core::Result<std::string> resolve_bind_host(AuthMode mode) {
  return http::resolve_bind_host(core::read_env_trimmed("OMBREL_BIND_HOST"),
                                 core::read_security_switch("OMBREL_ALLOW_PUBLIC_BIND"), mode == AuthMode::DevBypass);
}

core::Result<http::OriginSet> build_trusted_origins(std::string_view public_url, AuthMode mode) {
  return http::build_trusted_origins(public_url, mode == AuthMode::DevBypass,
                                     core::read_env_trimmed("OMBREL_TRUSTED_ORIGINS"));
}

}  // namespace

TEST_F(Settings, ReadEnvTrimmed) {
  EXPECT_EQ(core::read_env_trimmed(kVar), std::nullopt);
  struct Case {
    const char* value;
    std::optional<std::string> read;
  };
  for (const Case& c : {
           Case{"", std::nullopt},
           Case{"   ", std::nullopt},
           Case{"\t\n\u00a0\u3000", std::nullopt},  // Unicode White_Space only
           Case{"  a b  ", "a b"},
           Case{"\u2003value\u0085", "value"},
           Case{"\xff", std::nullopt},  // not UTF-8
           Case{" ok\xff ", std::nullopt},
       }) {
    env.set(kVar, c.value);
    EXPECT_EQ(core::read_env_trimmed(kVar), c.read) << "[" << c.value << "]";
  }
}

TEST_F(Settings, DurationScaleIsANumberInZeroToOne) {
  struct Case {
    const char* value;
    double scale;
    std::optional<std::string> ignored;  // what start-up says it did not take
  };
  for (const Case& c : {Case{"0.01", 0.01, {}}, Case{" 0.5 ", 0.5, {}}, Case{"1", 1.0, {}}, Case{"", 1.0, {}},
                        Case{"0", 1.0, "0"}, Case{"2", 1.0, "2"}, Case{"-0.5", 1.0, "-0.5"},
                        Case{" 0.5x ", 1.0, "0.5x"}, Case{"nan", 1.0, "nan"}}) {
    env.set("OMBREL_TEST_DURATION_SCALE", c.value);
    EXPECT_EQ(core::test_duration_scale(), c.scale) << '"' << c.value << '"';
    EXPECT_EQ(core::read_test_duration_scale().ignored, c.ignored) << '"' << c.value << '"';
  }
  env.unset("OMBREL_TEST_DURATION_SCALE");
  EXPECT_EQ(core::test_duration_scale(), 1.0);
  EXPECT_FALSE(core::read_test_duration_scale().ignored);
}

TEST_F(Settings, RequireEnv) {
  EXPECT_EQ(error_of(core::require_env(kVar)), std::string(kVar) + " is required");
  env.set(kVar, " \t ");
  EXPECT_EQ(error_of(core::require_env(kVar)), std::string(kVar) + " is required");
  env.set(kVar, " secret ");
  EXPECT_EQ(core::require_env(kVar).value(), "secret");
}

TEST_F(Settings, PublicUrlFallsBackToBaseUrlWhenBlank) {
  EXPECT_EQ(ombrel::auth::public_url_candidate(), std::nullopt);
  env.set("OMBREL_BASE_URL", " https://base.example ");
  env.set("OMBREL_PUBLIC_URL", "   ");
  EXPECT_EQ(ombrel::auth::public_url_candidate(), "https://base.example");
  env.set("OMBREL_PUBLIC_URL", "https://public.example");
  EXPECT_EQ(ombrel::auth::public_url_candidate(), "https://public.example");
}

TEST_F(Settings, ReadEnvFlagIsFalseOnlyForExplicitOffWords) {
  EXPECT_FALSE(core::read_env_flag(kVar));  // unset
  struct Case {
    const char* value;
    bool on;
  };
  for (const Case& c : {
           Case{"1", true}, Case{"yes", true}, Case{"TRUE", true}, Case{"On", true}, Case{"2", true},
           Case{"", true}, Case{"   ", true}, Case{"enabled", true},
           Case{" Off ", false}, Case{"NO", false}, Case{"0", false}, Case{"False", false},
           Case{"\xff", false}, Case{"on\xff", false},
       }) {
    env.set(kVar, c.value);
    EXPECT_EQ(core::read_env_flag(kVar), c.on) << "[" << c.value << "]";
  }
}

TEST_F(Settings, SecuritySwitchNeedsAnExplicitWord) {
  EXPECT_EQ(core::read_security_switch(kVar), false);  // unset
  struct Case {
    const char* value;
    std::optional<bool> on;  // nullopt: refused
  };
  for (const Case& c : {
           Case{"", false}, Case{"  ", false},
           Case{"1", true}, Case{"true", true}, Case{" YES ", true}, Case{"On", true},
           Case{"0", false}, Case{"false", false}, Case{"No", false}, Case{"\tOFF\n", false},
           Case{"2", std::nullopt}, Case{"enable", std::nullopt}, Case{"ture", std::nullopt},
           Case{"yes please", std::nullopt}, Case{"\xff", std::nullopt}, Case{"1\xff", std::nullopt},
       }) {
    env.set(kVar, c.value);
    const auto result = core::read_security_switch(kVar);
    if (c.on) {
      EXPECT_EQ(result, *c.on) << "[" << c.value << "]";
    } else {
      ASSERT_FALSE(result.has_value()) << "[" << c.value << "]";
      EXPECT_EQ(result.error().message, std::string(kVar) +
                                            " must be 1, true, yes or on to turn it on, or 0, false, no, off or "
                                            "unset to leave it off");
    }
  }
}

TEST_F(Settings, UrlSettingRules) {
  struct Case {
    const char* url;
    const char* error;  // nullptr: accepted
  };
  const std::string https_rule = "OMBREL_PUBLIC_URL must be https, except loopback http for local development";
  for (const Case& c : {
           Case{"https://example.com", nullptr},
           Case{"https://10.0.0.5:8443/ui", nullptr},
           Case{"HTTPS://anything.internal", nullptr},
           Case{"http://localhost", nullptr},
           Case{"http://LOCALHOST:1234/x", nullptr},
           Case{"http://127.0.0.1:8080", nullptr},
           Case{"http://[::1]:9000/", nullptr},
           Case{"http://[0::1]", nullptr},
           Case{"http://0x7f.0.0.1:9/", nullptr},  // is 127.0.0.1 once parsed
           Case{"http://192.168.1.10:8080", "https"},
           Case{"http://127.0.0.2", "https"},
           Case{"http://example.com", "https"},
           Case{"http://localhost.example.com", "https"},
           Case{"ftp://localhost/", "https"},
           Case{"ws://localhost/", "https"},
           Case{"localhost:8080", "https"},  // scheme "localhost", not an invalid URL
           Case{"/just/a/path", "OMBREL_PUBLIC_URL must be a valid URL"},
           Case{"example.com", "OMBREL_PUBLIC_URL must be a valid URL"},
           Case{"https://", "OMBREL_PUBLIC_URL must be a valid URL"},
           Case{"http://exa mple.com", "OMBREL_PUBLIC_URL must be a valid URL"},
           Case{"https://user@example.com", "OMBREL_PUBLIC_URL must not contain URL credentials"},
           Case{"https://user:pw@example.com", "OMBREL_PUBLIC_URL must not contain URL credentials"},
           Case{"http://:pw@localhost", "OMBREL_PUBLIC_URL must not contain URL credentials"},
           // credentials are refused before the scheme is looked at
           Case{"ftp://user@elsewhere", "OMBREL_PUBLIC_URL must not contain URL credentials"},
       }) {
    const std::string expected = c.error == nullptr                ? "<ok>"
                                 : std::string(c.error) == "https" ? https_rule
                                                                   : c.error;
    EXPECT_EQ(error_of(http::validate_public_url(c.url)), expected) << c.url;
  }
  // The general form names the setting it checks.
  EXPECT_EQ(error_of(http::validate_url_setting("http://10.1.2.3", "configured OIDC issuer")),
            "configured OIDC issuer must be https, except loopback http for local development");
  EXPECT_EQ(error_of(http::validate_url_setting("nonsense", "jwks_uri")), "jwks_uri must be a valid URL");
  EXPECT_EQ(error_of(http::validate_url_setting("https://a:b@idp.example", "token_endpoint")),
            "token_endpoint must not contain URL credentials");
}

TEST_F(Settings, ParsedUrlSettingIsNormalised) {
  const auto url = http::parse_public_url_setting("HTTP://LocalHost:80/a/../b", "OMBREL_PUBLIC_URL");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), "http://localhost/b");
  EXPECT_TRUE(http::is_loopback_url_host(*url));
}

TEST_F(Settings, ParseBindHost) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: refused
    bool loopback;
  };
  for (const Case& c : {
           Case{"localhost", "127.0.0.1", true},
           Case{"LocalHost", "127.0.0.1", true},
           Case{" LOCALHOST\t", "127.0.0.1", true},
           Case{"0.0.0.0", "0.0.0.0", false},
           Case{"::", "::", false},
           Case{"::1", "::1", true},
           Case{"0:0:0:0:0:0:0:1", "::1", true},
           Case{"192.168.1.20", "192.168.1.20", false},
           Case{"  127.0.0.2  ", "127.0.0.2", true},
           Case{"127.255.255.255", "127.255.255.255", true},
           Case{"::ffff:127.0.0.1", "::ffff:7f00:1", false},
           Case{"FE80:0:0:0:0:0:0:1", "fe80::1", false},
           Case{"localhost:8080", nullptr, false},
           Case{"[::1]", nullptr, false},
           Case{"127.0.0.1:8080", nullptr, false},
           Case{"127.0.0.01", nullptr, false},
           Case{"010.0.0.1", nullptr, false},
           Case{"127.1", nullptr, false},
           Case{"0x7f.0.0.1", nullptr, false},
           Case{"256.0.0.1", nullptr, false},
           Case{"1.2.3.4.5", nullptr, false},
           Case{"http://127.0.0.1", nullptr, false},
           Case{"example.com", nullptr, false},
           Case{"localhost.", nullptr, false},
           Case{"fe80::1%eth0", nullptr, false},
           Case{"", nullptr, false},
       }) {
    const auto address = http::parse_bind_host(c.text);
    if (c.canonical == nullptr) {
      ASSERT_FALSE(address.has_value()) << c.text;
      EXPECT_EQ(address.error().message,
                "OMBREL_BIND_HOST must be a bare IP address such as 127.0.0.1, ::1, or 0.0.0.0; only `localhost` "
                "is accepted as a name, and ports or URLs are never accepted");
    } else {
      ASSERT_TRUE(address.has_value()) << c.text;
      EXPECT_EQ(address->canonical_text(), c.canonical) << c.text;
      EXPECT_EQ(address->is_loopback(), c.loopback) << c.text;
    }
  }
}

TEST_F(Settings, ResolveBindHost) {
  const std::string dev_refusal =
      "OMBREL_AUTH_DEV_BYPASS=1 accepts every caller without a session, so it may only listen on a loopback "
      "address; refusing OMBREL_BIND_HOST=0.0.0.0";
  const std::string public_refusal =
      "OMBREL_BIND_HOST=0.0.0.0 is not a loopback address; set OMBREL_ALLOW_PUBLIC_BIND=1 to confirm the service "
      "must be reachable from the network, or leave OMBREL_BIND_HOST unset to keep the loopback default";
  const std::string switch_refusal =
      "OMBREL_ALLOW_PUBLIC_BIND must be 1, true, yes or on to turn it on, or 0, false, no, off or unset to leave it "
      "off";
  struct Case {
    std::optional<std::string> bind_host;
    std::optional<std::string> allow_public;
    AuthMode mode;
    std::string expected;  // the address, or the refusal
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, AuthMode::Password, "127.0.0.1"},
      {"   ", "1", AuthMode::DevBypass, "127.0.0.1"},
      {"localhost", std::nullopt, AuthMode::DevBypass, "127.0.0.1"},
      {"0:0::1", std::nullopt, AuthMode::DevBypass, "::1"},
      // loopback: the switch is not consulted, even when it is malformed
      {"127.8.9.10", "maybe", AuthMode::Password, "127.8.9.10"},
      {"0.0.0.0", std::nullopt, AuthMode::Password, public_refusal},
      {"0.0.0.0", "0", AuthMode::Google, public_refusal},
      {"0.0.0.0", "", AuthMode::Google, public_refusal},  // empty counts as unset
      {"0.0.0.0", "1", AuthMode::Password, "0.0.0.0"},
      {"0.0.0.0", " Yes ", AuthMode::Hybrid, "0.0.0.0"},
      {"0.0.0.0", "maybe", AuthMode::Password, switch_refusal},
      {"0.0.0.0", "1", AuthMode::DevBypass, dev_refusal},
      {" 0.0.0.0 ", "1", AuthMode::DevBypass, dev_refusal},  // the trimmed value is quoted
      {"::ffff:127.0.0.1", std::nullopt, AuthMode::Password,
       "OMBREL_BIND_HOST=::ffff:127.0.0.1 is not a loopback address; set OMBREL_ALLOW_PUBLIC_BIND=1 to confirm the "
       "service must be reachable from the network, or leave OMBREL_BIND_HOST unset to keep the loopback default"},
      {"2001:DB8:0::1", "true", AuthMode::SelfHosted, "2001:db8::1"},
      {"[::1]", "1", AuthMode::Password,
       "OMBREL_BIND_HOST must be a bare IP address such as 127.0.0.1, ::1, or 0.0.0.0; only `localhost` is "
       "accepted as a name, and ports or URLs are never accepted"},
  };
  for (const Case& c : cases) {
    if (c.bind_host) env.set("OMBREL_BIND_HOST", *c.bind_host);
    else env.unset("OMBREL_BIND_HOST");
    if (c.allow_public) env.set("OMBREL_ALLOW_PUBLIC_BIND", *c.allow_public);
    else env.unset("OMBREL_ALLOW_PUBLIC_BIND");
    const auto result = resolve_bind_host(c.mode);
    EXPECT_EQ(result ? *result : result.error().message, c.expected)
        << c.bind_host.value_or("<unset>") << " / " << c.allow_public.value_or("<unset>");
  }
}

TEST_F(Settings, TrustedOriginsHoldThePublicOriginAndTheDesktopShell) {
  const auto [webview_http, webview_https] = http::desktop_webview_origins();
  EXPECT_EQ(webview_http, "http://" + std::string(http::kDesktopWebviewHost));
  EXPECT_EQ(webview_https, "https://" + std::string(http::kDesktopWebviewHost));

  const auto password = build_trusted_origins("http://localhost:8080/", AuthMode::Password);
  ASSERT_TRUE(password.has_value()) << password.error().message;
  EXPECT_EQ(*password, (http::OriginSet{"http://localhost:8080", webview_http, webview_https, "ombrel://app"}));

  // The development server is trusted only while the development bypass is on.
  const auto dev = build_trusted_origins("http://localhost:1421", AuthMode::DevBypass);
  ASSERT_TRUE(dev.has_value());
  EXPECT_EQ(*dev, (http::OriginSet{"http://localhost:1421", webview_http, webview_https, "ombrel://app",
                                  "http://localhost:1420"}));
  for (AuthMode mode : {AuthMode::Google, AuthMode::SelfHosted, AuthMode::Password, AuthMode::Hybrid}) {
    const auto set = build_trusted_origins("https://ombrel.example", mode);
    ASSERT_TRUE(set.has_value());
    EXPECT_FALSE(set->contains("http://localhost:1420"));
  }
}

TEST_F(Settings, TrustedOriginsFromTheEnvironment) {
  env.set("OMBREL_TRUSTED_ORIGINS",
          " ,https://App.Example.com:443/some/path?x=1,,  http://127.0.0.1:5173/ ,https://ombrel.example,");
  const auto set = build_trusted_origins("HTTPS://Ombrel.Example:443/ui", AuthMode::Google);
  ASSERT_TRUE(set.has_value()) << set.error().message;
  const auto [webview_http, webview_https] = http::desktop_webview_origins();
  EXPECT_EQ(*set, (http::OriginSet{"https://ombrel.example", webview_http, webview_https, "ombrel://app",
                                  "https://app.example.com", "http://127.0.0.1:5173"}));

  struct Case {
    const char* trusted;
    const char* error;
  };
  for (const Case& c : {
           Case{"https://ok.example,http://intranet.example",
                "OMBREL_TRUSTED_ORIGINS must be https, except loopback http for local development"},
           Case{"ombrel://app", "OMBREL_TRUSTED_ORIGINS must be https, except loopback http for local development"},
           Case{"not a url", "OMBREL_TRUSTED_ORIGINS must be a valid URL"},
           Case{"https://u:p@ok.example", "OMBREL_TRUSTED_ORIGINS must not contain URL credentials"},
       }) {
    env.set("OMBREL_TRUSTED_ORIGINS", c.trusted);
    EXPECT_EQ(error_of(build_trusted_origins("https://ombrel.example", AuthMode::Google)), c.error)
        << c.trusted;
  }
}

TEST_F(Settings, PublicUrlWithoutAnHttpOriginIsRefused) {
  for (const char* url : {"ftp://localhost/", "ombrel://elsewhere", "localhost:1421", "https://u@x.example", ""}) {
    EXPECT_EQ(error_of(build_trusted_origins(url, AuthMode::DevBypass)),
              "OMBREL_PUBLIC_URL must have a valid origin")
        << url;
  }
  // The app scheme itself has an origin.
  EXPECT_TRUE(build_trusted_origins("ombrel://app/", AuthMode::Password).has_value());
}
