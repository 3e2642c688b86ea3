// The remote catalogue document read and projected: document in, reply out.

#include "mcp/catalogs/remote_catalog.hpp"

#include "mcp/catalogs/source_gate.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

namespace ombrel::mcp {
namespace {

using namespace std::chrono_literals;
using Code = McpInventoryWarningCode;
using nlohmann::json;

constexpr McpWallTime kRemoteNow{std::chrono::seconds(1'772'352'930)};
const records::GatewayProfileRef kRemoteContext{"edge", "work"};

json stdio_entry(const std::string& name) {
  return {{"name", name}, {"description", "Reads files"}, {"transport", "stdio"}, {"command", "npx"},
          {"args", {"-y", "files"}}};
}

std::string catalog_of(std::vector<json> entries, json diagnostics = json::array()) {
  return json{{"entries", entries}, {"diagnostics", diagnostics}}.dump();
}

json with(json entry, const json& fields) {
  entry.update(fields);
  return entry;
}

McpInventoryAnswer project(std::string_view document, std::string version = "0.21.0",
                           McpWallTime source_time = kRemoteNow) {
  return project_remote_mcp_catalog({kRemoteContext, std::move(version), source_time, kRemoteNow, document});
}

std::vector<json> many(std::size_t n) {
  std::vector<json> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(stdio_entry("s" + std::to_string(i)));
  return out;
}

struct ProjectionCase {
  const char* name;
  std::string document;
  std::optional<Code> code;  // nothing: a ready reply
  std::string_view message = {};
  std::function<void(const McpInventoryReply&)> check = nullptr;
};

TEST(RemoteCatalogProjection, DocumentsAndTheirReplies) {
  const json diag = {{"name", "probe"}, {"kind", "info"}, {"message", "Catalog refreshed"}};
  const std::vector<ProjectionCase> cases = {
      {"empty object", "{}", std::nullopt, {}, [](const auto& r) { EXPECT_TRUE(r.entries.empty()); }},
      {"empty array", " [] ", std::nullopt},
      {"text after the value", "{} x", Code::malformed_catalog, kRemoteMalformedMessage},
      {"repeated key", R"({"entries":[],"entries":[]})", Code::malformed_catalog, kRemoteMalformedMessage},
      {"extra key", catalog_of({with(stdio_entry("a"), {{"color", "red"}})}), std::nullopt},
      {"missing description", catalog_of({json{{"name", "a"}, {"transport", "stdio"}, {"command", "x"}}}),
       Code::malformed_catalog, kRemoteMalformedMessage},
      {"args null", catalog_of({with(stdio_entry("a"), {{"args", nullptr}})}), Code::malformed_catalog},
      {"installed null", catalog_of({with(stdio_entry("a"), {{"installed", nullptr}})}), Code::malformed_catalog},
      {"default_enabled null", catalog_of({with(stdio_entry("a"), {{"default_enabled", nullptr}})}), std::nullopt,
       {}, [](const auto& r) { EXPECT_TRUE(r.entries.at(0).default_tool_hints.empty()); }},
      {"four-value array entry", R"({"entries":[["a","d","","stdio"]]})", Code::malformed_catalog},
      {"array entry with every value without a default",
       R"({"entries":[["a","d","","stdio",[],null,"npx",[],null,null,null]]})", std::nullopt},
      {"array entry with a value too many",
       R"({"entries":[["a","d","","stdio",[],null,"npx",[],null,null,null,[],null,false,false,false,1]]})",
       Code::malformed_catalog},
      {"256 entries", catalog_of(many(256)), std::nullopt, {}, [](const auto& r) { EXPECT_EQ(r.entries.size(), 256u); }},
      {"257 entries", catalog_of(many(257)), Code::oversized_catalog, kRemoteCountsMessage},
      {"32 diagnostics", catalog_of({}, json(std::vector<json>(32, diag))), std::nullopt},
      {"33 diagnostics", catalog_of({}, json(std::vector<json>(33, diag))), Code::oversized_catalog,
       kRemoteCountsMessage},
      {"needs_install without a source", catalog_of({with(stdio_entry("a"), {{"needs_install", true}})}),
       Code::malformed_catalog, kRemoteInstallMessage},
      {"install_url without install_ref",
       catalog_of({with(stdio_entry("a"), {{"install_url", "https://example.com/a.git"}})}), Code::malformed_catalog,
       kRemoteInstallMessage},
      {"bootstrap without a source", catalog_of({with(stdio_entry("a"), {{"bootstrap", {"npm ci"}}})}),
       Code::malformed_catalog, kRemoteInstallMessage},
      {"complete install source",
       catalog_of({with(stdio_entry("a"), {{"needs_install", true},
                                           {"install_url", "https://example.com/a.git"},
                                           {"install_ref", "v1"}})}),
       std::nullopt, {},
       [](const auto& r) {
         EXPECT_TRUE(r.entries.at(0).install_requirement.required);
         EXPECT_EQ(r.entries.at(0).install_requirement.kind, "git");
       }},
      {"required_env without auth_type",
       catalog_of({with(stdio_entry("a"), {{"required_env", {{{"name", "A_KEY"}}}}}), stdio_entry("b")}),
       std::nullopt, {},
       [](const auto& r) {
         EXPECT_EQ(r.entries.at(0).authorization.kind, "api_key");
         EXPECT_EQ(r.entries.at(1).authorization.kind, "none");
       }},
      {"unknown auth_type", catalog_of({with(stdio_entry("a"), {{"auth_type", "kerberos"}})}),
       Code::malformed_catalog, kRemoteUnsupportedMessage},
      {"stdio without command", catalog_of({with(stdio_entry("a"), {{"command", nullptr}})}),
       Code::malformed_catalog, kRemoteUnsupportedMessage},
      {"http without url", catalog_of({with(stdio_entry("a"), {{"transport", "http"}})}), Code::malformed_catalog,
       kRemoteUnsupportedMessage},
      {"capitalised transport", catalog_of({with(stdio_entry("a"), {{"transport", "Stdio"}})}),
       Code::malformed_catalog, kRemoteUnsupportedMessage},
      {"blank url", catalog_of({with(stdio_entry("a"), {{"transport", "http"}, {"url", " "}})}),
       Code::oversized_catalog, kRemoteLimitsMessage},
      {"names differing in case", catalog_of({stdio_entry("A"), stdio_entry("a")}), std::nullopt},
      {"duplicate names", catalog_of({stdio_entry("a"), stdio_entry("a")}), Code::malformed_catalog,
       kRemoteDuplicateMessage},
      {"private path", catalog_of({with(stdio_entry("a"), {{"command", "/home/ann/.ssh/id_rsa"}})}),
       Code::unsafe_metadata, kRemoteUnsafeMessage},
      {"placeholder secret", catalog_of({with(stdio_entry("a"), {{"args", {"api_key=${A_KEY}"}}})}), std::nullopt},
      {"url with a user", catalog_of({with(stdio_entry("a"), {{"transport", "http"}, {"url", "https://u@x.org/m"}})}),
       Code::unsafe_metadata},
      {"url with query and fragment",
       catalog_of({with(stdio_entry("a"), {{"transport", "http"}, {"url", "https://x.org/m/?q=1#f"}})}), std::nullopt,
       {}, [](const auto& r) { EXPECT_EQ(r.entries.at(0).transport.url, "https://x.org/m"); }},
      {"withheld diagnostics",
       catalog_of({}, {diag, with(diag, {{"message", "use BEARER abc"}}), with(diag, {{"name", std::string(65, 'n')}}),
                       with(diag, {{"kind", " "}})}),
       std::nullopt, {},
       [](const auto& r) {
         EXPECT_EQ(r.diagnostics, (std::vector<std::string>{"Catalog refreshed", std::string(kWithheldDiagnosticText),
                                                            std::string(kWithheldDiagnosticText),
                                                            std::string(kWithheldDiagnosticText)}));
       }},
      {"nested 65 deep in an ignored key",
       R"({"extra":)" + std::string(64, '[') + std::string(64, ']') + "}", Code::malformed_catalog,
       kRemoteMalformedMessage},
      {"nested 64 deep in an ignored key", R"({"extra":)" + std::string(63, '[') + std::string(63, ']') + "}",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = project(c.document);
    const auto& reply = answer.reply;
    if (!c.code) {
      ASSERT_FALSE(reply.warning) << reply.warning->message;
      EXPECT_TRUE(reply.supported);
      EXPECT_EQ(reply.source.kind, records::kMcpRemoteCatalogKind);
      if (c.check) c.check(reply);
      continue;
    }
    ASSERT_TRUE(reply.warning);
    EXPECT_EQ(reply.warning->code, *c.code);
    if (!c.message.empty()) EXPECT_EQ(reply.warning->message, c.message);
    EXPECT_TRUE(reply.entries.empty());
    EXPECT_EQ(reply.effective_context, kRemoteContext);
    EXPECT_EQ(reply.source.version, "0.21.0");
  }
}

TEST(RemoteCatalogProjection, GateAndSizeComeFirst) {
  std::string exact = "{}";
  exact.resize(kMaxRemoteCatalogBytes, ' ');
  EXPECT_FALSE(project(exact).reply.warning);
  const auto over = project(exact + " ").reply;
  ASSERT_TRUE(over.warning);
  EXPECT_EQ(over.warning->code, Code::oversized_catalog);
  EXPECT_EQ(over.warning->message, kRemoteOversizedDocumentMessage);

  // The gate runs before the document is looked at.
  const auto old = project("not json", "0.20.4").reply;
  ASSERT_TRUE(old.warning);
  EXPECT_EQ(old.warning->code, Code::unsupported_runtime);
  const auto stale = project("not json", "0.21.0", kRemoteNow - kMcpSourceMaxAge - 1ns).reply;
  ASSERT_TRUE(stale.warning);
  EXPECT_EQ(stale.warning->code, Code::stale_source);
  EXPECT_FALSE(project("{}", "0.21.0", kRemoteNow - kMcpSourceMaxAge).reply.warning);
}

TEST(RemoteCatalogProjection, HealthPayloadForms) {
  EXPECT_EQ(read_tovrin_health_payload(R"( {"version":"0.21.0","extra":1} )")->version, "0.21.0");
  EXPECT_EQ(read_tovrin_health_payload(R"(["0.21.0"])")->version, "0.21.0");
  for (std::string_view bad : {R"({})", R"({"version":1})", R"({"version":"a","version":"b"})", R"(["a","b"])",
                               R"({"version":"a"} {})", "", "nope"}) {
    EXPECT_FALSE(read_tovrin_health_payload(bad)) << bad;
  }
}

}  // namespace
}  // namespace ombrel::mcp
