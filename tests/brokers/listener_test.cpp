#include "brokers/owner/accept_loop.hpp"
#include "brokers/owner/listener.hpp"
#include "brokers/owner/owner_socket.hpp"
#include "brokers/private_tree.hpp"
#include "core/diag.hpp"
#include "core/runtime/runtime.hpp"
#include "support/wait.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace ombrel;
using brokers::OwnerBrokerState;
using test::PrivateTree;

constexpr gid_t kGroup = 65534;
constexpr uid_t kStranger = 65534;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct stat lstat_of(const std::string& path) {
  struct stat st{};
  ::lstat(path.c_str(), &st);
  return st;
}

std::string record_of(const struct stat& st) {
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_ctim.tv_sec) + ":" +
         std::to_string(st.st_ctim.tv_nsec) + "\n";
}

// A socket file at `path` (any length the kernel takes), listening or left
// behind as a dead one.
int bind_raw(const std::string& path, bool listening) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << std::strerror(errno);
  if (listening) {
    ::listen(fd, 8);
    return fd;
  }
  ::close(fd);
  return -1;
}

int connect_to(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "connect: " << std::strerror(errno);
  }
  return fd;
}

// What the broker sent before closing or pausing: the bytes, "" at a close
// with nothing sent; nullopt when nothing came within `wait`.
std::optional<std::string> read_reply(int fd, std::chrono::milliseconds wait = test::kWaitDeadline) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
  char buffer[16];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  return n <= 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A socket directory of the configured group in a private tree. The tree
// sits in the build folder under a short name, and the socket's own name is
// short, so the path stays well below the 104 bytes a socket address allows
// however deep the build folder is (the long-path cases build their own).
struct BrokerDir {
  PrivateTree tree;
  std::string dir = tree.dir("s", 0750);
  std::string sock = dir + "/b.sock";
  std::string lock = dir + "/" + std::string(brokers::kAdmissionLockName);
  OwnerBrokerState state{.socket_path = {}, .owner_principal = {}, .voice_identity = {},
                         .transport_key = brokers::TransportKey(std::string(32, 'k')), .global_permits = {},
                         .per_peer_permits = {}, .identities = {}, .allowed_peer_uid = 0, .socket_group_gid = 0};
  core::Runtime runtime{1};

  explicit BrokerDir(std::size_t global = 32, std::size_t per_peer = 8) {
    ::chown(dir.c_str(), 0, kGroup);
    state.socket_path = sock;
    state.socket_group_gid = kGroup;
    state.allowed_peer_uid = ::geteuid();
    state.global_permits = std::make_shared<core::Semaphore>(global);
    state.per_peer_permits = std::make_shared<core::Semaphore>(per_peer);
    runtime.start();
  }
  asio::any_io_executor executor() { return runtime.context(0).get_executor(); }
  std::expected<brokers::ListenerGuard, std::string_view> set_up() {
    return brokers::set_up_owner_broker_listener(state, executor());
  }
  // Our own dead socket of the configured group, optionally recorded.
  void leave_stale_socket(bool recorded) {
    bind_raw(sock, false);
    ::chown(sock.c_str(), 0, kGroup);
    std::ofstream(lock) << (recorded ? record_of(lstat_of(sock)) : "");
    ::chmod(lock.c_str(), 0600);
  }
};

TEST(OwnerListener, SetUpBindsUnderTheLockAndCleansUpOnRelease) {
  for (const bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "a stale socket with a matching record" : "a fresh path");
    BrokerDir b;
    REQUIRE_PRIVATE_TREE(b.tree);
    if (stale) b.leave_stale_socket(true);
    auto guard = b.set_up();
    ASSERT_TRUE(guard.has_value()) << guard.error();
    const struct stat st = lstat_of(b.sock);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, kGroup);
    EXPECT_EQ(slurp(b.lock), record_of(st));
    EXPECT_EQ(lstat_of(b.lock).st_mode & 07777, 0600u);
    guard->release();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(b.sock)));
    EXPECT_EQ(slurp(b.lock), "");
    // The lock is free again: a new broker binds the same path.
    auto again = b.set_up();
    EXPECT_TRUE(again.has_value()) << again.error();
  }
}

