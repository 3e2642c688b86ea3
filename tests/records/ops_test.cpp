// Approval, command, administration, exposure and session records, and the
// request bodies of those routes.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "core/text/text.hpp"
#include "json/codec.hpp"
#include "record_table.hpp"
#include "records/administration.hpp"
#include "records/work/approvals.hpp"
#include "records/work/choices.hpp"
#include "records/auth/exposure.hpp"
#include "records/platform/skills.hpp"

namespace {

namespace json = ombrel::json;
namespace rec = ombrel::records;
using record_table::expect_refusals;
using record_table::expect_writes;

// ---------------------------------------------------------------------------
// Approvals and commands.

TEST(OpsRecords, ApprovalDirectAndEmbeddedForms) {
  rec::ApprovalRecord a;
  a.approval_id = "ap1";
  a.profile = "default";
  a.session_id = "s1";
  a.run_id = "r1";
  a.child_pid = 4242;
  a.label = "Run";
  a.description = "d";
  a.choices = {"approve", "deny"};
  a.created_at = ombrel::core::parse_rfc3339("2026-03-01T08:00:00Z").value();
  a.expires_at = ombrel::core::parse_rfc3339("2026-03-01T08:15:00Z").value();
  a.approval_class = "tovrin_service_approval";

  EXPECT_EQ(json::to_text(a),
            R"({"approval_id":"ap1","protocol":"tovrin.approval.v1","version":1,"profile":"default","session_id":"s1",)"
            R"("run_id":"r1","child_pid":4242,"label":"Run","description":"d","choices":["approve","deny"],)"
            R"("created_at":"2026-03-01T08:00:00Z","expires_at":"2026-03-01T08:15:00Z",)"
            R"("approval_class":"tovrin_service_approval","status":"pending","resolved_at":null})");

  a.status = rec::ApprovalStatus::denied;
  a.resolved_at = ombrel::core::parse_rfc3339("2026-03-01T08:01:00.5Z").value();
  // Inside a run event the record is an in-memory object: byte order.
  EXPECT_EQ(json::dump(json::to_value(a)),
            R"({"approval_class":"tovrin_service_approval","approval_id":"ap1","child_pid":4242,)"
            R"("choices":["approve","deny"],"created_at":"2026-03-01T08:00:00Z","description":"d",)"
            R"("expires_at":"2026-03-01T08:15:00Z","label":"Run","profile":"default","protocol":"tovrin.approval.v1",)"
            R"("resolved_at":"2026-03-01T08:01:00.500Z","run_id":"r1","session_id":"s1","status":"denied","version":1})");
  EXPECT_EQ(json::to_text(std::vector<rec::ApprovalRecord>{}), "[]");
}

TEST(OpsRecords, CommandOutcomes) {
  expect_writes<rec::CommandResult>({
      {"a signal leaves no exit code", R"({"ok":false,"command":"tovrin x","stdout":"","stderr":"","exit_code":null})",
       R"({"ok":false,"command":"tovrin x","stdout":"","stderr":"","exit_code":null})"},
      {"a failing exit status is kept (array form)", R"([false,"tovrin x","","",3])",
       R"({"ok":false,"command":"tovrin x","stdout":"","stderr":"","exit_code":3})"},
  });
}

TEST(OpsRecords, CliProbeOutputIsBoundedOnACharacterBoundary) {
  const std::string note = "\n\u2026 output truncated by Ombrel \u2026";
  const std::string at_limit(rec::kCliProbeOutputMaxBytes, 'a');
  EXPECT_EQ(rec::bound_cli_probe_output(at_limit), at_limit);
  EXPECT_EQ(rec::bound_cli_probe_output(at_limit + "b"), at_limit + note);

  // A two-byte letter straddling the limit is dropped whole, never split.
  const std::string before(rec::kCliProbeOutputMaxBytes - 1, 'a');
  std::string bounded = rec::bound_cli_probe_output(before + "\u00e9tail");
  EXPECT_EQ(bounded, before + note);
  EXPECT_TRUE(ombrel::core::is_valid_utf8(bounded));
  // A four-byte character ending exactly at the limit is kept.
  const std::string four = std::string(rec::kCliProbeOutputMaxBytes - 4, 'a') + "\U0001F600";
  EXPECT_EQ(rec::bound_cli_probe_output(four + "z"), four + note);

  rec::CliProbeResult r{false, "tovrin tools list", "", std::string(rec::kCliProbeTimeoutText)};
  EXPECT_EQ(json::to_text(r),
            R"({"ok":false,"command":"tovrin tools list","stdout":"","stderr":"Timed out after 10 seconds"})");
  EXPECT_EQ(rec::command_timeout_text(45), "fixed Tovrin command timed out after 45s");
}

TEST(OpsRecords, SecretViewsNeverCarryValues) {
  rec::SecretCatalogView v;
  v.key = "OPENAI_API_KEY";
  v.name = v.label = "OpenAI";
  v.service = "openai";
  v.purpose = "models";
  v.scope = "global";
  v.available = v.present = true;
  v.path_label = "~/.tovrin/.env";
  EXPECT_EQ(json::to_text(v),
            R"({"key":"OPENAI_API_KEY","name":"OpenAI","label":"OpenAI","service":"openai","purpose":"models",)"
            R"("usage_notes":"","scope":"global","available":true,"present":true,"path_label":"~/.tovrin/.env"})");
  v.category = "llm";
  EXPECT_NE(json::to_text(v).find(R"("path_label":"~/.tovrin/.env","category":"llm"})"), std::string::npos);

  // The save body is read with its value, which no writer gives back.
  constexpr std::string_view kBody =
      R"({"key":"OPENAI_API_KEY","value":"sk-very-secret","scope":null,"label":"L","extra":[1]})";
  auto body = json::from_text<rec::SaveTovrinSecretPayload>(kBody);
  ASSERT_TRUE(body.has_value()) << body.error().text();
  EXPECT_EQ(body->value, "sk-very-secret");
  EXPECT_EQ(json::to_text(*body),
            R"({"key":"OPENAI_API_KEY","service":null,"purpose":null,"label":"L","scope":null,"usage_notes":null})");
  EXPECT_EQ(json::dump(json::to_value(*body)).find("sk-very-secret"), std::string::npos);
  EXPECT_EQ(json::to_pretty_text(*body).find("sk-very-secret"), std::string::npos);

  // The same for the other credentials that request bodies carry.
  auto hook = json::from_text<rec::WebhookSubscribePayload>(
      R"({"name":"n","secret":"whsec","evidence_token":"t","evidence_checked_at":"2026-03-01T10:00:00+02:00"})");
  ASSERT_TRUE(hook.has_value()) << hook.error().text();
  EXPECT_EQ(hook->secret, "whsec");
  EXPECT_EQ(json::to_text(*hook),
            R"({"name":"n","prompt":null,"events":[],"skills":[],"deliver":null,"deliver_chat_id":null,)"
            R"("deliver_only":false,"description":null,"evidence_token":"t","evidence_checked_at":"2026-03-01T08:00:00Z"})");
  auto remote = json::from_text<rec::RemoteSettingsTestPayload>(R"({"url":"http://127.0.0.1:1","token":"tok"})");
  ASSERT_TRUE(remote.has_value());
  EXPECT_EQ(remote->token, "tok");
  EXPECT_EQ(json::to_text(*remote), R"({"url":"http://127.0.0.1:1"})");

  expect_refusals<rec::SaveTovrinSecretPayload>({
      {"value is required", R"({"key":"K"})", "missing field `value` at line 1 column 11"},
  });
}

TEST(OpsRecords, GatewayTopologyParts) {
  rec::GatewayTopologyProfile p{"ops", false, "not-served", std::nullopt, {{"slack", "https://h/***"}}};
  EXPECT_EQ(json::to_text(p),
            R"({"profile":"ops","served":false,"serving":"not-served","ingress_path":null,)"
            R"("callback_urls":[{"platform":"slack","url_masked":"https://h/***"}]})");
  rec::GatewayListener l{"127.0.0.1", 65535, "http://127.0.0.1:65535", {}};
  EXPECT_EQ(json::to_text(l), R"({"host":"127.0.0.1","port":65535,"base_url":"http://127.0.0.1:65535","platforms":[]})");
}

TEST(OpsRecords, NotepadListing) {
  std::vector<rec::CronNotepadItem> items = {{"b", "xy", "t2"}, {"a", "1", "t1"}, {"B", "", "t3"}};
  rec::CronNotepadListing with = rec::make_cron_notepad_listing(items, true);
  EXPECT_EQ(json::to_text(with),
            R"({"entries":[{"key":"B","value":"","value_bytes":0,"entry_bytes":1,"updated_at":"t3"},)"
            R"({"key":"a","value":"1","value_bytes":1,"entry_bytes":2,"updated_at":"t1"},)"
            R"({"key":"b","value":"xy","value_bytes":2,"entry_bytes":3,"updated_at":"t2"}],)"
            R"("used_bytes":6,"max_total_bytes":65536,"max_value_bytes":16384,"max_key_chars":128,"values_redacted":false})");
  rec::CronNotepadListing without = rec::make_cron_notepad_listing(items, false);
  EXPECT_EQ(json::to_text(without),
            R"({"entries":[{"key":"B","value":null,"value_bytes":0,"entry_bytes":1,"updated_at":"t3"},)"
            R"({"key":"a","value":null,"value_bytes":1,"entry_bytes":2,"updated_at":"t1"},)"
            R"({"key":"b","value":null,"value_bytes":2,"entry_bytes":3,"updated_at":"t2"}],)"
            R"("used_bytes":6,"max_total_bytes":65536,"max_value_bytes":16384,"max_key_chars":128,"values_redacted":true})");
  // Bytes, not characters.
  EXPECT_EQ(rec::make_cron_notepad_listing({{"\u00e9", "\u20ac", ""}}, true).used_bytes, 5u);
}

// ---------------------------------------------------------------------------
// Administration.

TEST(OpsRecords, AdministrationParts) {
  rec::AdminProfileSummary unconfigured;
  unconfigured.name = "default";
  EXPECT_EQ(json::to_text(unconfigured),
            R"({"name":"default","active":false,"home_label":"","config_path_label":"","env_path_label":"",)"
            R"("config_exists":false,"env_exists":false,"provider":null,"model":null,"route_endpoint":null,)"
            R"("endpoint_override":false})");

  struct EnvCase {
    rec::EnvHealthSource found;
    std::string_view profile_label;
    const char* written;
  } env_cases[] = {
      {rec::EnvHealthSource::profile_env, "~/.tovrin/profiles/ops/.env",
       R"({"key":"OPENAI_API_KEY","present":true,"source_label":"~/.tovrin/profiles/ops/.env"})"},
      {rec::EnvHealthSource::profile_env, "", R"({"key":"OPENAI_API_KEY","present":true,"source_label":"profile .env"})"},
      {rec::EnvHealthSource::root_env, "x", R"({"key":"OPENAI_API_KEY","present":true,"source_label":"~/.tovrin/.env"})"},
      {rec::EnvHealthSource::process_env, "x",
       R"({"key":"OPENAI_API_KEY","present":true,"source_label":"process environment"})"},
      {rec::EnvHealthSource::none, "x", R"({"key":"OPENAI_API_KEY","present":false,"source_label":"not configured"})"},
  };
  for (const auto& c : env_cases) {
    EXPECT_EQ(json::to_text(rec::env_health_entry("OPENAI_API_KEY", c.found, c.profile_label)), c.written);
  }

  struct PoolCase {
    std::uint64_t credentials, exhausted;
    bool reports_available;
    std::string_view status;
  } pool_cases[] = {
      {0, 0, true, "empty"},       {3, 3, true, "exhausted"},  {3, 5, false, "exhausted"},
      {3, 2, true, "available"},   {3, 0, false, "configured"},
  };
  for (const auto& c : pool_cases) {
    EXPECT_EQ(rec::auth_pool_status_text(c.credentials, c.exhausted, c.reports_available), c.status)
        << c.credentials << "/" << c.exhausted;
  }

  EXPECT_EQ(json::to_text(rec::auth_credential_pool_diagnostic(0, false)),
            R"({"name":"Auth credential pool","status":"ok","summary":"No auth.json provider pool entries detected."})");
  EXPECT_EQ(rec::auth_credential_pool_diagnostic(1, true).summary, "1 provider pool entry detected.");
  EXPECT_EQ(rec::auth_credential_pool_diagnostic(1, true).status, "warning");
  EXPECT_EQ(rec::auth_credential_pool_diagnostic(2, false).summary, "2 provider pool entries detected.");
  rec::AdminDiagnostic with_details{"Config file", "ok", "s", "d"};
  EXPECT_EQ(json::to_text(with_details), R"({"name":"Config file","status":"ok","summary":"s","details":"d"})");

  // Commands of several lines keep their line feeds, escaped as \n.
  auto fallbacks = rec::cli_fallback_entries();
  ASSERT_EQ(fallbacks.size(), 4u);
  EXPECT_NE(json::to_text(fallbacks[2]).find(R"("command":"tovrin plugins install <plugin>\ntovrin plugins remove <plugin>")"),
            std::string::npos);

  rec::SecretsDirectoryReply dir;
  dir.scope = "global";
  EXPECT_EQ(json::to_text(dir),
            R"({"scope":"global","path_label":"","catalog_path_label":"","restart_note":"","agent_usage_guidance":"","keys":[]})");
  dir.categories = {"llm"};
  EXPECT_NE(json::to_text(dir).find(R"("keys":[],"categories":["llm"]})"), std::string::npos);
}

TEST(OpsRecords, PluginHealthAndModelDefaultReplies) {
  rec::PluginHealthEntry plugin;
  plugin.id = "p";
  plugin.status = rec::PluginHealthStatus::diagnostic_error;
  EXPECT_EQ(json::to_text(plugin),
            R"({"id":"p","digest":"","source":"","version":"","enabled":false,"declared_capabilities":[],)"
            R"("consent_state":"","dependency_state":"","actual_registrations":[],"stages":[],"status":"diagnostic_error"})");

  rec::ModelDefaultsApplyReply apply;
  apply.target = "cron_jobs";
  apply.primary = {"openai", "gpt"};
  apply.items.push_back(rec::ModelDefaultsApplyItem{"j1", "Job", "skipped", "a", "b", std::nullopt, std::nullopt,
                                                     std::nullopt, "kept"});
  EXPECT_EQ(json::to_text(apply),
            R"({"target":"cron_jobs","override_existing":false,"primary":{"provider":"openai","model":"gpt"},)"
            R"("fallbacks":[],"fallback":{"provider":"","model":""},"summary":{"changed":0,"skipped":0,"failed":0},)"
            R"("items":[{"id":"j1","label":"Job","status":"skipped","before_provider":"a","before_model":"b",)"
            R"("after_provider":null,"after_model":null,"backup_path":null,"message":"kept"}],)"
            R"("schema_note":"","safety_note":""})");

  rec::WebhookCommandReply hook{true, "tovrin webhook remove n", "ok\n", "",
                                ombrel::core::parse_rfc3339("2026-03-01T08:00:00.000000001Z").value(), "tok"};
  EXPECT_EQ(json::to_text(hook),
            R"({"ok":true,"command":"tovrin webhook remove n","stdout":"ok\n","stderr":"",)"
            R"("evidence_checked_at":"2026-03-01T08:00:00.000000001Z","evidence_token":"tok"})");
}

TEST(OpsRecords, AdministrationRequestBodies) {
  expect_writes<rec::ModelDefaultsPayload>({
      {"fallbacks default to empty; a pair may be given as an array",
       R"({"primary":["openai","gpt"],"extra":true})",
       R"({"primary":{"provider":"openai","model":"gpt"},"fallback":null,"fallbacks":[]})"},
  });
  expect_refusals<rec::ModelDefaultsPayload>({
      {"primary is required", R"({"fallbacks":[]})", "missing field `primary` at line 1 column 16"},
      {"a pair needs both keys", R"({"primary":{"provider":"p"}})", "missing field `model` at line 1 column 27"},
      {"a pair refuses a repeated key", R"({"primary":{"provider":"p","provider":"q"}})",
       "duplicate field `provider` at line 1 column 37"},
  });

  struct ChainCase {
    const char* body;
    std::size_t length;
    const char* first_model;
  } chains[] = {
      {R"({"primary":["p","m"],"fallback":["p","legacy"],"fallbacks":[["p","a"],["p","b"]]})", 2, "a"},
      {R"({"primary":["p","m"],"fallback":["p","legacy"]})", 1, "legacy"},
      {R"({"primary":["p","m"],"fallback":null,"fallbacks":[]})", 0, ""},
  };
  for (const auto& c : chains) {
    auto p = json::from_text<rec::ModelDefaultsPayload>(c.body);
    ASSERT_TRUE(p.has_value()) << c.body;
    auto chain = rec::effective_fallback_chain(*p);
    ASSERT_EQ(chain.size(), c.length) << c.body;
    if (!chain.empty()) EXPECT_EQ(chain.front().model, c.first_model);
  }

  expect_writes<rec::ModelDefaultsApplyRequest>({
      {"override_existing defaults to false", "{}", R"({"override_existing":false})"},
  });
  expect_refusals<rec::ModelDefaultsApplyRequest>({
      {"null is not false", R"({"override_existing":null})",
       "invalid type: null, expected a boolean at line 1 column 25"},
  });
  expect_writes<rec::TovrinCuratorActionRequest>({
      {"confirmation and skill are optional", R"({"action":"pause"})",
       R"({"action":"pause","confirmation":null,"skill":null})"},
  });
  expect_refusals<rec::WebhookMutatePayload>({
      {"evidence time must be a date-time", R"({"evidence_checked_at":"now","evidence_token":"t"})",
       "input contains invalid characters at line 1 column 28"},
  });
  expect_refusals<rec::WebhookTestPayload>({
      {"the token is required", R"({"payload":"{}","evidence_checked_at":"2026-03-01T08:00:00Z"})",
       "missing field `evidence_token` at line 1 column 61"},
  });
}

// ---------------------------------------------------------------------------
// Exposure, redaction and sessions.

TEST(OpsRecords, ExposureAndSessionReplies) {
  auto matrix = rec::auth_provider_matrix("password");
  ASSERT_EQ(matrix.size(), 5u);
  EXPECT_EQ(json::to_text(matrix[0]),
            R"({"provider":"password","issuer_discovery":false,"requires_client_secret":false,)"
            R"("supports_public_client":true,"binds_public_interface":true,"supported":true,"active":true})");
  for (std::size_t i = 1; i < matrix.size(); ++i) EXPECT_FALSE(matrix[i].active) << matrix[i].provider;
  EXPECT_TRUE(rec::auth_provider_matrix("hybrid")[3].active);
  for (const auto& row : rec::auth_provider_matrix("Password")) EXPECT_FALSE(row.active) << row.provider;

  struct MaintenanceCase {
    rec::SessionMaintenanceAction action;
    std::uint64_t removed, repaired;
    const char* message;
  } maintenance[] = {
      {rec::SessionMaintenanceAction::prune, 1, 0, "Removed 1 stale native cache entry and repaired 0 titles."},
      {rec::SessionMaintenanceAction::optimize, 2, 1,
       "Optimized session cache: removed 2 stale entries and repaired 1 title."},
      {rec::SessionMaintenanceAction::prune, 0, 11, "Removed 0 stale native cache entries and repaired 11 titles."},
  };
  for (const auto& c : maintenance) {
    EXPECT_EQ(rec::session_maintenance_reply(c.action, 9, c.removed, c.repaired).message, c.message);
  }
  EXPECT_EQ(json::to_text(rec::session_maintenance_reply(rec::SessionMaintenanceAction::optimize, 9, 2, 1)),
            R"({"ok":true,"action":"optimize","sessions_seen":9,"stale_cache_removed":2,"names_repaired":1,)"
            R"("message":"Optimized session cache: removed 2 stale entries and repaired 1 title."})");

  rec::SessionStats stats;
  stats.total = 3;
  stats.profiles = {{"default", 2}, {"ops", 1}};
  auto value = json::parse(json::to_text(stats));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(json::dump(*value),
            R"({"automation":0,"mixed_automation":0,"native":0,"ombrel":0,"profiles":{"default":2,"ops":1},"total":3})");
  EXPECT_EQ(json::to_text(stats).rfind(R"({"total":3,"ombrel":0,"native":0,"automation":0,"mixed_automation":0,"profiles":{)", 0),
            0u);

  rec::RedactionSource source;
  source.load_generation = 18446744073709551615u;
  EXPECT_NE(json::to_text(source).find(R"("load_generation":18446744073709551615,"pattern_labels":[])"),
            std::string::npos);

  expect_writes<rec::RedactionRequest>({
      {"path_policy null is absent", R"({"text":"a","path_policy":null})", R"({"text":"a","path_policy":null})"},
  });
  expect_refusals<rec::RedactionRequest>({
      {"text must be a string", R"({"text":null})", "invalid type: null, expected a string at line 1 column 12"},
  });
}

// ---------------------------------------------------------------------------
// Choices and the bodies that carry them.

TEST(OpsRecords, ChoiceBodies) {
  expect_writes<rec::TovrinApprovalDecisionPayload>({
      {"the single-member object form of a choice",
       R"({"decision":{"approve":null},"run_id":"r","session_id":"s","profile":"p","approval_id":"a"})",
       R"({"approval_id":"a","profile":"p","session_id":"s","run_id":"r","decision":"approve"})"},
  });
  expect_refusals<rec::TovrinApprovalDecisionPayload>({
      {"a past-tense decision", R"({"decision":"approved"})",
       "unknown variant `approved`, expected `approve` or `deny` at line 1 column 22"},
      {"unknown keys are refused",
       R"({"approval_id":"a","note":1})",
       "unknown field `note`, expected one of `approval_id`, `profile`, `session_id`, `run_id`, `decision` at line 1 column 25"},
      {"decision is required", R"({"approval_id":"a","profile":"p","session_id":"s","run_id":"r"})",
       "missing field `decision` at line 1 column 63"},
      {"a decision given as a number is a syntax error", R"({"decision":1})", "expected value at line 1 column 13"},
  });

  expect_writes<rec::TtsRequest>({
      {"speed is a 32-bit float; optional members null",
       R"({"text":" hi ","provider":"kitten","speed":1.1,"x":0})",
       R"({"text":" hi ","provider":"kitten","voice":null,"format":null,"speed":1.1,"language":null})"},
  });
  expect_refusals<rec::TtsRequest>({
      {"spellings are case-sensitive", R"({"text":"t","provider":"OpenAI"})",
       "unknown variant `OpenAI`, expected one of `openai`, `google`, `lemonfox`, `kitten` at line 1 column 31"},
      {"provider is required", R"({"text":"t"})", "missing field `provider` at line 1 column 12"},
  });

  auto op = json::from_text<rec::McpOperation>(R"("Reauth")");
  ASSERT_FALSE(op.has_value());
  EXPECT_EQ(op.error().message, "unknown variant `Reauth`, expected one of `install`, `enable`, `disable`, `reauth`");
}

TEST(OpsRecords, SkillBodies) {
  struct BrowseCase {
    const char* body;
    std::size_t page, size;
    std::string_view source;
  } browse[] = {
      {"{}", 1, 20, "all"},
      {R"({"page":null,"size":null,"source":null})", 1, 20, "all"},
      {R"({"page":0,"size":500,"source":"official"})", 1, 100, "official"},
      {R"({"page":7,"size":0})", 7, 1, "all"},
  };
  for (const auto& c : browse) {
    auto r = json::from_text<rec::SkillHubBrowseRequest>(c.body);
    ASSERT_TRUE(r.has_value()) << c.body;
    EXPECT_EQ(rec::effective_hub_page(*r), c.page) << c.body;
    EXPECT_EQ(rec::effective_hub_size(*r), c.size) << c.body;
    EXPECT_EQ(rec::effective_hub_source(*r), c.source) << c.body;
  }
  expect_refusals<rec::SkillHubBrowseRequest>({
      {"a negative page", R"({"page":-1})", "invalid value: integer `-1`, expected usize at line 1 column 10"},
      {"a fractional size", R"({"size":2.5})", "invalid type: floating point `2.5`, expected usize at line 1 column 11"},
  });
  expect_writes<rec::SkillHubSearchRequest>({
      {"an empty query is a query", R"({"query":"","page":2})", R"({"query":""})"},
  });
  expect_refusals<rec::SkillFileWriteRequest>({
      {"content given twice", R"({"content":"a","content":"b"})", "duplicate field `content` at line 1 column 24"},
      {"content must be text", R"({"content":1})", "invalid type: integer `1`, expected a string at line 1 column 12"},
  });
  expect_refusals<rec::SkillHubIdentifierRequest>({
      {"identifier is required", "{}", "missing field `identifier` at line 1 column 2"},
  });
}

}  // namespace
