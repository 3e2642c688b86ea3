// The webhook routes over HTTP against the stand-in's `tovrin webhook` and
// its subscriptions file.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "admin/admin_fixture.hpp"
#include "admin/webhooks/webhook_commands.hpp"
#include "admin/webhooks/webhook_routes.hpp"
#include "support/async.hpp"
#include "support/wait.hpp"
#include "support/scoped_env.hpp"

namespace ombrel::admin::testing {
namespace {

constexpr std::string_view kSecret = "dummy-webhook-s3cret";

class WebhookRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The routes start `tovrin` from the service's own environment.
    for (const auto& [name, value] : server.env) env.set(name, value);
  }
  std::filesystem::path subscriptions() const { return server.tovrin_dir() / "webhook_subscriptions.json"; }
  void script(const Json& effect) {
    server.rules(Json::array({{{"id", "w"}, {"surface", "cli"}, {"do", effect}}}));
  }
  void no_tovrin() { env.set("PATH", server.auth_dir.str() + "/no-bin"); }
  // The arguments of the last `tovrin` call, after the program.
  Json last_args() {
    auto calls = ft::read_calls(server.platform.home(), "cli", "call");
    if (calls.empty()) return nullptr;
    Json argv = calls.back()["argv"];
    argv.erase(argv.begin());
    return argv;
  }
  // The evidence members of a reply, ready to be merged into a body.
  static Json evidence_of(const Json& reply) {
    return {{"evidence_token", reply["evidence_token"]}, {"evidence_checked_at", reply["evidence_checked_at"]}};
  }
  Json listing() { return server.ok("GET", "/api/webhooks"); }
  static Json with(Json body, const Json& extra) {
    body.update(extra);
    return body;
  }

  AdminServer server;
  ombrel::test::ScopedEnv env;
};

TEST_F(WebhookRoutes, ListingWithoutTheExecutableStillReadsTheFile) {
  server.put(subscriptions(),
             R"({"b": {"description": "Bee", "events": ["push", 3, "pull"], "skills": "no", "deliver": "",
                 "deliver_extra": {"chat_id": "42"}, "deliver_only": true, "created_at": "2026-01-01",
                 "secret": "dummy-webhook-s3cret", "prompt": "p"},
                 "a": "just a string", "B": {"deliver_extra": {"chat_id": 7}, "deliver_only": "yes"}})");
  no_tovrin();
  Json reply = listing();
  ASSERT_TRUE(reply.is_object());
  EXPECT_FALSE(reply["enabled"]);
  EXPECT_TRUE(reply["status"].get<std::string>().starts_with("Unable to run tovrin webhook list: ")) << reply;
  EXPECT_EQ(reply["setup_hint"], "Install or expose the tovrin CLI to manage webhooks from Ombrel.");
  EXPECT_EQ(reply["evidence_token"].get<std::string>().size(), 36u);
  EXPECT_TRUE(reply["evidence_checked_at"].get<std::string>().ends_with("Z"));
  const Json defaults = {{"description", ""}, {"events", Json::array()}, {"skills", Json::array()},
                         {"deliver", "log"},  {"deliver_chat_id", nullptr}, {"deliver_only", false},
                         {"verification_status", "platform disabled"}, {"created_at", nullptr},
                         {"last_events", Json::array()}};
  auto view = [&](const std::string& name, const Json& fields) {
    Json v = {{"name", name}, {"route", "http://127.0.0.1:8644/webhooks/" + name}};
    for (auto& [k, value] : with(defaults, fields).items()) v[k] = value;
    v["cli_fallback"] = "tovrin webhook test " + name;
    return v;
  };
  const Json expected = Json::array({
      view("B", Json::object()),
      view("a", Json::object()),
      view("b", {{"description", "Bee"}, {"events", {"push", "pull"}}, {"deliver", ""}, {"deliver_chat_id", "42"},
                 {"deliver_only", true}, {"created_at", "2026-01-01"}}),
  });
  EXPECT_EQ(reply["subscriptions"], expected);
  // The keys in their order, and nothing else read from the file.
  auto raw = server.call("GET", "/api/webhooks", {}, kSameOrigin);
  EXPECT_NE(raw.body.find(R"({"name":"B","route":"http://127.0.0.1:8644/webhooks/B","description":"","events":[],)"
                          R"("skills":[],"deliver":"log","deliver_chat_id":null,"deliver_only":false,)"
                          R"("verification_status":"platform disabled","created_at":null,"last_events":[],)"
                          R"("cli_fallback":"tovrin webhook test B"})"),
            std::string::npos)
      << raw.body;
  EXPECT_EQ(raw.body.find(kSecret), std::string::npos);
  EXPECT_TRUE(raw.body.starts_with(R"({"enabled":false,"status":)")) << raw.body;
}

