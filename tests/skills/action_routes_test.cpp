// The Skills page's actions and the skills hub through the router and the
// reply boundary, against the stand-in's `tovrin` and its interpreter with
// its hub module: what reaches each child, what comes back, what an
// uninstall removes.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/process/groups.hpp"
#include "http/redaction/redaction_boundary.hpp"
#include "http/routing/route_sets.hpp"
#include "redaction/json_redaction.hpp"
#include "skills/service.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"
#include "support/scoped_env.hpp"
#include "support/service_context.hpp"
#include "support/wait.hpp"

namespace ombrel::skills::action_routes_test {
namespace {

namespace fs = std::filesystem;
namespace ft = test::fake_tovrin;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "sk-abcdefgh12345678";
constexpr std::string_view kHubModule = "tools.skills_hub";

Json hub_rule(std::string function, Json effect) {
  return {{"id", "hub-" + function},
          {"surface", "module"},
          {"match", {{"module", kHubModule}, {"function", std::move(function)}}},
          {"do", std::move(effect)}};
}

// The service on a stand-in platform whose environment the test process
// has taken (so `tovrin` is found on PATH as the service finds it), with a
// secret of the service's own that no child may see.
class SkillActions : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [name, value] : platform.env()) env.set(name, value);
    env.set("OMBREL_SESSION_SECRET", "dummy-session-secret");
    service = std::make_shared<SkillsService>(
        context, nullptr, std::make_shared<const tovrin::Layout>(test::layout_of(platform.env())), 1.0);
    http::RouteSets sets{main, open, owner};
    service->register_routes(sets);
    main.layer(http::redaction_boundary_middleware());
  }

  http::Reply send(std::string method, std::string target, std::optional<Json> body = std::nullopt) {
    return test::run_sync(send_async(std::move(method), std::move(target), std::move(body)));
  }
  boost::asio::awaitable<http::Reply> send_async(std::string method, std::string target, std::optional<Json> body) {
    http::Request request(std::move(method), std::move(target));
    if (body) {
      request.headers.set("content-type", "application/json");
      request.body = body->dump();
    }
    co_return co_await main.handle(request);
  }
  void rules(Json list) { ft::set_rules(platform.home(), std::move(list)); }
  std::vector<Json> calls(std::string_view surface) { return ft::read_calls(platform.home(), surface, "call"); }
  // What the last child of `surface` was given after its program (and, for
  // the interpreter, after "-c" and the script).
  Json last_args(std::string_view surface) {
    auto all = calls(surface);
    if (all.empty()) return Json();
    Json argv = all.back()["argv"];
    argv.erase(argv.begin(), argv.begin() + (surface == "interp" ? 3 : 1));
    return argv;
  }
  fs::path skills() const { return platform.home().tovrin_home / "skills"; }
  void write(const fs::path& relative, std::string_view text) const {
    fs::create_directories((skills() / relative).parent_path());
    std::ofstream(skills() / relative) << text;
  }

  ft::FakeTovrin platform;
  test::ScopedEnv env;
  test::TestServiceContext context;
  std::shared_ptr<SkillsService> service;
  http::Router main, open, owner;
};

Json body_of(const http::Reply& reply) { return Json::parse(reply.buffered_body()); }

