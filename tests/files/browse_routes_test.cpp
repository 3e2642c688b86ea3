// The browse routes against the agent-platform stand-in: its `tovrin gateway
// list` makes the local gateway, and one platform server in the remote role
// plays every remote gateway under its own path prefix, answering the
// probe and the scripted internal file routes.

#include "files/browse_routes.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "audit/context.hpp"
#include "files_fixture.hpp"
#include "http/client/client.hpp"
#include "../tovrin/platform_env.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"
#include "support/service_context.hpp"

namespace ombrel::files {
namespace {

namespace ft = test::fake_tovrin;
using Json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kGw1Token = "OMBREL_MANAGED_FILES_TOKEN_V1_G_677731_P_64656661756C74";
const std::string kSkyToken = "OMBREL_MANAGED_FILES_TOKEN_V1_G_736B79_P_64656661756C74";
const std::string kUnknownGateway = R"({"error":"managed file gateway is unknown"})";
const std::string kUnreachable = R"({"error":"managed file gateway is unreachable"})";

Json reply_rule(const std::string& id, const std::string& path, Json reply) {
  return {{"id", id}, {"surface", "http"}, {"match", {{"path", path}}}, {"do", std::move(reply)}};
}

Json files_headers() { return {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}}; }

Json list_body(const std::string& gateway = "gw1") {
  return {{"schema_version", "ombrel.files.v1"},
          {"read_only", true},
          {"scope", {{"gateway_id", gateway}, {"profile_name", "default"}, {"gateway_label", gateway}, {"locality", "remote"}}},
          {"root", {{"id", "docs"}, {"label", "Docs"}, {"kind", "project"}}},
          {"relative_path", ""},
          {"entries",
           Json::array({{{"name", "notes.md"},
                         {"relative_path", "notes.md"},
                         {"kind", "file"},
                         {"size", 3},
                         {"modified_at", nullptr}}})}};
}

class BrowseRoutes : public ::testing::Test {
 protected:
  BrowseRoutes()
      : fake_(Json{{"root", {{"gateway", {{"running", true}, {"pid", 4242}}}}}}),
        env_(fake_.env()),
        server_(fake_.home(), "remote") {
    fixture_.single_root(fixture_.tree.dir("work/docs"));
    fixture_.tree.file("work/docs/a.md", "a");
    probe_rules_ = Json::array();
    for (const std::string prefix : {"gw1", "sky", "bare"}) {
      probe_rules_.push_back(reply_rule(prefix + "-status", "/" + prefix + "/api/status",
                                        {{"body_json", {{"gateway_running", true}, {"profiles", {"default"}}}}}));
      probe_rules_.push_back(reply_rule(prefix + "-profiles", "/" + prefix + "/api/profiles",
                                        {{"body_json", {{"profiles", Json::array({{{"name", "default"}}})}}}}));
    }
    script({});
    std::ofstream(fake_.home().registry) << Json{{"primary", "gw1"},
                                                 {"connections",
                                                  {{{"id", "gw1"}, {"kind", "remote"}, {"url", url("gw1")}},
                                                   {{"id", "sky"}, {"kind", "cloud"}, {"url", url("sky")}},
                                                   {{"id", "bare"}, {"kind", "remote"}, {"url", url("bare")}},
                                                   {{"id", "box"}, {"kind", "ssh"}, {"url", url("box")}}}}}
                                                .dump();
    files_ = std::make_shared<BrowseFiles>();
    files_->places = fixture_.places;
    files_->client.fleet.sources = {test::shared_layout_from_environment(), fake_.home().registry.string()};
    files_->client.fleet.inventory = std::make_shared<tovrin::LastKnownInventory>();
    files_->client.fleet.fanout.request_timeout = 5000ms;
    files_->client.tokens.values = {{kGw1Token, "gw1-token"}, {kSkyToken, "sky-token"}};
    files_->client.clock = &context_.clock();
    files_->client.blocking = &core::default_blocking_pool();
    files_->client.diag = &context_.context().diag;
  }

  std::string url(const std::string& prefix) const { return server_.url() + "/" + prefix + "/"; }

  // The probe's answers and `more`, the stand-in settled on them before the
  // probes arrive together.
  void script(const std::vector<Json>& more) {
    Json rules = probe_rules_;
    for (const auto& rule : more) rules.push_back(rule);
    ft::set_rules(fake_.home(), rules);
    http::ClientRequest warm;
    warm.url = server_.url() + "/settle";
    (void)http::fetch_blocking(warm, {});
  }

  http::Reply get(const std::string& target, audit::SecurityAuditContext* audit = nullptr) {
    http::Request request("GET", target);
    if (audit != nullptr) request.insert_extension(*audit);
    if (target.starts_with("/api/files/roots")) return test::run_sync(list_file_roots(*files_, request));
    return test::run_sync(list_files(*files_, request));
  }

