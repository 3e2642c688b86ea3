// The task activity routes called in process, without the layers in front
// of them: the token the ingest route checks itself, the order of its
// refusals, the save under the lock, and the two listings' query handling.

#include "tasks/activity/activity_routes.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>

#include "auth/config/config.hpp"
#include "http/routing/router.hpp"
#include "store/store_fixture.hpp"
#include "support/async.hpp"
#include "support/scoped_env.hpp"
#include "support/store_service.hpp"

namespace ombrel::tasks {
namespace {

using Json = nlohmann::json;

std::string activity_file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct ActivityRouteFixture {
  test::StoreEnv env;
  core::ManualClock clock{core::Clock::WallTime(std::chrono::seconds(1'700'000'000))};
  http::Router router;

  explicit ActivityRouteFixture(std::optional<std::string> token = std::string("tok"),
                                std::shared_ptr<store::StoreService> service = nullptr) {
    register_activity_routes(router, ActivityRoutes{service ? service : env.service, std::move(token), &clock});
  }

  http::Reply call(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
                   std::optional<std::string> body = std::nullopt) {
    http::Request request(std::move(method), std::move(target));
    for (auto& [name, value] : headers) request.headers.add(name, value);
    if (body) {
      request.headers.set("content-type", "application/json");
      request.body = *body;
    }
    return test::run_sync(router.handle(request));
  }
  http::Reply post(std::string task, const Json& body, std::vector<std::pair<std::string, std::string>> headers = {
                                                           {"x-ombrel-task-activity-token", "tok"}}) {
    return call("POST", "/api/tasks/" + task + "/activity", std::move(headers), body.dump());
  }
  Json get_json(const std::string& target) {
    auto reply = call("GET", target);
    EXPECT_EQ(reply.status, 200) << reply.buffered_body();
    return Json::parse(reply.buffered_body());
  }
};

std::string activity_error_of(const http::Reply& reply) {
  auto parsed = Json::parse(reply.buffered_body(), nullptr, false);
  return parsed.is_object() && parsed.contains("error") ? parsed["error"].get<std::string>()
                                                        : std::string(reply.buffered_body());
}

TEST(ActivityRoutes, TokenCheck) {
  const Json report{{"run_id", "r"}};
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::optional<std::string> token;
    Headers headers;
    int status;
    std::string_view error;
  } cases[] = {
      {"unset", std::nullopt, {{"x-ombrel-task-activity-token", "tok"}}, 401, kTokenNotConfigured},
      {"no header", "tok", {}, 401, kInvalidToken},
      {"wrong value", "tok", {{"x-ombrel-task-activity-token", "tok2"}}, 401, kInvalidToken},
      {"lower-case scheme", "tok", {{"authorization", "bearer tok"}}, 401, kInvalidToken},
      {"non-ASCII header", "t\u00f6k", {{"x-ombrel-task-activity-token", "t\u00f6k"}}, 401, kInvalidToken},
      {"non-ASCII bearer", "t\u00f6k", {{"authorization", "Bearer t\u00f6k"}}, 401, kInvalidToken},
      {"padded bearer", "tok", {{"authorization", "Bearer  tok "}}, 200, ""},
      {"padded header", "tok", {{"x-ombrel-task-activity-token", "\ttok "}}, 200, ""},
      {"right header, wrong bearer", "tok",
       {{"x-ombrel-task-activity-token", "tok"}, {"authorization", "Bearer nope"}}, 200, ""},
  };
  for (const auto& c : cases) {
    ActivityRouteFixture f(c.token);
    auto reply = f.post("t1", report, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.buffered_body();
    if (c.status != 200) EXPECT_EQ(activity_error_of(reply), c.error) << c.name;
  }

  // The token as start-up reads it: blanks are no token, padding is trimmed.
  for (const auto& [value, status] : {std::pair<std::string, int>{" \t ", 401}, {" tok\t", 200}}) {
    test::ScopedEnv env;
    env.set("OMBREL_TASK_ACTIVITY_TOKEN", value);
    auth::AuthConfig config;
    auth::read_guard_settings(config);
    ActivityRouteFixture f(config.task_activity_token);
    auto reply = f.post("t1", report, {{"x-ombrel-task-activity-token", "tok"}});
    EXPECT_EQ(reply.status, status) << "[" << value << "] " << reply.buffered_body();
  }

  // The body reader answers first, token or not.
  ActivityRouteFixture unset(std::nullopt);
  auto not_json = unset.call("POST", "/api/tasks/t1/activity", {}, std::string("{nope"));
  EXPECT_EQ(not_json.status, 400);
  EXPECT_TRUE(activity_error_of(not_json).starts_with("Failed to parse the request body as JSON: "))
      << not_json.buffered_body();
}

TEST(ActivityRoutes, IngestSavesAndEchoes) {
  ActivityRouteFixture f;
  auto reply = f.post("%20t1%20", Json{{"run_id", "r"}, {"events", Json::array({Json{{"type", "a"}}, Json{{"type", "b"}}})}});
  ASSERT_EQ(reply.status, 200) << reply.buffered_body();
  const Json body = Json::parse(reply.buffered_body());
  EXPECT_EQ(body["task_id"], " t1 ");
  EXPECT_EQ(body["accepted"], 2);
  EXPECT_EQ(body["next_after_event_id"], 2);
  EXPECT_EQ(body["source"], "ombrel-task-activity-bridge");
  EXPECT_EQ(body["events"][0]["task_id"], "t1");
  EXPECT_EQ(body["events"][0]["created_at"], "2023-11-14T22:13:20Z");

  // On disk already, and read back the same.
  const std::string saved = activity_file_text(f.env.store_path);
  auto reread = store::deserialize_app_store(saved);
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(reread->task_activity_events.at("t1::r").size(), 2u);

  // Refused reports leave the file as it was.
  EXPECT_EQ(f.post("a..b", Json{{"run_id", "r"}}).status, 400);
  EXPECT_EQ(f.post("t1", Json{{"type", "x"}}).status, 400);
  EXPECT_EQ(activity_file_text(f.env.store_path), saved);

  auto empty = f.post("t1", Json{{"run_id", "r"}, {"events", Json::array()}});
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(Json::parse(empty.buffered_body()),
            (Json{{"task_id", "t1"}, {"accepted", 0}, {"events", Json::array()}, {"next_after_event_id", 0},
                  {"source", "ombrel-task-activity-bridge"}}));

  const Json listed = f.get_json("/api/tasks/t1/activity");
  EXPECT_EQ(listed["events"].size(), 2u);
  EXPECT_TRUE(f.get_json("/api/tasks/%20t1%20/activity")["events"].empty());
}

TEST(ActivityRoutes, FailedSaveAnswers500AndKeepsTheEvents) {
  test::StoreEnv env;
  // The store file's folder is a regular file: every save fails.
  const std::string blocker = (env.dir.path() / "not-a-folder").string();
  std::ofstream(blocker) << "x";
  auto service = ombrel::test::make_store_service(store::make_store_handle(store::AppStore{}),
                                                       blocker + "/store.json", env.run_events);
  ActivityRouteFixture f("tok", service);
  auto reply = f.post("t1", Json{{"run_id", "r"}});
  EXPECT_EQ(reply.status, 500) << reply.buffered_body();
  const Json listed = f.get_json("/api/tasks/t1/activity");
  EXPECT_EQ(listed["events"].size(), 1u);
}

TEST(ActivityRoutes, QueriesAndTheirRefusals) {
  ActivityRouteFixture f;
  ASSERT_EQ(f.post("t1", Json{{"run_id", "r"}, {"status", "running"}}).status, 200);
  f.clock.advance(std::chrono::seconds(121));

  const Json progress = f.get_json("/api/tasks/progress?ids=t1,%20t1%20,zz&after_event_id=0");
  ASSERT_EQ(progress["summaries"].size(), 3u);
  EXPECT_EQ(progress["summaries"][0]["stale"], true);
  EXPECT_EQ(progress["summaries"][1], progress["summaries"][0]);
  EXPECT_EQ(progress["summaries"][2]["updated_at"], "2023-11-14T22:15:21Z");
  EXPECT_EQ(progress["next_after_event_id"], 1);

  const Json page = f.get_json("/api/tasks/t1/activity?limit=0&router_run_id=r");
  EXPECT_EQ(page["events"].size(), 1u);
  EXPECT_EQ(page["source"], "ombrel-store");

  for (const char* target : {"/api/tasks/progress", "/api/tasks/progress?ids=a&ids=b",
                             "/api/tasks/t1/activity?limit=x", "/api/tasks/t1/activity?after_event_id=-1"}) {
    auto refused = f.call("GET", target);
    EXPECT_EQ(refused.status, 400) << target;
    EXPECT_TRUE(refused.buffered_body().starts_with("Failed to deserialize query string: ")) << target;
  }
}

}  // namespace
}  // namespace ombrel::tasks
