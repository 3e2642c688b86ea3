// Projects observability through the server binary: the stand-in's platform
// servers as the local gateway and as remote ones (plain, behind a name that
// only an HTTP proxy resolves, and behind TLS), the registry written here.

#include "support/fake_tovrin.hpp"
#include "support/http_client.hpp"
#include "support/operator_sign_in.hpp"
#include "support/provider_fakes.hpp"
#include "support/server_launcher.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>

namespace {

namespace ft = ombrel::test::fake_tovrin;
using Json = nlohmann::json;
using ombrel::test::HttpClient;

constexpr const char* kLocalToken = "local-token-1";
constexpr const char* kRemoteToken = "remote-token-2";
constexpr const char* kWithheldToken = "withheld-token-3";
constexpr const char* kProxiedName = "projects-gw.test";

Json gateway(std::string id, std::string kind, std::string url) {
  return {{"id", std::move(id)}, {"kind", std::move(kind)}, {"label", "Gateway"}, {"url", std::move(url)}};
}

Json http_rule(std::string path, Json effect) {
  return {{"id", path}, {"surface", "http"}, {"match", {{"path", std::move(path)}}}, {"do", std::move(effect)}};
}

class ProjectsObservability : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto& tls = ombrel::test::TestTlsFiles::get();
    const Json data = {{"generate", {{"projects", 2}, {"repos", 1}, {"groups", 2}, {"sessions", 2}}}};
    platform_ = new ft::FakeTovrin({{"profiles", {{"p", {{"projects", data}}}, {"q", Json::object()}}}});
    local_ = new ft::PlatformServer(platform_->home(), "local", {{"TOVRIN_DASHBOARD_SESSION_TOKEN", kLocalToken}});
    remote_ = new ft::PlatformServer(platform_->home(), "remote",
                                     {{"TOVRIN_DASHBOARD_SESSION_TOKEN", kRemoteToken}, {"TOVRIN_FAKE_BASE_PATH", "/gw"}});
    plain_ = new ft::PlatformServer(platform_->home(), "remote");
    tls_ok_ = new ft::PlatformServer(platform_->home(), "remote",
                                     {{"TOVRIN_FAKE_TLS_CERT", tls.cert.string()}, {"TOVRIN_FAKE_TLS_KEY", tls.key.string()}});
    const auto wrong = tls.dir.path() / "wrong-name";
    tls_wrong_ = new ft::PlatformServer(
        platform_->home(), "remote",
        {{"TOVRIN_FAKE_TLS_CERT", wrong.string() + ".pem"}, {"TOVRIN_FAKE_TLS_KEY", wrong.string() + ".key"}});
    // A certificate for localhost from the authority the server does not trust.
    const std::string d = tls.dir.path().string();
    const std::string other = d + "/projects-other";
    const std::string sign =
        "/usr/bin/openssl req -newkey rsa:2048 -nodes -keyout " + other + ".key -out " + other +
        ".csr -subj /CN=localhost 2>/dev/null && printf 'subjectAltName=DNS:localhost\n' > " + other +
        ".ext && /usr/bin/openssl x509 -req -in " + other + ".csr -CA " + d + "/other-ca.pem -CAkey " + d +
        "/other-ca.key -CAcreateserial -out " + other + ".pem -days 2 -extfile " + other + ".ext 2>/dev/null";
    ASSERT_EQ(std::system(sign.c_str()), 0);
    tls_other_ = new ft::PlatformServer(platform_->home(), "remote",
                                        {{"TOVRIN_FAKE_TLS_CERT", other + ".pem"}, {"TOVRIN_FAKE_TLS_KEY", other + ".key"}});
    proxy_ = new ombrel::test::ConnectProxyFake();
    proxy_->set({{"hosts", {{kProxiedName, "127.0.0.1"}}}});
    std::ofstream(platform_->home().registry)
        << Json{{"primary", "local"},
                {"connections",
                 Json::array({gateway("remote1", "remote", remote_->url() + "/gw/"),
                              gateway("ssh1", "ssh", plain_->url()),
                              gateway("named", "remote",
                                      "http://" + std::string(kProxiedName) + ":" + std::to_string(plain_->port())),
                              gateway("tls1", "cloud", "https://localhost:" + std::to_string(tls_ok_->port())),
                              gateway("tls2", "remote", "https://localhost:" + std::to_string(tls_wrong_->port())),
                              gateway("tls3", "remote", "https://localhost:" + std::to_string(tls_other_->port())),
                              {{"id", "nourl"}, {"kind", "remote"}, {"label", "No URL"}}})}}
               .dump();
    std::map<std::string, std::string> env(platform_->env().begin(), platform_->env().end());
    env["OMBREL_DATA_DIR"] = platform_->home().home.string() + "/data";
    env["OMBREL_TOVRIN_DASHBOARD_URL"] = local_->url();
    env["TOVRIN_DASHBOARD_SESSION_TOKEN"] = kLocalToken;
    env["OMBREL_TOVRIN_RPC_TOKEN_REMOTE1"] = kRemoteToken;
    env["OMBREL_TOVRIN_RPC_TOKEN_NAMED"] = kWithheldToken;
    env["OMBREL_TLS_CA_FILE"] = tls.ca.string();
    env["http_proxy"] = proxy_->url();
    env["AUTH_OPERATOR_USERNAME"] = "operator";
    env["AUTH_PASSWORD"] = "dummy-operator-password";
    server_ = new ombrel::test::ServerLauncher(env);
    ASSERT_TRUE(server_->start()) << server_->child().err();
    HttpClient http("127.0.0.1", server_->port());
    cookie_ = ombrel::test::sign_in_operator(http, server_->port(), "operator", "dummy-operator-password").cookie;
    ASSERT_FALSE(cookie_.empty());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete proxy_;
    for (auto* s : {local_, remote_, plain_, tls_ok_, tls_wrong_, tls_other_}) delete s;
    delete platform_;
  }

  static ombrel::test::HttpResponse get(const std::string& query) {
    HttpClient http("127.0.0.1", server_->port(), std::chrono::seconds(60));
    return http.get("/api/projects/observability" + query, {{"cookie", cookie_}});
  }
  static Json document(const std::string& gateway_id, const std::string& profile) {
    auto reply = get("?gateway_id=" + gateway_id + "&profile_name=" + profile);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("content-type"), "application/json");
    return Json::parse(reply.body);
  }
  // The requests the stand-ins saw for `profile`.
  static std::vector<Json> requests_for(const std::string& profile) {
    std::vector<Json> out;
    for (const Json& r : ft::read_calls(platform_->home(), "http", "event")) {
      if (r["details"]["query"].value("profile", "") == profile) out.push_back(r["details"]);
    }
    return out;
  }

  // The token of the last WebSocket a stand-in accepted.
  static Json last_accepted_token() {
    Json token = "none accepted";
    for (const Json& r : ft::read_calls(platform_->home(), "projects_ws", "event")) {
      if (r["details"]["direction"] == "accept") token = r["details"]["token"];
    }
    return token;
  }

  static ft::FakeTovrin* platform_;
  static ft::PlatformServer *local_, *remote_, *plain_, *tls_ok_, *tls_wrong_, *tls_other_;
  static ombrel::test::ConnectProxyFake* proxy_;
  static ombrel::test::ServerLauncher* server_;
  static std::string cookie_;
};
ft::FakeTovrin* ProjectsObservability::platform_ = nullptr;
ft::PlatformServer* ProjectsObservability::local_ = nullptr;
ft::PlatformServer* ProjectsObservability::remote_ = nullptr;
ft::PlatformServer* ProjectsObservability::plain_ = nullptr;
ft::PlatformServer* ProjectsObservability::tls_ok_ = nullptr;
ft::PlatformServer* ProjectsObservability::tls_wrong_ = nullptr;
ft::PlatformServer* ProjectsObservability::tls_other_ = nullptr;
ombrel::test::ConnectProxyFake* ProjectsObservability::proxy_ = nullptr;
ombrel::test::ServerLauncher* ProjectsObservability::server_ = nullptr;
std::string ProjectsObservability::cookie_;

