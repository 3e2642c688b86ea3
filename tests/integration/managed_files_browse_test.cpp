// The operator's browse routes through two server binaries: the client
// instance probes a remote gateway played by the platform stand-in, which
// forwards the internal file routes to a second instance acting as the
// gateway. A plain-http gateway with a host name is reached through the
// proxy fake, and one named under .localhost directly; neither sees the
// capability token.

#include "support/file_tree.hpp"
#include "support/http_client.hpp"
#include "support/operator_sign_in.hpp"
#include "support/provider_fakes.hpp"
#include "support/server_launcher.hpp"
#include "support/fake_tovrin.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace ft = ombrel::test::fake_tovrin;
using Json = nlohmann::json;
using ombrel::test::HttpClient;

// The pairs (gw1, default), (plain, default) and (sub, default).
const std::string kGw1Variable = "OMBREL_MANAGED_FILES_TOKEN_V1_G_677731_P_64656661756C74";
const std::string kPlainVariable = "OMBREL_MANAGED_FILES_TOKEN_V1_G_706C61696E_P_64656661756C74";
const std::string kSubVariable = "OMBREL_MANAGED_FILES_TOKEN_V1_G_737562_P_64656661756C74";
const std::string kToken = "pair-token-0123456789";

Json browse_rule(const std::string& id, const std::string& path, Json body) {
  return {{"id", id}, {"surface", "http"}, {"match", {{"path", path}}}, {"do", {{"body_json", std::move(body)}}}};
}

