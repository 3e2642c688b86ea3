// A burst of requests that each run one of the platform's commands, through
// the server binary: the file listing of this device's gateway probes the
// fleet first, which runs `tovrin gateway list`. However many requests come
// at once, no more of those children are alive together than the service's
// bound (four per worker thread, at least eight: eight with one worker), and
// every request is answered.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/fake_tovrin.hpp"
#include "support/http_client.hpp"
#include "support/operator_sign_in.hpp"
#include "support/server_launcher.hpp"

namespace {

namespace ft = ombrel::test::fake_tovrin;
using Json = nlohmann::json;

constexpr std::size_t kBound = 8;
constexpr int kRequests = 200;

// The most `gateway list` children that were between their first and last
// call-log record at the same moment. Each child writes both within its own
// life, so this never counts more than were alive together.
std::size_t most_listings_at_once(const ft::FakeHome& home) {
  std::map<long long, double> started;
  std::vector<std::pair<double, int>> edges;
  for (const Json& call : ft::read_calls(home, "cli", "call")) {
    if (call["details"]["command"] == Json{"gateway", "list"}) started[call["pid"].get<long long>()] = call["time"];
  }
  for (const Json& exit : ft::read_calls(home, "cli", "exiting")) {
    auto start = started.find(exit["pid"].get<long long>());
    if (start == started.end()) continue;
    edges.emplace_back(start->second, 1);
    edges.emplace_back(exit["time"].get<double>(), -1);
  }
  // At equal times an end goes first, so that nothing is counted twice.
  std::sort(edges.begin(), edges.end());
  std::size_t now = 0;
  std::size_t most = 0;
  for (const auto& [time, step] : edges) {
    now = step > 0 ? now + 1 : now - 1;
    most = std::max(most, now);
  }
  return most;
}

TEST(PlatformCommandBound, TwoHundredFileListingsAtOnceRunAtMostTheBoundAndAllAnswer) {
  ft::FakeTovrin platform(Json{{"root", {{"state_db", false}}}});
  const auto docs = platform.home().home / "work" / "docs";
  std::filesystem::create_directories(docs);
  std::ofstream(docs / "a.md") << "a";
  std::ofstream(platform.home().tovrin_home / "ombrel-files.json")
      << Json{{"version", 1},
              {"roots", Json::array({{{"id", "docs"}, {"label", "Docs"}, {"path", docs.string()}, {"kind", "project"}}})}}
             .dump();
  // Each listing stays a little, so that unbounded ones would overlap.
  ft::set_rules(platform.home(), Json::array({{{"id", "slow-list"},
                                               {"surface", "cli"},
                                               {"match", {{"command_prefix", {"gateway", "list"}}}},
                                               {"do", {{"sleep", 0.2}, {"default", true}}}}}));

  std::map<std::string, std::string> env(platform.env().begin(), platform.env().end());
  env["OMBREL_DATA_DIR"] = platform.home().home.string() + "/data";
  env["AUTH_OPERATOR_USERNAME"] = "operator";
  env["AUTH_PASSWORD"] = "dummy-operator-password";
  env["OMBREL_WORKER_THREADS"] = "1";
  ombrel::test::ServerLauncher server(env);
  ASSERT_TRUE(server.start()) << server.child().err();
  ombrel::test::HttpClient http("127.0.0.1", server.port(), std::chrono::seconds(60));
  const auto op = ombrel::test::sign_in_operator(http, server.port(), "operator", "dummy-operator-password");
  ASSERT_FALSE(op.cookie.empty()) << op.login.status << " " << op.login.body;
  const ombrel::test::HeaderList session = {{"Cookie", op.cookie}};
  const std::string target = "/api/files/list?gateway_id=local&profile_name=default&root_id=docs&relative_path=";
  const auto single = http.get(target, session);
  ASSERT_EQ(single.status, 200) << single.body;

  std::vector<ombrel::test::HttpResponse> replies(kRequests);
  std::vector<std::thread> clients;
  for (int i = 0; i < kRequests; ++i) {
    clients.emplace_back([&, i] {
      try {
        ombrel::test::HttpClient client("127.0.0.1", server.port(), std::chrono::seconds(120));
        replies[i] = client.get(target, session);
      } catch (const std::exception& e) {
        replies[i].body = e.what();
      }
    });
  }
  for (auto& client : clients) client.join();

  // Each is answered: with the listing, or, for one whose probe waited past
  // its deadline on a slow machine, as that deadline's end answers.
  int listed = 0;
  for (int i = 0; i < kRequests; ++i) {
    const auto& reply = replies[i];
    if (reply.status == 200) {
      ++listed;
      EXPECT_EQ(Json::parse(reply.body)["entries"][0]["name"], "a.md") << i << ": " << reply.body;
      continue;
    }
    EXPECT_EQ(reply.status, 503) << i << ": " << reply.body;
    EXPECT_EQ(reply.body, R"({"error":"managed file gateway is unreachable"})") << i;
  }
  EXPECT_GT(listed, 0);
  EXPECT_LE(most_listings_at_once(platform.home()), kBound);
}

}  // namespace
