#include "http/url/whatwg_url.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>
#include <string>
#include "support/test_paths.hpp"

namespace http = ombrel::http;

namespace {

nlohmann::json load_cases() {
  std::ifstream in(ombrel::test::source_dir() + "/tests/http/whatwg_url_cases.json");
  EXPECT_TRUE(in.good()) << "golden file missing";
  return nlohmann::json::parse(in);
}

// International domain names are refused on purpose (no UTS #46 tables); the
// golden file holds what a browser makes of them, which shows up as an
// "xn--" label in the host.
bool needs_idna(const nlohmann::json& c) {
  if (!c["valid"].get<bool>()) return false;
  const std::string protocol = c["protocol"];
  if (!http::is_special_scheme(protocol.substr(0, protocol.size() - 1))) return false;
  const std::string host = c["hostname"];
  return host.starts_with("xn--") || host.find(".xn--") != std::string::npos;
}

}  // namespace

// The golden file was written by Node's URL class from
// tests/http/gen_whatwg_url_cases.js; every field the URL interface exposes
// must agree.
TEST(WhatwgUrl, AgreesWithBrowserParsingOnGoldenCases) {
  const nlohmann::json cases = load_cases();
  ASSERT_GE(cases.size(), 60u);
  int idna = 0;
  for (const auto& c : cases) {
    const std::string input = c["input"];
    SCOPED_TRACE("input: " + input);
    const auto url = http::parse_whatwg_url(input);
    if (needs_idna(c)) {
      EXPECT_FALSE(url.has_value()) << "non-ASCII domains are refused, not guessed";
      ++idna;
      continue;
    }
    if (!c["valid"].get<bool>()) {
      EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
      continue;
    }
    ASSERT_TRUE(url.has_value());
    auto field = [&](const char* name) { return c[name].get<std::string>(); };
    EXPECT_EQ(url->href(), field("href"));
    EXPECT_EQ(url->protocol(), field("protocol"));
    EXPECT_EQ(url->username, field("username"));
    EXPECT_EQ(url->password, field("password"));
    EXPECT_EQ(url->hostname(), field("hostname"));
    EXPECT_EQ(url->port_text(), field("port"));
    EXPECT_EQ(url->pathname(), field("pathname"));
    EXPECT_EQ(url->search(), field("search"));
    EXPECT_EQ(url->hash(), field("hash"));
    EXPECT_EQ(url->origin(), field("origin"));
    // Serializing and parsing again is stable.
    const auto again = http::parse_whatwg_url(url->href());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->href(), url->href());
  }
  EXPECT_EQ(idna, 2);
}

TEST(WhatwgUrl, RefusesInvalidUtf8) {
  EXPECT_FALSE(http::parse_whatwg_url("http://example.com/\xff").has_value());
  EXPECT_FALSE(http::parse_whatwg_url("http://ex\xc3(ample.com/").has_value());
  EXPECT_TRUE(http::parse_whatwg_url("http://example.com/\xc3\xa9").has_value());
}

TEST(WhatwgUrl, Ipv6TextForm) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: refused
  };
  for (const Case& c : {
           Case{"::1", "::1"},
           Case{"::", "::"},
           Case{"0:0:0:0:0:0:0:0", "::"},
           Case{"FE80::0:1", "fe80::1"},
           Case{"1:0:0:1:0:0:0:1", "1:0:0:1::1"},
           Case{"1:0:1:0:1:0:1:0", "1:0:1:0:1:0:1:0"},
           Case{"::ffff:10.0.0.1", "::ffff:a00:1"},
           Case{"[::1]", nullptr},
           Case{"::1%eth0", nullptr},
           Case{"1:2:3:4:5:6:7:8:9", nullptr},
           Case{"1:2:3", nullptr},
           Case{"12345::", nullptr},
           Case{":1", nullptr},
           Case{"1:", nullptr},
           Case{"::1.2.3", nullptr},
           Case{"::1.2.3.256", nullptr},
           Case{"", nullptr},
       }) {
    const auto pieces = http::parse_ipv6_address(c.text);
    if (c.canonical == nullptr) {
      EXPECT_FALSE(pieces.has_value()) << c.text;
    } else {
      ASSERT_TRUE(pieces.has_value()) << c.text;
      EXPECT_EQ(http::serialize_ipv6_address(*pieces), c.canonical) << c.text;
    }
  }
}

