#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "audit/activity_log.hpp"
#include "audit/middleware.hpp"
#include "audit/query_route.hpp"
#include "auth/sessions/auth_session.hpp"
#include "fixture.hpp"
#include "http/routing/router.hpp"
#include "support/async.hpp"

namespace ombrel::audit {
namespace {

namespace asio = boost::asio;
using testing::LedgerDir;
using testing::lines_of;
using testing::mode_of;
using testing::retained;
using testing::slurp;
using testing::spit;
namespace fs = std::filesystem;

TEST(AuditClassification, Table) {
  struct Case {
    const char* method;
    const char* path;
    const char* action;  // nullptr: not audited
    const char* target;
    bool privileged;
  } cases[] = {
      {"GET", "/api/security/audit", "audit.read", "security-audit", false},
      {"GET", "/api/security/audit/x", nullptr, nullptr, false},
      {"GET", "/api/tasks", nullptr, nullptr, false},
      {"HEAD", "/api/tovrin/secrets", nullptr, nullptr, false},
      {"OPTIONS", "/api/tovrin/secrets", nullptr, nullptr, false},
      {"GET", "/api/tovrin/secrets", "secret.read", "tovrin-secret", false},
      {"GET", "/api/mcp/status", "mcp.read", "mcp", false},
      {"GET", "/api/files/list", "file.read", "managed-file", false},
      {"GET", "/api/gateways", "gateway.read", "tovrin-gateway", false},
      {"GET", "/api/config", "settings.read", "ombrel-config", false},
      {"GET", "/api/settings/theme", "settings.read", "ombrel-config", false},
      {"POST", "/auth/logout", "auth.logout", "session", true},
      {"DELETE", "/api/tovrin/secrets/KEY", "secret.delete", "tovrin-secret", true},
      {"POST", "/api/tovrin/secrets", "secret.create", "tovrin-secret", true},
      {"POST", "/api/gateway/pairing/approve", "permission.resolve", "gateway-permission", true},
      {"POST", "/api/tovrin/approvals/resolve", "permission.resolve", "gateway-permission", true},
      {"POST", "/api/mcp/oauth/start", "mcp.authorize", "mcp", true},
      {"POST", "/api/peer/dm", "peer.message", "tovrin-peer", true},
      {"POST", "/api/bot-chat/open", "bot-chat.open", "tovrin-bot-chat", true},
      {"PUT", "/api/settings/remote/url", "remote.configure", "remote-backend", true},
      {"PUT", "/api/settings/theme", "settings.update", "ombrel-config", false},
      {"POST", "/api/tasks", "task.create", "kanban-task", false},
      {"PUT", "/api/tasks", "task.update", "kanban-task", false},
      {"POST", "/api/tasks/t-1/activity", "task.update", "kanban-task:t-1", false},
      {"POST", "/api/tasksx", "task.update", "kanban-task", false},
      {"PUT", "/api/files/a", "file.write", "managed-file", true},
      // Classified as a file write; the path still names the skill.
      {"PUT", "/api/skills/s1/files/a.md", "file.write", "skill:s1", true},
      {"POST", "/api/skills/s1/update", "mcp.configure", "skill:s1", true},
      {"POST", "/api/skills/hub/search", "mcp.configure", "skill", true},
      {"PATCH", "/api/tasks/t-1", "task.update", "kanban-task:t-1", false},
      {"DELETE", "/api/kanban/tasks/t-1", "task.delete", "kanban-task:t-1", false},
      {"POST", "/api/kanban/tasks/bulk", "task.update", "kanban-task", false},
      {"PATCH", "/api/kanban/boards/b1", "task.update", "kanban-board:b1", false},
      {"POST", "/api/gateway/action", "gateway.command", "tovrin-gateway", false},
      {"PATCH", "/api/tovrin/model-defaults", "settings.update", "ombrel-config", false},
      {"POST", "/api/deploy/ombrel", "remote.deploy", "ombrel", false},
      {"POST", "/api/agents/discover", "permission.update", "agent-configuration", true},
      {"PATCH", "/api/agents/coder", "permission.update", "agent-configuration:coder", true},
      {"DELETE", "/api/groups/g1", "permission.update", "agent-group:g1", true},
      {"DELETE", "/api/notes/n1", "resource.delete", "note:n1", false},
      {"DELETE", "/api/notes/a%20b", "resource.delete", "ombrel", false},
      {"PATCH", "/api/sessions/stats", "resource.update", "ombrel", false},
      {"DELETE", "/api/sessions/s-1", "resource.delete", "session:s-1", false},
      {"POST", "/api/tui/sessions/t1/input", "resource.create", "tui-session:t1", false},
      {"DELETE", "/api/cron-jobs/j1", "resource.delete", "cron-job:j1", false},
      {"POST", "/api/webhooks/w1/test", "resource.create", "webhook:w1", false},
      {"PROPFIND", "/api/other", "resource.mutate", "ombrel", false},
      {"POST", "", "resource.create", "ombrel", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto got = classify_audit_request(c.method, c.path);
    if (c.action == nullptr) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->action, c.action);
    EXPECT_EQ(refine_audit_target(c.path, got->target), c.target);
    EXPECT_EQ(got->privileged, c.privileged);
  }
  // Identifiers beyond 128 bytes or with other characters keep the plain target.
  EXPECT_EQ(refine_audit_target("/api/notes/" + std::string(128, 'n'), "ombrel"), "note:" + std::string(128, 'n'));
  EXPECT_EQ(refine_audit_target("/api/notes/" + std::string(129, 'n'), "ombrel"), "ombrel");
  EXPECT_EQ(refine_audit_target("//api/notes/n1//", "ombrel"), "note:n1");
  EXPECT_EQ(refine_audit_target("/api/notes", "ombrel"), "ombrel");
}

auth::AuthSession operator_session(std::string email = "op@example.com", std::string sub = "user-1") {
  auth::AuthSession s;
  s.sub = std::move(sub);
  s.email = std::move(email);
  s.provider = "password";
  return s;
}

// Stands in for the authentication layer: attaches the session the test chose.
http::Middleware attach_session(std::shared_ptr<std::optional<auth::AuthSession>> session) {
  return [session](http::Request& request, http::Next next) -> asio::awaitable<http::Reply> {
    if (*session) request.insert_extension(**session);
    co_return co_await next(request);
  };
}

struct App {
  LedgerDir dir;
  std::shared_ptr<SecurityAuditLog> log;
  std::shared_ptr<std::optional<auth::AuthSession>> session =
      std::make_shared<std::optional<auth::AuthSession>>(operator_session());
  http::Router router;
  fs::path activity;
  asio::io_context io;

