// Records that cross the network: the broker and voice tool envelopes, the
// managed-files contract, what gateways report, and the MCP, project,
// gateway, fleet and peer replies.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "core/crypto/crypto.hpp"
#include "core/text/encoding.hpp"
#include "core/time/time.hpp"
#include "json/codec.hpp"
#include "record_table.hpp"
#include "records/broker.hpp"
#include "records/files.hpp"
#include "records/fleet.hpp"
#include "records/platform/gateways.hpp"
#include "records/platform/mcp.hpp"
#include "records/projects.hpp"

namespace {

namespace json = ombrel::json;
namespace rec = ombrel::records;
namespace core = ombrel::core;
using record_table::expect_refusals;
using record_table::expect_writes;

// A record the service builds: its compact text, which also reads back to
// itself.
template <class T>
void expect_written(const T& value, std::string_view want) {
  std::string text = json::to_text(value);
  EXPECT_EQ(text, want);
  auto back = json::from_text<T>(text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(json::to_text(*back), text);
}

template <class T>
void expect_network_type_name(const char* name) {
  auto r = json::from_text<T>("0");
  ASSERT_FALSE(r.has_value()) << name;
  EXPECT_EQ(r.error().message, std::string("invalid type: integer `0`, expected struct ") + name);
}

core::DateTime at(std::string_view text) { return core::parse_rfc3339(text).value(); }

// ---------------------------------------------------------------------------
// Broker envelopes.

constexpr std::string_view kWireRequestKeys =
    "one of `version`, `request_id`, `timestamp`, `identity`, `principal`, `capability`, `method`, `path`, "
    "`body_base64`, `mac`";

TEST(BrokerRecords, WireRequestIsStrict) {
  expect_writes<rec::WireRequest>({
      {"keys in table order, compact, whatever order they came in",
       R"({ "mac": "M", "version": 2, "path": "/api/x?y=1", "request_id": "id", "timestamp": 1700000000,
            "identity": "acct", "principal": "p", "capability": "c", "method": "GET", "body_base64": "" })",
       R"({"version":2,"request_id":"id","timestamp":1700000000,"identity":"acct","principal":"p","capability":"c","method":"GET","path":"/api/x?y=1","body_base64":"","mac":"M"})"},
  });
  expect_refusals<rec::WireRequest>({
      {"a second signature key", R"({"version":2,"mac2":"x"})",
       std::string("unknown field `mac2`, expected ").append(kWireRequestKeys).append(" at line 1 column 19")},
      {"every key is required",
       R"({"version":2,"request_id":"id","timestamp":1,"identity":"a","principal":"p","capability":"c","method":"GET","path":"/","body_base64":""})",
       "missing field `mac` at line 1 column 136"},
      {"version is one byte", R"({"version":256})", "invalid value: integer `256`, expected u8 at line 1 column 14"},
      {"timestamp is a number", R"({"version":2,"request_id":"id","timestamp":"1"})",
       "invalid type: string \"1\", expected i64 at line 1 column 46"},
      {"array form", "[2]", "invalid length 1, expected struct WireRequest with 10 elements at line 1 column 3"},
  });
}

TEST(BrokerRecords, ChallengeIsStrict) {
  expect_writes<rec::Challenge>({
      {"field order", R"({"mac":"m","timestamp":-3,"challenge":"c","version":2})",
       R"({"version":2,"challenge":"c","timestamp":-3,"mac":"m"})"},
  });
  expect_refusals<rec::Challenge>({
      {"unknown keys refused", R"({"version":2,"challenge":"c","timestamp":1,"mac":"m","extra":0})",
       "unknown field `extra`, expected one of `version`, `challenge`, `timestamp`, `mac` at line 1 column 60"},
  });
  rec::Challenge c{2, "Y2g=", 1700000000, ""};
  EXPECT_EQ(json::dump(rec::challenge_mac_array(c)), R"(["tvo-account-broker/challenge/v2",2,"Y2g=",1700000000])");
}

bool looks_like_uuid_v4(const std::string& s) {
  if (s.size() != 36 || s[14] != '4') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = s[i];
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(BrokerRecords, BuiltRequestSignsTheElevenElementArray) {
  const rec::WireRequestParts parts{"acct", "user:1", "account.chat", "GET", "/api/x?y=\"1\"", ""};
  rec::WireRequest r = rec::build_wire_request("transport-key", "Q0g=", parts, 1700000000);
  EXPECT_EQ(r.version, 2);
  EXPECT_TRUE(looks_like_uuid_v4(r.request_id)) << r.request_id;
  EXPECT_EQ(r.timestamp, 1700000000);
  EXPECT_EQ(r.body_base64, "");

  // The empty body is the eleventh element; the challenge sits between the
  // label and the version; strings use the common escaping.
  const std::string tuple = R"(["tvo-account-broker/request/v2","Q0g=",2,")" + r.request_id +
                            R"(",1700000000,"acct","user:1","account.chat","GET","/api/x?y=\"1\"",""])";
  EXPECT_EQ(json::dump(rec::wire_request_mac_array(r, "Q0g=")), tuple);
  EXPECT_EQ(r.mac, core::base64_encode(core::digest_bytes(core::hmac_sha256("transport-key", tuple))));
  EXPECT_EQ(r.mac.size(), 44u);

  // Same second: same time stamp, a new id. Another challenge signs differently.
  rec::WireRequest again = rec::build_wire_request("transport-key", "Q0g=", parts, 1700000000);
  EXPECT_EQ(again.timestamp, r.timestamp);
  EXPECT_NE(again.request_id, r.request_id);
  again.request_id = r.request_id;
  EXPECT_NE(rec::sign_broker_array("transport-key", rec::wire_request_mac_array(again, "Q0h=")), r.mac);

  rec::WireRequest with_body =
      rec::build_wire_request("k", "c", {"a", "p", "c", "POST", "/", std::string_view("h\0i", 3)}, -5);
  EXPECT_EQ(with_body.body_base64, "aABp");
  EXPECT_EQ(with_body.timestamp, 0);  // a clock before 1970
}