void expect_unavailable(const Json& doc, const std::string& status, const std::string& code, const std::string& what) {
  EXPECT_EQ(doc["status"], status) << what;
  EXPECT_EQ(doc["supported"], false) << what;
  EXPECT_EQ(doc["stale"], false) << what;
  EXPECT_TRUE(doc["stale_reason"].is_null()) << what;
  EXPECT_EQ(doc["warning"]["code"], code) << what;
  EXPECT_EQ(doc["projects"], Json::array()) << what;
  EXPECT_EQ(doc["bounds"], (Json{{"projects", 24}, {"repositories_per_project", 12}, {"lanes_per_repository", 16},
                                 {"session_preview_per_lane", 3}, {"truncated", false}}))
      << what;
}

TEST_F(ProjectsObservability, OnlyABadQueryIsRefused) {
  const struct {
    std::string query;
    std::string body;
  } cases[] = {
      {"?gateway_id=local", R"({"error":"gateway_id and profile_name are required for Projects observability"})"},
      {"?gateway_id=local&profile_name=", R"({"error":"invalid fleet profile name"})"},
      {"?gateway_id=Local&profile_name=p", R"({"error":"invalid fleet gateway id"})"},
  };
  for (const auto& c : cases) {
    auto reply = get(c.query);
    EXPECT_EQ(reply.status, 400) << c.query;
    EXPECT_EQ(reply.body, c.body) << c.query;
  }
  expect_unavailable(document("nowhere", "p"), "unsupported", "unsupported_rpc", "unknown gateway");
  expect_unavailable(document("nourl", "p"), "unsupported", "unsupported_rpc", "remote without URL");
  expect_unavailable(document("ssh1", "sshp"), "unreachable", "unreachable_gateway", "ssh");
  EXPECT_TRUE(requests_for("sshp").empty());
  const Json doc = document("nowhere", "p");
  EXPECT_EQ(doc["source"], (Json{{"kind", "tovrin_rpc"},
                                 {"methods", {"projects.list", "projects.tree", "projects.project_sessions"}}}));
  EXPECT_EQ(doc["effective_context"], (Json{{"gateway_id", "nowhere"}, {"profile_name", "p"}}));
  EXPECT_EQ(doc["warning"]["message"], "This Tovrin runtime does not support the read-only Projects RPC contract.");
}