  std::shared_ptr<AuditService> audit;

  explicit App(std::shared_ptr<SecurityAuditLog> ledger = nullptr) {
    log = ledger ? ledger : dir.handle();
    activity = dir.dir.path() / "home" / "logs" / "om-activity.log";
    audit = std::make_shared<AuditService>(log, activity, core::real_clock());
  }
  // Call after the routes are registered.
  void layer() {
    router.route_layer(security_audit_middleware(audit));
    router.route_layer(attach_session(session));
  }
  http::Reply call(const std::string& method, const std::string& target, http::Headers headers = {}) {
    http::Request request(method, target);
    request.headers = std::move(headers);
    return test::run_sync(io, router.handle(request));
  }
};

http::Handler answer(std::uint16_t status, int* runs = nullptr) {
  return [status, runs](http::Request&) -> asio::awaitable<http::Reply> {
    if (runs != nullptr) ++*runs;
    co_return http::text_reply(status, "done");
  };
}

TEST(AuditMiddleware, IntentAndOutcomeRecords) {
  App app;
  register_audit_routes(app.router, app.log);
  app.router.get("/api/tasks", answer(200));
  app.router.route("OPTIONS", "/api/tovrin/secrets", answer(204));
  app.router.get("/api/tovrin/secrets", answer(200));
  app.router.post("/api/notes", answer(201));
  app.router.del("/api/notes/:id", answer(204));
  app.router.patch("/api/notes/:id", answer(302));
  app.router.put("/api/notes/:id", answer(400));
  app.layer();

  auto reply = app.call("GET", "/api/security/audit");
  ASSERT_EQ(reply.status, 200);
  auto request_id = reply.headers.get("x-request-id");
  ASSERT_TRUE(request_id);
  EXPECT_EQ(request_id->size(), 36u);
  EXPECT_FALSE(reply.headers.get("x-security-audit-error"));
  auto body = nlohmann::json::parse(*reply.text_body());
  ASSERT_EQ(body["records"].size(), 1u) << "the route sees its own intent record, not yet the outcome";
  EXPECT_EQ(body["records"][0]["action"], "audit.read");
  EXPECT_EQ(body["records"][0]["result"], "read");
  EXPECT_EQ(body["records"][0]["request_id"], std::string(*request_id));
  auto records = retained(app.dir.log);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].result, "succeeded");
  EXPECT_EQ(records[1].request_id, *request_id);
  EXPECT_EQ(records[1].actor, (AuditActor{"user-1", "op@example.com", "password"}));
  EXPECT_EQ(records[1].source, "api");