TEST(BrokerRecords, VoiceToolRequest) {
  expect_writes<rec::VoiceToolRequest>({
      {"null offset is none; written with every key", R"({"request_id":"r1","op":"history","session_id":"s1","offset":null})",
       R"({"request_id":"r1","op":"history","session_id":"s1","agent_id":null,"run_id":null,"name":null,"content":null,"offset":null})"},
      {"an offset", R"({"op":"history","request_id":"r1","offset":40})",
       R"({"request_id":"r1","op":"history","session_id":null,"agent_id":null,"run_id":null,"name":null,"content":null,"offset":40})"},
  });
  expect_refusals<rec::VoiceToolRequest>({
      {"a negative offset", R"({"request_id":"r","op":"history","offset":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 44"},
      {"a key outside the eight", R"({"request_id":"r","op":"send","mode":"x"})",
       "unknown field `mode`, expected one of `request_id`, `op`, `session_id`, `agent_id`, `run_id`, `name`, "
       "`content`, `offset` at line 1 column 36"},
      {"op is required", R"({"request_id":"r"})", "missing field `op` at line 1 column 18"},
  });
  // In an event it travels as an in-memory value: ascending key order.
  rec::VoiceToolRequest req{"r1", "send", "s1", std::nullopt, std::nullopt, std::nullopt, "hi", std::nullopt};
  EXPECT_EQ(json::dump(json::to_value(req)),
            R"({"agent_id":null,"content":"hi","name":null,"offset":null,"op":"send","request_id":"r1","run_id":null,"session_id":"s1"})");
}

// ---------------------------------------------------------------------------
// Managed files.

constexpr std::string_view kScope =
    R"({"gateway_id":"local","profile_name":"default","gateway_label":"This machine","locality":"local"})";

TEST(FileRecords, EntriesAndChoices) {
  expect_writes<rec::ManagedFileEntry>({
      {"size and modified_at null", R"({"name":"a.txt","relative_path":"docs/a.txt","kind":"file","size":null,"modified_at":null})",
       R"({"name":"a.txt","relative_path":"docs/a.txt","kind":"file","size":null,"modified_at":null})"},
      {"both present", R"({"name":"docs","relative_path":"docs","kind":"directory","size":18446744073709551615,"modified_at":"2026-03-01T09:15:30+01:00"})",
       R"({"name":"docs","relative_path":"docs","kind":"directory","size":18446744073709551615,"modified_at":"2026-03-01T09:15:30+01:00"})"},
  });
  expect_refusals<rec::ManagedFileEntry>({
      {"spellings are case-sensitive", R"({"name":"a","relative_path":"a","kind":"File"})",
       "unknown variant `File`, expected `directory` or `file` at line 1 column 45"},
      {"unknown keys refused, the list names the optional keys too", R"({"name":"a","mode":"x"})",
       "unknown field `mode`, expected one of `name`, `relative_path`, `kind`, `size`, `modified_at` at line 1 column 18"},
      {"every key is required", R"({"name":"a","kind":"file"})",
       "missing field `relative_path` at line 1 column 26"},
      {"size and modified_at must be there, null or not", R"({"name":"a.txt","relative_path":"docs/a.txt","kind":"file"})",
       "missing field `size` at line 1 column 59"},
      {"the array form is refused", R"(["a","a","file",null,null])",
       "invalid type: sequence, expected struct ManagedFileEntry at line 1 column 0"},
  });
  expect_writes<rec::ManagedFileRoot>({
      {"repo kind", R"({"id":"r1","label":"Repo","kind":"repo"})", R"({"id":"r1","label":"Repo","kind":"repo"})"},
  });
  expect_refusals<rec::ManagedFileRoot>({
      {"kind is required", R"({"id":"r1","label":"Repo"})", "missing field `kind` at line 1 column 26"},
      {"three root kinds", R"({"id":"r1","label":"Repo","kind":"folder"})",
       "unknown variant `folder`, expected one of `terminal_cwd`, `project`, `repo` at line 1 column 41"},
  });
  expect_refusals<rec::ManagedFileScope>({
      {"two localities", R"({"gateway_id":"g","profile_name":"p","gateway_label":"l","locality":"Remote"})",
       "unknown variant `Remote`, expected `local` or `remote` at line 1 column 76"},
  });
}