  std::vector<Json> calls_under(const std::string& prefix) {
    std::vector<Json> out;
    for (auto& c : ft::read_calls(fake_.home(), "http")) {
      if (c["details"]["path"].get<std::string>().starts_with("/" + prefix + "/api/internal/")) out.push_back(c);
    }
    return out;
  }

  ft::FakeTovrin fake_;
  test::PlatformEnv env_;
  ft::PlatformServer server_;
  test_support::FilesFixture fixture_;
  test::TestServiceContext context_;
  Json probe_rules_;
  std::shared_ptr<BrowseFiles> files_;
};

void expect_no_files_headers(const http::Reply& reply, const std::string& what) {
  for (const char* name : {"cache-control", "x-content-type-options", "x-ombrel-files-schema",
                           "x-ombrel-files-read-only"}) {
    EXPECT_FALSE(reply.headers.get(name)) << what << ": " << name;
  }
}

TEST_F(BrowseRoutes, ResolutionAndTheCallSent) {
  script({reply_rule("sky-list", "/sky/api/internal/files/list",
                     {{"headers", files_headers()}, {"body_json", list_body("sky")}}),
          reply_rule("gw1-list", "/gw1/api/internal/files/list",
                     {{"headers", files_headers()}, {"body_json", list_body()}})});
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {"/api/files/roots?gateway_id=+local+&profile_name=default", 404, kUnknownGateway},
           {"/api/files/roots?gateway_id=Local&profile_name=default", 400, R"({"error":"invalid fleet gateway id"})"},
           {"/api/files/roots?gateway_id=gw1&profile_name=ghost", 404, R"({"error":"managed file profile is unknown"})"},
           {"/api/files/roots?gateway_id=box&profile_name=default", 503, kUnreachable},
           {"/api/files/roots?gateway_id=bare&profile_name=default", 403,
            R"({"error":"managed file capability is unavailable"})"},
           {"/api/files/roots?gateway_id=gw1", 400, ""},
       }) {
    const auto reply = get(c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    if (!c.body.empty()) EXPECT_EQ(reply.buffered_body(), c.body) << c.target;
    expect_no_files_headers(reply, c.target);
  }
  EXPECT_TRUE(calls_under("box").empty());
  EXPECT_TRUE(calls_under("bare").empty());

  // A cloud gateway is called like a remote one; the reply carries this
  // side's scope.
  const auto sky = get("/api/files/list?gateway_id=sky&profile_name=default&root_id=docs&relative_path=");
  ASSERT_EQ(sky.status, 200) << sky.buffered_body();
  const auto sky_json = Json::parse(std::string(sky.buffered_body()));
  EXPECT_EQ(sky_json["scope"]["locality"], "remote");
  EXPECT_EQ(sky_json["scope"]["gateway_label"], "sky");
  EXPECT_EQ(sky.headers.get("x-ombrel-files-schema"), "ombrel.files.v1");

  // The query pairs in order, form-encoded, and the token.
  audit::SecurityAuditContext audit;
  const auto gw1 = get("/api/files/list?gateway_id=gw1&profile_name=default&root_id=docs&relative_path=a+b%2Fc",
                       &audit);
  EXPECT_EQ(gw1.status, 502);  // the reply lists the root, not a b/c
  const auto sent = calls_under("gw1");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["details"]["target"],
            "/gw1/api/internal/files/list?gateway_id=gw1&profile_name=default&root_id=docs&relative_path=a+b%2Fc");
  bool token_seen = false;
  for (const auto& header : sent[0]["details"]["headers"]) {
    if (header[0] == "x-ombrel-files-token") token_seen = header[1] == "gw1-token";
  }
  EXPECT_TRUE(token_seen);
  ASSERT_TRUE(audit.audit_override());
  EXPECT_EQ(audit.audit_override()->target, "managed-file:g=gw1;p=default;root=docs;path=a b/c;bytes=0");
}