  // Not audited: no records, no header.
  for (auto [method, path] : {std::pair{"GET", "/api/tasks"}, std::pair{"HEAD", "/api/tovrin/secrets"},
                              std::pair{"OPTIONS", "/api/tovrin/secrets"}}) {
    auto r = app.call(method, path);
    EXPECT_FALSE(r.headers.get("x-request-id")) << method << " " << path;
  }
  EXPECT_EQ(retained(app.dir.log).size(), 2u);

  // The outcome word follows the status.
  struct Case {
    const char* method;
    const char* result;
  } cases[] = {{"POST", "succeeded"}, {"DELETE", "succeeded"}, {"PATCH", "failed"}, {"PUT", "failed"}};
  for (const auto& c : cases) {
    std::string target = std::string(c.method) == "POST" ? "/api/notes" : "/api/notes/n1";
    auto r = app.call(c.method, target);
    EXPECT_TRUE(r.headers.get("x-request-id"));
    auto last = retained(app.dir.log);
    EXPECT_EQ(last.back().result, c.result) << c.method;
    EXPECT_EQ(last[last.size() - 2].result, "authorized") << c.method;
  }
}

TEST(AuditMiddleware, OwnRequestIdAndNoSessionNoAudit) {
  App app;
  int runs = 0;
  app.router.post("/api/notes", [&runs](http::Request&) -> asio::awaitable<http::Reply> {
    ++runs;
    http::Reply reply = http::text_reply(200, "ok");
    reply.headers.set("x-request-id", "handler-chosen");
    co_return reply;
  });
  app.layer();
  http::Headers client;
  client.set("x-request-id", "client-chosen");
  auto reply = app.call("POST", "/api/notes", client);
  auto id = reply.headers.get("x-request-id");
  ASSERT_TRUE(id);
  EXPECT_NE(*id, "handler-chosen");
  EXPECT_NE(*id, "client-chosen");
  EXPECT_EQ(retained(app.dir.log).front().request_id, *id);

  *app.session = std::nullopt;
  auto refused = app.call("POST", "/api/notes");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(*refused.text_body(), R"({"error":"authentication required"})");
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(retained(app.dir.log).size(), 2u);
}

TEST(AuditMiddleware, HandlerOverrideAndEscapingFailure) {
  App app;
  KanbanTaskMetadata before{"t-1", true, "todo", std::nullopt, std::nullopt,
                            *core::parse_rfc3339("2026-01-02T03:04:05.5Z"), std::nullopt, std::nullopt, std::nullopt};
  KanbanTaskMetadata after = before;
  after.status = "done";
  app.router.patch("/api/tasks/:task_id", [&](http::Request& request) -> asio::awaitable<http::Reply> {
    auto* audit = request.extension<SecurityAuditContext>();
    if (audit == nullptr) co_return http::text_reply(500, "no context");
    audit->set_audit_override("first", std::nullopt, std::nullopt);
    SecurityAuditContext copy = *audit;  // every copy shares the slot
    copy.set_audit_override("kanban-task:t-1", before, after);
    co_return http::text_reply(200, "ok");
  });
  app.router.del("/api/tasks/:task_id", [](http::Request&) -> asio::awaitable<http::Reply> {
    throw std::runtime_error("handler failed");
    co_return http::text_reply(200, "unreachable");
  });
  app.layer();

  auto reply = app.call("PATCH", "/api/tasks/t-1");
  ASSERT_EQ(reply.status, 200);
  auto records = retained(app.dir.log);
  const AuditRecord& outcome = records.back();
  EXPECT_EQ(outcome.target, "kanban-task:t-1");
  auto expected_before = nlohmann::json::parse(
      R"({"schema":"kanban-task-metadata/v1","object_id":"t-1","present":true,"status":"todo","created_at":"2026-01-02T03:04:05.500Z"})");
  EXPECT_EQ(outcome.before_digest, *audit_metadata_digest(expected_before));
  EXPECT_EQ(outcome.after_digest, **audit_object_digest(AuditObjectMetadata(after)));
  EXPECT_NE(outcome.before_digest, outcome.after_digest);
  EXPECT_FALSE(records[records.size() - 2].before_digest) << "the intent carries no digests";

  EXPECT_THROW(app.call("DELETE", "/api/tasks/t-2"), std::runtime_error);
  records = retained(app.dir.log);
  EXPECT_EQ(records.back().action, "task.delete");
  EXPECT_EQ(records.back().result, "failed");
}