TEST(FileRecords, ReplyBodies) {
  const std::string roots = std::string(R"({"schema_version":"ombrel.files.v1","read_only":true,"scope":)") + std::string(kScope) +
                            R"(,"roots":[{"id":"cwd","label":"Terminal","kind":"terminal_cwd"},{"id":"p","label":"Ombrel","kind":"project"}],)"
                            R"("policy":"Read-only capability roots only; credential-bearing paths and unsupported file types are hidden."})";
  expect_writes<rec::ManagedFileRootsResponse>({{"the roots reply as a gateway writes it", roots, roots}});

  // What this service writes as a gateway, from the record's own defaults.
  rec::ManagedFileRootsResponse built;
  built.scope = {"local", "default", "This machine", rec::ManagedFileLocality::local};
  built.roots = {{"cwd", "Terminal", rec::ManagedFileRootKind::terminal_cwd},
                 {"p", "Ombrel", rec::ManagedFileRootKind::project}};
  expect_written(built, roots);

  const std::string with_extra = roots.substr(0, roots.size() - 1) + R"(,"next_page":null})";
  expect_refusals<rec::ManagedFileRootsResponse>({
      {"a newer gateway's extra key is refused, not dropped", with_extra,
       "unknown field `next_page`, expected one of `schema_version`, `read_only`, `scope`, `roots`, `policy` at line 1 "
       "column 387"},
      {"one bad root refuses the whole reply",
       R"({"schema_version":"ombrel.files.v1","read_only":true,"scope":{"gateway_id":"g","profile_name":"p","gateway_label":"l","locality":"local"},"roots":[{"id":"a","label":"A","kind":"repo"},{"id":"b","label":"B"}],"policy":""})",
       "missing field `kind` at line 1 column 206"},
  });

  const std::string list = std::string(R"({"schema_version":"ombrel.files.v1","read_only":true,"scope":)") + std::string(kScope) +
                           R"(,"root":{"id":"p","label":"Ombrel","kind":"project"},"relative_path":"src",)"
                           R"("entries":[{"name":"main.cpp","relative_path":"src/main.cpp","kind":"file","size":120,"modified_at":null}]})";
  expect_writes<rec::ManagedFileListResponse>({{"a listing", list, list}});

  expect_refusals<rec::ManagedFilePreviewResponse>({
      {"content is required",
       R"({"schema_version":"ombrel.files.v1","read_only":true,"scope":{"gateway_id":"g","profile_name":"p","gateway_label":"l","locality":"remote"},"root":{"id":"p","label":"P","kind":"project"},"relative_path":"a","name":"a","size":1,"content_type":"text/plain; charset=utf-8"})",
       "missing field `content` at line 1 column 269"},
  });
}

TEST(FileRecords, DownloadContractHeader) {
  rec::ManagedFileDownloadMetadata meta;
  meta.scope = {"gw-2", "work", "Büro", rec::ManagedFileLocality::remote};
  meta.root = {"r", "Repo", rec::ManagedFileRootKind::repo};
  meta.relative_path = "docs/notes?.md";
  meta.name = "notes?.md";
  meta.size = 4096;
  meta.content_type = "text/markdown; charset=utf-8";
  EXPECT_EQ(rec::kFilesContractHeader, "x-ombrel-files-contract");

  const std::string header = rec::encode_files_contract_header(meta);
  EXPECT_EQ(header.find_first_of("+/="), std::string::npos) << header;
  EXPECT_EQ(core::base64url_decode(header).value(), json::to_text(meta));

  auto back = rec::decode_files_contract_header(header);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(json::to_text(*back), json::to_text(meta));

  // Refused: padding, the standard alphabet, and content that is not the
  // record (here an extra key).
  EXPECT_FALSE(rec::decode_files_contract_header(header + "=").has_value());
  EXPECT_FALSE(rec::decode_files_contract_header(core::base64_encode(json::to_text(meta))).has_value());
  std::string extra = json::to_text(meta);
  extra.insert(extra.size() - 1, R"(,"sha256":"x")");
  auto refused = rec::decode_files_contract_header(core::base64url_encode(extra));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("unknown field `sha256`"), std::string::npos) << refused.error().message;
}

// ---------------------------------------------------------------------------
// What gateways report about themselves, and the deploy status file.

TEST(FleetRecords, GatewayStatusAndProfilesBodies) {
  expect_writes<rec::TovrinFleetStatusPayload>({
      {"an empty body is a stopped gateway", "{}", R"({"gateway_running":false,"gateway_state":null,"profiles":[]})"},
      {"extra keys skipped", R"({"gateway_running":true,"gateway_state":"running","profiles":["default","work"],"pid":3})",
       R"({"gateway_running":true,"gateway_state":"running","profiles":["default","work"]})"},
  });
  expect_refusals<rec::TovrinFleetStatusPayload>({
      {"null is not the empty list", R"({"profiles":null})", "invalid type: null, expected a sequence at line 1 column 16"},
  });
  expect_writes<rec::TovrinFleetProfilesPayload>({
      {"a name alone; unknown kept apart from false; newer keys skipped",
       R"({"profiles":[{"name":"default"},{"name":"work","display_name":"Work","description":"d","description_auto":true,"gateway_running":false,"is_default":null,"model":"x"}]})",
       R"({"profiles":[{"name":"default","display_name":"","description":"","description_auto":false,"gateway_running":null,"is_default":null},)"
       R"({"name":"work","display_name":"Work","description":"d","description_auto":true,"gateway_running":false,"is_default":null}]})"},
      {"no list", "{}", R"({"profiles":[]})"},
  });
  expect_refusals<rec::TovrinFleetProfilesPayload>({
      {"one profile with a null description refuses the list", R"({"profiles":[{"name":"a"},{"description":null}]})",
       "invalid type: null, expected a string at line 1 column 45"},
  });
}

