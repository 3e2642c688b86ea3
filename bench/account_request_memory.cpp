// Peak memory of four concurrent relayed requests with bodies of 60 MiB
// each (the largest body budget), through forward_account_request to four
// owners in child processes of their own (forked before any thread starts,
// so their memory is not this process's). Each owner answers the challenge,
// reads the request frame in 1 MiB pieces without keeping it, and answers
// 204.
//
// Printed: the resident size before the bodies exist, the peak (VmHWM)
// afterwards, and the growth as a multiple of the bodies' total. Target:
// at most 2.5x. The bodies are counted in the growth: they are what the gate
// hands over.

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "brokers/account/account_client.hpp"
#include "brokers/protocol.hpp"
#include "common.hpp"
#include "core/crypto/crypto.hpp"
#include "core/text/encoding.hpp"
#include "json/codec.hpp"
#include "records/broker.hpp"

namespace {

namespace asio = boost::asio;
using namespace ombrel;

constexpr std::string_view kKey = "0123456789abcdef0123456789ABCDEF";
constexpr std::size_t kBodyBytes = 60u << 20;
constexpr int kRequests = 4;

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::stol(line.substr(std::string_view(field).size()));
  }
  return -1;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool read_all(int fd, char* into, std::size_t n) {
  while (n > 0) {
    const auto got = ::read(fd, into, n);
    if (got <= 0) return false;
    into += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_frame(int fd, const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  const std::string prefix{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                           static_cast<char>(n)};
  return write_all(fd, prefix) && write_all(fd, body);
}

std::string response_frame(const std::string& request_id, std::uint64_t sequence, std::string_view type,
                           std::optional<std::uint16_t> status, std::optional<std::string> content_type) {
  records::Frame f;
  f.version = records::kBrokerProtocolVersion;
  f.request_id = request_id;
  f.sequence = sequence;
  f.type = type;
  f.status = status;
  f.content_type = std::move(content_type);
  f.mac = records::sign_broker_tuple(kKey, records::frame_mac_tuple(f));
  return json::to_text(f);
}

// The owner in a child: one connection, one request read and dropped.
[[noreturn]] void serve_one(int listener) {
  const int conn = ::accept(listener, nullptr, nullptr);
  if (conn < 0) ::_exit(2);
  records::Challenge c;
  c.version = records::kBrokerProtocolVersion;
  c.challenge = core::base64_encode(core::random_bytes(32));
  c.timestamp = brokers::unix_seconds_or_zero(core::real_clock());
  c.mac = records::sign_broker_array(kKey, records::challenge_mac_array(c));
  if (!write_frame(conn, json::to_text(c))) ::_exit(3);

  std::array<char, 4> prefix{};
  if (!read_all(conn, prefix.data(), prefix.size())) ::_exit(4);
  std::size_t left = (std::size_t{static_cast<unsigned char>(prefix[0])} << 24) |
                     (std::size_t{static_cast<unsigned char>(prefix[1])} << 16) |
                     (std::size_t{static_cast<unsigned char>(prefix[2])} << 8) | static_cast<unsigned char>(prefix[3]);
  std::vector<char> piece(1 << 20);
  std::string request_id;
  while (left > 0) {
    const std::size_t n = std::min(left, piece.size());
    if (!read_all(conn, piece.data(), n)) ::_exit(5);
    if (request_id.empty()) {
      const std::string_view head(piece.data(), n);
      const auto at = head.find("\"request_id\":\"");
      if (at != std::string_view::npos) request_id = std::string(head.substr(at + 14, 36));
    }
    left -= n;
  }
  if (!write_frame(conn, response_frame(request_id, 0, "start", 204, "application/json")) ||
      !write_frame(conn, response_frame(request_id, 1, "end", std::nullopt, std::nullopt))) {
    ::_exit(6);
  }
  char byte;
  while (::read(conn, &byte, 1) > 0) {
  }
  ::_exit(0);
}

}  // namespace

int main() {
  const std::string folder = bench::temp_folder("account-memory");
  std::vector<std::string> paths;
  std::vector<pid_t> owners;
  for (int i = 0; i < kRequests; ++i) {
    paths.push_back(folder + "/owner-" + std::to_string(i) + ".sock");
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", paths.back().c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0) {
      std::perror("listen");
      return 1;
    }
    const pid_t child = ::fork();
    if (child == 0) serve_one(listener);
    ::close(listener);
    owners.push_back(child);
  }

  const long before_kib = status_kib("VmRSS:");
  bench::IoThread worker;
  auto semaphore = std::make_shared<core::Semaphore>(kRequests);
  std::vector<std::future<brokers::AccountForwardResult>> calls;
  std::vector<std::shared_ptr<brokers::AccountBrokerSettings>> settings;
  for (int i = 0; i < kRequests; ++i) {
    settings.push_back(std::shared_ptr<brokers::AccountBrokerSettings>(new brokers::AccountBrokerSettings{
        paths[i], brokers::TransportKey(std::string(kKey)), {}, semaphore, ::getuid()}));
    brokers::AccountForwardRequest request{settings.back(),
                                           "oidc:ana",
                                           "user:ana",
                                           "account.files.control",
                                           "POST",
                                           "/api/files/upload",
                                           std::string(kBodyBytes, 'x'),
                                           false,
                                           std::nullopt,
                                           *semaphore->try_acquire()};
    calls.push_back(asio::co_spawn(worker.io,
                                   brokers::forward_account_request(std::move(request), core::real_clock()),
                                   asio::use_future));
  }
  int ok = 0;
  for (auto& call : calls) {
    auto result = call.get();
    if (result && std::holds_alternative<http::Reply>(*result) && std::get<http::Reply>(*result).status == 204) {
      ++ok;
    } else {
      std::fprintf(stderr, "request failed: %s\n", result ? "unexpected reply" : result.error().c_str());
    }
  }
  const long peak_kib = status_kib("VmHWM:");
  for (pid_t p : owners) ::waitpid(p, nullptr, 0);
  std::filesystem::remove_all(folder);

  const double bodies_kib = static_cast<double>(kRequests) * kBodyBytes / 1024.0;
  const double growth_kib = static_cast<double>(peak_kib - before_kib);
  std::printf("requests answered: %d of %d\n", ok, kRequests);
  std::printf("resident before: %.1f MiB, peak: %.1f MiB\n", before_kib / 1024.0, peak_kib / 1024.0);
  std::printf("growth: %.1f MiB = %.2fx the bodies' %.0f MiB (target at most 2.5x)\n", growth_kib / 1024.0,
              growth_kib / bodies_kib, bodies_kib / 1024.0);
  return ok == kRequests ? 0 : 1;
}