// A ledger that cannot record anything.
std::shared_ptr<SecurityAuditLog> failing_ledger(const test::TempDir& dir) {
  spit(dir.path() / "not-a-folder", "x");
  return SecurityAuditLog::create(dir.path() / "not-a-folder" / "ledger.jsonl", std::string(kAuditGenesisHash),
                                  core::real_clock());
}

TEST(AuditMiddleware, FailingLedgerRefusesPrivilegedAndMarksTheRest) {
  test::TempDir scratch;
  App app(failing_ledger(scratch));
  int secret_deletes = 0;
  int task_updates = 0;
  app.router.del("/api/tovrin/secrets/:key", answer(200, &secret_deletes));
  app.router.patch("/api/tasks/:task_id", answer(200, &task_updates));
  app.layer();

  auto refused = app.call("DELETE", "/api/tovrin/secrets/KEY");
  EXPECT_EQ(refused.status, 503);
  auto body = nlohmann::json::parse(*refused.text_body());
  EXPECT_EQ(body["error"], "security audit unavailable; privileged mutation denied");
  EXPECT_EQ(body["request_id"].get<std::string>().size(), 36u);
  EXPECT_FALSE(refused.headers.get("x-request-id"));
  EXPECT_EQ(secret_deletes, 0);

  auto ran = app.call("PATCH", "/api/tasks/t-1");
  EXPECT_EQ(ran.status, 200);
  EXPECT_EQ(task_updates, 1);
  EXPECT_EQ(ran.headers.get("x-security-audit-error"), "write-failed");
  EXPECT_TRUE(ran.headers.get("x-request-id"));
}