TEST_F(ProjectsObservability, ProbeStatusesBeforeAnySnapshot) {
  const struct {
    Json effect;
    std::string status, code;
  } cases[] = {
      {{{"status", 401}}, "permission_denied", "permission_denied"},
      {{{"status", 403}}, "permission_denied", "permission_denied"},
      {{{"status", 404}}, "unsupported", "unsupported_rpc"},
      {{{"status", 500}}, "unreachable", "unreachable_gateway"},
      {{{"redirect", "http://127.0.0.1:1/api/status"}}, "unreachable", "unreachable_gateway"},
      {{{"no_response", true}}, "unreachable", "unreachable_gateway"},  // the probe's own bound ends it
      {{{"status", 200}, {"body", "not even JSON"}}, "empty", ""},
  };
  for (const auto& c : cases) {
    ft::set_rules(platform_->home(), Json::array({http_rule("/api/status", c.effect)}));
    const Json doc = document("remote1", "q");
    if (c.code.empty()) {
      EXPECT_EQ(doc["status"], c.status) << c.effect.dump();
    } else {
      expect_unavailable(doc, c.status, c.code, c.effect.dump());
    }
    ft::clear_rules(platform_->home());
    if (c.code.empty()) break;  // q now has a snapshot
  }
}

TEST_F(ProjectsObservability, ReadyThenStaleAndTheSnapshotRules) {
  ft::clear_rules(platform_->home());
  const Json ready = document("local", "p");
  ASSERT_EQ(ready["status"], "ready") << ready.dump();
  EXPECT_EQ(ready["supported"], true);
  EXPECT_TRUE(ready["warning"].is_null());
  EXPECT_TRUE(ready["stale_reason"].is_null());
  ASSERT_EQ(ready["projects"].size(), 2u);
  EXPECT_EQ(ready["projects"][0]["id"], "proj-0");
  EXPECT_EQ(ready["projects"][0]["label"], "Project 0");
  EXPECT_EQ(ready["projects"][0]["repositories"][0]["lanes"].size(), 2u);
  EXPECT_EQ(ready["projects"][0]["session_preview"].size(), 3u);
  EXPECT_TRUE(ready["generated_at"].get<std::string>().ends_with("+00:00"));
  // The local gateway's token went in the query.
  EXPECT_EQ(last_accepted_token(), kLocalToken);

  // A tree without projects fails the exchange: the snapshot answers.
  ft::set_rules(platform_->home(), Json::array({{{"id", "tree"}, {"surface", "rpc"},
                                                  {"match", {{"method", "projects.tree"}}},
                                                  {"do", {{"result", Json::object()}}}}}));
  const Json stale_tree = document("local", "p");
  EXPECT_EQ(stale_tree["status"], "stale");
  EXPECT_EQ(stale_tree["stale_reason"], "malformed_rpc");
  // A list without projects fails the rows: unavailable, the snapshot kept.
  ft::set_rules(platform_->home(), Json::array({{{"id", "list"}, {"surface", "rpc"},
                                                  {"match", {{"method", "projects.list"}}},
                                                  {"do", {{"result", Json::object()}}}}}));
  expect_unavailable(document("local", "p"), "unsupported", "malformed_rpc", "list without projects");
  ft::clear_rules(platform_->home());

  local_->stop();
  const Json stale = document("local", "p");
  EXPECT_EQ(stale["status"], "stale");
  EXPECT_EQ(stale["stale"], true);
  EXPECT_EQ(stale["supported"], true);
  EXPECT_EQ(stale["stale_reason"], "unreachable_gateway");
  EXPECT_EQ(stale["warning"]["code"], "stale_source");
  EXPECT_EQ(stale["warning"]["message"], "Live Projects data is unavailable; showing the last bounded snapshot.");
  EXPECT_EQ(stale["generated_at"], ready["generated_at"]);
  EXPECT_EQ(stale["projects"], ready["projects"]);
  EXPECT_EQ(stale_tree["generated_at"], ready["generated_at"]);
  expect_unavailable(document("local", "q"), "unreachable", "unreachable_gateway", "another profile");
}

