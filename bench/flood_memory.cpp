// The server's peak memory while many chat children flood their consoles.
//
// The real server binary on the agent-platform stand-in, chat turns on the
// command-line child (OMBREL_CHAT_TRANSPORT=cli) and the running-turn limit
// raised to the number of turns (OMBREL_MAX_AGENT_TURNS), so every turn runs
// at once. One streamed send per chat, each in a chat of its own, all sent
// together; each child writes as fast as it can: by default N MiB of console
// output without a pause (the stand-in's `flood` scenario: plain lines and
// 8 KiB runs without a line end, then the answer), or with
// OMBREL_BENCH_MEMORY_MODE=lines status lines at the `lines` scenario's rate
// (each one a run event: stored, logged and streamed). Prints the server's
// peak resident size (VmHWM of /proc/<pid>/status), its resident size when
// every turn has ended, the most children alive at once (from the stand-in's
// call log) and how many turns completed.
//
//   OMBREL_BENCH_MEMORY_TURNS   turns, and the running-turn limit (default 30)
//   OMBREL_BENCH_MEMORY_MIB     each child's output in `flood` mode (default 64)
//   OMBREL_BENCH_MEMORY_MODE    flood (default) or lines
//   OMBREL_BENCH_MEMORY_SECONDS each child's output time in `lines` mode (default 10)

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common.hpp"
#include "support/fake_tovrin.hpp"
#include "support/http_client.hpp"
#include "support/operator_sign_in.hpp"
#include "support/server_launcher.hpp"

namespace {

namespace ft = ombrel::test::fake_tovrin;
using ombrel::test::HttpClient;
using ombrel::test::HttpResponse;
using ombrel::test::ServerLauncher;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

using ombrel::bench::env_int;

// A "VmHWM:"-style line of /proc/<pid>/status in KiB; 0 when unreadable.
long status_kib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return 0;
}

// The most chat children alive at once, from their call and exit records.
std::size_t most_alive(const ft::FakeHome& home) {
  std::vector<std::pair<double, int>> edges;
  for (const Json& record : ft::read_calls(home, "chat")) {
    if (!record.contains("time")) continue;
    const std::string kind = record.value("kind", "");
    if (kind == "call") edges.emplace_back(record["time"].get<double>(), 1);
    if (kind == "exiting") edges.emplace_back(record["time"].get<double>(), -1);
  }
  std::sort(edges.begin(), edges.end());
  int alive = 0, most = 0;
  for (const auto& [time, step] : edges) most = std::max(most, alive += step);
  return static_cast<std::size_t>(most);
}

}  // namespace

int main() {
  const int turns = env_int("OMBREL_BENCH_MEMORY_TURNS", 30);
  const int mib = env_int("OMBREL_BENCH_MEMORY_MIB", 64);
  const int seconds = env_int("OMBREL_BENCH_MEMORY_SECONDS", 10);
  const char* mode_text = std::getenv("OMBREL_BENCH_MEMORY_MODE");
  const bool lines = mode_text && std::string(mode_text) == "lines";

  ft::FakeTovrin platform(Json::object());
  std::map<std::string, std::string> env(platform.env().begin(), platform.env().end());
  env["AUTH_OPERATOR_USERNAME"] = "operator";
  env["AUTH_PASSWORD"] = "dummy-operator-password";
  env["OMBREL_CHAT_TRANSPORT"] = "cli";
  env["OMBREL_MAX_AGENT_TURNS"] = std::to_string(turns);
  ServerLauncher server(env);
  if (!server.start()) {
    std::fprintf(stderr, "server did not start: %s\n", server.child().err().c_str());
    return 1;
  }
  const std::uint16_t port = server.port();
  const pid_t pid = server.child().pid();
  // The server's diagnostics are read all along, as a terminal or the journal
  // would, so it never waits on a full pipe.
  std::atomic<bool> draining{true};
  std::thread drain([&] {
    while (draining) server.child().wait_for_stdout("\x01never printed", std::chrono::milliseconds(50));
  });
  auto finish = [&](int code) {
    draining = false;
    drain.join();
    server.stop();
    return code;
  };

  HttpClient browser("127.0.0.1", port, std::chrono::seconds(60));
  const auto op = ombrel::test::sign_in_operator(browser, port, "operator", "dummy-operator-password");
  if (op.cookie.empty()) {
    std::fprintf(stderr, "login failed: %d %s\n", op.login.status, op.login.body.c_str());
    return finish(1);
  }
  std::vector<std::string> sessions;
  for (int i = 0; i < turns; ++i) {
    HttpResponse created = browser.post("/api/sessions", Json{{"name", "flood " + std::to_string(i)}}.dump(),
                                        op.guarded_json);
    if (created.status != 200) {
      std::fprintf(stderr, "session: %d %s\n", created.status, created.body.c_str());
      return finish(1);
    }
    sessions.push_back(Json::parse(created.body)["id"]);
  }
  const long rss_before = status_kib(pid, "VmRSS:");

  const std::string content =
      lines ? "flood [[fake:lines=20000]] [[fake:seconds=" + std::to_string(seconds) + "]]"
            : "flood [[fake:flood=" + std::to_string(mib) + "]]";
  std::atomic<int> completed{0};
  std::atomic<long> peak_sampled{0};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      const long rss = status_kib(pid, "VmRSS:");
      long seen = peak_sampled.load();
      while (rss > seen && !peak_sampled.compare_exchange_weak(seen, rss)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto start = Clock::now();
  std::vector<std::thread> senders;
  for (int i = 0; i < turns; ++i) {
    senders.emplace_back([&, i] {
      try {
        HttpClient client("127.0.0.1", port, std::chrono::seconds(900));
        HttpResponse streamed = client.post(
            "/api/messages/stream",
            Json{{"session_id", sessions[i]}, {"content", content}, {"agent_id", "kivo"}}.dump(), op.guarded_json);
        if (streamed.status == 200 && streamed.body.find("event: complete") != std::string::npos &&
            streamed.body.find("event: error") == std::string::npos) {
          ++completed;
        } else {
          std::fprintf(stderr, "turn %d: status %d, %zu bytes\n", i, streamed.status, streamed.body.size());
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "turn %d: %s\n", i, e.what());
      }
    });
  }
  for (auto& t : senders) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  sampling = false;
  sampler.join();

  const long hwm = status_kib(pid, "VmHWM:");
  const long rss_after = status_kib(pid, "VmRSS:");
  std::printf("turns=%d mode=%s%s completed=%d children_alive_at_once=%zu seconds=%.1f\n", turns,
              lines ? "lines" : "flood", lines ? "" : (" mib_per_child=" + std::to_string(mib)).c_str(),
              completed.load(), most_alive(platform.home()), elapsed);
  std::printf("rss_before_kib=%ld peak_rss_sampled_kib=%ld vmhwm_kib=%ld (%.1f MiB, target < 600 MB) rss_after_kib=%ld\n",
              rss_before, peak_sampled.load(), hwm, static_cast<double>(hwm) / 1024.0, rss_after);
  return finish(completed.load() == turns ? 0 : 2);
}