// Every mutating route of the service's route table.
constexpr std::pair<const char*, const char*> kMutatingRoutes[] = {
    {"POST", "/api/settings/remote/test"},
    {"POST", "/api/collection/voice/sessions/:id/mobile-transport-auth"},
    {"POST", "/auth/logout"},
    {"POST", "/api/pairing/approve"},
    {"POST", "/api/pairing/deny"},
    {"POST", "/api/pairing/revoke"},
    {"POST", "/api/redaction"},
    {"POST", "/api/messages"},
    {"POST", "/api/messages/steer"},
    {"POST", "/api/messages/stream"},
    {"POST", "/api/sessions"},
    {"POST", "/api/sessions/generate-name"},
    {"POST", "/api/sessions/prune"},
    {"POST", "/api/sessions/optimize"},
    {"PATCH", "/api/sessions/:session_id"},
    {"DELETE", "/api/sessions/:session_id"},
    {"POST", "/api/sessions/:session_id/generate-context-summary"},
    {"POST", "/api/tovrin/approvals/resolve"},
    {"POST", "/api/kanban/boards"},
    {"PATCH", "/api/kanban/boards/:slug"},
    {"DELETE", "/api/kanban/boards/:slug"},
    {"POST", "/api/kanban/boards/:slug/switch"},
    {"POST", "/api/kanban/dispatch"},
    {"POST", "/api/kanban/ops/:op"},
    {"POST", "/api/kanban/tasks/bulk"},
    {"POST", "/api/kanban/tasks/:task_id/attachments"},
    {"POST", "/api/kanban/tasks/:task_id/comments"},
    {"POST", "/api/kanban/tasks/:task_id/link"},
    {"POST", "/api/kanban/tasks/:task_id/unlink"},
    {"POST", "/api/kanban/tasks/:task_id/specify"},
    {"POST", "/api/kanban/specify-draft"},
    {"POST", "/api/kanban/tasks/:task_id/reassign"},
    {"POST", "/api/kanban/tasks/:task_id/reclaim"},
    {"POST", "/api/tasks"},
    {"POST", "/api/tasks/:task_id/activity"},
    {"PATCH", "/api/tasks/:task_id"},
    {"DELETE", "/api/tasks/:task_id"},
    {"POST", "/api/notes"},
    {"PATCH", "/api/notes/:note_id"},
    {"DELETE", "/api/notes/:note_id"},
    {"POST", "/api/rules"},
    {"PATCH", "/api/rules/:rule_id"},
    {"DELETE", "/api/rules/:rule_id"},
    {"POST", "/api/agents"},
    {"POST", "/api/agents/discover"},
    {"PATCH", "/api/agents/:agent_id"},
    {"DELETE", "/api/agents/:agent_id"},
    {"POST", "/api/agents/group"},
    {"POST", "/api/groups"},
    {"PATCH", "/api/groups/:group_id"},
    {"DELETE", "/api/groups/:group_id"},
    {"POST", "/api/tui/tabs"},
    {"DELETE", "/api/tui/tabs/:tab_id"},
    {"POST", "/api/tui/tabs/:tab_id/select"},
    {"POST", "/api/tui/tabs/:tab_id/input"},
    {"POST", "/api/tui/tabs/:tab_id/resize"},
    {"POST", "/api/tui/interactive"},
    {"POST", "/api/tui/sessions"},
    {"POST", "/api/tui/sessions/:session_id/input"},
    {"POST", "/api/tui/sessions/:session_id/resize"},
    {"DELETE", "/api/tui/sessions/:session_id"},
    {"POST", "/api/cron-jobs"},
    {"PATCH", "/api/cron-jobs/:job_id"},
    {"DELETE", "/api/cron-jobs/:job_id"},
    {"POST", "/api/cron-jobs/:job_id/run"},
    {"PUT", "/api/cron-jobs/:job_id/notepad"},
    {"DELETE", "/api/cron-jobs/:job_id/notepad"},
    {"POST", "/api/collection/voice/sessions"},
    {"DELETE", "/api/collection/voice/sessions/:id"},
    {"POST", "/api/collection/voice/sessions/:id/context"},
    {"POST", "/api/collection/voice/sessions/:id/actions/:request_id"},
    {"POST", "/api/collection/voice/direct"},
    {"POST", "/api/collection/voice/sessions/:id/handoff"},
    {"POST", "/api/collection/voice/sessions/:id/transcript"},
    {"POST", "/api/collection/voice/sessions/:id/credential"},
    {"POST", "/api/collection/voice/sessions/:id/screen"},
    {"POST", "/api/voice/tts"},
    {"POST", "/api/mcp/oauth/start"},
    {"POST", "/api/mcp/oauth/cancel"},
    {"POST", "/api/mcp/plans"},
    {"POST", "/api/mcp/actions"},
    {"PATCH", "/api/tovrin/model-defaults"},
    {"POST", "/api/tovrin/model-defaults/apply-profiles"},
    {"POST", "/api/tovrin/model-defaults/apply-cron-jobs"},
    {"POST", "/api/connectors/connect"},
    {"POST", "/api/tovrin/config/editor"},
    {"POST", "/api/tovrin/plugin-health"},
    {"POST", "/api/tovrin/curator/action"},
    {"POST", "/api/tovrin/admin/operation-action"},
    {"POST", "/api/tovrin/secrets"},
    {"DELETE", "/api/tovrin/secrets/:key"},
    {"POST", "/api/webhooks"},
    {"DELETE", "/api/webhooks/:name"},
    {"POST", "/api/webhooks/:name/test"},
    {"POST", "/api/plugins/search"},
    {"POST", "/api/plugins/pack/preview"},
    {"POST", "/api/plugins/control/settings"},
    {"DELETE", "/api/skills/:skill_name"},
    {"POST", "/api/skills/:skill_name/check"},
    {"POST", "/api/skills/:skill_name/update"},
    {"POST", "/api/skills/hub/search"},
    {"POST", "/api/skills/hub/search-structured"},
    {"POST", "/api/skills/hub/browse-structured"},
    {"POST", "/api/skills/hub/inspect"},
    {"POST", "/api/skills/hub/install"},
    {"PUT", "/api/skills/:skill_name/files/*file_path"},
    {"POST", "/api/review-comments/resolve"},
    {"POST", "/api/deploy/ombrel"},
    {"POST", "/api/bot-chat/open"},
    {"POST", "/api/peer/bot-chat/open"},
    {"POST", "/api/peer/dm"},
    {"POST", "/api/peer/runs"},
    {"POST", "/api/peer/runs/status"},
    {"POST", "/api/peer/runs/stop"},
    {"POST", "/api/gateway/action"},
    {"POST", "/api/gateway/pairing/approve"},
    {"POST", "/api/gateway/pairing/revoke"},
    {"POST", "/api/gateway/pairing/clear-pending"},
    {"POST", "/api/gateway/approvals/resolve"},
};