TEST_F(WebhookRoutes, ListingStatusFromTheCommand) {
  struct Case {
    std::string name;
    Json effect;
    std::string status;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"disabled", {{"stderr", "  Webhook platform is not enabled; run setup\n"}, {"exit", 1}},
       "Webhook platform is not enabled; run setup", false},
      {"silent", {{"exit", 0}}, "Webhook CLI returned no output", true},
      {"password line", {{"stdout", "hooks: 1\nadmin password is x\n"}},
       "hooks: 1\n[REDACTED sensitive webhook output]", true},
  };
  server.put(subscriptions(), R"({"one": {}})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.effect);
    Json reply = listing();
    EXPECT_EQ(reply["status"], c.status);
    EXPECT_EQ(reply["enabled"], c.enabled);
    EXPECT_EQ(reply["setup_hint"], c.enabled ? Json(nullptr) : Json(c.status));
    EXPECT_EQ(reply["subscriptions"][0]["verification_status"], c.enabled ? "configured" : "platform disabled");
    EXPECT_EQ(last_args(), Json({"webhook", "list"}));
  }
  for (std::string text : {"", "not json", "[1, 2]"}) {
    SCOPED_TRACE(text);
    if (text.empty()) std::filesystem::remove(subscriptions());
    else server.put(subscriptions(), text);
    EXPECT_EQ(listing()["subscriptions"], Json::array());
  }
}

TEST_F(WebhookRoutes, SubscribeTestAndRemoveWithEvidence) {
  Json list = listing();
  Json body = with({{"name", "  My Hook "},
                    {"prompt", "   "},
                    {"events", {"push", "pull_request"}},
                    {"description", " Orders "},
                    {"skills", {"a", " b"}},
                    {"deliver", "telegram"},
                    {"deliver_chat_id", " 99 "},
                    {"secret", std::string(" ") + std::string(kSecret)},
                    {"deliver_only", true}},
                   evidence_of(list));
  auto made_raw = server.call("POST", "/api/webhooks", body.dump());
  ASSERT_EQ(made_raw.status, 200) << made_raw.body;
  EXPECT_EQ(made_raw.body.find(kSecret), std::string::npos);
  Json made = Json::parse(made_raw.body);
  EXPECT_EQ(last_args(), Json({"webhook", "subscribe", "my-hook", "--events", "push,pull_request", "--description",
                               "Orders", "--skills", "a, b", "--deliver", "telegram", "--deliver-chat-id", "99",
                               "--secret", kSecret, "--deliver-only"}));
  EXPECT_EQ(made["command"],
            "tovrin webhook subscribe my-hook --events push,pull_request --description Orders --skills 'a, b' "
            "--deliver telegram --deliver-chat-id 99 --secret '[REDACTED]' --deliver-only");
  EXPECT_NE(made["evidence_token"], list["evidence_token"]);

  Json after = listing();
  ASSERT_EQ(after["subscriptions"].size(), 1u);
  EXPECT_EQ(after["subscriptions"][0]["name"], "my-hook");
  EXPECT_EQ(after["subscriptions"][0]["deliver_chat_id"], "99");
  EXPECT_EQ(after.dump().find(kSecret), std::string::npos);

  // The token of the change's reply serves the next change.
  struct TestCase {
    Json payload;
    Json args;
  };
  const std::vector<TestCase> tests = {
      {"  {\"event\": \"push\"}\n", {"webhook", "test", "my-hook", "--payload", "{\"event\": \"push\"}"}},
      {"   ", {"webhook", "test", "my-hook"}},
      {nullptr, {"webhook", "test", "my-hook"}},
  };
  Json evidence = evidence_of(made);
  for (const auto& t : tests) {
    SCOPED_TRACE(t.payload.dump());
    Json sent = server.ok("POST", "/api/webhooks/My%20Hook/test", with({{"payload", t.payload}}, evidence));
    EXPECT_EQ(last_args(), t.args);
    if (t.args.size() > 3) EXPECT_EQ(sent["command"], "tovrin webhook test my-hook --payload '{\"event\": \"push\"}'");
    evidence = evidence_of(sent);
  }

  Json removed = server.ok("DELETE", "/api/webhooks/my-hook", evidence);
  EXPECT_EQ(last_args(), Json({"webhook", "remove", "my-hook"}));
  EXPECT_EQ(removed["command"], "tovrin webhook remove my-hook");
  EXPECT_TRUE(listing()["subscriptions"].empty());

  // The platform refuses what it does not know: 502 with its output.
  EXPECT_EQ(server.refusal("DELETE", "/api/webhooks/my-hook", evidence_of(removed)),
            "502 Webhook command failed: tovrin webhook remove my-hook\nError: no webhook subscription named my-hook");
}

