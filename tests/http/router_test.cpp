#include "http/routing/router.hpp"

#include "support/async.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrel::http {
namespace {

namespace asio = boost::asio;
using test::run_sync;

// Answers "<name>" followed by " key=value" for each route parameter.
Handler named(std::string name) {
  return [name](Request& request) -> asio::awaitable<Reply> {
    std::string text = name;
    for (const auto& [k, v] : request.params()) text += " " + k + "=" + v;
    co_return text_reply(200, text);
  };
}

Reply call(const Router& router, std::string method, std::string target) {
  Request request(std::move(method), std::move(target));
  return run_sync(router.handle(request));
}

Router api_router() {
  Router r;
  r.get("/", named("root"));
  r.get("/api/sessions", named("list_sessions"));
  r.get("/api/sessions/stats", named("get_session_stats"));
  r.get("/api/sessions/:session_id", named("get_session"));
  r.patch("/api/sessions/:session_id", named("update_session"));
  r.get("/api/collection/voice/sessions/current", named("get_current_voice_session"));
  r.del("/api/collection/voice/sessions/:id", named("end_voice_session"));
  r.post("/api/kanban/tasks/bulk", named("bulk_update_kanban_tasks"));
  r.get("/api/kanban/tasks/:task_id", named("get_kanban_task"));
  r.get("/api/skills/:skill_name/files", named("list_skill_files"));
  r.get("/api/skills/:skill_name/files/*file_path", named("read_skill_file"));
  r.get("/api/tovrin/config/editor", named("get_config_editor"));
  r.post("/api/tovrin/config/editor", named("save_config_editor"));
  r.get("/deep/literal/end", named("literal_branch"));
  r.get("/deep/:x/other", named("param_branch"));
  r.get("/files/special", named("special_file"));
  r.get("/files/*rest", named("any_file"));
  r.fallback(named("fallback"));
  return r;
}

struct MatchCase {
  const char* method;
  const char* target;
  int status;
  const char* body;   // handler name and parameters, or "" for a 405
  const char* allow;  // for 405 replies
};

TEST(Router, MatchingTable) {
  const MatchCase cases[] = {
      {"GET", "/", 200, "root", nullptr},
      {"GET", "/api/sessions", 200, "list_sessions", nullptr},
      {"GET", "/api/sessions?limit=3", 200, "list_sessions", nullptr},
      // Literal before parameter.
      {"GET", "/api/sessions/stats", 200, "get_session_stats", nullptr},
      {"GET", "/api/sessions/abc", 200, "get_session session_id=abc", nullptr},
      // Path before method: no fall-through to the parameter route.
      {"PATCH", "/api/sessions/stats", 405, "", "GET,HEAD"},
      {"PATCH", "/api/sessions/abc", 200, "update_session session_id=abc", nullptr},
      {"GET", "/api/collection/voice/sessions/current", 200, "get_current_voice_session", nullptr},
      {"DELETE", "/api/collection/voice/sessions/current", 405, "", "GET,HEAD"},
      {"DELETE", "/api/collection/voice/sessions/v1", 200, "end_voice_session id=v1", nullptr},
      {"GET", "/api/kanban/tasks/bulk", 405, "", "POST"},
      {"GET", "/api/kanban/tasks/t-1", 200, "get_kanban_task task_id=t-1", nullptr},
      {"DELETE", "/api/tovrin/config/editor", 405, "", "GET,HEAD,POST"},
      {"POST", "/api/tovrin/config/editor", 200, "save_config_editor", nullptr},
      // Rest of path: one or more segments, without the leading slash.
      {"GET", "/api/skills/notes/files/a/b/c.md", 200, "read_skill_file skill_name=notes file_path=a/b/c.md", nullptr},
      {"GET", "/api/skills/notes/files", 200, "list_skill_files skill_name=notes", nullptr},
      {"GET", "/api/skills/notes/files/", 200, "fallback", nullptr},
      // Matching is on the raw path; parameters are decoded afterwards.
      {"GET", "/api/sessions/st%61ts", 200, "get_session session_id=stats", nullptr},
      {"GET", "/api/sessions/a%20b%2Fc+d", 200, "get_session session_id=a b/c+d", nullptr},
      {"GET", "/api/skills/n%2Fx/files/d%20ir/f%25.md", 200, "read_skill_file skill_name=n/x file_path=d ir/f%.md",
       nullptr},
      // No trailing-slash tolerance, no empty parameters.
      {"GET", "/api/sessions/", 200, "fallback", nullptr},
      {"GET", "/api/sessions//", 200, "fallback", nullptr},
      {"GET", "/API/sessions", 200, "fallback", nullptr},
      // A literal branch that dead-ends gives the parameter branch its turn.
      {"GET", "/deep/literal/end", 200, "literal_branch", nullptr},
      {"GET", "/deep/literal/other", 200, "param_branch x=literal", nullptr},
      // Literal before rest.
      {"GET", "/files/special", 200, "special_file", nullptr},
      {"GET", "/files/special/x", 200, "any_file rest=special/x", nullptr},
      {"GET", "/files/a", 200, "any_file rest=a", nullptr},
      {"GET", "/nowhere", 200, "fallback", nullptr},
  };
  Router router = api_router();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Reply reply = call(router, c.method, c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.buffered_body(), c.body);
    if (c.allow) {
      EXPECT_EQ(reply.headers.get("allow").value_or("<none>"), c.allow);
    }
  }
}