TEST(OwnerListener, SetUpRefusesWhatItCannotTrustAndLeavesItInPlace) {
  struct Case {
    const char* name;
    std::function<void(BrokerDir&)> prepare;
    std::string_view reason;
    bool entry_stays;
  };
  const auto lock_file = [](BrokerDir& b, mode_t mode) {
    std::ofstream(b.lock) << "";
    ::chmod(b.lock.c_str(), mode);
  };
  const Case cases[] = {
      {"lock file 0640", [&](BrokerDir& b) { lock_file(b, 0640); }, "broker admission lock is unsafe", false},
      {"lock file with two links",
       [&](BrokerDir& b) {
         lock_file(b, 0600);
         ::link(b.lock.c_str(), (b.dir + "/other").c_str());
       },
       "broker admission lock is unsafe", false},
      {"foreign lock file",
       [&](BrokerDir& b) {
         lock_file(b, 0600);
         ::chown(b.lock.c_str(), kStranger, 0);
       },
       "broker admission lock is unsafe", false},
      {"regular file", [](BrokerDir& b) { std::ofstream(b.sock) << "x"; },
       "socket path is occupied by an untrusted entry", true},
      {"directory", [](BrokerDir& b) { ::mkdir(b.sock.c_str(), 0700); }, "socket path is occupied by an untrusted entry",
       true},
      {"foreign socket",
       [](BrokerDir& b) {
         b.leave_stale_socket(true);
         ::lchown(b.sock.c_str(), kStranger, kGroup);
         std::ofstream(b.lock) << record_of(lstat_of(b.sock));
       },
       "socket path is occupied by an untrusted entry", true},
      {"socket of another group",
       [](BrokerDir& b) {
         b.leave_stale_socket(true);
         ::lchown(b.sock.c_str(), 0, 0);
         std::ofstream(b.lock) << record_of(lstat_of(b.sock));
       },
       "socket path is occupied by an untrusted entry", true},
      {"leftover socket, empty record", [](BrokerDir& b) { b.leave_stale_socket(false); },
       "socket path is not owned by this broker admission lock", true},
      {"leftover socket, another record",
       [](BrokerDir& b) {
         b.leave_stale_socket(false);
         std::ofstream(b.lock) << "1:2:3:4\n";
       },
       "socket path is not owned by this broker admission lock", true},
      {"live listener",
       [](BrokerDir& b) {
         bind_raw(b.sock, true);  // left open for the test's life
         ::chown(b.sock.c_str(), 0, kGroup);
         std::ofstream(b.lock) << record_of(lstat_of(b.sock));
         ::chmod(b.lock.c_str(), 0600);
       },
       "socket path is already served by a live listener", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BrokerDir b;
    REQUIRE_PRIVATE_TREE(b.tree);
    c.prepare(b);
    const auto before = lstat_of(b.sock);
    auto guard = b.set_up();
    ASSERT_FALSE(guard.has_value());
    EXPECT_EQ(guard.error(), c.reason);
    if (c.entry_stays) {
      const auto after = lstat_of(b.sock);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode, before.st_mode);
    }
  }
}

TEST(OwnerListener, ASecondBrokerOnTheSameDirectoryIsRefused) {
  BrokerDir b;
  REQUIRE_PRIVATE_TREE(b.tree);
  auto first = b.set_up();
  ASSERT_TRUE(first.has_value()) << first.error();
  auto second = b.set_up();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "socket path is already owned by another broker");
  // The refused one touched nothing of the first.
  EXPECT_TRUE(S_ISSOCK(lstat_of(b.sock).st_mode));
  EXPECT_EQ(slurp(b.lock), record_of(lstat_of(b.sock)));
}

TEST(OwnerListener, APathOf104BytesOrMoreIsRefusedWithOrWithoutAnEntry) {
  for (const std::size_t length : {std::size_t{104}, std::size_t{107}}) {
    for (const bool entry : {true, false}) {
      SCOPED_TRACE(std::to_string(length) + (entry ? " with an entry" : " without an entry"));
      BrokerDir b;
      REQUIRE_PRIVATE_TREE(b.tree);
      const std::size_t fixed = b.tree.path("").size() + std::string("/b.sock").size();
      if (fixed + 1 > length) GTEST_SKIP() << "the build folder's path is too long for this case";
      b.state.socket_path = b.tree.dir(std::string(length - fixed, 'd'), 0750) + "/b.sock";
      ASSERT_EQ(b.state.socket_path.size(), length);
      b.sock = b.state.socket_path;
      b.lock = b.sock.substr(0, b.sock.rfind('/')) + "/" + std::string(brokers::kAdmissionLockName);
      if (entry) b.leave_stale_socket(true);
      auto guard = b.set_up();
      ASSERT_FALSE(guard.has_value());
      EXPECT_EQ(guard.error(), entry ? "socket liveness could not be established safely" : "socket bind failed");
    }
  }
}