Json forward(const std::string& prefix, std::uint16_t port) {
  return {{"id", prefix + "-files"},
          {"surface", "http"},
          {"match", {{"path_prefix", "/" + prefix + "/api/internal/files/"}}},
          {"do", {{"forward", {{"to", "http://127.0.0.1:" + std::to_string(port)}, {"strip", "/" + prefix}}}}}};
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(ManagedFilesBrowse, RemoteGatewayThroughASecondInstance) {
  // The gateway instance: its roots registry, a tree, the pair's tokens.
  ombrel::test::ServerLauncher gateway({{kGw1Variable, kToken}, {kPlainVariable, kToken}, {kSubVariable, kToken}});
  const ombrel::test::FileTree tree(gateway.tree().path());
  const std::string docs = tree.dir("work/docs");
  tree.file("home/.tovrin/ombrel-files.json",
            R"({"version":1,"roots":[{"id":"docs","label":"Docs","path":")" + docs + R"(","kind":"project"}]})");
  tree.file("work/docs/b.md", "bee");
  tree.file("work/docs/A.txt", "a");
  tree.dir("work/docs/sub");
  tree.file("work/docs/.env", "SECRET=1");
  ASSERT_TRUE(gateway.start()) << gateway.child().err();

  // The stand-in plays both remote gateways for the probe and forwards
  // their file routes to the gateway instance.
  ft::FakeTovrin platform(Json{{"root", {{"gateway", {{"running", true}, {"pid", 4242}}}}}});
  ft::PlatformServer remote(platform.home(), "remote");
  Json rules = Json::array();
  for (const std::string prefix : {"gw", "plain", "sub"}) {
    rules.push_back(browse_rule(prefix + "-status", "/" + prefix + "/api/status",
                           {{"gateway_running", true}, {"profiles", {"default"}}}));
    rules.push_back(browse_rule(prefix + "-profiles", "/" + prefix + "/api/profiles",
                           {{"profiles", Json::array({{{"name", "default"}}})}}));
    rules.push_back(forward(prefix, gateway.port()));
  }
  ft::set_rules(platform.home(), rules);
  const std::string plain_url = "http://files-gw.test:" + std::to_string(remote.port()) + "/plain/";
  const std::string sub_url = "http://files.localhost:" + std::to_string(remote.port()) + "/sub/";
  std::ofstream(platform.home().registry)
      << Json{{"primary", "gw1"},
              {"connections",
               {{{"id", "gw1"}, {"kind", "remote"}, {"label", "Remote box"}, {"url", remote.url() + "/gw/"}},
                {{"id", "plain"}, {"kind", "remote"}, {"label", "Plain box"}, {"url", plain_url}},
                {{"id", "sub"}, {"kind", "remote"}, {"label", "Sub box"}, {"url", sub_url}}}}}
             .dump();

  ombrel::test::ConnectProxyFake proxy;
  std::map<std::string, std::string> env(platform.env().begin(), platform.env().end());
  env["OMBREL_DATA_DIR"] = platform.home().home.string() + "/data";
  env["AUTH_OPERATOR_USERNAME"] = "operator";
  env["AUTH_PASSWORD"] = "dummy-operator-password";
  env[kGw1Variable] = kToken;
  env[kPlainVariable] = kToken;
  env[kSubVariable] = kToken;
  env["http_proxy"] = proxy.url();
  env["no_proxy"] = "127.0.0.1,localhost";
  ombrel::test::ServerLauncher client(env);
  ASSERT_TRUE(client.start()) << client.child().err();

  HttpClient http("127.0.0.1", client.port(), std::chrono::seconds(60));
  const auto op = ombrel::test::sign_in_operator(http, client.port(), "operator", "dummy-operator-password");
  ASSERT_FALSE(op.cookie.empty()) << op.login.status << " " << op.login.body;
  const ombrel::test::HeaderList session = {{"Cookie", op.cookie}};

  // The roots under the fleet's label.
  const auto roots = http.get("/api/files/roots?gateway_id=gw1&profile_name=default", session);
  ASSERT_EQ(roots.status, 200) << roots.body;
  const auto roots_json = Json::parse(roots.body);
  EXPECT_EQ(roots_json["scope"],
            (Json{{"gateway_id", "gw1"}, {"profile_name", "default"}, {"gateway_label", "Remote box"}, {"locality", "remote"}}));
  EXPECT_EQ(roots_json["roots"], Json::parse(R"([{"id":"docs","label":"Docs","kind":"project"}])"));

  // The listing equals the gateway's own.
  const auto listed = http.get("/api/files/list?gateway_id=gw1&profile_name=default&root_id=docs&relative_path=", session);
  ASSERT_EQ(listed.status, 200) << listed.body;
  HttpClient direct("127.0.0.1", gateway.port());
  const auto own = direct.get(
      "/api/internal/files/list?gateway_id=gw1&profile_name=default&root_id=docs&relative_path=",
      {{"x-ombrel-files-token", kToken}});
  ASSERT_EQ(own.status, 200) << own.body;
  const auto listed_json = Json::parse(listed.body);
  const auto own_json = Json::parse(own.body);
  for (const char* key : {"root", "relative_path", "entries"}) EXPECT_EQ(listed_json[key], own_json[key]) << key;
  EXPECT_EQ(listed_json["entries"].size(), 3u);
  EXPECT_EQ(listed_json["scope"]["gateway_label"], "Remote box");

  const auto escaping = http.get("/api/files/list?gateway_id=gw1&profile_name=default&root_id=docs&relative_path=../x",
                                 session);
  EXPECT_EQ(escaping.status, 400) << escaping.body;

  // A plain-http gateway off this machine: no token on the wire, one warning.
  for (int i = 0; i < 2; ++i) {
    const auto refused = http.get("/api/files/roots?gateway_id=plain&profile_name=default", session);
    EXPECT_EQ(refused.status, 503) << refused.body;
  }
  std::size_t relayed = 0;
  for (const auto& call : proxy.calls()) {
    if (!call["target"].get<std::string>().starts_with(plain_url + "api/internal/files/roots")) continue;
    ++relayed;
    for (const auto& header : call["headers"]) {
      EXPECT_NE(Json(header[0]).get<std::string>(), "x-ombrel-files-token");
      EXPECT_EQ(header.dump().find(kToken), std::string::npos);
    }
  }
  EXPECT_EQ(relayed, 2u);

  // A name under .localhost is not this machine by its text: the call goes
  // out, without the token.
  const auto sub = http.get("/api/files/roots?gateway_id=sub&profile_name=default", session);
  EXPECT_EQ(sub.status, 503) << sub.body;
  std::size_t direct_calls = 0;
  for (const auto& call : ft::read_calls(platform.home(), "http")) {
    const auto& details = call["details"];
    if (!details["path"].get<std::string>().starts_with("/sub/api/internal/files/roots")) continue;
    ++direct_calls;
    EXPECT_EQ(details["headers"].dump().find(kToken), std::string::npos) << details.dump();
  }
  EXPECT_EQ(direct_calls, 1u);

  ASSERT_TRUE(client.stop());
  EXPECT_EQ(count_of(client.child().err(), "[WARN] managed files: token withheld from plain http gateway plain"), 1u)
      << client.child().err();
  EXPECT_EQ(count_of(client.child().err(), "[WARN] managed files: token withheld from plain http gateway sub"), 1u);
  EXPECT_EQ(client.child().err().find(kToken), std::string::npos);

  bool ledger_seen = false;
  for (const auto& e : std::filesystem::recursive_directory_iterator(platform.home().home)) {
    if (!e.is_regular_file() || e.path().filename() != "ombrel-security-audit.jsonl") continue;
    ledger_seen = true;
    const std::string text = file_text(e.path());
    EXPECT_NE(text.find("managed-file:g=gw1;p=default;root=roots;path=.;bytes=0"), std::string::npos) << text;
    EXPECT_NE(text.find("managed-file:g=gw1;p=default;root=docs;path=[denied];bytes=0"), std::string::npos) << text;
  }
  EXPECT_TRUE(ledger_seen);
}

}  // namespace