TEST(Router, HeadRunsTheGetHandlerUnlessHeadIsRegistered) {
  Router router = api_router();
  EXPECT_EQ(call(router, "HEAD", "/api/sessions").buffered_body(), "list_sessions");
  router.route("HEAD", "/api/sessions", named("own_head"));
  EXPECT_EQ(call(router, "HEAD", "/api/sessions").buffered_body(), "own_head");
  // An explicit HEAD is listed once.
  EXPECT_EQ(call(router, "PUT", "/api/sessions").headers.get("allow").value_or(""), "GET,HEAD");
  // HEAD on a POST-only path is not allowed.
  EXPECT_EQ(call(router, "HEAD", "/api/kanban/tasks/bulk").status, 405);
}

TEST(Router, AnyMethodRouteTakesEveryMethodWithoutItsOwnHandler) {
  Router router;
  router.any("/api", named("gate"));
  router.any("/api/*path", named("gate"));
  router.post("/api/pairing/initiate", named("initiate_pairing"));
  EXPECT_EQ(call(router, "DELETE", "/api").buffered_body(), "gate");
  EXPECT_EQ(call(router, "PUT", "/api/x/y").buffered_body(), "gate path=x/y");
  EXPECT_EQ(call(router, "POST", "/api/pairing/initiate").buffered_body(), "initiate_pairing");
  EXPECT_EQ(call(router, "GET", "/api/pairing/initiate").status, 405);
}

TEST(Router, RegistrationDefectsAreRefused) {
  auto fails = [](auto build) {
    Router r;
    EXPECT_THROW(build(r), RouteError);
  };
  fails([](Router& r) { r.get("api/x", named("x")); });
  fails([](Router& r) { r.get("", named("x")); });
  fails([](Router& r) {
    r.get("/a", named("x"));
    r.get("/a", named("y"));
  });
  fails([](Router& r) {
    r.get("/x/:a", named("x"));
    r.get("/x/:b/y", named("y"));
  });
  fails([](Router& r) {
    r.get("/x/:a", named("x"));
    r.get("/x/*rest", named("y"));
  });
  fails([](Router& r) {
    r.get("/x/*rest", named("x"));
    r.get("/x/:a", named("y"));
  });
  fails([](Router& r) { r.get("/x/*rest/y", named("x")); });
  fails([](Router& r) { r.get("/x/:", named("x")); });
  fails([](Router& r) {
    Router other;
    other.get("/a", named("y"));
    r.get("/a", named("x"));
    r.merge(other);
  });
  fails([](Router& r) {
    Router other;
    other.fallback(named("f2"));
    r.fallback(named("f1"));
    r.merge(other);
  });
  fails([](Router& r) {
    Router other;
    other.layer([](Request& req, Next next) { return next(req); });
    r.merge(other);
  });
  // The message names the route.
  try {
    Router r;
    r.get("/a", named("x"));
    r.get("/a", named("y"));
    ADD_FAILURE() << "a second GET /a was accepted";
  } catch (const RouteError& e) {
    EXPECT_NE(std::string(e.what()).find("GET /a"), std::string::npos) << e.what();
  }
}

TEST(Router, MergeCombinesMethodSetsAndKeepsTheFallback) {
  Router main_router;
  main_router.get("/api/tovrin/config/editor", named("get_config_editor"));
  main_router.fallback(named("static"));
  Router group;
  group.post("/api/tovrin/config/editor", named("save_config_editor"));
  group.get("/api/plugins/control", named("get_plugins"));
  Router app;
  app.get("/health", named("health"));
  app.merge(group);
  app.merge(main_router);
  EXPECT_EQ(call(app, "POST", "/api/tovrin/config/editor").buffered_body(), "save_config_editor");
  EXPECT_EQ(call(app, "GET", "/api/tovrin/config/editor").buffered_body(), "get_config_editor");
  EXPECT_EQ(call(app, "GET", "/api/plugins/control").buffered_body(), "get_plugins");
  EXPECT_EQ(call(app, "GET", "/health").buffered_body(), "health");
  EXPECT_EQ(call(app, "GET", "/elsewhere").buffered_body(), "static");
  // A copy is independent of the original.
  Router copy = app;
  copy.get("/only-in-copy", named("copy"));
  EXPECT_EQ(call(copy, "GET", "/only-in-copy").buffered_body(), "copy");
  EXPECT_EQ(call(app, "GET", "/only-in-copy").buffered_body(), "static");
}