TEST_F(SkillActions, CheckAndUpdateRunThePlatformsCommand) {
  struct Case {
    std::string name;
    std::string target;
    Json rule;
    int status;
    Json args;  // null: no child
    bool ok = true;
  };
  const Json failing = {{"stdout", "checked\n"}, {"stderr", "token " + std::string(kToken) + "\n"}, {"exit", 3}};
  const std::vector<Case> cases = {
      {"check", "/api/skills/git/check", Json(), 200, {"skills", "check", "git"}},
      {"category skill", "/api/skills/tools%2Fgit/update", Json(), 200, {"skills", "update", "tools/git"}},
      {"exit 3", "/api/skills/git/check", failing, 200, {"skills", "check", "git"}, false},
      {"option-like name", "/api/skills/-x/check", Json(), 400, Json()},
      {"option-like update", "/api/skills/--all/update", Json(), 400, Json()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rules(c.rule.is_null() ? Json::array()
                           : Json::array({{{"id", "r"}, {"surface", "cli"}, {"match", Json::object()}, {"do", c.rule}}}));
    const auto before = calls("cli").size();
    auto reply = send("POST", c.target);
    ASSERT_EQ(reply.status, c.status) << reply.buffered_body();
    if (c.args.is_null()) {
      EXPECT_EQ(body_of(reply)["error"], "Invalid skill name");
      EXPECT_EQ(calls("cli").size(), before);
      continue;
    }
    EXPECT_EQ(last_args("cli"), c.args);
    const Json result = body_of(reply);
    EXPECT_EQ(result["ok"], c.ok);
    std::string command = "tovrin";
    for (const auto& a : c.args) command += " " + a.get<std::string>();
    EXPECT_EQ(result["command"], command);
    EXPECT_EQ(result["stderr"].get<std::string>().find(kToken), std::string::npos) << result;
    EXPECT_FALSE(calls("cli").back()["env"].contains("OMBREL_SESSION_SECRET"));
  }
  env.set("PATH", (platform.home().home / "no-bin").string());
  auto missing = send("POST", "/api/skills/git/check");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(body_of(missing)["error"], "Failed to run tovrin skills command: No such file or directory (os error 2)");
}

TEST_F(SkillActions, UninstallRemovesOnlyTheSkillsOwnFolder) {
  write("tools/git/SKILL.md", "git\n");
  write("tools/git/scripts/run.sh", "echo\n");
  write("tools/lint/SKILL.md", "lint\n");
  write("docker/SKILL.md", "docker\n");
  write("docker/nested/SKILL.md", "nested\n");
  write("bundled/SKILL.md", "bundled\n");
  write("tools/packaged/SKILL.md", "packaged\n");
  write(".bundled_manifest", "bundled: 1\npackaged: 1\n");
  // A link in the skill to a folder outside it: the link goes, its target stays.
  const fs::path outside = platform.home().home / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "keep\n";
  fs::create_directory_symlink(outside, skills() / "tools/git/linked");

  const struct {
    std::string target;
    int status;
    std::string error;
  } refused[] = {
      {"/api/skills/bundled", 403, "Cannot uninstall bundled skills. Use hide instead."},
      {"/api/skills/tools%2Fpackaged", 403, "Cannot uninstall bundled skills. Use hide instead."},
      {"/api/skills/.", 404, "Skill not found: ."},
      {"/api/skills/tools", 404, "Skill not found: tools"},
      {"/api/skills/..%2F..%2Foutside", 403, "Access denied"},
      {"/api/skills/missing", 404, "Skill not found: missing"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.target);
    auto reply = send("DELETE", r.target);
    EXPECT_EQ(reply.status, r.status) << reply.buffered_body();
    EXPECT_EQ(body_of(reply)["error"], r.error);
  }
  EXPECT_TRUE(fs::exists(skills() / "bundled/SKILL.md"));
  EXPECT_TRUE(fs::exists(skills() / "tools/packaged/SKILL.md"));
  EXPECT_TRUE(fs::exists(skills() / ".bundled_manifest"));

  auto removed = send("DELETE", "/api/skills/tools%2Fgit");
  ASSERT_EQ(removed.status, 200) << removed.buffered_body();
  const std::string dir = fs::canonical(skills()).string() + "/tools/git";
  EXPECT_EQ(body_of(removed), redaction::sanitize_json_for_display(Json{{"ok", true}, {"removed", dir}}));
  EXPECT_EQ(removed.buffered_body().substr(0, 11), R"({"ok":true,)");
  EXPECT_FALSE(fs::exists(skills() / "tools/git"));
  EXPECT_TRUE(fs::exists(skills() / "tools/lint/SKILL.md"));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));

  // A first-level skill goes with the skills nested below it.
  ASSERT_EQ(send("DELETE", "/api/skills/docker").status, 200);
  EXPECT_FALSE(fs::exists(skills() / "docker"));

  // A skill named through a link: the link goes, the folder it names stays.
  fs::create_directory_symlink("lint", skills() / "tools/alias");
  auto unlinked = send("DELETE", "/api/skills/tools%2Falias");
  ASSERT_EQ(unlinked.status, 200) << unlinked.buffered_body();
  const std::string link = fs::canonical(skills()).string() + "/tools/alias";
  EXPECT_EQ(body_of(unlinked), redaction::sanitize_json_for_display(Json{{"ok", true}, {"removed", link}}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(skills() / "tools/alias")));
  EXPECT_TRUE(fs::exists(skills() / "tools/lint/SKILL.md"));

  std::vector<std::string> listed;
  for (const auto& s : body_of(send("GET", "/api/skills"))) listed.push_back(s["name"]);
  EXPECT_EQ(listed, (std::vector<std::string>{"bundled", "tools/lint", "tools/packaged"}));
}

