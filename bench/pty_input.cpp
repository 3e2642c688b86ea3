// The keystroke round trip of a browser terminal: the time from the POST of
// one byte of input (a carriage return, which the terminal echoes as CR LF)
// to its echo arriving as an "output" event on an open event stream, over
// HTTP on loopback through the service's routes, reader and channel. Measured
// twice in one run: alone, and while another terminal floods output as fast
// as `yes` writes it to a listener of its own. Then the tab file's save with
// six tabs of 64 KiB of scrollback beside write_file_atomic of the same bytes.
//
//   OMBREL_BENCH_KEYSTROKES  keystrokes per measure (default 2000)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>

#include "common.hpp"
#include "core/files/fs.hpp"
#include "core/process/pty.hpp"
#include "core/runtime/runtime.hpp"
#include "core/service_context.hpp"
#include "http/server/server.hpp"
#include "support/http_client.hpp"
#include "terminals/shell/output.hpp"
#include "terminals/routes.hpp"
#include "terminals/service.hpp"

namespace {

using namespace ombrel;
using Clock = std::chrono::steady_clock;

// A live user tab running `script` under sh on a pseudo-terminal, as a spawn
// registers one (non-blocking master, its reader started).
void start_tab(const terminals::TerminalServicePtr& service, const std::string& id, const std::string& script) {
  auto pair = core::process::open_pty({100, 30});
  if (!pair) throw std::runtime_error(pair.error().message);
  ::fcntl(pair->master.get(), F_SETFL, ::fcntl(pair->master.get(), F_GETFL) | O_NONBLOCK);
  core::process::Command command("sh");
  command.arg("-c").arg(script);
  auto child = core::process::spawn_on_pty(command, pair->slave);
  if (!child) throw std::runtime_error(child.error().message);
  pair->slave.reset();
  terminals::TerminalSessionState state;
  state.meta.id = id;
  state.meta.agent_id = "kivo";
  state.status = "running";
  auto session = std::make_shared<terminals::TerminalSession>(std::move(state));
  session->output = terminals::make_terminal_output();
  session->child = std::move(*child);
  session->writer.run([&](core::UniqueFd& fd) { fd = core::UniqueFd(::fcntl(pair->master.get(), F_DUPFD_CLOEXEC, 0)); });
  core::UniqueFd reader(::fcntl(pair->master.get(), F_DUPFD_CLOEXEC, 0));
  session->master.run([&](core::UniqueFd& fd) { fd = std::move(pair->master); });
  (void)terminals::register_terminal_session(service->registry(), session);
  terminals::start_terminal_reader(terminals::terminal_fd_reader(std::move(reader)), session, session->output,
                                   service);
}

struct Percentiles {
  double p50 = 0;
  double p99 = 0;
};

Percentiles round_trips(std::uint16_t port, const std::string& id, int count) {
  test::HttpClient stream("127.0.0.1", port, std::chrono::seconds(30));
  test::HttpClient poster("127.0.0.1", port, std::chrono::seconds(30));
  if (stream.open_stream("GET", "/api/tui/tabs/" + id + "/events").status != 200) throw std::runtime_error("stream");
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    auto r = poster.request("POST", "/api/tui/tabs/" + id + "/input", {{"content-type", "application/json"}},
                            R"({"data":"\r"})");
    if (r.status != 204) throw std::runtime_error("input: " + r.body);
    for (;;) {
      auto block = stream.read_sse_block();
      if (!block) throw std::runtime_error("stream ended");
      if (block->starts_with("event: output")) break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

double median_ms(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

void persist_figures(const std::filesystem::path& folder) {
  terminals::TerminalSettings settings;
  settings.tabs_path = folder / "persist" / "terminal-tabs.json";
  std::filesystem::create_directories(settings.tabs_path.parent_path());
  auto service = std::make_shared<terminals::TerminalService>(core::real_service_context(nullptr, 1), std::move(settings));
  for (int i = 0; i < 6; ++i) {
    terminals::TerminalSessionState state;
    state.meta.id = "tab_" + std::string(31, 'a') + std::to_string(i);
    state.meta.agent_id = "kivo";
    state.meta.cwd = "/home/u/project";
    state.meta.scrollback = std::string(65536, static_cast<char>('a' + i));
    state.status = "running";
    auto session = std::make_shared<terminals::TerminalSession>(std::move(state));
    (void)terminals::register_terminal_session(service->registry(), session);
  }
  (void)terminals::persist_terminal_tabs(service->registry(), service->tabs_path(), core::real_clock());
  const std::string bytes = core::read_file(service->tabs_path(), 1 << 24).value_or(std::string());
  const auto plain = folder / "persist" / "plain.json";
  std::vector<double> persist_ms, write_ms;
  auto timed_ms = [](auto&& step) {
    auto t0 = Clock::now();
    step();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  auto persist = [&] { (void)terminals::persist_terminal_tabs(service->registry(), service->tabs_path(), core::real_clock()); };
  auto write = [&] { (void)core::write_file_atomic(plain, bytes, 0600); };
  // Each goes first every other time, so neither always meets the disk
  // right after the other's flush.
  for (int i = 0; i < 200; ++i) {
    if (i % 2 == 0) {
      persist_ms.push_back(timed_ms(persist));
      write_ms.push_back(timed_ms(write));
    } else {
      write_ms.push_back(timed_ms(write));
      persist_ms.push_back(timed_ms(persist));
    }
  }
  std::vector<double> load_ms, serialize_ms;
  for (int i = 0; i < 50; ++i) {
    auto t0 = Clock::now();
    auto loaded = terminals::load_terminal_tabs_file(service->tabs_path(), core::real_clock());
    auto t1 = Clock::now();
    auto text = terminals::serialize_terminal_tabs_file(loaded);
    auto t2 = Clock::now();
    load_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    serialize_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  std::printf("a save neither loads the file it replaces nor builds its text afresh; those cost: loading %.2f ms, "
              "a fresh text %.2f ms (medians)\n",
              median_ms(load_ms), median_ms(serialize_ms));
  const double p = median_ms(persist_ms);
  const double w = median_ms(write_ms);
  std::printf("persist_terminal_tabs, 6 tabs x 64 KiB: %.2f ms median; write_file_atomic of the same %zu bytes: "
              "%.2f ms = %.2fx\n",
              p, bytes.size(), w, p / w);
}

}  // namespace

int main() {
  const int count = bench::env_int("OMBREL_BENCH_KEYSTROKES", 2000);
  const std::filesystem::path folder = bench::temp_folder("pty-input");
  terminals::TerminalSettings settings;
  settings.tabs_path = folder / "terminal-tabs.json";
  auto service = std::make_shared<terminals::TerminalService>(core::real_service_context(nullptr, 1), std::move(settings));
  records::AuthSession op;
  op.email = "op@example.com";
  (void)service->opt_in().set("op@example.com", true);
  {
    core::Runtime runtime;
    http::Router router;
    terminals::register_routes(router, service);
    router.route_layer([op](http::Request& request, http::Next next) -> boost::asio::awaitable<http::Reply> {
      request.insert_extension(op);
      co_return co_await next(request);
    });
    http::Server server(runtime, ombrel::core::real_clock(), std::move(router));
    if (!server.listen("127.0.0.1", 0)) return 1;
    server.start();
    runtime.start();

    const std::string typed = "tab_" + std::string(32, '1');
    start_tab(service, typed, "exec cat >/dev/null");
    const Percentiles quiet = round_trips(server.port(), typed, count);

    const std::string flood = "tab_" + std::string(32, '2');
    start_tab(service, flood, "exec yes " + std::string(79, 'y'));
    std::atomic<std::size_t> flooded{0};
    std::atomic<bool> stop{false};
    std::thread drain([&] {
      test::HttpClient listener("127.0.0.1", server.port(), std::chrono::seconds(30));
      listener.open_stream("GET", "/api/tui/tabs/" + flood + "/events");
      while (!stop) {
        auto some = listener.read_body_some();
        if (!some) break;
        flooded += some->size();
      }
    });
    while (flooded < (1u << 20)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto f0 = Clock::now();
    const std::size_t before = flooded;
    const Percentiles loaded = round_trips(server.port(), typed, count);
    const double flood_mb_s =
        static_cast<double>(flooded - before) / std::chrono::duration<double>(Clock::now() - f0).count() / 1e6;
    std::printf("keystroke round trip, %d keystrokes: alone p50 %.3f ms p99 %.3f ms; beside a flood "
                "(%.1f MB/s of stream text) p50 %.3f ms p99 %.3f ms; p99 %.2fx\n",
                count, quiet.p50, quiet.p99, flood_mb_s, loaded.p50, loaded.p99, loaded.p99 / quiet.p99);
    std::fflush(stdout);

    // Stop the terminals, then the stream that drains the flood ends too.
    auto sessions = service->registry().tabs.with([](auto& tabs) { return std::exchange(tabs, {}); });
    for (auto& [id, session] : *sessions) {
      std::lock_guard lock(session->child_mutex);
      session->child.kill();
    }
    sessions.reset();
    stop = true;
    server.shutdown();
    drain.join();
    server.wait();
    runtime.stop();
    runtime.join();
  }
  persist_figures(folder);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