TEST(NormalizeOrigin, CanonicalOriginOrNothing) {
  struct Case {
    const char* text;
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {"ombrel://app", "ombrel://app"},
      {"ombrel://app/", "ombrel://app"},
      {" \t ombrel://app \n", "ombrel://app"},
      {"\u00a0ombrel://app/\u2003", "ombrel://app"},  // Unicode white space
      {"ombrel://app//", std::nullopt},
      {"OMBREL://APP", std::nullopt},
      {"ombrel://app/x", std::nullopt},
      {"http://localhost:8080/", "http://localhost:8080"},
      {"HTTPS://Example.COM:443/some/path?q=1#f", "https://example.com"},
      {"http://example.com:80", "http://example.com"},
      {"https://example.com:8443", "https://example.com:8443"},
      {"http://[0:0::1]:3000/x", "http://[::1]:3000"},
      {"http://0x7f.0.0.1/", "http://127.0.0.1"},
      {"https://example.com.", "https://example.com."},
      {"http://user@example.com", std::nullopt},
      {"http://user:pw@example.com", std::nullopt},
      {"http://:pw@example.com", std::nullopt},
      {"http://@example.com", "http://example.com"},
      {"ws://example.com", std::nullopt},
      {"ftp://example.com", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"null", std::nullopt},
      {"localhost:8080", std::nullopt},
      {"//example.com", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"http://exa mple.com", std::nullopt},
      {"http://m\u00fcller.de", std::nullopt},  // refused: needs IDNA
  };
  for (const Case& c : cases) {
    EXPECT_EQ(http::normalize_origin(c.text), c.origin) << "[" << c.text << "]";
  }
}

// Relative references resolved against a base, as Node's `new URL(input,
// base)` resolved them (tests/http/gen_whatwg_relative_cases.js).
TEST(WhatwgUrl, ResolvesRelativeReferencesAsBrowsersDo) {
  std::ifstream in(ombrel::test::source_dir() + "/tests/http/whatwg_relative_cases.json");
  ASSERT_TRUE(in.good()) << "golden file missing";
  const nlohmann::json cases = nlohmann::json::parse(in);
  ASSERT_GE(cases.size(), 40u);
  for (const auto& c : cases) {
    const std::string input = c["input"];
    const std::string base = c["base"];
    SCOPED_TRACE("input: " + input + " base: " + base);
    const auto url = http::parse_whatwg_url_with_base(input, std::string_view(base));
    if (!c["valid"].get<bool>()) {
      EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
      continue;
    }
    ASSERT_TRUE(url.has_value());
    for (const char* name : {"href", "protocol", "username", "password", "hostname", "port", "pathname", "search",
                             "hash"}) {
      const std::string got = std::string(name) == "href"       ? url->href()
                              : std::string(name) == "protocol" ? url->protocol()
                              : std::string(name) == "username" ? url->username
                              : std::string(name) == "password" ? url->password
                              : std::string(name) == "hostname" ? url->hostname()
                              : std::string(name) == "port"     ? url->port_text()
                              : std::string(name) == "pathname" ? url->pathname()
                              : std::string(name) == "search"   ? url->search()
                                                                : url->hash();
      EXPECT_EQ(got, c[name].get<std::string>()) << name;
    }
  }
  // Without a base a relative reference is still no URL.
  EXPECT_FALSE(http::parse_whatwg_url("p/dev/").has_value());
}