// Appends its tag to the "x-trace" header of the reply, so a test can see
// which layers a reply passed and in what order.
Middleware tag(std::string name) {
  return [name](Request& request, Next next) -> asio::awaitable<Reply> {
    Reply reply = co_await next(request);
    std::string trace(reply.headers.get("x-trace").value_or(""));
    reply.headers.set("x-trace", trace + (trace.empty() ? "" : ",") + name);
    co_return reply;
  };
}

TEST(Router, RouteLayersWrapRoutesAndTheir405ButNeverTheFallback) {
  Router router;
  router.get("/api/config", named("get_config"));
  router.fallback(named("static"));
  router.route_layer(tag("audit"));
  router.route_layer(tag("auth"));
  router.get("/late", named("late"));
  router.layer(tag("cors"));
  router.layer(tag("redaction"));

  struct Case {
    const char* method;
    const char* target;
    const char* trace;
  };
  const Case cases[] = {
      {"GET", "/api/config", "audit,auth,cors,redaction"},
      {"PUT", "/api/config", "audit,auth,cors,redaction"},  // the 405 too
      {"GET", "/late", "cors,redaction"},                   // registered after the route layers
      {"GET", "/elsewhere", "cors,redaction"},              // the fallback
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_EQ(call(router, c.method, c.target).headers.get("x-trace").value_or(""), c.trace);
  }
}

TEST(Router, ALayerMayAnswerItselfAndAttachExtensions) {
  struct Principal {
    std::string name;
  };
  Router router;
  router.get("/me", [](Request& request) -> asio::awaitable<Reply> {
    const auto* p = request.extension<Principal>();
    co_return text_reply(200, p ? p->name : "nobody");
  });
  router.route_layer([](Request& request, Next next) -> asio::awaitable<Reply> {
    if (!request.headers.get("cookie")) co_return error_response(401, "authentication required");
    request.insert_extension(Principal{"operator"});
    co_return co_await next(request);
  });
  EXPECT_EQ(call(router, "GET", "/me").status, 401);
  EXPECT_EQ(call(router, "POST", "/me").status, 401);  // the layer stands before the 405 as well
  Request request("GET", "/me");
  request.headers.add("Cookie", "s=1");
  EXPECT_EQ(run_sync(router.handle(request)).buffered_body(), "operator");
}

TEST(Router, BodyLimitsCoverExactlyTheirGroup) {
  Router oauth;
  oauth.post("/api/mcp/oauth/start", named("start"));
  oauth.body_limit(16384);
  Router messages;
  messages.post("/api/messages", named("send"));
  messages.body_limit(62914560);
  messages.body_limit(1);  // an outer limit does not override the group's own
  Router app;
  app.post("/api/tasks", named("create_task"));
  app.merge(oauth);
  app.merge(messages);
  app.post("/api/later", named("later"));

  auto limit = [&](std::string method, std::string target) {
    Request request(std::move(method), std::move(target));
    app.prepare(request);
    return request.body_limit();
  };
  EXPECT_EQ(limit("POST", "/api/mcp/oauth/start"), 16384u);
  EXPECT_EQ(limit("POST", "/api/messages"), 62914560u);
  EXPECT_EQ(limit("POST", "/api/tasks"), kDefaultBodyLimit);
  EXPECT_EQ(limit("POST", "/api/later"), kDefaultBodyLimit);
  EXPECT_EQ(limit("GET", "/nowhere"), kDefaultBodyLimit);

  Request over("POST", "/api/mcp/oauth/start");
  over.mark_body_limit_exceeded();
  auto body = read_body(over);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().status, 413);
  EXPECT_EQ(body.error().buffered_body(), "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(body.error().content_type().value_or(""), "text/plain; charset=utf-8");
}

TEST(Router, PrepareRecordsPatternAndParameters) {
  Router router = api_router();
  Request request("GET", "/api/skills/notes/files/x%2Fy?raw=1");
  router.prepare(request);
  EXPECT_EQ(request.route_pattern(), "/api/skills/:skill_name/files/*file_path");
  EXPECT_EQ(request.param("skill_name").value_or(""), "notes");
  EXPECT_EQ(request.param("file_path").value_or(""), "x/y");
  EXPECT_EQ(request.path(), "/api/skills/notes/files/x%2Fy");
  EXPECT_EQ(request.query(), "raw=1");
  Request unmatched("GET", "/zzz");
  router.prepare(unmatched);
  EXPECT_EQ(unmatched.route_pattern(), "");
}

TEST(Request, TargetSplitsIntoPathAndQuery) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
    bool has_query;
  };
  const Case cases[] = {
      {"/a/b?x=1&y=2", "/a/b", "x=1&y=2", true},
      {"/a?", "/a", "", true},
      {"/a?b?c", "/a", "b?c", true},
      {"/", "/", "", false},
      {"http://example.test/p/q?z", "/p/q", "z", true},
      {"http://example.test", "", "", false},
  };
  for (const auto& c : cases) {
    Request r("GET", c.target);
    EXPECT_EQ(r.path(), c.path) << c.target;
    EXPECT_EQ(r.query(), c.query) << c.target;
    EXPECT_EQ(r.has_query(), c.has_query) << c.target;
  }
}

}  // namespace
}  // namespace ombrel::http