constexpr std::string_view kDeployRequired =
    R"("status":"active","phase":"done","message":"m","latest_log":"l","updated_at_local":"2026-03-01 09:15:30 CET",)"
    R"("updated_at_utc":"2026-03-01T08:15:30Z","repo":"/srv/ombrel","service":"ombrel","url":"https://ombrel.example")";
constexpr std::string_view kDeployNulls =
    R"("started_at_local":null,"started_at_utc":null,"completed_at_local":null,"completed_at_utc":null,)"
    R"("target_commit":null,"local_commit":null,"deployed_commit":null)";

std::string obj(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
  std::string out = "{";
  out.append(a);
  for (std::string_view part : {b, c}) {
    if (!part.empty()) out.append(",").append(part);
  }
  return out + "}";
}

TEST(FleetRecords, DeployStatus) {
  expect_writes<rec::DeployOmbrelStatus>({
      {"no exit_code: left out; optional stamps null; service_active false", obj(kDeployRequired),
       obj(kDeployRequired, kDeployNulls, R"("service_active":false)")},
      {"a null exit_code is left out too", obj(kDeployRequired, R"("exit_code":null,"service_active":true)"),
       obj(kDeployRequired, kDeployNulls, R"("service_active":true)")},
      {"exit_code -1 kept; stamps passed through; unknown keys skipped",
       obj(kDeployRequired, R"("exit_code":-1,"started_at_utc":"yesterday","helper_pid":77)"),
       obj(kDeployRequired,
           R"("started_at_local":null,"started_at_utc":"yesterday","completed_at_local":null,"completed_at_utc":null,)"
           R"("target_commit":null,"local_commit":null,"deployed_commit":null,"exit_code":-1)",
           R"("service_active":false)")},
  });
  expect_refusals<rec::DeployOmbrelStatus>({
      {"exit_code beyond 32 bits", obj(kDeployRequired, R"("exit_code":3000000000)"),
       "invalid value: integer `3000000000`, expected i32 at line 1 column 243"},
      {"url is required", R"({"status":"s","phase":"p","message":"m","latest_log":"l","updated_at_local":"a","updated_at_utc":"b","repo":"r","service":"s"})",
       "missing field `url` at line 1 column 126"},
      {"null service_active", obj(kDeployRequired, R"("service_active":null)"),
       "invalid type: null, expected a boolean at line 1 column 242"},
  });
  expect_written(rec::deploy_status_placeholder("/srv/ombrel", "https://ombrel.example"),
                 R"({"status":"unknown","phase":"idle","message":"No deploy status has been written yet",)"
                 R"("latest_log":"No deploy status has been written yet","updated_at_local":"","updated_at_utc":"",)"
                 R"("repo":"/srv/ombrel","service":"ombrel-deploy-helper","url":"https://ombrel.example",)" +
                     std::string(kDeployNulls) + R"(,"service_active":false})");
}

// ---------------------------------------------------------------------------
// MCP and project replies.

TEST(McpRecords, InventoryReply) {
  rec::McpInventoryEntry entry;
  entry.name = "fs";
  entry.description = "Files";
  entry.source = "https://mcp.example/fs";
  entry.transport = {rec::McpTransportType::stdio, "npx", {"-y", "fs"}, std::nullopt};
  entry.required_environment = {{"FS_ROOT", "Root folder", true}};
  entry.default_tool_hints = {"read"};
  entry.authorization = {"none"};
  entry.installed = true;
  entry.health = {rec::McpHealthState::unsupported, "No probe.", {}};

  rec::McpInventoryResponse ready;
  ready.supported = true;
  ready.effective_context = rec::GatewayProfileRef{"gw-1", "default"};
  ready.source = {std::string(rec::kMcpApprovedCatalogKind), "0.9.1"};
  ready.entries = {entry};
  ready.generated_at = "2026-03-01T08:15:30.250+00:00";
  expect_written(ready,
                 R"({"schema_version":"ombrel.mcp.v1","status":"ready","read_only":true,"supported":true,"stale":false,)"
                 R"("effective_context":{"gateway_id":"gw-1","profile_name":"default"},"source":{"kind":"tovrin_approved_catalog","version":"0.9.1"},)"
                 R"("entries":[{"name":"fs","description":"Files","source":"https://mcp.example/fs",)"
                 R"("transport":{"type":"stdio","command":"npx","args":["-y","fs"],"url":null},)"
                 R"("required_environment":[{"name":"FS_ROOT","prompt":"Root folder","required":true}],"default_tool_hints":["read"],)"
                 R"("install_requirement":{"required":false,"kind":null,"url":null,"ref":null,"bootstrap":[]},)"
                 R"("authorization":{"kind":"none"},"installed":true,"enabled":false,)"
                 R"("health":{"state":"unsupported","summary":"No probe.","diagnostics":[]}}],)"
                 R"("diagnostics":[],"warning":null,"generated_at":"2026-03-01T08:15:30.250+00:00"})");

  rec::McpInventoryResponse failed;
  failed.status = rec::McpInventoryStatus::unsupported;
  failed.stale = true;
  failed.source = {std::string(rec::kMcpRemoteCatalogKind), std::nullopt};
  failed.warning = rec::McpInventoryWarning{rec::McpDiagnosticCode::stale_source, "old"};
  failed.generated_at = "t";
  expect_written(failed,
                 R"({"schema_version":"ombrel.mcp.v1","status":"unsupported","read_only":true,"supported":false,"stale":true,)"
                 R"("effective_context":null,"source":{"kind":"tovrin_remote_catalog","version":null},"entries":[],"diagnostics":[],)"
                 R"("warning":{"code":"stale_source","message":"old"},"generated_at":"t"})");

  EXPECT_EQ(json::dump(json::to_value(rec::CatalogFreshness::stale)), R"("stale")");
  EXPECT_EQ(json::choice_text(rec::McpDiagnosticCode::unsafe_metadata), "unsafe_metadata");
}

