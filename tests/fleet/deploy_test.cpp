// The deploy routes' handlers with the switch turned on through their
// settings (the running service refuses to start that way): the switch
// parser, the status file's readings, the deploy request's guards in their
// order and the helper, started through the stand-in's sudo, reaped after
// the reply.

#include "fleet/deploy/deploy_helpers.hpp"
#include "fleet/deploy_routes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "records/auth/auth_session.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "tovrin/platform_env.hpp"

namespace ombrel::fleet {
namespace {

namespace ft = test::fake_tovrin;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kDeployOrigin = "https://ombrel.example";
constexpr std::string_view kDeployApprover = "op@example.com";

std::string body_of(const http::Reply& reply) {
  const std::string* text = reply.text_body();
  return text != nullptr ? *text : std::string();
}

std::string outcome(const http::Reply& reply) { return std::to_string(reply.status) + " " + body_of(reply); }

TEST(DeploySwitch, OneParserForStartAndRoutes) {
  EXPECT_FALSE(deploy_endpoint_enabled(std::nullopt));
  for (const char* off : {"", "0", "No", "OFF", "false", " off ", "\tno\n"}) {
    EXPECT_FALSE(deploy_endpoint_enabled(std::string(off))) << '"' << off << '"';
  }
  for (const char* on : {"1", "1 ", "enabled", "yes", "true", "offline", "\xff"}) {
    EXPECT_TRUE(deploy_endpoint_enabled(std::string(on))) << '"' << on << '"';
  }
}

TEST(DeploySwitch, StatusFileAndTokenSettings) {
  EXPECT_EQ(deploy_status_file_path(std::nullopt, "/var/ombrel"), "/var/ombrel/deploy-status.json");
  EXPECT_EQ(deploy_status_file_path(std::string(" /x/status.json "), "/var/ombrel"), " /x/status.json ");
  EXPECT_EQ(deploy_status_file_path(std::string("/x/\xff"), "/var/ombrel"), "/var/ombrel/deploy-status.json");
  EXPECT_EQ(deploy_token_setting(std::string("  s3cret\t")), "s3cret");
  EXPECT_EQ(deploy_token_setting(std::string(" \t ")), std::nullopt);
  EXPECT_EQ(deploy_token_setting(std::string("\xff")), std::nullopt);
  EXPECT_EQ(deploy_token_setting(std::nullopt), std::nullopt);
}

class DeployRoutes : public ::testing::Test {
 protected:
  DeployRoutes() : env_(fake_.env()) {
    auto auth = std::make_shared<auth::AuthConfig>();
    auth->public_url = std::string(kDeployOrigin) + "/";
    auth->same_origin_extra.insert(std::string(kDeployOrigin));
    settings_.enabled = true;
    settings_.token = "s3cret";
    settings_.status_file = (dir_.path() / "deploy-status.json").string();
    settings_.public_url = auth->public_url;
    settings_.auth = auth;
    settings_.approvers.allowed_emails = {std::string(kDeployApprover)};
    settings_.sudo_path = (ft::fakes_dir() / "host_bin" / "sudo").string();
    settings_.script_path = write_script("helper.sh", "true").string();
    settings_.repo_path = "/srv/checkout";
  }

  // A helper script that runs `body`, bounded so it never outlives the test.
  fs::path write_script(const std::string& name, const std::string& body) {
    return dir_.write(name, "#!/bin/bash\n" + body + "\n");
  }

  http::Reply status() { return test::run_sync(get_ombrel_deploy_status(settings_, core::default_blocking_pool())); }
  Json status_json() {
    const http::Reply reply = status();
    EXPECT_EQ(reply.status, 200) << body_of(reply);
    return Json::parse(body_of(reply));
  }

  http::Request deploy_request(std::optional<std::string> token = "s3cret", std::string email = std::string(kDeployApprover),
                               std::string origin = std::string(kDeployOrigin)) {
    http::Request request("POST", "/api/deploy/ombrel");
    if (!origin.empty()) request.headers.add("origin", origin);
    if (token) request.headers.add(std::string(kDeployTokenHeader), *token);
    records::AuthSession session;
    session.sub = "operator";
    session.email = std::move(email);
    request.insert_extension(std::move(session));
    return request;
  }
  http::Reply deploy(http::Request request) {
    return test::run_sync(io_, start_ombrel_deploy(settings_, *helpers_, request));
  }
  // Runs the waiter's work until no helper is left, within a generous bound.
  bool drain_helpers() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (helpers_->running() > 0 && std::chrono::steady_clock::now() < deadline) {
      io_.restart();
      io_.run_for(20ms);
    }
    return helpers_->running() == 0;
  }
  std::vector<Json> sudo_calls() { return ft::read_calls(fake_.home(), "sudo", "call"); }

