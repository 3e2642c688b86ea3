// The security audit ledger under load, in one run:
//
//   BM_Append/<MiB>/<callers>   appends per second and p50/p99 latency of one
//                               append, with the retained ledger prefilled to
//                               0, 1, 5 or 10 MiB, from 1 caller (every append
//                               its own batch) or 8 concurrent callers (group
//                               commit)
//   BM_RecordCpu/<wait>/8000    CPU microseconds (user + system, the whole
//                               process) per record, records arriving at a
//                               steady 8,000 per second at a 5 MiB ledger,
//                               either waited on (wait 0) or allowed to be
//                               held for a larger batch (wait 1, as a relayed
//                               request's record is)
//   BM_AuditedPosts/10/8        audited POST requests per second and p50/p99
//                               through the HTTP server on 127.0.0.1 (audit
//                               layer, intent and outcome records, a trivial
//                               handler) at a full 10 MiB ledger, 8 clients
//                               on keep-alive connections
//   BM_OpenAtStart/<MiB>        opening the ledger as start-up does, with the
//                               retained ledger at 0, 1 or 10 MiB
//
// The ledger lives under $TMPDIR (or /tmp): put that on the disk you want to
// measure, since every batch flushes the live file and the manifest.
//
// Run: build/bench/bench_audit

#include <arpa/inet.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "audit/ledger/ledger.hpp"
#include "audit/ledger/ledger_files.hpp"
#include "audit/middleware.hpp"
#include "audit/ledger/record.hpp"
#include "audit/service.hpp"
#include "audit/startup.hpp"
#include "auth/sessions/auth_session.hpp"
#include "core/crypto/crypto.hpp"
#include "core/runtime/runtime.hpp"
#include "http/routing/router.hpp"
#include "http/server/server.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace ombrel;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFillPerFile = 1'040'000;