TEST(McpRecords, InventoryBoundIsInclusive) {
  rec::McpInventoryResponse inv;
  inv.generated_at = "t";
  inv.diagnostics = {""};
  const std::size_t base = json::to_text(inv).size();
  inv.diagnostics[0].assign(rec::kMcpInventoryMaxBytes - base, 'x');
  auto exact = rec::write_bounded_mcp_inventory(inv);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->size(), 262'144u);
  inv.diagnostics[0].push_back('x');
  EXPECT_FALSE(rec::write_bounded_mcp_inventory(inv).has_value());
}

TEST(McpRecords, RequestBodies) {
  expect_writes<rec::McpActionRequest>({
      {"cancelled defaults to false; extra keys dropped",
       R"({"plan_id":"p","gateway_id":"local","operation":"install","confirmed":true,"server_name":"fs","profile_name":"default","x":1})",
       R"({"plan_id":"p","gateway_id":"local","operation":"install","confirmed":true,"cancelled":false,"server_name":"fs","profile_name":"default"})"},
  });
  expect_refusals<rec::McpActionRequest>({
      {"four operations, case-sensitive", R"({"plan_id":"p","operation":"Install"})",
       "unknown variant `Install`, expected one of `install`, `enable`, `disable`, `reauth` at line 1 column 36"},
      {"confirmed is required",
       R"({"plan_id":"p","gateway_id":"g","operation":"enable","server_name":"s","profile_name":"d"})",
       "missing field `confirmed` at line 1 column 90"},
  });
  expect_refusals<rec::McpPlanRequest>({
      {"all four keys are required", R"({"content":"{}","gateway_id":"g","profile_name":"p"})",
       "missing field `source_kind` at line 1 column 52"},
  });
}

TEST(ProjectRecords, ObservabilityReply) {
  rec::ProjectsObservabilityResponse view;
  view.supported = true;
  view.effective_context = {"local", "default"};
  rec::ProjectSummary project;
  project.gateway_id = "local";
  project.profile_name = "default";
  project.id = "p1";
  project.label = "Ombrel";
  project.active = true;
  project.home = true;
  view.projects = {project};
  view.generated_at = "t";
  expect_written(view,
                 R"({"schema_version":"ombrel.projects.v1","status":"ready","read_only":true,"supported":true,"stale":false,)"
                 R"("stale_reason":null,"effective_context":{"gateway_id":"local","profile_name":"default"},)"
                 R"("source":{"kind":"tovrin_rpc","methods":["projects.list","projects.tree","projects.project_sessions"]},)"
                 R"("bounds":{"projects":24,"repositories_per_project":12,"lanes_per_repository":16,"session_preview_per_lane":3,"truncated":false},)"
                 R"("projects":[{"gateway_id":"local","profile_name":"default","id":"p1","label":"Ombrel","active":true,)"
                 R"("auto_discovered":false,"home":true,"session_count":0,"session_preview":[],"repositories":[]}],)"
                 R"("warning":null,"generated_at":"t"})");

  rec::ProjectRepository repo{"r1", "ombrel", 4, {}};
  repo.lanes.push_back({"main", "main", true, false, false, 4, {{"s1", "Fix build", 1767225600}, {"s2", "Notes", std::nullopt}}});
  EXPECT_EQ(json::to_text(repo),
            R"({"id":"r1","label":"ombrel","session_count":4,"lanes":[{"id":"main","label":"main","is_main":true,"is_home":false,)"
            R"("is_kanban":false,"session_count":4,"session_preview":[{"id":"s1","title":"Fix build","last_active":1767225600},)"
            R"({"id":"s2","title":"Notes","last_active":null}]}]})");

  rec::ProjectsObservabilityResponse stale;
  stale.status = rec::ProjectsStatus::stale;
  stale.stale = true;
  stale.stale_reason = rec::ProjectsRpcErrorCode::stale_source;
  stale.bounds.truncated = true;
  stale.warning = rec::ProjectsWarning{rec::ProjectsRpcErrorCode::scope_mismatch, "w"};
  const std::string text = json::to_text(stale);
  EXPECT_NE(text.find(R"("status":"stale","read_only":true,"supported":false,"stale":true,"stale_reason":"stale_source",)"),
            std::string::npos) << text;
  EXPECT_NE(text.find(R"("truncated":true},"projects":[],"warning":{"code":"scope_mismatch","message":"w"},)"),
            std::string::npos) << text;
}