std::string instantiate(std::string_view pattern) {
  std::string out;
  std::size_t pos = 0;
  while (pos < pattern.size()) {
    std::size_t slash = pattern.find('/', pos + 1);
    std::string_view seg = pattern.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (seg.starts_with("/:")) {
      out += "/p1";
    } else if (seg.starts_with("/*")) {
      out += "/a/b.md";
    } else {
      out += seg;
    }
    pos = slash == std::string_view::npos ? pattern.size() : slash;
  }
  return out;
}

char hex_digit(int v, bool upper) { return static_cast<char>(v < 10 ? '0' + v : (upper ? 'A' : 'a') + v - 10); }

// Spellings of a path that a lenient router might take for the same route.
std::vector<std::string> variants(const std::string& path) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '/') {
      out.push_back(path.substr(0, i) + "/" + path.substr(i));          // doubled slash
      out.push_back(path.substr(0, i) + "%2F" + path.substr(i + 1));     // encoded slash
      out.push_back(path.substr(0, i) + "/./" + path.substr(i + 1));     // dot segment
      out.push_back(path.substr(0, i) + "/x/../" + path.substr(i + 1));  // parent segment
      continue;
    }
    for (bool upper : {true, false}) {
      std::string enc = "%";
      enc += hex_digit(static_cast<unsigned char>(c) >> 4, upper);
      enc += hex_digit(static_cast<unsigned char>(c) & 15, upper);
      out.push_back(path.substr(0, i) + enc + path.substr(i + 1));
    }
    if (c >= 'a' && c <= 'z') out.push_back(path.substr(0, i) + static_cast<char>(c - 32) + path.substr(i + 1));
  }
  out.push_back(path + "/");
  out.push_back(path + "%2F");
  out.push_back(path + "?x=1");
  return out;
}

TEST(AuditMiddleware, DisguisedPathsNeverReachAPrivilegedHandlerUnaudited) {
  test::TempDir scratch;
  App app(failing_ledger(scratch));
  std::map<std::string, int> runs;
  std::vector<std::string> privileged;
  for (auto [method, pattern] : kMutatingRoutes) {
    std::string key = std::string(method) + " " + pattern;
    app.router.route(method, pattern, [&runs, key](http::Request&) -> asio::awaitable<http::Reply> {
      ++runs[key];
      co_return http::text_reply(200, "ok");
    });
    auto c = classify_audit_request(method, instantiate(pattern));
    if (c && c->privileged) privileged.push_back(key);
  }
  app.layer();
  ASSERT_GT(privileged.size(), 30u);

  std::size_t routed_variants = 0;
  for (auto [method, pattern] : kMutatingRoutes) {
    std::string key = std::string(method) + " " + pattern;
    bool is_privileged = std::find(privileged.begin(), privileged.end(), key) != privileged.end();
    if (!is_privileged) continue;
    std::string path = instantiate(pattern);
    auto reply = app.call(method, path);
    EXPECT_EQ(reply.status, 503) << key;
    for (const std::string& v : variants(path)) {
      auto r = app.call(method, v);
      if (r.status == 503) ++routed_variants;
    }
  }
  for (const auto& key : privileged) EXPECT_EQ(runs[key], 0) << key << " ran without its intent record";
  EXPECT_GT(routed_variants, 0u) << "some spellings (encoded parameters, queries) do reach the handlers, audited";
}

