#include "mcp/inventory/inventory_reply.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/writer.hpp"
#include "mcp/catalogs/source_gate.hpp"

namespace ombrel::mcp {
namespace {

using namespace std::chrono_literals;

// 2026-03-01T08:15:30Z.
constexpr McpWallTime kReplyTime{std::chrono::seconds(1'772'352'930)};
const records::GatewayProfileRef kReplyContext{"local", "work"};

CatalogManifest full_manifest(std::string name) {
  CatalogManifest m;
  m.manifest_version = 1;
  m.name = std::move(name);
  m.description = "Reads \"files\"";
  m.source = "HTTPS://Example.COM/files/?tab=1#top";
  m.transport = {"stdio", "npx", {"-y", "files"}, "ftp://example.com/x"};
  m.auth = {"api_key", {{"FILES_KEY", "", true}, {"FILES_DIR", "Folder", false}}};
  m.tools.default_enabled = {"read", "list"};
  m.install = CatalogInstall{"git", "https://example.com/files.git/", "v1.2", {"npm ci"}};
  return m;
}

TEST(McpInventoryReply, FailureRepliesGolden) {
  const auto stale = mcp_inventory_answer(mcp_inventory_failure_reply(
      std::nullopt, std::nullopt, McpInventoryWarningCode::stale_source, "old", kReplyTime + 250ms));
  EXPECT_EQ(stale.body,
            R"({"schema_version":"ombrel.mcp.v1","status":"unsupported","read_only":true,"supported":false,)"
            R"("stale":true,"effective_context":null,"source":{"kind":"tovrin_approved_catalog","version":null},)"
            R"("entries":[],"diagnostics":[],"warning":{"code":"stale_source","message":"old"},)"
            R"("generated_at":"2026-03-01T08:15:30.250+00:00"})");
  const auto code = McpInventoryWarningCode::unsafe_metadata;
  const auto unsafe = mcp_inventory_answer(
      mcp_inventory_failure_reply(kReplyContext, "0.21.0", code, std::string(standard_message(code)), kReplyTime));
  EXPECT_EQ(unsafe.body,
            R"({"schema_version":"ombrel.mcp.v1","status":"unsupported","read_only":true,"supported":false,)"
            R"("stale":false,"effective_context":{"gateway_id":"local","profile_name":"work"},)"
            R"("source":{"kind":"tovrin_approved_catalog","version":"0.21.0"},"entries":[],"diagnostics":[],)"
            R"("warning":{"code":"unsafe_metadata","message":"The Tovrin MCP catalog contains metadata that )"
            R"(cannot be projected safely."},"generated_at":"2026-03-01T08:15:30+00:00"})");
}

TEST(McpInventoryReply, ReadyReplyWithOneFullEntryGolden) {
  const McpCatalog catalog{{"files", full_manifest("files")}};
  const McpServerStateMap states{{"files", {true, false}}};
  const auto built = build_mcp_inventory_reply(kReplyContext, "0.21.0", records::kMcpApprovedCatalogKind,
                                               kReplyTime + 1us, catalog, states, {"diag"});
  EXPECT_EQ(built.body,
            R"({"schema_version":"ombrel.mcp.v1","status":"ready","read_only":true,"supported":true,"stale":false,)"
            R"("effective_context":{"gateway_id":"local","profile_name":"work"},)"
            R"("source":{"kind":"tovrin_approved_catalog","version":"0.21.0"},"entries":[{"name":"files",)"
            R"("description":"Reads \"files\"","source":"https://example.com/files",)"
            R"("transport":{"type":"stdio","command":"npx","args":["-y","files"],"url":null},)"
            R"("required_environment":[{"name":"FILES_KEY","prompt":"FILES_KEY","required":true},)"
            R"({"name":"FILES_DIR","prompt":"Folder","required":false}],"default_tool_hints":["read","list"],)"
            R"("install_requirement":{"required":true,"kind":"git","url":"https://example.com/files.git",)"
            R"("ref":"v1.2","bootstrap":["npm ci"]},"authorization":{"kind":"api_key"},"installed":true,)"
            R"("enabled":false,"health":{"state":"unsupported","summary":"No fixed GET-only MCP probe is )"
            R"(available for this runtime.","diagnostics":[]}}],"diagnostics":["diag"],"warning":null,)"
            R"("generated_at":"2026-03-01T08:15:30.000001+00:00"})");
  EXPECT_EQ(built.reply.entries.size(), 1u);
}