TEST_F(BrowseRoutes, LocalGatewayInProcess) {
  audit::SecurityAuditContext audit;
  const auto roots = get("/api/files/roots?gateway_id=local&profile_name=default", &audit);
  ASSERT_EQ(roots.status, 200) << roots.buffered_body();
  const auto json = Json::parse(std::string(roots.buffered_body()));
  EXPECT_EQ(json["scope"]["locality"], "local");
  EXPECT_EQ(json["roots"][0]["id"], "docs");
  EXPECT_EQ(roots.headers.get("x-ombrel-files-read-only"), "true");
  EXPECT_EQ(audit.audit_override()->target, "managed-file:g=local;p=default;root=roots;path=.;bytes=0");

  const auto denied = get("/api/files/list?gateway_id=local&profile_name=default&root_id=docs&relative_path=.ssh",
                          &audit);
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.buffered_body(), R"({"error":"managed file path is denied"})");
  expect_no_files_headers(denied, "denied");
  EXPECT_EQ(audit.audit_override()->target, "managed-file:g=local;p=default;root=docs;path=[denied];bytes=0");

  // This host's gateway is probed like any other.
  script({{{"id", "down"},
           {"surface", "cli"},
           {"match", {{"command_prefix", {"gateway", "list"}}}},
           {"do", {{"exit", 1}}}}});
  const auto down = get("/api/files/roots?gateway_id=local&profile_name=default");
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.buffered_body(), kUnreachable);
}

TEST_F(BrowseRoutes, GatewayStatusesAndHeaders) {
  struct Case {
    std::string name;
    Json reply;
    int status;
  };
  const std::string target = "/api/files/list?gateway_id=gw1&profile_name=default&root_id=docs&relative_path=";
  for (const Case& c : std::vector<Case>{
           {"400", {{"status", 400}, {"body", "{}"}}, 400},
           {"401", {{"status", 401}, {"body", "{}"}}, 503},
           {"403", {{"status", 403}, {"body", "{}"}}, 403},
           {"404", {{"status", 404}, {"body", "{}"}}, 404},
           {"413", {{"status", 413}, {"body", "{}"}}, 413},
           {"415", {{"status", 415}, {"body", "{}"}}, 415},
           {"500", {{"status", 500}, {"body", "{\"error\":\"gateway secret\"}"}}, 503},
           {"302", {{"redirect", server_.url() + "/elsewhere/api/internal/files/list"}}, 503},
           {"no-store missing", {{"headers", {{"X-Content-Type-Options", "nosniff"}}}, {"body_json", list_body()}}, 502},
           {"No-Store", {{"headers", {{"Cache-Control", "No-Store"}, {"X-Content-Type-Options", "nosniff"}}},
                         {"body_json", list_body()}}, 502},
           {"private, no-store", {{"headers", {{"Cache-Control", "private, no-store"}, {"X-Content-Type-Options", "nosniff"}}},
                                  {"body_json", list_body()}}, 200},
           {"application/JSON", {{"headers", {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"},
                                              {"Content-Type", "application/JSON"}}},
                                 {"body_json", list_body()}}, 502},
       }) {
    script({reply_rule(c.name, "/gw1/api/internal/files/list", c.reply)});
    const auto reply = get(target);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.buffered_body();
    EXPECT_EQ(reply.buffered_body().find("secret"), std::string::npos) << c.name;
  }
  for (const auto& c : ft::read_calls(fake_.home(), "http")) {
    EXPECT_FALSE(c["details"]["path"].get<std::string>().starts_with("/elsewhere")) << "the redirect was followed";
  }
}

TEST_F(BrowseRoutes, BodyCaps) {
  // A valid reply padded with white space to exactly the cap.
  std::string exact = list_body().dump();
  exact.append(kJsonReplyLimit - exact.size(), ' ');
  struct Case {
    std::string name;
    Json reply;
    int status;
  };
  const std::string target = "/api/files/list?gateway_id=gw1&profile_name=default&root_id=docs&relative_path=";
  for (const Case& c : std::vector<Case>{
           {"announced 2,000,000", {{"headers", files_headers()}, {"body", "{}"}, {"content_length", 2'000'000}}, 413},
           {"chunked past the cap",
            {{"headers", files_headers()}, {"body", exact + " "}, {"chunked", 65536}}, 413},
           {"chunked exactly the cap", {{"headers", files_headers()}, {"body", exact}, {"chunked", 65536}}, 200},
           {"exactly the cap", {{"headers", files_headers()}, {"body", exact}}, 200},
       }) {
    script({reply_rule(c.name, "/gw1/api/internal/files/list", c.reply)});
    const auto reply = get(target);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << std::string(reply.buffered_body().substr(0, 200));
  }
}

TEST_F(BrowseRoutes, StalledBodyIsUnreadable) {
  // The limit keeps running while the body arrives: a body that stalls past
  // it is unreadable, not a gateway that never answered.
  files_->client.settings.total_limit = 4000ms;
  script({reply_rule("stall", "/gw1/api/internal/files/list",
                     {{"headers", files_headers()},
                      {"body", list_body().dump()},
                      {"trickle", {{"bytes", 1}, {"interval", 2}}}})});
  const auto reply = get("/api/files/list?gateway_id=gw1&profile_name=default&root_id=docs&relative_path=");
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.buffered_body(), R"({"error":"managed file could not be read"})");
}

}  // namespace
}  // namespace ombrel::files
