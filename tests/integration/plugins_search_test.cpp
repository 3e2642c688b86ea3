// The community search and the pack preview through the real server binary
// on the stand-in's platform: a field cut at its limit reaches the operator
// masked by the reply boundary while the digest covers the text as cut, and
// the preview of an offered address connects nowhere and starts nothing.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "support/child_process.hpp"
#include "support/fake_tovrin.hpp"
#include "support/http_client.hpp"
#include "support/operator_sign_in.hpp"
#include "support/server_launcher.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

namespace {

namespace ft = ombrel::test::fake_tovrin;
using ombrel::test::HttpClient;
using Json = nlohmann::json;

std::map<std::string, std::string> environment(const ft::FakeTovrin& platform) {
  std::map<std::string, std::string> env(platform.env().begin(), platform.env().end());
  env["AUTH_OPERATOR_USERNAME"] = "operator";
  env["AUTH_PASSWORD"] = "dummy-operator-password";
  return env;
}

// The reference digest of `value` by tests/plugins/digest_vectors.py.
std::string python_digest(const Json& value) {
  ombrel::test::TempDir dir;
  const auto input = dir.path() / "values.json";
  std::ofstream(input) << Json::array({value}).dump();
  ombrel::test::ChildProcess child(
      ombrel::test::find_program("python3"),
      {ombrel::test::source_dir() + "/tests/plugins/digest_vectors.py", input.string()}, {{"PATH", "/usr/bin:/bin"}});
  auto status = child.wait(std::chrono::seconds(60));
  EXPECT_TRUE(status && status->code == 0) << child.err();
  std::string line;
  std::istringstream(child.out()) >> line;
  return line;
}

TEST(PluginSearchServing, SearchAndPreview) {
  ft::FakeTovrin platform{Json{{"tovrin_home", true}}};
  ombrel::test::ServerLauncher server(environment(platform));
  ASSERT_TRUE(server.start()) << server.child().err();
  HttpClient http("127.0.0.1", server.port(), std::chrono::seconds(90));
  auto op = ombrel::test::sign_in_operator(http, server.port(), "operator", "dummy-operator-password");
  ASSERT_FALSE(op.cookie.empty()) << op.login.status << " " << op.login.body;

  // 600 characters with a dummy key inside the first 512.
  const std::string description = std::string(400, 'x') + " sk-abcdefgh12 " + std::string(185, 'y');
  const Json hit = {{"name", "weather"},
                    {"repo", "acme/weather"},
                    {"ref", std::string(40, 'b')},
                    {"description", description},
                    {"api_version", 1}};
  const Json rule = {{"id", "search"},
                     {"surface", "cli"},
                     {"match", {{"command", {{"prefix", Json::array({"plugins", "search"})}}}}},
                     {"do", {{"stdout", Json{{"source", "community"}, {"results", {hit}}}.dump()}}}};
  ft::set_rules(platform.home(), Json::array({rule}));
  auto searched = http.post("/api/plugins/search", R"({"query":"weather"})", op.guarded_json);
  ASSERT_EQ(searched.status, 200) << searched.body;
  const Json reply = Json::parse(searched.body);
  ASSERT_EQ(reply["results"].size(), 1u) << searched.body;
  Json result = reply["results"][0];
  EXPECT_EQ(result["validation_errors"], Json({"description_too_long"}));
  const std::string shown = result["description"];
  EXPECT_EQ(shown.find("sk-abcdefgh12"), std::string::npos) << shown;
  EXPECT_NE(shown.find("[REDACTED]"), std::string::npos) << shown;
  // The digest covers the cut text, not the masked one the operator sees.
  const std::string digest = reply["normalized_response_digest"];
  EXPECT_NE(python_digest({{"results", reply["results"]}, {"source", "community"}}), digest);
  result["description"] = description.substr(0, 512);
  EXPECT_EQ(python_digest({{"results", {result}}, {"source", "community"}}), digest);

  // The offered address names a listener on loopback: nothing connects.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::size_t calls_before = ft::read_calls(platform.home(), {}, "call").size();
  const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/pack.tar.gz";
  auto previewed = http.post("/api/plugins/pack/preview", Json{{"source", url}}.dump(), op.guarded_json);
  ASSERT_EQ(previewed.status, 200) << previewed.body;
  EXPECT_EQ(Json::parse(previewed.body)["source_kind"], "https_url");
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the preview connected to the offered address";
  ::close(fd);
  EXPECT_EQ(ft::read_calls(platform.home(), {}, "call").size(), calls_before);
  ASSERT_TRUE(server.stop());
}

}  // namespace
