// The task routes over a real bridge run on the stand-in: what each route
// reads and sends, and what it refuses before any child starts.

#include "api/settings/kanban_settings.hpp"
#include "kanban/task_routes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/routing/router.hpp"
#include "kanban/bridge/bridge.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"

namespace ombrel::kanban {
namespace {

namespace ft = test::fake_tovrin;
using Json = nlohmann::json;

class KanbanTaskRoutes : public ::testing::Test {
 protected:
  KanbanTaskRoutes()
      : fake_(Json{{"kanban",
                    {{"boards",
                      {{"rt", {{"tasks", Json::array({{{"id", "A"}}, {{"id", "B"}}})}, {"logs", {{"A", "log text"}}}}}}}}}}) {
    KanbanSettings s = api::read_kanban_settings(test::lookup_of(fake_.env()), 1.0);
    register_kanban_task_routes(router_, std::make_shared<KanbanBridge>(std::move(s)));
  }

  std::pair<std::uint16_t, Json> call(const std::string& method, const std::string& target,
                                      std::optional<std::string> body = std::nullopt) {
    http::Request request(method, target);
    if (body) {
      request.headers.set("content-type", "application/json");
      request.body = *body;
    }
    http::Reply reply = test::run_sync(router_.handle(request));
    Json value = Json::parse(reply.buffered_body(), nullptr, false);
    return {reply.status, value.is_discarded() ? Json(reply.buffered_body()) : value};
  }

  std::size_t children() const { return ft::read_calls(fake_.home(), "interp", "exiting").size(); }
  // The request the last child read on its standard input.
  Json last_request() const {
    auto exits = ft::read_calls(fake_.home(), "interp", "exiting");
    return exits.empty() ? Json() : Json::parse(exits.back()["details"]["stdin_read"].get<std::string>());
  }

  ft::FakeTovrin fake_;
  http::Router router_;
};

TEST_F(KanbanTaskRoutes, DetailAndLog) {
  EXPECT_EQ(call("GET", "/api/kanban/tasks/nope?board=rt"),
            std::make_pair(std::uint16_t{404}, Json({{"error", "kanban bridge failed: not_found: task nope not found"}})));
  EXPECT_EQ(call("GET", "/api/kanban/tasks/A?board=missing"),
            std::make_pair(std::uint16_t{400},
                           Json({{"error", "kanban bridge failed: bad_request: board 'missing' does not exist"}})));
  auto [status, detail] = call("GET", "/api/kanban/tasks/A?board=rt");
  ASSERT_EQ(status, 200) << detail.dump();
  EXPECT_EQ(detail["ombrel_task"]["id"], "A");
  EXPECT_EQ(last_request(), Json({{"op", "detail"}, {"task_id", "A"}, {"board", "rt"}}));

  auto [log_status, log] = call("GET", "/api/kanban/tasks/A/log?board=rt&tenant=x");
  ASSERT_EQ(log_status, 200) << log.dump();
  EXPECT_EQ(log["worker_log"]["content"], "log text");
  // No tail is sent; the op's default applies.
  EXPECT_EQ(last_request(), Json({{"op", "log"}, {"task_id", "A"}, {"board", "rt"}}));
  call("GET", "/api/kanban/tasks/A/log");
  EXPECT_EQ(last_request(), Json({{"op", "log"}, {"task_id", "A"}, {"board", nullptr}}));

  const std::size_t before = children();
  EXPECT_EQ(call("GET", "/api/kanban/tasks/A?board=rt&board=x").first, 400);
  EXPECT_EQ(call("GET", "/api/kanban/tasks/A/log?include_archived=yes").first, 400);
  EXPECT_EQ(children(), before);
}

TEST_F(KanbanTaskRoutes, LinkBodiesAndTheChildDefault) {
  const std::size_t before = children();
  for (const char* body : {"[1]", "5", "\"B\"", "true", "[]"}) {
    EXPECT_EQ(call("POST", "/api/kanban/tasks/A/link?board=rt", body),
              std::make_pair(std::uint16_t{400}, Json({{"error", "link body must be a JSON object or null"}})))
        << body;
    EXPECT_EQ(call("POST", "/api/kanban/tasks/A/unlink?board=rt", body).first, 400) << body;
  }
  EXPECT_EQ(call("POST", "/api/kanban/tasks/A/link?board=rt", "").first, 400);
  EXPECT_EQ(call("POST", "/api/kanban/tasks/A/link?board=rt").first, 415);
  EXPECT_EQ(children(), before);

  struct Case {
    const char* body;
    Json payload_sent;
    std::uint16_t status;
  };
  const std::vector<Case> cases = {
      {"null", {{"child_id", "A"}}, 400},
      {R"({"parent_id":"B"})", {{"parent_id", "B"}, {"child_id", "A"}}, 200},
      // A child key, whatever its value, keeps the body as sent.
      {R"({"parent_id":"B","child":null})", {{"parent_id", "B"}, {"child", nullptr}}, 200},
      {R"({"parent_id":"A","child_id":"B"})", {{"parent_id", "A"}, {"child_id", "B"}}, 502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto [status, reply] = call("POST", "/api/kanban/tasks/A/link?board=rt", c.body);
    EXPECT_EQ(status, c.status) << reply.dump();
    EXPECT_EQ(last_request(), Json({{"op", "link"}, {"task_id", "A"}, {"board", "rt"}, {"payload", c.payload_sent}}));
  }
  EXPECT_EQ(call("POST", "/api/kanban/tasks/A/link?board=rt", "null").second,
            Json({{"error", "kanban bridge failed: bad_request: parent_id and child_id are required"}}));

  auto [status, unlinked] = call("POST", "/api/kanban/tasks/A/unlink?board=rt", R"({"parent_id":"B"})");
  ASSERT_EQ(status, 200) << unlinked.dump();
  EXPECT_EQ(unlinked["ok"], true);
  EXPECT_EQ(unlinked["links"]["parents"], Json::array());
  auto [again_status, again] = call("POST", "/api/kanban/tasks/A/unlink?board=rt", R"({"parent_id":"B"})");
  EXPECT_EQ(again_status, 200);
  EXPECT_EQ(again["ok"], false);
}

TEST_F(KanbanTaskRoutes, Comments) {
  EXPECT_EQ(call("POST", "/api/kanban/tasks/A/comments?board=rt", R"({"body":"hello"})"),
            std::make_pair(std::uint16_t{200}, Json({{"ok", true}})));
  EXPECT_EQ(last_request(),
            Json({{"op", "comment"}, {"task_id", "A"}, {"board", "rt"}, {"payload", {{"body", "hello"}}}}));
  // Any JSON value is passed on as received; the op decides.
  EXPECT_EQ(call("POST", "/api/kanban/tasks/A/comments?board=rt", "[\"x\"]").first, 502);
  EXPECT_EQ(last_request()["payload"], Json::array({"x"}));
  EXPECT_EQ(call("POST", "/api/kanban/tasks/A/comments?board=rt").first, 415);
}

}  // namespace
}  // namespace ombrel::kanban