TEST(OwnerListener, AdmissionRecordParsing) {
  struct Case {
    std::string text;
    std::optional<brokers::AdmissionRecord> record;
  };
  const Case cases[] = {
      {"1:2:3:4\n", brokers::AdmissionRecord{1, 2, 3, 4}},
      {" \t+1:+2:-3:+4 \n", brokers::AdmissionRecord{1, 2, -3, 4}},
      {"18446744073709551615:1:-9223372036854775808:0", brokers::AdmissionRecord{18446744073709551615u, 1, INT64_MIN, 0}},
      {"", std::nullopt},
      {"1:2:3", std::nullopt},
      {"1:2:3:4:5", std::nullopt},
      {"-1:2:3:4", std::nullopt},
      {"+-1:2:3:4", std::nullopt},
      {"1:2:3:4x", std::nullopt},
      {"1::3:4", std::nullopt},
      {"1: 2:3:4", std::nullopt},
      {"18446744073709551616:2:3:4", std::nullopt},
      {"1:2:3:\xff", std::nullopt},
      {std::string(90, ' ') + "1:2:3:4", std::nullopt},  // past the 96 bytes read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(brokers::parse_admission_record(c.text), c.record);
  }
}

TEST(OwnerListener, SocketPathSplitting) {
  struct Case {
    std::string path;
    std::string directory_or_reason;
    std::string name;
  };
  const Case cases[] = {
      {"/run/o/b.sock", "/run/o", "b.sock"},
      {"/b.sock", "/", "b.sock"},
      {"b.sock", "socket path needs a parent", ""},
      {"/", "socket path needs a parent", ""},
      {"/run/o/", "socket path needs a file name", ""},
      {"/run/o/..", "socket path needs a file name", ""},
      {std::string("/ru\0n/b.sock", 12), "invalid socket directory", ""},
      {std::string("/run/b\0.sock", 12), "invalid socket name", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto split = brokers::split_socket_path(c.path);
    if (c.name.empty()) {
      ASSERT_FALSE(split.has_value());
      EXPECT_EQ(split.error(), c.directory_or_reason);
    } else {
      ASSERT_TRUE(split.has_value()) << split.error();
      EXPECT_EQ(split->directory, c.directory_or_reason);
      EXPECT_EQ(split->name, c.name);
    }
  }
}

// ---------------------------------------------------------------------------
// The accept loop.

// The loop's lines.
class DiagCapture final : public core::DiagOutput {
 public:
  void line(std::string_view text) const override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(text);
  }
  bool has(std::string_view text) const {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::string> lines_;
};

// A task that sends "x" and then keeps the connection, holding its permits,
// until the client closes it.
struct HoldingTask {
  std::shared_ptr<std::atomic<int>> active = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> most = std::make_shared<std::atomic<int>>(0);

  brokers::OwnerConnectionTask task() const {
    return [active = active, most = most](brokers::OwnerConnection c,
                                          std::shared_ptr<const OwnerBrokerState>) -> asio::awaitable<void> {
      const int now = ++*active;
      for (int seen = most->load(); seen < now && !most->compare_exchange_weak(seen, now);) {
      }
      co_await asio::async_write(c.stream, asio::buffer("x", 1), asio::as_tuple(asio::use_awaitable));
      char byte;
      co_await asio::async_read(c.stream, asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
      --*active;
    };
  }
};

struct RunningLoop : BrokerDir {
  explicit RunningLoop(std::size_t global = 32, std::size_t per_peer = 8) : BrokerDir(global, per_peer) {}
  // `before_loop` runs once the socket listens, before the loop starts.
  void start(brokers::OwnerConnectionTask task,
             brokers::AcceptLoopOptions options = brokers::AcceptLoopOptions(core::real_clock(), core::process_diag_output()),
             const std::function<void()>& before_loop = {}) {
    auto guard = set_up();
    ASSERT_TRUE(guard.has_value()) << guard.error();
    if (before_loop) before_loop();
    stop = brokers::spawn_owner_broker_accept_loop(std::move(*guard), std::shared_ptr<const OwnerBrokerState>(
                                                                          &state, [](const OwnerBrokerState*) {}),
                                                   std::move(task), std::move(options));
  }
  ~RunningLoop() {
    if (stop) stop();
    runtime.stop();
    runtime.join();
  }
  std::function<void()> stop;
};

// A client under another user id, in a forked child (threads cannot change
// their user safely): 'E' when the broker closed without a byte, 'D' when it
// sent something, 'C' when it could not connect.
char stranger_connects(const RunningLoop& b) {
  int report[2];
  if (::pipe(report) != 0) return '?';
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on. The socket is reached
    // through its directory, which the stranger may search as a member of
    // the configured group.
    char verdict = 'C';
    // Raw system calls: the C library's wrappers would try to change the
    // user of every thread of the parent.
    if (::chdir(b.dir.c_str()) == 0 && ::syscall(SYS_setgid, kGroup) == 0 && ::syscall(SYS_setuid, kStranger) == 0) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path, "b.sock", 7);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        char byte;
        verdict = ::read(fd, &byte, 1) == 0 ? 'E' : 'D';
      }
    }
    (void)!::write(report[1], &verdict, 1);
    ::_exit(0);
  }
  ::close(report[1]);
  char verdict = '?';
  pollfd p{report[0], POLLIN, 0};
  const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(test::kWaitDeadline).count();
  if (::poll(&p, 1, static_cast<int>(wait_ms)) == 1) (void)!::read(report[0], &verdict, 1);
  ::close(report[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (verdict == '?') ADD_FAILURE() << "the child gave no verdict; wait status " << status;
  return verdict;
}

TEST(OwnerAcceptLoop, AStrangerIsClosedSilentlyWhileTheAllowedPeerIsServed) {
  RunningLoop b;
  REQUIRE_PRIVATE_TREE(b.tree);
  HoldingTask holding;
  b.start(holding.task());
  EXPECT_EQ(stranger_connects(b), 'E');
  const int allowed = connect_to(b.sock);
  EXPECT_EQ(read_reply(allowed), "x");
  EXPECT_EQ(stranger_connects(b), 'E') << "the loop goes on after a refusal";
  ::close(allowed);
  EXPECT_TRUE(test::wait_until([&] { return b.state.per_peer_permits->available() == 8; }));
}

TEST(OwnerAcceptLoop, APeerOverItsLimitIsClosedAtOnce) {
  RunningLoop b(32, 1);
  REQUIRE_PRIVATE_TREE(b.tree);
  HoldingTask holding;
  b.start(holding.task());
  const int first = connect_to(b.sock);
  EXPECT_EQ(read_reply(first), "x");
  const int second = connect_to(b.sock);
  EXPECT_EQ(read_reply(second), "");
  ::close(second);
  ::close(first);
  ASSERT_TRUE(test::wait_until([&] { return b.state.per_peer_permits->available() == 1; }));
  const int third = connect_to(b.sock);
  EXPECT_EQ(read_reply(third), "x");
  ::close(third);
}

// Two clients served at once under a global limit of 2; a third waits in
// the backlog until one of them ends.
void serve_two_then_a_third_once_one_ends(RunningLoop& b, HoldingTask& holding) {
  const int first = connect_to(b.sock);
  const int second = connect_to(b.sock);
  EXPECT_EQ(read_reply(first), "x");
  EXPECT_EQ(read_reply(second), "x");
  const int third = connect_to(b.sock);  // waits in the backlog
  // A window in which a loop that passed the limit would serve it.
  EXPECT_EQ(read_reply(third, std::chrono::milliseconds(300)), std::nullopt);
  ::close(first);
  EXPECT_EQ(read_reply(third), "x");
  EXPECT_EQ(holding.most->load(), 2);
  ::close(second);
  ::close(third);
}

TEST(OwnerAcceptLoop, AClientBeyondTheGlobalLimitWaitsForAFreeSlot) {
  // The limit holds across the loops of further workers too.
  for (const std::size_t further : {0, 1}) {
    SCOPED_TRACE(further);
    core::Runtime more{1};
    more.start();
    RunningLoop b(2, 8);
    REQUIRE_PRIVATE_TREE(b.tree);
    HoldingTask holding;
    brokers::AcceptLoopOptions options(core::real_clock(), core::process_diag_output());
    if (further == 1) options.more_workers.push_back(more.context(0).get_executor());
    b.start(holding.task(), options);
    serve_two_then_a_third_once_one_ends(b, holding);
  }
}

TEST(OwnerAcceptLoop, AFurtherWorkerAcceptsAndServesWhileTheListenersWorkerIsBusy) {
  core::Runtime more{1};
  more.start();
  RunningLoop b;
  REQUIRE_PRIVATE_TREE(b.tree);
  // Each worker's reactor keeps descriptors of its own from its first
  // socket on: made before the count.
  for (asio::io_context* context : {&b.runtime.context(0), &more.context(0)}) {
    asio::local::stream_protocol::socket socket(*context);
    socket.open();
  }
  const std::size_t before = open_descriptors();
  HoldingTask holding;
  brokers::AcceptLoopOptions options(core::real_clock(), core::process_diag_output());
  options.more_workers.push_back(more.context(0).get_executor());
  b.start(holding.task(), options);

  // The listener's worker is held up: only the further worker can take the
  // connection, and it serves it itself.
  std::promise<void> held;
  std::promise<void> release;
  asio::post(b.executor(), [&] {
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  const int fd = connect_to(b.sock);
  EXPECT_EQ(read_reply(fd), "x");
  release.set_value();
  ::close(fd);

  // The stop closes every worker's acceptor with the listener.
  ASSERT_TRUE(test::wait_until([&] { return b.state.per_peer_permits->available() == 8; }));
  b.stop();
  b.stop = nullptr;
  EXPECT_TRUE(test::wait_until([&] { return open_descriptors() == before; })) << open_descriptors() << " vs " << before;
  EXPECT_NE(::access(b.sock.c_str(), F_OK), 0);
}

TEST(OwnerAcceptLoop, AShortageIsRetriedAndABrokenListenerEndsTheLoopWithItsCleanUp) {
  struct Case {
    int error;
    bool ends;
  };
  for (const Case c : {Case{EMFILE, false}, Case{ENOBUFS, false}, Case{ECONNABORTED, false}, Case{EBADF, true},
                       Case{ENOTSOCK, true}}) {
    SCOPED_TRACE(std::strerror(c.error));
    // Outlives the loop, which writes to it until it ends.
    DiagCapture diag;
    RunningLoop b;
    REQUIRE_PRIVATE_TREE(b.tree);
    HoldingTask holding;
    auto failed = std::make_shared<std::atomic<bool>>(false);
    brokers::AcceptLoopOptions options(core::real_clock(), diag);
    // The first accept fails, made while the client already waits; the
    // client stays queued for the next.
    options.accept = [failed, error = c.error](int fd) {
      if (!failed->exchange(true)) {
        errno = error;
        return -1;
      }
      return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    };
    int client = -1;
    b.start(holding.task(), options, [&] { client = connect_to(b.sock); });
    if (c.ends) {
      EXPECT_EQ(read_reply(client), "");
      EXPECT_TRUE(test::wait_until([&] { return diag.has("[ERROR] account broker stopped: " + std::string(std::strerror(c.error))); }));
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(b.sock)));
      EXPECT_EQ(slurp(b.lock), "");
    } else {
      EXPECT_EQ(read_reply(client), "x");
      EXPECT_EQ(diag.has("account broker accept failed"), c.error != ECONNABORTED);
      EXPECT_FALSE(diag.has("account broker stopped"));
    }
    ::close(client);
  }
}

TEST(OwnerAcceptLoop, AcceptedDescriptorsAreCloseOnExecNonBlockingAndNoneIsLeftOpen) {
  RunningLoop b;
  REQUIRE_PRIVATE_TREE(b.tree);
  auto cloexec = std::make_shared<std::atomic<int>>(0);
  b.start([cloexec](brokers::OwnerConnection c, std::shared_ptr<const OwnerBrokerState>) -> asio::awaitable<void> {
    // Looked at before any operation of the runtime's could have set the mode.
    const int fd = c.stream.native_handle();
    if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) && (::fcntl(fd, F_GETFL) & O_NONBLOCK)) ++*cloexec;
    co_return;
  });
  // One connection served first: whatever the loop's start-up holds open
  // for a moment is closed again before the count is taken.
  const int first = connect_to(b.sock);
  ASSERT_EQ(read_reply(first), "");
  ::close(first);
  ASSERT_TRUE(test::wait_until([&] { return cloexec->load() == 1; }));
  cloexec->store(0);
  const std::size_t before = open_descriptors();
  for (int i = 0; i < 1000; ++i) {
    const int fd = connect_to(b.sock);
    ASSERT_EQ(read_reply(fd), "");
    ::close(fd);
  }
  EXPECT_TRUE(test::wait_until([&] { return open_descriptors() == before; })) << open_descriptors() << " vs " << before;
  EXPECT_EQ(cloexec->load(), 1000);
}

}  // namespace