TEST_F(SkillActions, HubCommandsPassTheirValueAsOneArgument) {
  const struct {
    std::string path;
    Json body;
    int status;
    Json args;  // null: refused before any child
    std::string text;
  } cases[] = {
      {"search", {{"query", "git tools"}}, 200, {"skills", "search", "git tools"}, "skills search: git tools\n"},
      {"search", {{"query", ""}}, 200, {"skills", "search", ""}, ""},
      {"inspect", {{"identifier", "official/git"}}, 200, {"skills", "inspect", "official/git"}, ""},
      {"install", {{"identifier", "official/git"}}, 200, {"skills", "install", "official/git", "--yes"},
       "Installed official/git\n"},
      {"search", {{"query", "-rf"}}, 400, Json(), "Invalid hub query"},
      {"inspect", {{"identifier", "--help"}}, 400, Json(), "Invalid hub identifier"},
      {"install", {{"identifier", "-x"}}, 400, Json(), "Invalid hub identifier"},
      {"install", {{"name", "x"}}, 422, Json(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body.dump());
    const auto before = calls("cli").size();
    auto reply = send("POST", "/api/skills/hub/" + c.path, c.body);
    ASSERT_EQ(reply.status, c.status) << reply.buffered_body();
    if (c.args.is_null()) {
      if (c.status == 400) EXPECT_EQ(body_of(reply)["error"], c.text);
      EXPECT_EQ(calls("cli").size(), before);
      continue;
    }
    EXPECT_EQ(last_args("cli"), c.args);
    if (!c.text.empty()) EXPECT_EQ(body_of(reply)["stdout"], c.text);
  }
  EXPECT_EQ(body_of(send("POST", "/api/skills/hub/install", Json{{"identifier", "a/b"}}))["command"],
            "tovrin skills install a/b --yes");
}

TEST_F(SkillActions, BrowseArgumentsAfterTheRequestsDefaultsAndLimits) {
  const struct {
    Json body;
    int status;
    Json args;  // null: refused before any child
  } cases[] = {
      {Json::object(), 200, {"1", "20", "all"}},
      {{{"page", nullptr}, {"size", nullptr}, {"source", nullptr}}, 200, {"1", "20", "all"}},
      {{{"page", 0}, {"size", 500}}, 200, {"1", "100", "all"}},
      {{{"size", 0}, {"source", "github"}}, 200, {"1", "1", "github"}},
      {{{"page", 7}, {"size", 3}}, 200, {"7", "3", "all"}},
      {{{"page", -1}}, 422, Json()},
      {{{"size", 1.5}}, 422, Json()},
      {{{"source", "-x"}}, 400, Json()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    const auto before = calls("interp").size();
    auto reply = send("POST", "/api/skills/hub/browse-structured", c.body);
    ASSERT_EQ(reply.status, c.status) << reply.buffered_body();
    if (c.args.is_null()) {
      EXPECT_EQ(calls("interp").size(), before);
      continue;
    }
    EXPECT_EQ(last_args("interp"), c.args);
  }
}

// The scripts against the stand-in's hub: the child as started, and its
// value answered with every object's keys in byte order.
TEST_F(SkillActions, StructuredHubRepliesAndTheirChild) {
  env.set("PYTHONPATH", "/nonexistent/service-path");
  auto browsed = send("POST", "/api/skills/hub/browse-structured", Json{{"page", 9}});
  ASSERT_EQ(browsed.status, 200) << browsed.buffered_body();
  EXPECT_EQ(browsed.buffered_body().substr(0, 9), R"({"items":)");
  Json reply = body_of(browsed);
  EXPECT_EQ(reply["page"], 1);
  EXPECT_EQ(reply["total"], 7);
  EXPECT_EQ(reply["items"][1]["name"], "git");
  EXPECT_EQ(reply["items"][1]["trust_level"], "builtin");  // over the community one

  const Json call = calls("interp").back();
  const std::string home = platform.home().home.string();
  EXPECT_EQ(call["argv"][0], home + "/.tovrin/tovrin-agent/venv/bin/python");
  EXPECT_EQ(call["argv"][1], "-c");
  EXPECT_EQ(call["env"]["HOME"], home);
  EXPECT_EQ(call["env"]["TOVRIN_HOME"], home + "/.tovrin");
  EXPECT_EQ(call["env"]["PYTHONPATH"], "/nonexistent/service-path");  // the service's own, unchanged
  EXPECT_FALSE(call["env"].contains("OMBREL_SESSION_SECRET"));
  EXPECT_EQ(call["cwd"], fs::current_path().string());
  EXPECT_EQ(call["pgid"], call["pid"]);

  rules(Json::array({hub_rule("create_source_router", {{"variant", "many"}})}));
  reply = body_of(send("POST", "/api/skills/hub/browse-structured", Json{{"page", 9}, {"size", 20}}));
  EXPECT_EQ(reply["page"], 3);
  EXPECT_EQ(reply["total_pages"], 3);
  EXPECT_EQ(reply["items"].size(), 5u);

  auto searched = send("POST", "/api/skills/hub/search-structured", Json{{"query", "git"}});
  ASSERT_EQ(searched.status, 200) << searched.buffered_body();
  EXPECT_EQ(last_args("interp"), Json::array({"git"}));
  EXPECT_TRUE(body_of(searched).is_array());
}

TEST_F(SkillActions, StructuredHubFailures) {
  const std::string traceback_token = "sk-hubtraceback12345678";
  const struct {
    std::string name;
    std::string route;
    Json rule;
    int status;
    std::string prefix;
  } cases[] = {
      {"exit 1 with a token", "browse", hub_rule("create_source_router", {{"raise", {{"message", traceback_token}}}}),
       502, "Skills hub browse failed: Traceback (most recent call last):"},
      {"exit 1 on search", "search", hub_rule("unified_search", {{"exit", 1}, {"stderr", "hub down\n"}}), 502,
       "Skills hub search failed: hub down\n"},
      {"an extra line", "search", hub_rule("unified_search", {{"stdout", "warming up\n"}, {"default", true}}), 500,
       "Failed to decode hub search JSON: "},
      {"an extra line", "browse", hub_rule("create_source_router", {{"stdout", "warming up\n"}, {"default", true}}),
       500, "Failed to decode hub browse JSON: "},
      // Past the 8 MiB kept of a stream: what was kept is no whole value.
      {"a flood", "browse", hub_rule("create_source_router", {{"stdout", {{"bytes", 9 * 1024 * 1024}}}}), 500,
       "Failed to decode hub browse JSON: output longer than 8388608 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.route);
    rules(Json::array({c.rule}));
    auto reply = send("POST", "/api/skills/hub/" + c.route + "-structured",
                      c.route == "search" ? Json{{"query", "git"}} : Json::object());
    ASSERT_EQ(reply.status, c.status) << reply.buffered_body();
    const std::string error = body_of(reply)["error"];
    EXPECT_TRUE(error.starts_with(c.prefix)) << error;
    EXPECT_EQ(error.find(traceback_token), std::string::npos) << error;
  }

  const auto before = calls("interp").size();
  auto refused = send("POST", "/api/skills/hub/search-structured", Json{{"query", "-rf"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(body_of(refused)["error"], "Invalid hub query");
  EXPECT_EQ(calls("interp").size(), before);

  fs::remove(platform.home().install / "venv/bin/python");
  for (const std::string route : {"search", "browse"}) {
    auto missing = send("POST", "/api/skills/hub/" + route + "-structured", Json{{"query", "git"}});
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(body_of(missing)["error"], "Failed to " + route + " skills hub: No such file or directory (os error 2)");
  }
}

// A script that sleeps past its bound (600 s on the context's clock, moved
// here by the test) is answered 500 and leaves no process behind.
TEST_F(SkillActions, AHubScriptPastItsBoundIsEndedWithItsGroup) {
  rules(Json::array({hub_rule("create_source_router", {{"sleep", 100}})}));
  auto answer = std::async(std::launch::async, [&] {
    return test::run_sync(send_async("POST", "/api/skills/hub/browse-structured", Json::object()));
  });
  auto started = ft::wait_for_call(
      platform.home(),
      [](const Json& r) { return r.value("kind", "") == "call" && r.value("rule", Json()) == "hub-create_source_router"; },
      60s);
  ASSERT_TRUE(started);
  const pid_t group = calls("interp").back()["pgid"].get<pid_t>();
  ASSERT_TRUE(test::wait_until([&] {
    context.clock().advance(601s);
    return answer.wait_for(0s) == std::future_status::ready;
  }));
  auto reply = answer.get();
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(body_of(reply)["error"], "Failed to browse skills hub: timed out after 600 seconds");
  EXPECT_TRUE(test::wait_until([&] { return !core::process::group_runs(group); }));
}

}  // namespace
}  // namespace ombrel::skills::action_routes_test