TEST_F(WebhookRoutes, RefusalsComeInOrder) {
  Json evidence = evidence_of(listing());
  const Json stale = {{"evidence_token", "00000000-0000-4000-8000-000000000000"},
                      {"evidence_checked_at", evidence["evidence_checked_at"]}};
  Json shifted = evidence;
  shifted["evidence_checked_at"] = "2001-01-01T00:00:00+02:00";
  const std::string missing = "409 " + std::string(kWebhookEvidenceMissing);
  const std::string name_rule = "400 " + std::string(kWebhookNameRule);
  struct Case {
    std::string method;
    std::string target;
    Json body;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/webhooks", with({{"name", "-bad"}}, stale), missing},
      {"POST", "/api/webhooks", with({{"name", "ok"}}, shifted), "409 " + std::string(kWebhookEvidenceMismatch)},
      {"POST", "/api/webhooks", with({{"name", "a.b"}}, evidence), name_rule},
      {"DELETE", "/api/webhooks/-bad", stale, missing},
      {"DELETE", "/api/webhooks/caf%C3%A9", evidence, name_rule},
      {"POST", "/api/webhooks/-bad/test", with({{"payload", "{"}}, stale), missing},
      {"POST", "/api/webhooks/_x/test", with({{"payload", "{"}}, evidence), name_rule},
      {"POST", "/api/webhooks/hook/test", with({{"payload", "{\"a\": tru}"}}, evidence),
       "400 Webhook test payload must be valid JSON: expected ident at line 1 column 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body.dump());
    EXPECT_EQ(server.refusal(c.method, c.target, c.body), c.refusal);
  }
  // No command ran for any of them.
  EXPECT_EQ(last_args(), Json({"webhook", "list"}));
  // A body the reader refuses is answered before the evidence is looked at.
  auto no_body = server.call("POST", "/api/webhooks", "{\"name\": \"x\"}");
  EXPECT_EQ(no_body.status, 422) << no_body.body;
}

// A listing whose command does not end is answered as if it had not started,
// at its (scaled) 30 seconds, and the command is gone.
TEST_F(WebhookRoutes, ListingCommandEndsAtItsLimit) {
  server.put(subscriptions(), R"({"kept": {}})");
  script({{"grandchild", {{"seconds", 600}}}, {"hang", true}});
  WebhookState state(server.layout->home(), CliTiming{1.5 / 30, std::chrono::milliseconds(200)},
                     server.context.context().clock, server.context.context().blocking);
  http::Request request;
  request.method = "GET";
  auto reply = ombrel::test::run_sync(list_webhooks(state, request));
  ASSERT_EQ(reply.status, 200);
  Json body = Json::parse(reply.buffered_body());
  EXPECT_EQ(body["enabled"], false);
  EXPECT_EQ(body["status"], "Unable to run tovrin webhook list: timed out after 30 seconds");
  EXPECT_EQ(body["setup_hint"], std::string(kWebhookSetupHint));
  EXPECT_EQ(body["subscriptions"][0]["name"], "kept");
  for (const auto& call : ft::read_calls(server.platform.home())) {
    if (!call.contains("pid") || (call.value("kind", "") != "call" && call.value("surface", "") != "grandchild")) continue;
    const int pid = call["pid"].get<int>();
    EXPECT_TRUE(ombrel::test::wait_until([&] {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string all;
      return !std::getline(stat, all) || all.substr(all.rfind(')') + 2, 1) == "Z";
    })) << pid;
  }
}

}  // namespace
}  // namespace ombrel::admin::testing
