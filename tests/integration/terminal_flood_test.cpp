// A terminal that floods its output while a hundred followers of its event
// stream never read: the server binary's resident memory stays within what
// the stream queues' byte bound and the channel's payload bound allow, and
// the followers' share is released once they are gone.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_tovrin.hpp"
#include "support/http_client.hpp"
#include "support/operator_sign_in.hpp"
#include "support/server_launcher.hpp"
#include "support/wait.hpp"
#include "terminals/shell/session.hpp"

namespace {

namespace ft = ombrel::test::fake_tovrin;
using Json = nlohmann::json;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

// What one HTTP stream may hold ahead of a client that does not read:
// kStreamQueueBytes of src/http/server/server_internal.hpp.
constexpr std::size_t kStreamQueueCap = 128 * kKiB;
// The largest event of a terminal: its reader hands over at most the pending
// limit plus one read, sent as Base64 (4/3), in JSON with an SSE frame.
constexpr std::size_t kLargestChunk = ombrel::terminals::kTerminalPendingLimit + ombrel::terminals::kTerminalReadChunk;
constexpr std::size_t kLargestEvent = (kLargestChunk + 2) / 3 * 4 + kKiB;
// A stalled follower holds the batch its connection is writing and a queue
// refilled behind it (each at most the cap plus the piece that crossed it),
// and the piece its producer is making.
constexpr std::size_t kPerFollower = 2 * (kStreamQueueCap + kLargestEvent) + kLargestEvent;
// The channel keeps its payload bound plus the newest event for the slowest
// follower, once for all of them.
constexpr std::size_t kChannel = ombrel::terminals::kTerminalEventPayloadLimit + kLargestEvent;
constexpr std::size_t kFollowers = 100;
// The allocator's own (partly used blocks, per-thread arenas). Peaks seen
// stay below the sum above without it (some 55 MiB over the baseline); it
// is kept well below what one round's leftovers (some 40 MiB) would add.
constexpr std::size_t kSlack = 16 * kMiB;

std::size_t status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

std::size_t open_sockets(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link_ec;
    n += std::filesystem::read_symlink(it->path(), link_ec).string().starts_with("socket:");
  }
  return n;
}

// A follower of the tab's events with a small receive buffer that it never
// reads: only peeks at the reply's status line.
class StalledFollower {
 public:
  StalledFollower(std::uint16_t port, const std::string& target, const std::string& cookie) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nCookie: " + cookie + "\r\n\r\n";
    sent_ = ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  ~StalledFollower() { close(); }
  StalledFollower(const StalledFollower&) = delete;
  StalledFollower& operator=(const StalledFollower&) = delete;

  // The reply has begun with a 200 status line.
  bool streaming() const {
    char head[12];
    return sent_ && ::recv(fd_, head, sizeof head, MSG_PEEK | MSG_DONTWAIT) == sizeof head &&
           std::string(head, sizeof head) == "HTTP/1.1 200";
  }
  // Closing with unread bytes resets the connection.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool sent_ = false;
};

// The bytes the terminal's program has written so far, as it last logged them.
std::size_t flooded(const ft::FakeHome& home) {
  std::size_t bytes = 0;
  for (const auto& e : ft::read_calls(home, "tui", "event")) {
    if (e["details"].value("role", "") == "flood") bytes = std::max(bytes, e["details"].value("bytes", std::size_t{0}));
  }
  return bytes;
}

TEST(TerminalFlood, StalledFollowersHoldTheServerWithinTheQueueBounds) {
  // The sanitizer's allocator keeps freed blocks in quarantine: there
  // resident memory says more about it than about the service.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "resident memory is the sanitizer's own in this build";
#endif
#endif
  ft::FakeTovrin platform;
  ft::set_rules(platform.home(),
                Json::array({{{"id", "longlines"}, {"surface", "tui"}, {"do", {{"scenario", "longlines"}}}}}), 600);
  std::map<std::string, std::string> env(platform.env().begin(), platform.env().end());
  env["OMBREL_TOVRIN_EXECUTABLE"] = platform.home().tovrin.string();
  env["AUTH_OPERATOR_USERNAME"] = "operator";
  env["AUTH_PASSWORD"] = "dummy-operator-password";
  ombrel::test::ServerLauncher server(env);
  ASSERT_TRUE(server.start()) << server.child().err();
  const pid_t pid = server.child().pid();

  ombrel::test::HttpClient http("127.0.0.1", server.port(), std::chrono::seconds(30));
  auto op = ombrel::test::sign_in_operator(http, server.port(), "operator", "dummy-operator-password");
  ASSERT_FALSE(op.cookie.empty()) << op.login.status << " " << op.login.body;
  auto opened = http.request("POST", "/api/tui/tabs", op.guarded_json, R"({"agentId":"kivo"})");
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string tab = Json::parse(opened.body)["id"];

  // The flood with nobody following: its events are dropped as they come.
  ASSERT_TRUE(ombrel::test::wait_until([&] { return flooded(platform.home()) >= 32 * kMiB; }))
      << flooded(platform.home());
  const std::size_t baseline = status_kib(pid, "VmRSS") * kKiB;
  const std::size_t sockets_before = open_sockets(pid);

  const std::size_t bound = baseline + kChannel + kFollowers * kPerFollower + kSlack;

  // One round: the followers come, stall, and leave again. Their
  // connections must then close, and with them go their queues and their
  // hold on the channel. Whether freed memory goes back to the system is the
  // allocator's choice, so the second round checks what is observable
  // instead: memory freed by the first is reused, and the peak stays within
  // the same bound, where a first round's leftovers would push it past.
  auto round = [&](int n) {
    std::vector<std::unique_ptr<StalledFollower>> followers;
    for (std::size_t i = 0; i < kFollowers; ++i) {
      followers.push_back(
          std::make_unique<StalledFollower>(server.port(), "/api/tui/tabs/" + tab + "/events", op.cookie));
    }
    ASSERT_TRUE(ombrel::test::wait_until([&] {
      for (const auto& f : followers) {
        if (!f->streaming()) return false;
      }
      return true;
    })) << "round " << n << ": every follower's stream began";
    // From here each follower's socket fills within a few events and its
    // queues within a few more; the flood goes on well past that.
    const std::size_t mark = flooded(platform.home());
    ASSERT_TRUE(ombrel::test::wait_until([&] { return flooded(platform.home()) >= mark + 192 * kMiB; },
                                         std::chrono::minutes(2)))
        << "round " << n << ": " << flooded(platform.home()) - mark << " bytes";
    const std::size_t peak = status_kib(pid, "VmHWM") * kKiB;
    std::cout << "round " << n << ": baseline " << baseline / kKiB << " KiB, peak " << peak / kKiB << " KiB, bound "
              << bound / kKiB << " KiB\n";
    EXPECT_LE(peak, bound) << "round " << n << ": " << (peak - baseline) / kKiB << " KiB over the baseline";

    for (auto& f : followers) f->close();
    ASSERT_TRUE(ombrel::test::wait_until([&] { return open_sockets(pid) <= sockets_before; }))
        << "round " << n << ": " << open_sockets(pid) << " sockets, " << sockets_before << " before the followers";
  };
  round(1);
  if (HasFatalFailure()) return;
  round(2);
  if (HasFatalFailure()) return;

  EXPECT_EQ(http.request("DELETE", "/api/tui/tabs/" + tab, op.guarded).status, 204);
  auto stopped = server.stop();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->code, 0) << server.child().err();
}

}  // namespace