struct ScratchDir {
  fs::path path;
  ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/bench-audit-XXXXXX";
    path = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Writes a valid retained ledger of about `bytes` bytes (oldest file first,
// each file nearly full) and its manifest, without going through appends.
void prefill(const fs::path& log, std::size_t bytes) {
  fs::create_directories(log.parent_path());
  if (bytes == 0) return;
  std::size_t files = (bytes + kFillPerFile - 1) / kFillPerFile;
  std::string prev(audit::kAuditGenesisHash);
  std::size_t total = 0;
  for (std::size_t g = files; g-- > 0;) {
    std::string text;
    while (total < bytes) {
      audit::AuditRecord r;
      r.event_id = core::uuid_v4();
      r.request_id = core::uuid_v4();
      r.timestamp = core::DateTime::from_time_point(std::chrono::system_clock::now());
      r.actor = {"user-1", "operator@example.com", "password"};
      r.action = "task.update";
      r.target = "kanban-task:t-" + std::to_string(total);
      r.result = "authorized";
      r.source = "api";
      r.prev_hash = prev;
      r.record_hash = audit::audit_record_hash(r);
      std::string line = audit::serialize_audit_record(r) + "\n";
      if (text.size() + line.size() > kFillPerFile) break;
      prev = r.record_hash;
      text += line;
      total += line.size();
    }
    FILE* f = std::fopen(audit::generation_path(log, g).c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  (void)audit::write_continuity_manifest(log, audit::kAuditMaxFiles);
}

std::shared_ptr<audit::SecurityAuditLog> open_prefilled(const ScratchDir& dir, std::size_t mib) {
  fs::path log = dir.path / "logs" / "ombrel-security-audit.jsonl";
  prefill(log, mib * 1024 * 1024);
  auto opened = audit::open_security_audit_log(log, core::real_clock());
  if (!opened) {
    std::fprintf(stderr, "bench_audit: %s\n", opened.error().text().c_str());
    std::exit(1);
  }
  return *opened;
}

audit::AuditEvent bench_event(int i) {
  return audit::AuditEvent{"req-" + std::to_string(i), {"user-1", "operator@example.com", "password"},
                           "task.update",  "kanban-task:t-" + std::to_string(i),
                           "authorized",   "api",
                           std::nullopt,   std::nullopt};
}

void report(benchmark::State& state, std::vector<double>& latencies_us, double seconds, const char* rate_name) {
  std::sort(latencies_us.begin(), latencies_us.end());
  auto at = [&](double q) { return latencies_us[static_cast<std::size_t>(q * (latencies_us.size() - 1))]; };
  state.counters[rate_name] = static_cast<double>(latencies_us.size()) / seconds;
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

void BM_Append(benchmark::State& state) {
  const auto mib = static_cast<std::size_t>(state.range(0));
  const int callers = static_cast<int>(state.range(1));
  constexpr int kAppends = 2000;
  ScratchDir dir;
  auto log = open_prefilled(dir, mib);
  std::vector<double> latencies;
  latencies.reserve(kAppends);
  double seconds = 0;
  for (auto _ : state) {
    asio::io_context io;
    std::atomic<int> failures{0};
    auto start = Clock::now();
    for (int c = 0; c < callers; ++c) {
      asio::co_spawn(
          io,
          [&, c]() -> asio::awaitable<void> {
            for (int i = c; i < kAppends; i += callers) {
              auto t0 = Clock::now();
              auto r = co_await audit::append_security_audit_record(log, bench_event(i));
              latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
              if (!r) failures.fetch_add(1);
            }
          },
          asio::detached);
    }
    io.run();
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (failures.load() != 0) state.SkipWithError("appends failed");
  }
  report(state, latencies, seconds, "appends/s");
}
BENCHMARK(BM_Append)
    ->ArgsProduct({{0, 1, 5, 10}, {1, 8}})
    ->ArgNames({"MiB", "callers"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

double process_cpu_us() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

void BM_RecordCpu(benchmark::State& state) {
  const auto wait = state.range(0) == 0 ? audit::AppendWait::at_once : audit::AppendWait::may_wait;
  const int per_second = static_cast<int>(state.range(1));
  constexpr int kAppends = 16000;
  const int per_tick = std::max(1, per_second / 1000);
  ScratchDir dir;
  auto log = open_prefilled(dir, 5);
  double cpu_us = 0;
  double seconds = 0;
  for (auto _ : state) {
    asio::io_context io;
    std::atomic<int> failures{0};
    const double cpu_start = process_cpu_us();
    const auto start = Clock::now();
    // Arrivals at a steady rate, each append on its own, whoever else is
    // still waiting: records arrive as requests end, not as earlier records
    // are written.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor);
          auto next = Clock::now();
          for (int i = 0; i < kAppends; i += per_tick) {
            for (int k = i; k < std::min(kAppends, i + per_tick); ++k) {
              asio::co_spawn(
                  io,
                  [&, k]() -> asio::awaitable<void> {
                    if (!co_await audit::append_security_audit_record(log, bench_event(k), wait)) failures.fetch_add(1);
                  },
                  asio::detached);
            }
            next += std::chrono::milliseconds(1);
            timer.expires_at(next);
            co_await timer.async_wait(asio::use_awaitable);
          }
        },
        asio::detached);
    io.run();
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    cpu_us = process_cpu_us() - cpu_start;
    if (failures.load() != 0) state.SkipWithError("appends failed");
  }
  state.counters["records/s"] = kAppends / seconds;
  state.counters["cpu_us/record"] = cpu_us / kAppends;
}
BENCHMARK(BM_RecordCpu)
    ->ArgsProduct({{0, 1}, {8000}})
    ->ArgNames({"wait", "per_second"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// --- audited requests over loopback ------------------------------------------

asio::awaitable<http::Reply> create_task(http::Request&) {
  co_return http::json_reply(R"({"id":"t-1","status":"todo"})", 201);
}

asio::awaitable<http::Reply> signed_in(http::Request& request, http::Next next) {
  auth::AuthSession session;
  session.sub = "user-1";
  session.email = "operator@example.com";
  session.provider = "password";
  request.insert_extension(std::move(session));
  co_return co_await next(request);
}

// One keep-alive connection sending POSTs one after another.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd_ = -1;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The status of one POST /api/tasks, or 0 on a transport failure.
  int post() {
    static constexpr std::string_view kRequest =
        "POST /api/tasks HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    if (fd_ < 0 || ::send(fd_, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kRequest.size())) {
      return 0;
    }
    std::size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return 0;
    }
    std::string_view head(buffer_.data(), head_end);
    int status = std::atoi(std::string(head.substr(9, 3)).c_str());
    std::size_t length = 0;
    auto pos = head.find("ontent-Length: ");
    if (pos == std::string_view::npos) pos = head.find("ontent-length: ");
    if (pos != std::string_view::npos) length = std::strtoul(head.data() + pos + 15, nullptr, 10);
    while (buffer_.size() < head_end + 4 + length) {
      if (!fill()) return 0;
    }
    buffer_.erase(0, head_end + 4 + length);
    return status;
  }

 private:
  bool fill() {
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
};

void BM_AuditedPosts(benchmark::State& state) {
  const auto mib = static_cast<std::size_t>(state.range(0));
  const int clients = static_cast<int>(state.range(1));
  constexpr int kPerClient = 500;
  ScratchDir dir;
  auto log = open_prefilled(dir, mib);

  http::Router app;
  app.post("/api/tasks", &create_task);
  app.route_layer(
      audit::security_audit_middleware(std::make_shared<audit::AuditService>(log, dir.path / "om-activity.log", core::real_clock())));
  app.route_layer(&signed_in);
  core::Runtime runtime;
  http::Server server(runtime, ombrel::core::real_clock(), std::move(app));
  if (!server.listen("127.0.0.1", 0)) {
    state.SkipWithError("cannot listen on 127.0.0.1");
    return;
  }
  server.start();
  runtime.start();

  std::vector<double> latencies;
  double seconds = 0;
  for (auto _ : state) {
    std::vector<std::vector<double>> per_client(clients);
    std::atomic<int> failures{0};
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        Client client(server.port());
        per_client[c].reserve(kPerClient);
        for (int i = 0; i < kPerClient; ++i) {
          auto t0 = Clock::now();
          int status = client.post();
          per_client[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
          if (status != 201) failures.fetch_add(1);
        }
      });
    }
    for (auto& t : threads) t.join();
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& v : per_client) latencies.insert(latencies.end(), v.begin(), v.end());
    if (failures.load() != 0) state.SkipWithError("requests failed");
  }
  server.shutdown();
  server.wait();
  runtime.stop();
  runtime.join();
  report(state, latencies, seconds, "requests/s");
  auto records = audit::read_retained_audit_records(log->path(), audit::kAuditMaxFiles, audit::kAuditBytesPerFile);
  if (!records || !audit::verify_audit_chain(*records)) state.SkipWithError("ledger does not verify afterwards");
}
BENCHMARK(BM_AuditedPosts)
    ->Args({10, 8})
    ->ArgNames({"MiB", "clients"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

// The start's share: opening the ledger as start-up does (the torn-tail
// check, reading and verifying every retained record, the continuity
// manifest), at a retained ledger of 0, 1 or 10 MiB.
void BM_OpenAtStart(benchmark::State& state) {
  const auto mib = static_cast<std::size_t>(state.range(0));
  ScratchDir dir;
  const fs::path log = dir.path / "logs" / "ombrel-security-audit.jsonl";
  prefill(log, mib * 1024 * 1024);
  for (auto _ : state) {
    auto opened = audit::open_security_audit_log(log, core::real_clock());
    if (!opened) state.SkipWithError(opened.error().text().c_str());
  }
}
BENCHMARK(BM_OpenAtStart)->Arg(0)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