// ---------------------------------------------------------------------------
// Gateway replies and bodies.

TEST(GatewayRecords, StatusReply) {
  rec::GatewayStatusResponse s;
  s.tovrin_home = "/home/op/.tovrin";
  s.service = {false, "default", std::nullopt, "stopped", ""};
  s.profiles = {{"default", true, true, 4242, "up"}};
  s.platforms = {{"telegram", true, true, false, false, {"no home channel"}}};
  s.homes = {{"telegram", "TELEGRAM_HOME_CHANNEL", false, "TELEGRAM_HOME_THREAD", false}};
  s.approvals = {true, 2, "2 pending", {"once", "session", "always", "deny"}};
  s.topology.mode = rec::GatewayTopologyMode::standalone;
  s.topology.source = "status";
  s.topology.served_profiles = {"default"};
  s.safe_actions = {"status", "restart"};
  s.refreshed_at = "2026-03-01T08:15:30+00:00";
  expect_written(s,
                 R"({"tovrin_home":"/home/op/.tovrin","service":{"running":false,"profile":"default","pid":null,"summary":"stopped","raw":""},)"
                 R"("profiles":[{"profile":"default","running":true,"current":true,"pid":4242,"summary":"up"}],)"
                 R"("platforms":[{"platform":"telegram","configured":true,"enabled":true,"home_configured":false,"topic_configured":false,"notes":["no home channel"]}],)"
                 R"("homes":[{"platform":"telegram","env_key":"TELEGRAM_HOME_CHANNEL","configured":false,"thread_env_key":"TELEGRAM_HOME_THREAD","thread_configured":false}],)"
                 R"("pairings":{"raw":"","available":false},)"
                 R"("approvals":{"available":true,"pending_count":2,"message":"2 pending","supported_choices":["once","session","always","deny"]},)"
                 R"("topology":{"mode":"standalone","source":"status","live_pid":null,"multiplex_profiles_flag":false,"listener":null,"listeners":[],)"
                 R"("served_profiles":["default"],"profiles":[],"migration_manifest_present":false,"migration_pending_profiles":[],"warnings":[]},)"
                 R"("safe_actions":["status","restart"],"refreshed_at":"2026-03-01T08:15:30+00:00"})");

  rec::GatewayTopology t;
  t.mode = rec::GatewayTopologyMode::multiplexed;
  t.live_pid = 77;
  t.listener = rec::GatewayListener{"127.0.0.1", 8644, "http://127.0.0.1:8644", {"slack"}};
  t.listeners = {*t.listener};
  const std::string text = json::to_text(t);
  EXPECT_NE(text.find(R"("live_pid":77,"multiplex_profiles_flag":false,)"
                      R"("listener":{"host":"127.0.0.1","port":8644,"base_url":"http://127.0.0.1:8644","platforms":["slack"]},)"
                      R"("listeners":[{"host":"127.0.0.1")"),
            std::string::npos)
      << text;
}

TEST(GatewayRecords, CommandBodiesAndResults) {
  expect_writes<rec::GatewayActionPayload>({
      {"other members ignored", R"({"action":" Restart ","force":true})", R"({"action":" Restart "})"},
  });
  expect_refusals<rec::GatewayActionPayload>({
      {"action must be text", R"({"action":1})", "invalid type: integer `1`, expected a string at line 1 column 11"},
      {"action given twice", R"({"action":"a","action":"b"})", "duplicate field `action` at line 1 column 22"},
  });
  expect_writes<rec::GatewayApprovalResolvePayload>({
      {"resolve_all defaults to false; an empty session key reads", R"({"session_key":"","choice":"once"})",
       R"({"session_key":"","resolve_all":false,"choice":"once"})"},
  });
  expect_refusals<rec::GatewayApprovalResolvePayload>({
      {"resolve_all must be a boolean", R"({"session_key":"k","resolve_all":"yes","choice":"once"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 38"},
      {"choice is required", R"({"session_key":"k"})", "missing field `choice` at line 1 column 19"},
  });
  expect_refusals<rec::PairingApprovePayload>({
      {"code is required", R"({"platform":"telegram"})", "missing field `code` at line 1 column 23"},
  });
  expect_refusals<rec::PairingRevokePayload>({
      {"user_id is required", R"({"platform":"telegram","code":"x"})", "missing field `user_id` at line 1 column 34"},
  });

  expect_written(rec::GatewayActionResult{true, "restart", "Gateway restarted", "ok\n", ""},
                 R"({"ok":true,"action":"restart","message":"Gateway restarted","stdout":"ok\n","stderr":""})");
  expect_written(rec::SkillCommandResult{false, "tovrin skills check web", "", "exit 1"},
                 R"({"ok":false,"command":"tovrin skills check web","stdout":"","stderr":"exit 1"})");
}

// ---------------------------------------------------------------------------
// Fleet replies.