TEST_F(ProjectsObservability, RemoteGatewaysUnderABasePathBehindTlsAndBehindAProxy) {
  ft::clear_rules(platform_->home());
  const Json remote = document("remote1", "p");
  EXPECT_EQ(remote["status"], "ready") << remote.dump();
  EXPECT_EQ(last_accepted_token(), kRemoteToken);

  const Json tls = document("tls1", "p");
  EXPECT_EQ(tls["status"], "ready") << tls.dump();
  expect_unavailable(document("tls2", "p"), "unreachable", "unreachable_gateway", "certificate for another name");
  expect_unavailable(document("tls3", "p"), "unreachable", "unreachable_gateway", "certificate of another authority");

  // Plain ws to a name: through the proxy, without the token, one warning
  // for two requests.
  const std::size_t err_before = server_->child().err().size();
  for (int i = 0; i < 2; ++i) {
    const Json named = document("named", "q");
    EXPECT_EQ(named["status"], "empty") << named.dump();
  }
  EXPECT_TRUE(last_accepted_token().is_null());
  bool connect = false, probe = false;
  for (const Json& call : proxy_->calls()) {
    const std::string target = call.value("target", "");
    EXPECT_EQ(target.find(kWithheldToken), std::string::npos) << target;
    if (call["method"] == "CONNECT" && target == std::string(kProxiedName) + ":" + std::to_string(plain_->port())) {
      connect = true;
    }
    if (call["method"] == "GET" && target.starts_with("http://" + std::string(kProxiedName))) probe = true;
  }
  EXPECT_TRUE(connect);
  EXPECT_TRUE(probe);
  const std::string warning = "[WARN] projects: RPC token withheld from plain ws gateway named";
  ASSERT_TRUE(server_->child().wait_for_stderr(warning, std::chrono::seconds(10), err_before));
  const std::string err = server_->child().err().substr(err_before);
  EXPECT_EQ(err.find(warning), err.rfind(warning));
  EXPECT_EQ(err.find(kWithheldToken), std::string::npos);
}

}  // namespace