TEST(McpInventoryReply, EntriesInByteOrderAndUnknownNamesNotInstalled) {
  McpCatalog catalog;
  for (const char* name : {"b", "a", "B"}) catalog.emplace(name, full_manifest(name));
  catalog["a"].install.reset();
  catalog["a"].transport.type = "STDIO";
  const auto built = build_mcp_inventory_reply(kReplyContext, "", records::kMcpRemoteCatalogKind, kReplyTime,
                                               catalog, {{"a", {true, true}}}, {});
  ASSERT_EQ(built.reply.entries.size(), 3u);
  EXPECT_EQ(built.reply.entries[0].name, "B");
  EXPECT_EQ(built.reply.entries[1].name, "a");
  EXPECT_EQ(built.reply.entries[2].name, "b");
  EXPECT_TRUE(built.reply.entries[1].installed && built.reply.entries[1].enabled);
  EXPECT_FALSE(built.reply.entries[0].installed || built.reply.entries[0].enabled);
  EXPECT_EQ(built.reply.entries[1].transport.type, records::McpTransportType::unknown);
  EXPECT_FALSE(built.reply.entries[1].install_requirement.required);
  EXPECT_FALSE(built.reply.entries[1].install_requirement.kind);
  EXPECT_EQ(built.reply.source.version, "");
}

TEST(McpInventoryReply, SizeBoundAtExactly262144Bytes) {
  McpCatalog catalog{{"pad", full_manifest("pad")}};
  catalog["pad"].description.clear();
  const std::size_t base =
      build_mcp_inventory_reply(kReplyContext, "0.21.0", records::kMcpApprovedCatalogKind, kReplyTime, catalog, {}, {})
          .body.size();
  catalog["pad"].description.assign(records::kMcpInventoryMaxBytes - base, 'x');
  const auto at_limit =
      build_mcp_inventory_reply(kReplyContext, "0.21.0", records::kMcpApprovedCatalogKind, kReplyTime, catalog, {}, {});
  EXPECT_EQ(at_limit.body.size(), records::kMcpInventoryMaxBytes);
  EXPECT_EQ(at_limit.reply.status, records::McpInventoryStatus::ready);
  catalog["pad"].description.push_back('x');
  const auto over =
      build_mcp_inventory_reply(kReplyContext, "0.21.0", records::kMcpApprovedCatalogKind, kReplyTime, catalog, {}, {});
  EXPECT_EQ(over.reply.status, records::McpInventoryStatus::unsupported);
  EXPECT_TRUE(over.reply.entries.empty());
  ASSERT_TRUE(over.reply.warning);
  EXPECT_EQ(over.reply.warning->code, McpInventoryWarningCode::oversized_catalog);
  EXPECT_EQ(over.reply.warning->message, kMcpOversizedReplyMessage);
  EXPECT_EQ(over.reply.source.version, "0.21.0");
  EXPECT_EQ(over.body, json::to_text(over.reply));
}

TEST(McpInventoryReply, GatewayScopeWriter) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  serialize_gateway_scope(w, "effective_context", records::GatewayProfileRef{"g", "p\"q"});
  serialize_gateway_scope(w, "default_context", std::nullopt);
  w.end_object();
  EXPECT_EQ(out, R"({"effective_context":{"gateway_id":"g","profile_name":"p\"q"},"default_context":null})");
}

TEST(McpSourceGate, VersionsAndFreshness) {
  struct Case {
    const char* version;
    std::chrono::nanoseconds age;
    std::optional<McpInventoryWarningCode> code;
  };
  using C = McpInventoryWarningCode;
  const Case cases[] = {
      {"0.20.5", 0s, std::nullopt},
      {" vv0.20.5-rc1+abc ", 0s, std::nullopt},
      {"1.0.0", 0s, std::nullopt},
      {"0.21.0", 0s, std::nullopt},
      {"0.20.4", 0s, C::unsupported_runtime},
      {"V0.21.0", 0s, C::unsupported_runtime},
      {"0.21", 0s, C::unsupported_runtime},
      {"0.21.0.1", 0s, C::unsupported_runtime},
      {"0..1", 0s, C::unsupported_runtime},
      {"0.21.x", 0s, C::unsupported_runtime},
      {"0.21.+1", 0s, C::unsupported_runtime},
      {"18446744073709551616.0.0", 0s, C::unsupported_runtime},
      {"18446744073709551615.0.0", 0s, std::nullopt},
      {"", 0s, C::unsupported_runtime},
      {"0.20.5", kMcpSourceMaxAge, std::nullopt},
      {"0.20.5", kMcpSourceMaxAge + 1ns, C::stale_source},
      {"0.20.4", kMcpSourceMaxAge + 1ns, C::unsupported_runtime},
      {"0.20.5", -(kMcpSourceMaxAge + 24h), std::nullopt},  // a source time in the future
  };
  for (const Case& c : cases) {
    const auto reply = check_mcp_catalog_source(kReplyContext, c.version, kReplyTime - c.age, kReplyTime);
    ASSERT_EQ(reply.has_value(), c.code.has_value()) << c.version << " " << c.age.count();
    if (!reply) continue;
    EXPECT_EQ(reply->warning->code, *c.code) << c.version;
    EXPECT_EQ(reply->source.version, c.version);
    EXPECT_EQ(reply->effective_context, kReplyContext);
    EXPECT_EQ(reply->stale, *c.code == C::stale_source);
    EXPECT_EQ(reply->warning->message,
              *c.code == C::stale_source ? kMcpStaleSourceMessage : standard_message(C::unsupported_runtime));
  }
}

}  // namespace
}  // namespace ombrel::mcp
