// GET /health while a chat child floods its console.
//
// The real server binary on the agent-platform stand-in, chat turns on the
// command-line child (OMBREL_CHAT_TRANSPORT=cli). First GET /health is asked
// back to back on one kept-alive loopback connection for the window with no
// run going; then a streamed send starts a run whose child prints 20,000
// lines a second for 10 s (the stand-in's `lines` scenario), and GET /health
// is asked the same way while it runs. Every line is a "⚠" status line, so
// each becomes a "detail" run event of its own through the pump and the real
// run-event emitter (store and SSE reply); OMBREL_BENCH_FLOOD_PLAIN=1 prints
// plain text instead (activity marks only, no events). Prints p50, p99 and
// max of both sides and the p99 ratio (flood / idle).
//
// The server's stderr is drained all along for that; then the same flood runs
// again in a second chat with nobody reading the server's stderr (a stalled
// log collector), /health asked the same way, and the p50 and p99 ratios of
// that side to the drained flood are printed, with the dropped-lines warning
// the server writes once its stderr is read again.
//
//   OMBREL_BENCH_FLOOD_SECONDS  the child's flood and each window (default 10)
//   OMBREL_BENCH_FLOOD_RATE     lines a second (default 20000)

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

struct Sample {
  std::vector<double> micros;
  int failures = 0;
};

// Back-to-back GET /health until `until` (or `stop`), each timed on its own.
Sample probe(std::uint16_t port, Clock::time_point until, const std::atomic<bool>* stop = nullptr) {
  Sample s;
  HttpClient client("127.0.0.1", port, std::chrono::seconds(10));
  while (Clock::now() < until && !(stop && stop->load())) {
    const auto t0 = Clock::now();
    HttpResponse r;
    try {
      r = client.get("/health");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "GET /health: %s after %.1f s\n", e.what(),
                   std::chrono::duration<double>(Clock::now() - t0).count());
      ++s.failures;
      continue;
    }
    const auto t1 = Clock::now();
    if (r.status != 200) {
      ++s.failures;
      continue;
    }
    s.micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(s.micros.begin(), s.micros.end());
  return s;
}