  ft::FakeTovrin fake_;
  test::PlatformEnv env_;
  test::TempDir dir_;
  DeploySettings settings_;
  boost::asio::io_context io_;
  std::shared_ptr<DeployHelperWaiter> helpers_ = std::make_shared<DeployHelperWaiter>();
};

TEST_F(DeployRoutes, SwitchedOff) {
  settings_.enabled = false;
  EXPECT_EQ(outcome(status()), R"(404 {"error":"Deploy status is unavailable"})");
  EXPECT_EQ(outcome(deploy(deploy_request())),
            R"(403 {"error":"Ombrel deploy endpoint is disabled by OMBREL_DEPLOY_ENDPOINT_ENABLED"})");
  EXPECT_TRUE(sudo_calls().empty());
}

TEST_F(DeployRoutes, StatusFileTable) {
  const std::string required =
      R"("status":"running","phase":"build","message":"m","latest_log":"l","updated_at_local":"a",)"
      R"("updated_at_utc":"b","repo":"/r","service":"ombrel-deploy-helper")";
  // Missing: the default record.
  Json none = status_json();
  EXPECT_EQ(none["status"], "unknown");
  EXPECT_EQ(none["phase"], "idle");
  EXPECT_EQ(none["repo"], "/srv/checkout");
  EXPECT_EQ(none["url"], "https://ombrel.example/");
  EXPECT_EQ(none["service_active"], false);
  EXPECT_FALSE(none.contains("exit_code"));

  dir_.write("deploy-status.json", "{" + required + R"(,"url":"u","exit_code":3,"service_active":true})");
  Json running = status_json();
  EXPECT_EQ(running["exit_code"], 3);
  EXPECT_EQ(running["service_active"], false) << "the file's own flag is not taken";

  std::string active = "{" + required + R"(,"url":"u","service_active":false})";
  active.replace(active.find("running"), 7, "active");
  dir_.write("deploy-status.json", active);
  EXPECT_EQ(status_json()["service_active"], true);

  const struct {
    const char* name;
    std::string text;
    std::string error;
  } refused[] = {
      {"no url", "{" + required + "}", "missing field `url` at line 1 column 156"},
      {"exit_code as text", "{" + required + R"(,"url":"u","exit_code":"1"})",
       "invalid type: string \"1\", expected i32 at line 1 column 181"},
  };
  for (const auto& c : refused) {
    dir_.write("deploy-status.json", c.text);
    const http::Reply reply = status();
    EXPECT_EQ(reply.status, 502) << c.name;
    // The reply boundary shows no folder of the service: the file's name stands.
    EXPECT_EQ(Json::parse(body_of(reply))["error"], "Deploy status file is not valid JSON at deploy-status.json: " + c.error)
        << c.name;
  }

  // What is not a readable UTF-8 regular file within the bound: the default.
  dir_.write("deploy-status.json", "{" + required + ",\"url\":\"\xff\"}");
  EXPECT_EQ(status_json()["status"], "unknown") << "not UTF-8";
  dir_.write("deploy-status.json", "{" + required + R"(,"url":"u")" + std::string(65537, ' ') + "}");
  EXPECT_EQ(status_json()["status"], "unknown") << "over 65536 bytes";
  fs::remove(settings_.status_file);
  ASSERT_EQ(::mkfifo(settings_.status_file.c_str(), 0600), 0);
  EXPECT_EQ(status_json()["status"], "unknown") << "a FIFO";
}

TEST_F(DeployRoutes, GuardsInOrder) {
  const std::string token_refused = R"(403 {"error":"Deploy request token is missing or invalid"})";
  // The origin comes first, even with the right token.
  EXPECT_EQ(outcome(deploy(deploy_request("s3cret", std::string(kDeployApprover), "https://evil.example"))),
            R"(403 {"error":"Deploy request origin host is not allowed"})");
  EXPECT_EQ(outcome(deploy(deploy_request("s3cret", std::string(kDeployApprover), ""))),
            R"(403 {"error":"Deploy request requires same-origin Origin or Referer header"})");
  const struct {
    const char* name;
    std::optional<std::string> configured;
    std::optional<std::string> header;
  } tokens[] = {
      {"none configured", std::nullopt, "s3cret"},
      {"none configured, none sent", std::nullopt, std::nullopt},
      {"missing", "s3cret", std::nullopt},
      {"wrong", "s3cret", "s3cret2"},
      {"a control character", "s3cret", "s3cret\x01"},
      {"not ASCII", "s3cret", "s3cr\xc3\xa9t"},
  };
  for (const auto& c : tokens) {
    settings_.token = c.configured;
    EXPECT_EQ(outcome(deploy(deploy_request(c.header))), token_refused) << c.name;
  }
  settings_.token = "s3cret";
  // The token passes; the caller must still be an approver.
  EXPECT_EQ(outcome(deploy(deploy_request(" \ts3cret ", "someone@example.com"))),
            R"(403 {"error":"approval operator role required"})");
  EXPECT_TRUE(sudo_calls().empty());
}

TEST_F(DeployRoutes, StartsTheHelperAndReapsIt) {
  const fs::path release = dir_.path() / "release";
  const fs::path done = dir_.path() / "done";
  settings_.script_path =
      write_script("helper.sh", "for i in $(seq 600); do [ -e '" + release.string() + "' ] && break; sleep 0.05; done\n"
                                "cat > '" + done.string() + "'")
          .string();
  test::ScopedEnv secrets;
  secrets.set("OMBREL_SESSION_SECRET", "session-secret").set("OMBREL_DEPLOY_TOKEN", "s3cret");

  const http::Reply reply = deploy(deploy_request("\ts3cret "));
  EXPECT_EQ(outcome(reply),
            R"(202 {"ok":true,"status":"accepted","message":"Ombrel deploy requested via the privileged deploy helper",)"
            R"("service":"ombrel-deploy-helper"})");
  auto call = ft::wait_for_call(fake_.home(), [](const Json& c) { return c.value("surface", "") == "sudo"; });
  ASSERT_TRUE(call.has_value());
  // Answered while the helper still runs.
  EXPECT_EQ(helpers_->running(), 1u);
  EXPECT_FALSE(fs::exists(done));
  EXPECT_EQ((*call)["argv"], Json({settings_.sudo_path, "-n", "--", "/bin/bash", settings_.script_path}));
  EXPECT_EQ((*call)["details"]["stdin"], "/dev/null");
  EXPECT_FALSE((*call)["env"].contains("OMBREL_SESSION_SECRET"));
  EXPECT_FALSE((*call)["env"].contains("OMBREL_DEPLOY_TOKEN"));

  std::ofstream(release) << "go";
  ASSERT_TRUE(drain_helpers());
  EXPECT_TRUE(fs::exists(done)) << "the helper ran to its end";
  // Reaped: not even a zombie is left.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string((*call)["pid"].get<int>())));
}

TEST_F(DeployRoutes, StopEndsHelpersStillRunning) {
  settings_.script_path = write_script("helper.sh", "sleep 30").string();
  ASSERT_EQ(deploy(deploy_request()).status, 202);
  auto call = ft::wait_for_call(fake_.home(), [](const Json& c) { return c.value("surface", "") == "sudo"; });
  ASSERT_TRUE(call.has_value());
  helpers_->stop();
  ASSERT_TRUE(drain_helpers());
  // Killed with its group and reaped (the reaping may finish on the pool).
  const std::string proc = "/proc/" + std::to_string((*call)["pid"].get<int>());
  EXPECT_TRUE(test::wait_until([&] { return !fs::exists(proc); }));
  // Started after the stop: ended at once, not kept.
  ASSERT_EQ(deploy(deploy_request()).status, 202);
  EXPECT_EQ(helpers_->running(), 0u);
}

TEST_F(DeployRoutes, HelperThatCannotStart) {
  settings_.sudo_path = (dir_.path() / "no-such-sudo").string();
  EXPECT_EQ(outcome(deploy(deploy_request())),
            R"x(500 {"error":"Failed to start Ombrel deploy helper: No such file or directory (os error 2)"})x");
}

}  // namespace
}  // namespace ombrel::fleet
