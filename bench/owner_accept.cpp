// The owner broker's accept loop against a bare accept-and-close loop on a
// Unix socket, in the same run: 10,000 connect, accept and close cycles from
// the allowed user each, the loop's connection task closing at once. The
// figure to read is the loop's cycles per second divided by the bare
// loop's (aim: at least 0.5), printed at the end as the ratio of the
// medians; each run of the loop reports the descriptor counts before and
// after its cycles.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "brokers/owner/accept_loop.hpp"
#include "brokers/owner/listener.hpp"
#include "core/runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace brokers = ombrel::brokers;
namespace core = ombrel::core;

constexpr int kCycles = 10'000;

// Every run's rate; the medians make the figure.
std::vector<double> g_loop_rates;
std::vector<double> g_bare_rates;

double median(std::vector<double> rates) {
  std::sort(rates.begin(), rates.end());
  return rates[rates.size() / 2];
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

sockaddr_un address_of(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// One cycle from the client's side: connect, wait for the close, close.
bool cycle(const sockaddr_un& address) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return false;
  }
  char byte;
  const bool closed = ::read(fd, &byte, 1) == 0;
  ::close(fd);
  return closed;
}

// A short private folder: the socket path must stay below 104 bytes.
std::string make_folder() {
  char pattern[] = "/tmp/owner-accept-XXXXXX";
  return ::mkdtemp(pattern) ? std::string(pattern) : std::string();
}

// The benchmark's iterations of kCycles cycles each; their rate per second.
double run_cycles(benchmark::State& state, const sockaddr_un& address) {
  const auto start = std::chrono::steady_clock::now();
  std::int64_t done = 0;
  for (auto _ : state) {
    for (int i = 0; i < kCycles; ++i) {
      if (!cycle(address)) state.SkipWithError("a cycle failed");
    }
    done += kCycles;
  }
  state.SetItemsProcessed(done);
  return static_cast<double>(done) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_BareAcceptClose(benchmark::State& state) {
  const std::string folder = make_folder();
  const std::string path = folder + "/b.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = address_of(path);
  ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::listen(listener, SOMAXCONN);
  std::thread acceptor([listener] {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ::close(fd);
    }
  });
  g_bare_rates.push_back(run_cycles(state, address));
  ::shutdown(listener, SHUT_RDWR);
  acceptor.join();
  ::close(listener);
  std::filesystem::remove_all(folder);
}

void BM_OwnerAcceptLoop(benchmark::State& state) {
  const std::string folder = make_folder();
  core::Runtime runtime(1);
  runtime.start();
  std::shared_ptr<const brokers::OwnerBrokerState> owner(new brokers::OwnerBrokerState{
      .socket_path = folder + "/b.sock", .owner_principal = {}, .voice_identity = {},
      .transport_key = brokers::TransportKey(std::string(32, 'k')),
      .global_permits = std::make_shared<core::Semaphore>(32), .per_peer_permits = std::make_shared<core::Semaphore>(8),
      .identities = {}, .allowed_peer_uid = ::geteuid(), .socket_group_gid = ::getegid()});
  auto guard = brokers::set_up_owner_broker_listener(*owner, runtime.context(0).get_executor());
  if (!guard) {
    state.SkipWithError(std::string(guard.error()).c_str());
    return;
  }
  auto stop = brokers::spawn_owner_broker_accept_loop(
      std::move(*guard), owner,
      [](brokers::OwnerConnection connection, std::shared_ptr<const brokers::OwnerBrokerState>) -> asio::awaitable<void> {
        boost::system::error_code ignored;
        connection.stream.close(ignored);
        co_return;
      },
      brokers::AcceptLoopOptions(ombrel::core::real_clock(), ombrel::core::process_diag_output()));
  const sockaddr_un address = address_of(owner->socket_path);
  // Counted once the listener, its lock and the runtime's reactor are open.
  const std::size_t before = open_descriptors();
  g_loop_rates.push_back(run_cycles(state, address));
  const std::size_t after = open_descriptors();
  stop();
  runtime.stop();
  runtime.join();
  state.counters["fds_before"] = static_cast<double>(before);
  state.counters["fds_after"] = static_cast<double>(after);
  std::filesystem::remove_all(folder);
}

BENCHMARK(BM_BareAcceptClose)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OwnerAcceptLoop)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_bare_rates.empty() && !g_loop_rates.empty()) {
    const double loop = median(g_loop_rates);
    const double bare = median(g_bare_rates);
    std::printf("owner accept loop: %.0f cycles/s, bare accept-and-close: %.0f cycles/s (medians of %zu), ratio %.2f\n",
                loop, bare, g_loop_rates.size(), loop / bare);
  }
  return 0;
}
