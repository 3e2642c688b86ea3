#include "api/settings/kanban_settings.hpp"
#include "tasks/task_routes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audit/ledger/ledger_files.hpp"
#include "audit/middleware.hpp"
#include "audit/service.hpp"
#include "records/auth/auth_session.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"
#include "support/temp_dir.hpp"
#include "tasks/task_audit.hpp"

namespace ombrel::tasks {
namespace {

namespace asio = boost::asio;
namespace ft = test::fake_tovrin;
using Json = nlohmann::json;

Json tasks_route_view(const std::string& id, const char* updated_at = "2026-01-02T03:04:05Z") {
  return Json{{"id", id},           {"title", "T " + id},     {"status", "todo"},
              {"priority", "medium"}, {"tags", Json::array()}, {"created_at", "2026-01-01T00:00:00Z"},
              {"updated_at", updated_at}};
}

Json tasks_ok(Json value) { return Json{{"ok", true}, {"value", std::move(value)}}; }
Json tasks_refusal(const char* code, const char* error) {
  return Json{{"ok", false}, {"code", code}, {"error", error}};
}

// The routes over the stand-in's interpreter, each bridge run answered by
// the next canned reply; `audited` carries the audit layer and its ledger,
// `plain` none.
class TasksRoutes : public ::testing::Test {
 protected:
  TasksRoutes() {
    kanban::KanbanSettings settings = ombrel::api::read_kanban_settings(test::lookup_of(fake_.env()), 1.0);
    bridge_ = std::make_shared<kanban::KanbanBridge>(std::move(settings));
    register_task_routes(plain_, bridge_);
    register_task_routes(audited_, bridge_);
    auto audit = audit::AuditService::open(ledger_, dir_.path() / "logs" / "om-activity.log", core::real_clock());
    EXPECT_TRUE(audit.has_value());
    audited_.route_layer(audit::security_audit_middleware(std::move(*audit)));
    audited_.route_layer([](http::Request& request, http::Next next) -> asio::awaitable<http::Reply> {
      records::AuthSession session;
      session.sub = "user-1";
      session.email = "op@example.com";
      session.provider = "password";
      request.insert_extension(session);
      co_return co_await next(request);
    });
  }

  // The bridge's answers, one per run, in order.
  void replies(const std::vector<Json>& answers) {
    Json rules = Json::array();
    for (const Json& answer : answers) {
      rules.push_back({{"id", "reply-" + std::to_string(rule_serial_++)},
                       {"surface", "interp"},
                       {"times", 1},
                       {"do", {{"read_stdin", true}, {"stdout", answer.dump()}}}});
    }
    ft::set_rules(fake_.home(), rules);
  }

  // What each bridge run read on its standard input, in order.
  std::vector<Json> sent() const {
    std::vector<Json> out;
    for (const Json& exit : ft::read_calls(fake_.home(), "interp", "exiting")) {
      out.push_back(Json::parse(exit["details"]["stdin_read"].get<std::string>()));
    }
    return out;
  }

  http::Reply call(http::Router& router, const std::string& method, const std::string& target,
                   std::optional<std::string> body = std::nullopt, bool relayed = false) {
    http::Request request(method, target);
    if (body) {
      request.headers.set("content-type", "application/json");
      request.body = *body;
    }
    if (relayed) request.insert_extension(records::BrokerActor{"broker:acct", nullptr});
    return test::run_sync(io_, router.handle(request));
  }

  std::vector<audit::AuditRecord> ledger() const {
    auto records = audit::read_retained_audit_records(ledger_, audit::kAuditMaxFiles, audit::kAuditBytesPerFile);
    EXPECT_TRUE(records.has_value());
    return records ? *records : std::vector<audit::AuditRecord>{};
  }

  static std::string digest_of(const audit::KanbanTaskMetadata& m) {
    return **audit::audit_object_digest(audit::AuditObjectMetadata(m));
  }