TEST(FleetRecords, PressureReply) {
  rec::SystemPressureResponse unknown;
  unknown.fetched_at = at("2026-03-01T08:15:30Z");
  unknown.stale = true;
  expect_written(unknown,
                 R"({"schema_version":1,"supported":false,"source_version":null,"fetched_at":"2026-03-01T08:15:30Z","stale":true,)"
                 R"("overall_pressure":"unknown","memory":{"pressure":"unknown","sampled_at":null,"total_mib":null,"available_mib":null,)"
                 R"("available_percent":null,"swap_used_mib":null,"gateway_rss_mib":null,"boot_id":null,"prior_unclean_boot":null,"suspected_oom":null},)"
                 R"("disk":{"pressure":"unknown","sampled_at":null,"total_gib":null,"free_gib":null,"used_percent":null}})");

  rec::SystemPressureResponse s;
  s.supported = true;
  s.source_version = 3;
  s.fetched_at = at("2026-03-01T08:15:30.500Z");
  s.overall_pressure = rec::PressureLevel::elevated;
  s.memory = {rec::PressureLevel::elevated, at("2026-03-01T08:15:29Z"), 16000, 1200, 7, std::nullopt, 512, "b1", false,
              std::nullopt};
  s.disk = {rec::PressureLevel::ok, std::nullopt, 100, 40, 60};
  expect_written(s,
                 R"({"schema_version":1,"supported":true,"source_version":3,"fetched_at":"2026-03-01T08:15:30.500Z","stale":false,)"
                 R"("overall_pressure":"elevated","memory":{"pressure":"elevated","sampled_at":"2026-03-01T08:15:29Z","total_mib":16000,)"
                 R"("available_mib":1200,"available_percent":7,"swap_used_mib":null,"gateway_rss_mib":512,"boot_id":"b1",)"
                 R"("prior_unclean_boot":false,"suspected_oom":null},)"
                 R"("disk":{"pressure":"ok","sampled_at":null,"total_gib":100,"free_gib":40,"used_percent":60}})");
}

TEST(FleetRecords, InventoryAndUpdateReplies) {
  rec::FleetInventoryResponse inv;
  inv.gateways = {{"local", "This machine", rec::GatewayKind::local, true, "ok", std::nullopt,
                   {{"default", "Default", "", true, true, true, "running"}}}};
  inv.refresh_attempted_at = "t";
  expect_written(inv,
                 R"({"gateways":[{"gateway_id":"local","label":"This machine","kind":"local","reachable":true,"status_summary":"ok",)"
                 R"("last_successful_refresh_at":null,"profiles":[{"profile_name":"default","display_name":"Default","description":"",)"
                 R"("description_auto":true,"running":true,"current":true,"summary":"running"}]}],)"
                 R"("effective_context":null,"default_context":null,"refresh_attempted_at":"t"})");

  rec::UpdateObservabilityRow with_receipt;
  with_receipt.gateway_id = "gw-2";
  with_receipt.gateway_kind = rec::GatewayKind::ssh;
  with_receipt.status_capability = rec::UpdateCapability::available;
  with_receipt.status = rec::UpdateStatus::update_available;
  with_receipt.current_version = "1.2.0";
  with_receipt.restart_impact = rec::RestartImpact::gateway_restart;
  with_receipt.restart_mechanism = rec::RestartMechanism::service_manager;
  with_receipt.latest_receipt = rec::UpdateReceiptSummary{rec::UpdateReceiptOutcome::partial, std::nullopt, "s", std::nullopt, true};
  rec::UpdateObservabilityResponse updates;
  updates.observed_at = "t";
  updates.rows = {rec::UpdateObservabilityRow{}, with_receipt};
  expect_written(updates,
                 R"({"schema_version":2,"read_only":true,"observed_at":"t","rows":[)"
                 R"({"gateway_id":"","profile_name":"","gateway_label":"","gateway_kind":"local","target_machine":"","reachable":false,)"
                 R"("status_capability":"unavailable","plan_capability":"unavailable","receipt_capability":"unavailable","status":"unknown",)"
                 R"("current_version":null,"target_version":null,"install_kind":null,"restart_impact":"unknown","restart_mechanism":"unknown",)"
                 R"("stale_serving_process":null,"latest_receipt":null,"observed_at":"","warnings":[]},)"
                 R"({"gateway_id":"gw-2","profile_name":"","gateway_label":"","gateway_kind":"ssh","target_machine":"","reachable":false,)"
                 R"("status_capability":"available","plan_capability":"unavailable","receipt_capability":"unavailable","status":"update_available",)"
                 R"("current_version":"1.2.0","target_version":null,"install_kind":null,"restart_impact":"gateway_restart","restart_mechanism":"service_manager",)"
                 R"("stale_serving_process":null,"latest_receipt":{"outcome":"partial","attempt_id":null,"started_at":"s","ended_at":null,"stale":true},)"
                 R"("observed_at":"","warnings":[]}]})");
}