TEST(AuditActivityLog, EntriesForTheActivityActions) {
  App app;
  app.router.put("/api/files/doc", answer(201));
  app.router.patch("/api/tasks/:task_id", answer(200));
  app.router.post("/api/gateway/action", answer(500));
  app.layer();

  *app.session = operator_session("  op@example.com \t", "user-1");
  auto reply = app.call("PUT", "/api/files/doc");
  ASSERT_EQ(reply.status, 201);
  app.call("PATCH", "/api/tasks/t-1");  // task.update writes no activity entry
  // A blank caller cannot be recorded in the ledger (the request is marked),
  // and is "system" in the activity log.
  *app.session = operator_session("  ", " ");
  EXPECT_EQ(app.call("POST", "/api/gateway/action").headers.get("x-security-audit-error"), "write-failed");

  auto lines = lines_of(slurp(app.activity));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(mode_of(app.activity), 0600u);
  auto first = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(first["actor"], "op@example.com");
  EXPECT_EQ(first["action"], "file.write");
  EXPECT_EQ(first["target"], "managed-file");
  EXPECT_EQ(first["outcome"], "success");
  EXPECT_EQ(first["source"], "o-m");
  std::string detail = "\"detail\":{\"method\":\"file.write\",\"request_id\":\"" +
                       std::string(*reply.headers.get("x-request-id")) + "\",\"status\":201}}";
  EXPECT_TRUE(lines[0].ends_with(detail)) << lines[0];
  EXPECT_TRUE(lines[0].starts_with("{\"ts\":\"")) << lines[0];
  auto second = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(second["actor"], "system");
  EXPECT_EQ(second["action"], "gateway.command");
  EXPECT_EQ(second["outcome"], "failure");

  // An unwritable log loses the entry and nothing else; the service counts
  // and reports the loss.
  EXPECT_EQ(app.audit->activity().dropped_entries(), 0u);
  fs::remove_all(app.activity.parent_path());
  spit(app.activity.parent_path(), "not a folder");
  *app.session = operator_session();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(app.call("PUT", "/api/files/doc").status, 201);
  const std::string reported = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(app.audit->activity().dropped_entries(), 1u);
  EXPECT_TRUE(reported.starts_with("[activity-log] dropped 1 line(s) since the last report (1 in all): ")) << reported;
}

TEST(AuditActivityLog, OutcomeWords) {
  auth::AuthSession s = operator_session();
  for (auto [status, word] : {std::pair{201, "success"}, std::pair{204, "success"}, std::pair{302, "failure"},
                              std::pair{409, "failure"}, std::pair{500, "failure"}}) {
    auto line = activity_entry_line(s, "file.write", "managed-file", "r", static_cast<std::uint16_t>(status),
                                    *core::parse_rfc3339("2026-01-01T00:00:00Z"));
    EXPECT_EQ(nlohmann::json::parse(line)["outcome"], word) << status;
  }
}

TEST(AuditActivityLog, BuildAuditMetadata) {
  auto cleaned = build_audit_metadata(
      nlohmann::json::parse(R"({"a":{"Authorization":"x","b":[{"state":"s","c":1}]},"code":"y","AUTHORIZATION":"z"})"));
  EXPECT_EQ(cleaned, nlohmann::json::parse(R"({"a":{"b":[{"c":1}]},"AUTHORIZATION":"z"})"));
  EXPECT_EQ(build_audit_metadata(nlohmann::json("")), nlohmann::json(""));
  std::string credential = "ghp_" + std::string(36, 'B');
  EXPECT_EQ(build_audit_metadata(nlohmann::json("key " + credential)).get<std::string>().find(credential),
            std::string::npos);
  auto nested = build_audit_metadata(nlohmann::json{{"note", "token=" + credential}});
  EXPECT_EQ(nested.dump().find(credential), std::string::npos) << nested.dump();
}

}  // namespace
}  // namespace ombrel::audit
