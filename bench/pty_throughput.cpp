// Terminal output throughput: a child writes N MiB of 80-column lines
// through the service's terminal reader (redaction, scrollback, the output
// channel) to one listener that makes each event's stream form, beside the
// same bytes written by `cat` through a pseudo-terminal and read raw in the
// same run. Then the service's path again with a second listener that never
// reads: its rate, and how much the resident size grew meanwhile.
//
//   OMBREL_BENCH_PTY_MIB     the output's size (default 256)
//   OMBREL_BENCH_PTY_ROUNDS  rounds of the three runs (default 3)

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "common.hpp"
#include "core/process/pty.hpp"
#include "core/service_context.hpp"
#include "terminals/shell/output.hpp"
#include "terminals/service.hpp"

namespace {

namespace asio = boost::asio;
using namespace ombrel;
using Clock = std::chrono::steady_clock;

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

struct Started {
  core::UniqueFd master;
  core::process::Child child;
};

Started start_cat(const std::string& file) {
  auto pair = core::process::open_pty({80, 24});
  if (!pair) throw std::runtime_error(pair.error().message);
  core::process::Command command("cat");
  command.arg(file);
  auto child = core::process::spawn_on_pty(command, pair->slave);
  if (!child) throw std::runtime_error(child.error().message);
  pair->slave.reset();
  return {std::move(pair->master), std::move(*child)};
}

double raw_rate(const std::string& file, std::size_t& bytes) {
  Started cat = start_cat(file);
  std::vector<char> buffer(65536);
  bytes = 0;
  auto t0 = Clock::now();
  for (;;) {
    ssize_t n = ::read(cat.master.get(), buffer.data(), buffer.size());
    if (n > 0) {
      bytes += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  cat.child.wait_blocking();
  return static_cast<double>(bytes) / seconds;
}

std::size_t decoded_size(const std::string& b64) {
  std::size_t size = b64.size() / 4 * 3;
  if (b64.ends_with("==")) return size - 2;
  if (b64.ends_with("=")) return size - 1;
  return size;
}

struct ServiceRun {
  double rate = 0;
  std::size_t bytes = 0;
  std::size_t formed = 0;
  long rss_growth_kib = 0;
};

ServiceRun service_rate(const std::string& file, const std::filesystem::path& folder, bool stalled_listener) {
  terminals::TerminalSettings settings;
  settings.tabs_path = folder / "terminal-tabs.json";
  auto service = std::make_shared<terminals::TerminalService>(core::real_service_context(nullptr, 1), std::move(settings));
  terminals::TerminalSessionState state;
  state.meta.id = "tab_00000000000000000000000000000000";
  state.meta.agent_id = "kivo";
  state.status = "running";
  auto session = std::make_shared<terminals::TerminalSession>(std::move(state));
  session->output = terminals::make_terminal_output();
  (void)terminals::register_terminal_session(service->registry(), session);

  std::optional<core::BroadcastReceiver<terminals::TerminalOutputEvent>> stalled;
  if (stalled_listener) stalled.emplace(session->output->subscribe());
  auto receiver = session->output->subscribe();
  ServiceRun run;
  const long rss_before = rss_kib();
  long rss_peak = rss_before;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto next = co_await receiver.receive();
          if (auto* event = std::get_if<terminals::TerminalOutputEvent>(&next)) {
            // What the stream sends: the event's tab form.
            run.formed += terminals::terminal_event_tab_json(*event).text().size();
            if (event->data_b64) run.bytes += decoded_size(event->data_b64->text());
            if (event->event == "exit") co_return;
          } else if (std::holds_alternative<core::Closed>(next)) {
            co_return;
          }
        }
      },
      asio::detached);
  Started cat = start_cat(file);
  session->child = std::move(cat.child);
  auto t0 = Clock::now();
  terminals::start_terminal_reader(terminals::terminal_fd_reader(std::move(cat.master)), session, session->output,
                                   service);
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      rss_peak = std::max(rss_peak, rss_kib());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  io.run();
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  done = true;
  sampler.join();
  run.rate = static_cast<double>(run.bytes) / seconds;
  run.rss_growth_kib = rss_peak - rss_before;
  return run;
}

}  // namespace

int main() {
  const int mib = ombrel::bench::env_int("OMBREL_BENCH_PTY_MIB", 256);
  const std::filesystem::path folder = ombrel::bench::temp_folder("pty-throughput");
  const std::string file = (folder / "lines.txt").string();
  {
    std::ofstream out(file, std::ios::binary);
    std::string line(79, 'x');
    line += '\n';
    for (std::size_t written = 0; written < static_cast<std::size_t>(mib) * 1024 * 1024; written += line.size()) {
      line[0] = static_cast<char>('a' + written % 26);
      out << line;
    }
  }
  // Rounds of the three runs in turn; the medians of the rates (a load swing
  // on this shared machine then weighs on one round, not on one side) and
  // the largest growth of the resident size.
  const int rounds = std::max(1, ombrel::bench::env_int("OMBREL_BENCH_PTY_ROUNDS", 3));
  std::vector<double> raws, serveds, stalleds;
  std::size_t raw_bytes = 0, served_bytes = 0;
  long growth_kib = 0;
  for (int round = 0; round < rounds; ++round) {
    raws.push_back(raw_rate(file, raw_bytes));
    const ServiceRun served = service_rate(file, folder, false);
    serveds.push_back(served.rate);
    served_bytes = served.bytes;
    const ServiceRun stalled = service_rate(file, folder, true);
    stalleds.push_back(stalled.rate);
    growth_kib = std::max(growth_kib, stalled.rss_growth_kib);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double raw = median(raws);
  const double served = median(serveds);
  const double stalled = median(stalleds);
  const double mb = 1e6;
  std::printf("rounds:                %d (medians)\n", rounds);
  std::printf("raw pty read:          %8.1f MB/s (%zu bytes)\n", raw / mb, raw_bytes);
  std::printf("service reader:        %8.1f MB/s (%zu bytes) = %.2fx raw, %.2fx 35 MB/s\n", served / mb,
              served_bytes, served / raw, served / (35 * mb));
  std::printf("with a stalled reader: %8.1f MB/s = %.2fx the unstalled rate; resident size grew %.1f MiB at most\n",
              stalled / mb, served / stalled, static_cast<double>(growth_kib) / 1024.0);
  std::fflush(stdout);
  // A reader may still be saving its tab file there.
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