TEST(FleetRecords, PeerRequestsAreStrict) {
  expect_writes<rec::PeerDmRequest>({
      {"a null profile names none", R"({"message":"hi","profile_name":null,"peer_name":"alice"})",
       R"({"peer_name":"alice","profile_name":null,"message":"hi"})"},
  });
  expect_refusals<rec::PeerDmRequest>({
      {"unknown keys refused", R"({"peer_name":"a","message":"m","urgent":true})",
       "unknown field `urgent`, expected one of `peer_name`, `profile_name`, `message` at line 1 column 39"},
  });
  expect_refusals<rec::PeerTargetRequest>({
      {"two keys", R"({"peer":"a"})", "unknown field `peer`, expected `peer_name` or `profile_name` at line 1 column 7"},
      {"peer_name is required", R"({"profile_name":"p"})", "missing field `peer_name` at line 1 column 20"},
  });
  expect_refusals<rec::PeerRunRequest>({
      {"declaration order in the key list", R"({"run":1})",
       "unknown field `run`, expected one of `peer_name`, `profile_name`, `input`, `idempotency_key` at line 1 column 6"},
  });
  expect_writes<rec::PeerRunControlRequest>({
      {"array form in declaration order", R"(["alice",null,"r1"])",
       R"({"peer_name":"alice","profile_name":null,"run_id":"r1"})"},
  });
  expect_refusals<rec::PeerRunControlRequest>({
      {"run_id is required", R"({"peer_name":"a"})", "missing field `run_id` at line 1 column 17"},
  });
}

TEST(FleetRecords, PeerReplies) {
  rec::PeerRunStatusData status;
  status.gateway_id = "peer:alice";
  status.profile_name = "default";
  status.run_id = "r1";
  status.status = "running";
  expect_written(rec::peer_success(status),
                 R"({"ok":true,"data":{"contract_version":"ombrel.peer-messaging.v1","gateway_id":"peer:alice","profile_name":"default",)"
                 R"("run_id":"r1","status":"running","output":null,"error":null}})");
  expect_written(rec::peer_failure<rec::PeerRunData>({rec::PeerErrorKind::nat_unreachable, "no route", true}),
                 R"({"ok":false,"error":{"kind":"nat_unreachable","message":"no route","retryable":true,"direction":"ombrel_to_peer"}})");

  rec::PeerRunData run;
  run.idempotency_key = "k";
  run.replayed = true;
  EXPECT_EQ(json::to_text(run),
            R"({"contract_version":"ombrel.peer-messaging.v1","gateway_id":"","profile_name":"","canonical_session_id":"",)"
            R"("run_id":"","status":"","idempotency_key":"k","replayed":true,"durable_replay":false})");

  rec::PeerBotChatData chat;
  chat.messages = {json::parse(R"({"role":"user","content":"hi","at":null})").value()};
  rec::PeerDmData dm;
  dm.reply = "pong";
  EXPECT_EQ(json::to_text(rec::peer_success(chat)),
            R"({"ok":true,"data":{"contract_version":"ombrel.peer-messaging.v1","gateway_id":"","profile_name":"",)"
            R"("canonical_session_id":"","resolved_session_id":"","messages":[{"at":null,"content":"hi","role":"user"}]}})");
  EXPECT_EQ(json::to_text(dm),
            R"({"contract_version":"ombrel.peer-messaging.v1","gateway_id":"","profile_name":"","canonical_session_id":"",)"
            R"("resolved_session_id":"","reply":"pong"})");
}

TEST(NetworkRecords, TypeNamesInErrors) {
  expect_network_type_name<rec::WireRequest>("WireRequest");
  expect_network_type_name<rec::Challenge>("Challenge");
  expect_network_type_name<rec::VoiceToolRequest>("VoiceToolRequest");
  expect_network_type_name<rec::ManagedFileRoot>("ManagedFileRoot");
  expect_network_type_name<rec::ManagedFileScope>("ManagedFileScope");
  expect_network_type_name<rec::ManagedFileEntry>("ManagedFileEntry");
  expect_network_type_name<rec::ManagedFileRootsResponse>("ManagedFileRootsResponse");
  expect_network_type_name<rec::ManagedFileListResponse>("ManagedFileListResponse");
  expect_network_type_name<rec::ManagedFilePreviewResponse>("ManagedFilePreviewResponse");
  expect_network_type_name<rec::ManagedFileDownloadMetadata>("ManagedFileDownloadMetadata");
  expect_network_type_name<rec::TovrinFleetStatusPayload>("TovrinFleetStatusPayload");
  expect_network_type_name<rec::TovrinFleetProfilesPayload>("TovrinFleetProfilesPayload");
  expect_network_type_name<rec::TovrinFleetProfilePayload>("TovrinFleetProfilePayload");
  expect_network_type_name<rec::DeployOmbrelStatus>("DeployOmbrelStatus");
  expect_network_type_name<rec::McpPlanRequest>("McpPlanRequest");
  expect_network_type_name<rec::McpActionRequest>("McpActionRequest");
  expect_network_type_name<rec::GatewayActionPayload>("GatewayActionPayload");
  expect_network_type_name<rec::PairingApprovePayload>("PairingApprovePayload");
  expect_network_type_name<rec::PairingRevokePayload>("PairingRevokePayload");
  expect_network_type_name<rec::GatewayApprovalResolvePayload>("GatewayApprovalResolvePayload");
  expect_network_type_name<rec::PeerTargetRequest>("PeerTargetRequest");
  expect_network_type_name<rec::PeerDmRequest>("PeerDmRequest");
  expect_network_type_name<rec::PeerRunRequest>("PeerRunRequest");
  expect_network_type_name<rec::PeerRunControlRequest>("PeerRunControlRequest");
}

}  // namespace