double pct(const std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void print(const char* name, const Sample& s) {
  std::printf("%-12s requests=%zu failures=%d p50_us=%.1f p99_us=%.1f max_us=%.1f\n", name, s.micros.size(),
              s.failures, pct(s.micros, 0.5), pct(s.micros, 0.99), s.micros.empty() ? 0.0 : s.micros.back());
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

}  // namespace

int main() {
  const int seconds = env_int("OMBREL_BENCH_FLOOD_SECONDS", 10);
  const int rate = env_int("OMBREL_BENCH_FLOOD_RATE", 20000);
  const bool plain = env_int("OMBREL_BENCH_FLOOD_PLAIN", 0) != 0;

  ft::FakeTovrin platform(Json::object());
  std::map<std::string, std::string> env(platform.env().begin(), platform.env().end());
  env["AUTH_OPERATOR_USERNAME"] = "operator";
  env["AUTH_PASSWORD"] = "dummy-operator-password";
  env["OMBREL_CHAT_TRANSPORT"] = "cli";
  ServerLauncher server(env);
  if (!server.start()) {
    std::fprintf(stderr, "server did not start: %s\n", server.child().err().c_str());
    return 1;
  }
  const std::uint16_t port = server.port();
  // The server writes a diagnostic line for every stored run event; its
  // output is read all along, as a terminal or the journal would, so it never
  // waits on a full pipe. Only this thread touches the child until it stops.
  std::atomic<bool> draining{false};
  std::thread drain;
  auto start_drain = [&] {
    draining = true;
    drain = std::thread([&] {
      while (draining) server.child().wait_for_stdout("\x01never printed", std::chrono::milliseconds(50));
    });
  };
  auto stop_drain = [&] {
    draining = false;
    if (drain.joinable()) drain.join();
  };
  start_drain();
  HttpClient browser("127.0.0.1", port, std::chrono::seconds(seconds * 6 + 60));
  const auto op = ombrel::test::sign_in_operator(browser, port, "operator", "dummy-operator-password");
  if (op.cookie.empty()) {
    std::fprintf(stderr, "login failed: %d %s\n", op.login.status, op.login.body.c_str());
    stop_drain();
    return 1;
  }
  const ombrel::test::HeaderList& guarded = op.guarded_json;
  HttpResponse created = browser.post("/api/sessions", R"({"name":"flood"})", guarded);
  if (created.status != 200) {
    std::fprintf(stderr, "session: %d %s\n", created.status, created.body.c_str());
    stop_drain();
    return 1;
  }
  const std::string session_id = Json::parse(created.body)["id"];

  // Warm-up: the first requests pay for the connection and cold caches.
  probe(port, Clock::now() + std::chrono::seconds(2));

  const Sample idle = probe(port, Clock::now() + std::chrono::seconds(seconds));

  struct FloodRun {
    Sample health;
    HttpResponse streamed;
    double seconds = 0;
  };
  auto flood_run = [&](const std::string& chat) {
    FloodRun out;
    std::atomic<bool> finished{false};
    const Clock::time_point run_start = Clock::now();
    std::thread run([&] {
      const std::string content = "flood [[fake:lines=" + std::to_string(rate) + "]] [[fake:seconds=" +
                                  std::to_string(seconds) + "]]" + (plain ? " [[fake:plain]]" : "");
      try {
        out.streamed = browser.post("/api/messages/stream",
                                    Json{{"session_id", chat}, {"content", content}, {"agent_id", "kivo"}}.dump(),
                                    guarded);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "POST /api/messages/stream: %s\n", e.what());
      }
      out.seconds = std::chrono::duration<double>(Clock::now() - run_start).count();
      finished = true;
    });
    // The child starts within a fraction of a second; measure from then until
    // the run's reply ends (the event path may take longer than the flood).
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    out.health = probe(port, run_start + std::chrono::seconds(seconds * 6 + 60), &finished);
    run.join();
    return out;
  };
  const FloodRun drained = flood_run(session_id);
  const Sample& flood = drained.health;
  const HttpResponse& streamed = drained.streamed;

  // Idle again after the run: the idle side on both ends of the flood.
  const Sample after = probe(port, Clock::now() + std::chrono::seconds(seconds));

  const std::size_t deltas = count_of(streamed.body, "\nevent: ") + (streamed.body.rfind("event: ", 0) == 0);
  const std::size_t flood_events = count_of(streamed.body, "of the stand-in's flood");
  std::printf("run: lines=%d/s for %d s (%s) status=%d seconds=%.2f stream_bytes=%zu sse_events=%zu flood_line_events=%zu complete=%s\n",
              rate, seconds, plain ? "plain" : "status lines", streamed.status, drained.seconds, streamed.body.size(),
              deltas, flood_events,
              streamed.body.find("event: complete") != std::string::npos ? "yes" : "no");
  print("idle", idle);
  print("flood", flood);
  print("idle_after", after);
  const double ratio = pct(idle.micros, 0.99) > 0 ? pct(flood.micros, 0.99) / pct(idle.micros, 0.99) : 0;
  const double ratio_after = pct(after.micros, 0.99) > 0 ? pct(flood.micros, 0.99) / pct(after.micros, 0.99) : 0;
  std::printf("p99_ratio_flood_over_idle=%.2f p99_ratio_flood_over_idle_after=%.2f (target <= 2.00)\n", ratio,
              ratio_after);
  stop_drain();
  std::printf("server diagnostics: %zu bytes, %zu store_lock_wait lines\n", server.child().err().size(),
              count_of(server.child().err(), "phase=store_lock_wait "));

  // The same flood with nobody reading the server's stderr.
  HttpResponse second = browser.post("/api/sessions", R"({"name":"flood unread"})", guarded);
  if (second.status != 200) {
    std::fprintf(stderr, "session: %d %s\n", second.status, second.body.c_str());
    return 1;
  }
  const std::size_t err_before = server.child().err().size();
  const FloodRun unread = flood_run(Json::parse(second.body)["id"]);
  std::printf("run with stderr unread: status=%d seconds=%.2f sse_events=%zu flood_line_events=%zu complete=%s\n",
              unread.streamed.status, unread.seconds,
              count_of(unread.streamed.body, "\nevent: ") + (unread.streamed.body.rfind("event: ", 0) == 0),
              count_of(unread.streamed.body, "of the stand-in's flood"),
              unread.streamed.body.find("event: complete") != std::string::npos ? "yes" : "no");
  print("flood", flood);
  print("flood_unread", unread.health);
  const double p50_unread = pct(flood.micros, 0.5) > 0 ? pct(unread.health.micros, 0.5) / pct(flood.micros, 0.5) : 0;
  const double p99_unread = pct(flood.micros, 0.99) > 0 ? pct(unread.health.micros, 0.99) / pct(flood.micros, 0.99) : 0;
  std::printf("ratio_unread_over_drained p50=%.2f p99=%.2f\n", p50_unread, p99_unread);
  const bool warned = server.child().wait_for_stderr(" diagnostic lines dropped", std::chrono::seconds(30));
  const std::string& err = server.child().err();
  const auto warning = err.find("[WARN] ", err.rfind('\n', err.find(" diagnostic lines dropped", err_before)));
  std::printf("once read again: %s\n",
              warned ? err.substr(warning, err.find('\n', warning) - warning).c_str() : "no dropped-lines warning");
  server.stop();
  return 0;
}
