// The operator's read routes through two server binaries: the client
// instance probes a remote gateway played by the platform stand-in, which
// forwards the internal file routes to a second instance acting as the
// gateway; the client's own local gateway is read in process.

#include "support/file_tree.hpp"
#include "support/http_client.hpp"
#include "support/operator_sign_in.hpp"
#include "support/server_launcher.hpp"
#include "support/fake_tovrin.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text/encoding.hpp"

namespace managed_files_read {
namespace {

namespace ft = ombrel::test::fake_tovrin;
using Json = nlohmann::json;
using ombrel::test::HttpClient;

// The pair (gw1, default).
const std::string kGw1Variable = "OMBREL_MANAGED_FILES_TOKEN_V1_G_677731_P_64656661756C74";
const std::string kToken = "pair-token-0123456789";

const std::string kNotes(1000, 'n');
const std::string kReport = "# Q3 report\n\xc3\x9c" "berblick: 5 % \xe2\x86\x91\n";
const std::string kJson = R"({"api_key":"sk-ant-api03-0123456789abcdefghij0123456789","home":"/home/op/.ssh/id_rsa"})"
                          "\n";
const std::string kJsonl = "{\"n\":1,\"token\":\"ghp_0123456789abcdefghij0123456789abcd\"}\n{\"n\":2}\n";

Json read_rule(const std::string& id, const std::string& path, Json body) {
  return {{"id", id}, {"surface", "http"}, {"match", {{"path", path}}}, {"do", {{"body_json", std::move(body)}}}};
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string query(const std::string& gateway, const std::string& path) {
  std::string encoded;
  for (const char c : path) encoded += c == ' ' ? std::string("%20") : std::string(1, c);
  return "?gateway_id=" + gateway + "&profile_name=default&root_id=docs&relative_path=" + encoded;
}

void write_files(const ombrel::test::FileTree& tree, const std::string& folder) {
  const std::string docs = tree.dir(folder);
  tree.file(folder + "/notes.md", kNotes);
  tree.file(folder + "/Q3 report.md", kReport);
  tree.file(folder + "/data.json", kJson);
  tree.file(folder + "/events.jsonl", kJsonl);
}

std::string registry_of(const std::string& docs) {
  return R"({"version":1,"roots":[{"id":"docs","label":"Docs","path":")" + docs + R"(","kind":"project"}]})";
}

// The gateway instance with its files, the stand-in playing gw1 and
// forwarding to it, and the client instance with a local root of its own.
class TwoInstances {
 public:
  TwoInstances()
      : gateway_({{kGw1Variable, kToken}}),
        platform_(Json{{"root", {{"gateway", {{"running", true}, {"pid", 4242}}}}}}),
        remote_(platform_.home(), "remote") {}

  // False with the reason in `why` when an instance did not start.
  bool start(std::string& why) {
    const ombrel::test::FileTree tree(gateway_.tree().path());
    write_files(tree, "work/docs");
    tree.file("home/.tovrin/ombrel-files.json", registry_of(tree.path("work/docs")));
    if (!gateway_.start()) {
      why = gateway_.child().err();
      return false;
    }
    ft::set_rules(platform_.home(), rules());
    std::ofstream(platform_.home().registry)
        << Json{{"primary", "gw1"},
                {"connections",
                 {{{"id", "gw1"}, {"kind", "remote"}, {"label", "Remote box"}, {"url", remote_.url() + "/gw/"}}}}}
               .dump();
    // The client's own gateway: a root of its default profile.
    const ombrel::test::FileTree local_tree(platform_.home().home.string());
    write_files(local_tree, "work/local");
    local_tree.file(".tovrin/ombrel-files.json", registry_of(local_tree.path("work/local")));

    std::map<std::string, std::string> env(platform_.env().begin(), platform_.env().end());
    env["OMBREL_DATA_DIR"] = platform_.home().home.string() + "/data";
    env["AUTH_OPERATOR_USERNAME"] = "operator";
    env["AUTH_PASSWORD"] = "dummy-operator-password";
    env[kGw1Variable] = kToken;
    client_.emplace(env);
    if (!client_->start()) {
      why = client_->child().err();
      return false;
    }
    return true;
  }

  ombrel::test::ServerLauncher& client() { return *client_; }
  const ft::FakeHome& home() const { return platform_.home(); }

 private:
  Json rules() const {
    return Json::array({read_rule("gw-status", "/gw/api/status", {{"gateway_running", true}, {"profiles", {"default"}}}),
                        read_rule("gw-profiles", "/gw/api/profiles", {{"profiles", Json::array({{{"name", "default"}}})}}),
                        {{"id", "gw-files"},
                         {"surface", "http"},
                         {"match", {{"path_prefix", "/gw/api/internal/files/"}}},
                         {"do", {{"forward", {{"to", "http://127.0.0.1:" + std::to_string(gateway_.port())},
                                              {"strip", "/gw"}}}}}}});
  }

  ombrel::test::ServerLauncher gateway_;
  ft::FakeTovrin platform_;
  ft::PlatformServer remote_;
  std::optional<ombrel::test::ServerLauncher> client_;
};

TEST(ManagedFilesRead, PreviewAndDownloadThroughASecondInstance) {
  TwoInstances instances;
  std::string why;
  ASSERT_TRUE(instances.start(why)) << why;
  auto& client = instances.client();
  const auto& home = instances.home();

  HttpClient http("127.0.0.1", client.port(), std::chrono::seconds(60));
  const auto op = ombrel::test::sign_in_operator(http, client.port(), "operator", "dummy-operator-password");
  ASSERT_FALSE(op.cookie.empty()) << op.login.status << " " << op.login.body;
  const ombrel::test::HeaderList session = {{"Cookie", op.cookie}};

  // Preview and download of the same file give its bytes.
  const auto preview = http.get("/api/files/preview" + query("gw1", "notes.md"), session);
  ASSERT_EQ(preview.status, 200) << preview.body;
  const auto preview_json = Json::parse(preview.body);
  EXPECT_EQ(preview_json["content"], kNotes);
  EXPECT_EQ(preview_json["size"], 1000);
  EXPECT_EQ(preview_json["scope"]["gateway_label"], "Remote box");
  const auto gone = http.get("/api/files/preview" + query("gw1", "gone.md"), session);
  EXPECT_EQ(gone.status, 404) << gone.body;

  const auto notes = http.get("/api/files/download" + query("gw1", "notes.md"), session);
  ASSERT_EQ(notes.status, 200) << notes.body;
  EXPECT_EQ(notes.body, kNotes);
  const auto metadata = Json::parse(*ombrel::core::base64url_decode(*notes.header("x-ombrel-files-contract")));
  EXPECT_EQ(metadata["scope"]["gateway_label"], "Remote box");
  EXPECT_EQ(metadata["scope"]["locality"], "remote");

  // Files a display boundary would rewrite arrive byte for byte.
  struct Case {
    std::string path;
    std::string bytes;
    std::string attachment;
  };
  for (const Case& c : std::vector<Case>{{"Q3 report.md", kReport, "Q3_report.md"},
                                         {"data.json", kJson, "data.json"},
                                         {"events.jsonl", kJsonl, "events.jsonl"}}) {
    for (const std::string gateway_id : {"gw1", "local"}) {
      const auto reply = http.get("/api/files/download" + query(gateway_id, c.path), session);
      ASSERT_EQ(reply.status, 200) << gateway_id << " " << c.path << ": " << reply.body;
      EXPECT_EQ(reply.body, c.bytes) << gateway_id << " " << c.path;
      EXPECT_EQ(reply.header("content-disposition"), "attachment; filename=\"" + c.attachment + "\"");
    }
  }
  const auto local = http.get("/api/files/preview" + query("local", "Q3 report.md"), session);
  ASSERT_EQ(local.status, 200) << local.body;
  EXPECT_EQ(Json::parse(local.body)["scope"]["locality"], "local");

  ASSERT_TRUE(client.stop());
  EXPECT_EQ(client.child().err().find(kToken), std::string::npos);
  bool ledger_seen = false;
  for (const auto& e : std::filesystem::recursive_directory_iterator(home.home)) {
    if (!e.is_regular_file() || e.path().filename() != "ombrel-security-audit.jsonl") continue;
    ledger_seen = true;
    const std::string text = file_text(e.path());
    EXPECT_NE(text.find("managed-file:g=gw1;p=default;root=docs;path=notes.md;bytes=1000"), std::string::npos) << text;
    EXPECT_NE(text.find("managed-file:g=gw1;p=default;root=docs;path=gone.md;bytes=0"), std::string::npos) << text;
  }
  EXPECT_TRUE(ledger_seen);
}

// As a new user would: signed in as the operator, a page fetches two files
// of the remote gateway and compares what its blobs hold.
TEST(ManagedFilesRead, BrowserDownloadsByteForByte) {
  const std::string chromium = ombrel::test::find_program("chromium");
  const std::string node = ombrel::test::find_program("node");
  if (chromium.empty() || node.empty()) GTEST_SKIP() << "chromium or node is missing; run scripts/install-deps";
  TwoInstances instances;
  std::string why;
  ASSERT_TRUE(instances.start(why)) << why;

  ombrel::test::TempDir browser_home;
  const std::string base = "http://localhost:" + std::to_string(instances.client().port());
  const Json paths = {"Q3 report.md", "events.jsonl"};
  ombrel::test::ChildProcess driver(node,
                                    {ombrel::test::source_dir() + "/tests/integration/browser_files_download.js", base,
                                     "dummy-operator-password", "gw1", "docs", paths.dump(), chromium},
                                    {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
                                     {"HOME", browser_home.str()}});
  auto status = driver.wait(std::chrono::seconds(120));
  ASSERT_TRUE(status && status->code == 0) << driver.err() << "\n" << instances.client().child().err();
  const Json seen = Json::parse(driver.out());
  ASSERT_EQ(seen["downloads"].size(), 2u) << seen.dump();
  const std::vector<std::pair<std::string, std::string>> expected = {{kReport, "Q3_report.md"},
                                                                     {kJsonl, "events.jsonl"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Json& download = seen["downloads"][i];
    ASSERT_EQ(download["status"], 200) << download.dump();
    std::string bytes;
    for (const auto& b : download["bytes"]) bytes.push_back(static_cast<char>(b.get<int>()));
    EXPECT_EQ(bytes, expected[i].first) << download["path"];
    EXPECT_EQ(download["attachment"], expected[i].second);
  }
}

}  // namespace
}  // namespace managed_files_read