  ft::FakeTovrin fake_;
  test::TempDir dir_;
  std::filesystem::path ledger_ = dir_.path() / "logs" / "security-audit.jsonl";
  std::shared_ptr<kanban::KanbanBridge> bridge_;
  http::Router plain_;
  http::Router audited_;
  asio::io_context io_;
  int rule_serial_ = 0;
};

TEST_F(TasksRoutes, CreatePayloadTable) {
  const Json base = {{"title", ""},          {"description", nullptr},  {"body", nullptr},
                     {"status", nullptr},    {"priority", nullptr},     {"agent_id", nullptr},
                     {"source", nullptr},    {"department", nullptr},   {"blockers", nullptr},
                     {"due_at", nullptr},    {"parents", Json::array()}, {"idempotency_key", nullptr},
                     {"workspace_kind", nullptr}, {"workspace_path", nullptr}, {"skills", Json::array()}};
  auto with = [&](Json changes) {
    Json p = base;
    p.merge_patch(changes);
    return p;
  };
  struct Case {
    const char* body;
    Json payload;
  } cases[] = {
      {R"({"title": "", "unknown": 1})", base},
      {R"({"title": "", "status": "schedule", "priority": "critical"})",
       with({{"status", "scheduled"}, {"priority", "critical"}})},
      {R"({"title": "", "model_override": null})", base},
      {R"({"title": "", "model_override": 5})", with({{"model_override", 5}})},
      {R"({"title": "", "model_override": {"provider": "p"}})", with({{"model_override", {{"provider", "p"}}}})},
      {R"({"title": "", "due_at": "2026-03-01T10:00:00+02:00"})", with({{"due_at", "2026-03-01T08:00:00Z"}})},
      {R"({"title": "", "due_at": "2026-03-01 10:00:00.25Z"})", with({{"due_at", "2026-03-01T10:00:00.250Z"}})},
      {R"({"title": "", "parents": ["a"], "skills": ["s"], "workspace_kind": "dir"})",
       with({{"parents", {"a"}}, {"skills", {"s"}}, {"workspace_kind", "dir"}})},
  };
  for (const auto& c : cases) {
    replies({tasks_ok(tasks_route_view("t_new"))});
    const std::size_t runs = sent().size();
    auto reply = call(plain_, "POST", "/api/tasks", c.body);
    ASSERT_EQ(reply.status, 200) << c.body << reply.buffered_body();
    auto requests = sent();
    ASSERT_EQ(requests.size(), runs + 1) << c.body;
    EXPECT_EQ(requests.back(), (Json{{"op", "create"}, {"board", nullptr}, {"payload", c.payload}})) << c.body;
  }

  // Refused by the body reader: no bridge run.
  const std::size_t runs = sent().size();
  for (const char* body : {R"({"title": "", "parents": null})", R"({"title": "", "skills": null})",
                           R"({"title": "", "status": "Todo"})", R"({"description": "x"})",
                           R"({"title": "", "due_at": "tomorrow"})", R"({"title": "a", "title": "b"})"}) {
    auto reply = call(plain_, "POST", "/api/tasks", body);
    EXPECT_EQ(reply.status, 422) << body;
    EXPECT_TRUE(reply.buffered_body().starts_with("Failed to deserialize the JSON body into the target type: "))
        << reply.buffered_body();
  }
  EXPECT_EQ(sent().size(), runs);
}

TEST_F(TasksRoutes, CreateRefusalsAndRelayedBoards) {
  // The bridge makes the task, then refuses the model override: 400.
  replies({tasks_refusal("bad_request", "model_override must be a string")});
  auto refused = call(plain_, "POST", "/api/tasks?board=b1", R"({"title": "x", "model_override": 5})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Json::parse(refused.buffered_body())["error"],
            "kanban bridge failed: bad_request: model_override must be a string");
  EXPECT_EQ(sent().back()["board"], "b1");
  EXPECT_FALSE(sent().back().contains("allow_create_board"));

  // A relayed caller never makes a board.
  replies({tasks_refusal("bad_request", "board 'nope' does not exist")});
  auto relayed = call(plain_, "POST", "/api/tasks?board=nope", R"({"title": "x"})", true);
  EXPECT_EQ(relayed.status, 400);
  EXPECT_EQ(sent().back()["allow_create_board"], false);

  // A created task that does not read.
  replies({tasks_ok(Json::object({{"id", "t_1"}}))});
  auto undecodable = call(plain_, "POST", "/api/tasks", R"({"title": "x"})");
  EXPECT_EQ(undecodable.status, 502);
  EXPECT_EQ(Json::parse(undecodable.buffered_body())["error"],
            "failed to decode kanban bridge response: missing field `title`");

  EXPECT_EQ(call(plain_, "POST", "/api/tasks?board=a&board=b", R"({"title": "x"})").status, 400);
}

TEST_F(TasksRoutes, ListSortsWholeOrFails) {
  replies({tasks_ok(Json::array({tasks_route_view("a", "2026-01-02T00:00:00Z"),
                                 tasks_route_view("b", "2026-01-03T00:00:00Z"),
                                 tasks_route_view("c", "2026-01-02T00:00:00Z"),
                                 tasks_route_view("d", "2026-01-02T00:00:00.000000001Z")}))});
  auto listed = call(plain_, "GET", "/api/tasks?include_archived=true&board=");
  ASSERT_EQ(listed.status, 200) << listed.buffered_body();
  Json body = Json::parse(listed.buffered_body());
  std::vector<std::string> ids;
  for (const Json& t : body) ids.push_back(t["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "d", "a", "c"}));
  EXPECT_EQ(body[0].size(), 16u) << "every Task key but an absent kanban";
  EXPECT_EQ(sent().back(), (Json{{"op", "list_tasks"}, {"include_archived", false}, {"board", ""}}));

  struct Case {
    Json answer;
    int status;
    const char* error_prefix;
  } cases[] = {
      {tasks_ok(Json::array()), 200, nullptr},
      {tasks_ok(Json::array({tasks_route_view("a"), Json::object({{"id", "b"}})})), 502,
       "failed to decode kanban bridge response: missing field `title`"},
      {tasks_ok(Json::object()), 502, "failed to decode kanban bridge response: invalid type: map, expected a sequence"},
      {tasks_ok(Json::array({Json::array({"a", "T"})})), 502,
       "failed to decode kanban bridge response: invalid type: sequence, expected struct Task"},
      {tasks_refusal("not_found", "board 'x' not found"), 404, "kanban bridge failed: not_found: "},
  };
  for (const auto& c : cases) {
    replies({c.answer});
    auto reply = call(plain_, "GET", "/api/tasks");
    EXPECT_EQ(reply.status, c.status) << c.answer;
    if (c.error_prefix == nullptr) {
      EXPECT_EQ(reply.buffered_body(), "[]");
    } else {
      EXPECT_TRUE(Json::parse(reply.buffered_body())["error"].get<std::string>().starts_with(c.error_prefix))
          << reply.buffered_body();
    }
    EXPECT_EQ(sent().back()["board"], nullptr);
  }
}

TEST_F(TasksRoutes, AuditedChangesLeaveTheirDigests) {
  // POST: no before state, the created task after.
  replies({tasks_ok(tasks_route_view("t_new"))});
  ASSERT_EQ(call(audited_, "POST", "/api/tasks", R"({"title": "x"})").status, 200);
  records::Task created = *task_from_json(tasks_route_view("t_new"));
  auto records = ledger();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].action, "task.create");
  EXPECT_EQ(records[1].target, "kanban-task:t_new");
  EXPECT_FALSE(records[1].before_digest);
  EXPECT_EQ(records[1].after_digest, digest_of(kanban_task_audit_metadata(created)));

  // PATCH {}: the board's unchanged task; equal digests. The board goes to
  // both runs.
  replies({tasks_ok(Json{{"ombrel_task", tasks_route_view("t_1")}}), tasks_ok(tasks_route_view("t_1"))});
  auto patched = call(audited_, "PATCH", "/api/tasks/t_1?board=b1", "{}");
  ASSERT_EQ(patched.status, 200) << patched.buffered_body();
  EXPECT_EQ(Json::parse(patched.buffered_body())["id"], "t_1");
  auto requests = sent();
  EXPECT_EQ(requests[requests.size() - 2], (Json{{"op", "detail"}, {"task_id", "t_1"}, {"board", "b1"}}));
  EXPECT_EQ(requests.back(), (Json{{"op", "update"}, {"task_id", "t_1"}, {"payload", Json::object()}, {"board", "b1"}}));
  records = ledger();
  EXPECT_EQ(records.back().action, "task.update");
  EXPECT_EQ(records.back().target, "kanban-task:t_1");
  ASSERT_TRUE(records.back().before_digest);
  EXPECT_EQ(records.back().before_digest, records.back().after_digest);

  // DELETE: the before state and the absence record; 204 with no body.
  replies({tasks_ok(Json{{"task", tasks_route_view("t_1")}}), tasks_ok(Json{{"archived", true}, {"id", "t_1"}})});
  auto deleted = call(audited_, "DELETE", "/api/tasks/t_1");
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.buffered_body(), "");
  EXPECT_EQ(sent().back(), (Json{{"op", "delete"}, {"task_id", "t_1"}, {"board", nullptr}}));
  records = ledger();
  EXPECT_EQ(records.back().action, "task.delete");
  EXPECT_EQ(records.back().before_digest, digest_of(kanban_task_audit_metadata(*task_from_json(tasks_route_view("t_1")))));
  audit::KanbanTaskMetadata absent{"t_1", false, {}, {}, {}, {}, {}, {}, {}};
  EXPECT_EQ(records.back().after_digest, digest_of(absent));
}

TEST_F(TasksRoutes, ChangeFailures) {
  // An unknown task: the before load fails and no change is sent.
  for (const char* method : {"PATCH", "DELETE"}) {
    replies({tasks_refusal("not_found", "task t_x not found")});
    const std::size_t runs = sent().size();
    auto reply = call(audited_, method, "/api/tasks/t_x", std::string(method) == "PATCH" ? "{}" : std::optional<std::string>());
    EXPECT_EQ(reply.status, 404) << method;
    EXPECT_EQ(sent().size(), runs + 1) << method;
    EXPECT_EQ(sent().back()["op"], "detail");
    EXPECT_FALSE(ledger().back().before_digest);
  }

  // Without an audit context DELETE goes straight to the bridge and does not
  // look at its answer.
  replies({tasks_ok(Json{{"archived", false}})});
  EXPECT_EQ(call(plain_, "DELETE", "/api/tasks/t_x").status, 204);
  EXPECT_EQ(sent().back()["op"], "delete");

  // The update happened but its reply does not read: 502, no digests.
  Json null_time = tasks_route_view("t_1");
  null_time["updated_at"] = nullptr;
  replies({tasks_ok(Json{{"task", tasks_route_view("t_1")}}), tasks_ok(null_time)});
  auto undecodable = call(audited_, "PATCH", "/api/tasks/t_1", R"({"title": "new"})");
  EXPECT_EQ(undecodable.status, 502);
  EXPECT_EQ(Json::parse(undecodable.buffered_body())["error"],
            "failed to decode kanban bridge response: invalid type: null, expected an RFC 3339 formatted date and time "
            "string");
  EXPECT_EQ(ledger().back().target, "kanban-task:t_1");
  EXPECT_FALSE(ledger().back().before_digest);
  EXPECT_FALSE(ledger().back().after_digest);

  replies({tasks_refusal("running_claim_owned", "task is claimed by a running worker")});
  EXPECT_EQ(call(plain_, "PATCH", "/api/tasks/t_1", R"({"status": "done"})").status, 409);

  const std::size_t runs = sent().size();
  auto array_body = call(plain_, "PATCH", "/api/tasks/t_1", "[1]");
  EXPECT_EQ(array_body.status, 422);
  EXPECT_TRUE(array_body.buffered_body().starts_with("Failed to deserialize the JSON body into the target type: "));
  EXPECT_EQ(call(plain_, "PATCH", "/api/tasks/t_1", "{").status, 400);
  http::Request no_type("PATCH", "/api/tasks/t_1");
  no_type.body = "{}";
  EXPECT_EQ(test::run_sync(io_, plain_.handle(no_type)).status, 415);
  EXPECT_EQ(sent().size(), runs);
}

}  // namespace
}  // namespace ombrel::tasks
