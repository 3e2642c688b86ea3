#include "mcp/catalogs/catalog.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <string>

#include "support/test_paths.hpp"

namespace ombrel::mcp {
namespace {

CatalogManifest valid_manifest() {
  CatalogManifest m;
  m.manifest_version = 1;
  m.name = "files";
  m.description = "File access";
  m.source = "https://example.com/files";
  m.transport = {"stdio", "npx", {"-y", "@example/files"}, std::nullopt};
  m.auth = {"api_key", {{"FILES_KEY", "", true}}};
  m.tools.default_enabled = {"read"};
  m.install = CatalogInstall{"git", "https://example.com/files.git", "v1", {"npm install"}};
  return m;
}

struct CheckCase {
  const char* what;
  std::function<void(CatalogManifest&)> change;
  bool limits;
  bool supported;
  bool provenance;
};

// Each change against a valid manifest, with the verdict of each of the
// three checks.
TEST(CatalogChecks, TableOfChanges) {
  const std::string ideographic_space = "\u3000";
  const CheckCase cases[] = {
      {"valid as it stands", [](CatalogManifest&) {}, true, true, true},
      {"name of 64 bytes", [](CatalogManifest& m) { m.name = std::string(64, 'n'); }, true, true, true},
      {"name of 65 bytes", [](CatalogManifest& m) { m.name = std::string(65, 'n'); }, false, true, true},
      {"name of U+3000 only", [&](CatalogManifest& m) { m.name = ideographic_space; }, false, true, true},
      {"description of 512 bytes", [](CatalogManifest& m) { m.description = std::string(512, 'd'); }, true, true, true},
      {"description of 513 bytes", [](CatalogManifest& m) { m.description = std::string(513, 'd'); }, false, true,
       true},
      {"blank description", [](CatalogManifest& m) { m.description = " \t"; }, false, true, true},
      {"source of 513 bytes", [](CatalogManifest& m) { m.source = "https://e.com/" + std::string(499, 's'); }, false,
       true, true},
      {"empty source", [](CatalogManifest& m) { m.source = ""; }, true, true, true},
      {"file URL as source", [](CatalogManifest& m) { m.source = "file:///srv/x"; }, true, true, false},
      {"source with a user", [](CatalogManifest& m) { m.source = "https://me@example.com/x"; }, true, true, false},
      {"transport type of 17 bytes", [](CatalogManifest& m) { m.transport.type = std::string(17, 's'); }, false, false,
       true},
      {"transport type in capitals", [](CatalogManifest& m) { m.transport.type = "STDIO"; }, true, false, true},
      {"stdio with a blank command", [](CatalogManifest& m) { m.transport.command = " "; }, false, false, true},
      {"stdio without a command", [](CatalogManifest& m) { m.transport.command.reset(); }, true, false, true},
      {"http with a url", [](CatalogManifest& m) {
         m.transport.type = "http";
         m.transport.url = "https://mcp.example.com/";
       }, true, true, true},
      {"http without a url", [](CatalogManifest& m) { m.transport.type = "http"; }, true, false, true},
      {"stdio with an extra unsafe url", [](CatalogManifest& m) { m.transport.url = "ftp://x.com"; }, true, true,
       false},
      {"32 arguments", [](CatalogManifest& m) { m.transport.args.assign(32, "a"); }, true, true, true},
      {"33 arguments", [](CatalogManifest& m) { m.transport.args.assign(33, "a"); }, false, true, true},
      {"argument of 257 bytes", [](CatalogManifest& m) { m.transport.args = {std::string(257, 'a')}; }, false, true,
       true},
      {"blank argument", [](CatalogManifest& m) { m.transport.args = {""}; }, false, true, true},
      {"literal key argument", [](CatalogManifest& m) { m.transport.args = {"--api_key=abc123"}; }, true, true, false},
      {"placeholder key argument", [](CatalogManifest& m) { m.transport.args = {"--api_key=${FILES_KEY}"}; }, true,
       true, true},
      {"key file under a home", [](CatalogManifest& m) { m.transport.args = {"/home/ann/.ssh/id_ed25519"}; }, true,
       true, false},
      {"project under a home", [](CatalogManifest& m) { m.transport.args = {"/home/ann/projects/site"}; }, true, true,
       true},
      {"command under a home's .ssh", [](CatalogManifest& m) { m.transport.command = "/Users/ann/.ssh/run"; }, true,
       true, false},
      {"auth in capitals", [](CatalogManifest& m) { m.auth.type = "OAuth"; }, true, false, true},
      {"33 variables", [](CatalogManifest& m) { m.auth.env.assign(33, {"V", "", true}); }, false, true, true},
      {"variable prompt of 257 bytes", [](CatalogManifest& m) { m.auth.env[0].prompt = std::string(257, 'p'); },
       false, true, true},
      {"variable name of 129 bytes", [](CatalogManifest& m) { m.auth.env[0].name = std::string(129, 'v'); }, false,
       true, true},
      {"65 tools", [](CatalogManifest& m) { m.tools.default_enabled.assign(65, "t"); }, false, true, true},
      {"install type hg", [](CatalogManifest& m) { m.install->type = "hg"; }, true, false, true},
      {"blank install ref", [](CatalogManifest& m) { m.install->ref = ""; }, false, true, true},
      {"16 bootstrap lines", [](CatalogManifest& m) { m.install->bootstrap.assign(16, "make"); }, true, true, true},
      {"17 bootstrap lines", [](CatalogManifest& m) { m.install->bootstrap.assign(17, "make"); }, false, true, true},
      {"bootstrap with a bearer", [](CatalogManifest& m) { m.install->bootstrap = {"curl -H 'BeArEr abc'"}; }, true,
       true, false},
      {"install url with a password", [](CatalogManifest& m) { m.install->url = "https://a:b@example.com/r.git"; },
       true, true, false},
      {"no install", [](CatalogManifest& m) { m.install.reset(); }, true, true, true},
  };
  for (const CheckCase& c : cases) {
    CatalogManifest m = valid_manifest();
    c.change(m);
    EXPECT_EQ(mcp_manifest_within_limits(m), c.limits) << c.what;
    EXPECT_EQ(mcp_manifest_supported(m), c.supported) << c.what;
    EXPECT_EQ(mcp_manifest_provenance_safe(m), c.provenance) << c.what;
  }
}

TEST(CatalogChecks, UnsafeTextTests) {
  struct Case {
    const char* text;
    bool private_path;
    bool secret;
  };
  const Case cases[] = {
      {"/home/ann/.ssh/id_rsa", true, false},
      {"C:\\USERS\\ann\\.aws\\config", false, false},  // the locations are written with "/"
      {"C:\\Users\\ann\\credentials.txt", true, false},
      {"~/.config/tool", true, false},
      {"/root/auth.json", true, false},
      {"/home/ann/code", false, false},
      {"credential-helper", false, false},
      {"TOKEN=abc", false, true},
      {"Authorization=xyz", false, true},
      {"Bearer abc", false, true},
      {"bearer${X}", false, false},
      {"token=${TOKEN}", false, false},
      {"bearer", false, false},
      {"/home/ann/.env password=1", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(looks_like_private_path(c.text), c.private_path) << c.text;
    EXPECT_EQ(looks_like_inline_secret(c.text), c.secret) << c.text;
  }
}

// The golden file was written by Node's URL class from
// tests/mcp/gen_catalog_url_cases.js.
TEST(CatalogChecks, SafeUrlAgreesWithBrowserParsing) {
  std::ifstream in(test::source_dir() + "/tests/mcp/catalog_url_cases.json");
  ASSERT_TRUE(in.good());
  const nlohmann::json cases = nlohmann::json::parse(in);
  ASSERT_FALSE(cases.empty());
  for (const nlohmann::json& c : cases) {
    const std::string input = c["input"];
    const auto got = sanitize_catalog_url(input);
    if (c["output"].is_null()) {
      EXPECT_FALSE(got) << input << " gave " << *got;
    } else {
      EXPECT_EQ(got, std::optional<std::string>(c["output"].get<std::string>())) << input;
    }
  }
  // The text tests come first, whatever the URL.
  EXPECT_FALSE(sanitize_catalog_url("https://example.com/?token=abc"));
  EXPECT_FALSE(sanitize_catalog_url("https://example.com/home/x/.ssh/"));
  EXPECT_EQ(sanitize_catalog_url("https://example.com/?token=${T}"), "https://example.com");
}

}  // namespace
}  // namespace ombrel::mcp
