#include "support/server_launcher.hpp"

#include <fstream>

#include <csignal>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include "support/test_paths.hpp"

namespace ombrel::test {

namespace {

bool accepts_connections(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

PortReservation::PortReservation() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  const int on = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot reserve a free port");
  }
  port_ = ntohs(addr.sin_port);
}

PortReservation::~PortReservation() {
  if (fd_ >= 0) ::close(fd_);
}

ServerLauncher::ServerLauncher(std::map<std::string, std::string> extra_env)
    : port_(reservation_.port()), extra_env_(std::move(extra_env)) {
  tree_.mkdir("home");
  tree_.mkdir("data");
  tree_.mkdir("tmp");
  tree_.write("dist/index.html", "<!doctype html><title>Ombrel</title>");
}

ServerLauncher::~ServerLauncher() {
  if (child_) stop(std::chrono::seconds(5));
}

std::map<std::string, std::string> ServerLauncher::env() const {
  std::map<std::string, std::string> env{
      {"HOME", home()},
      {"OMBREL_DATA_DIR", data_dir()},
      {"OMBREL_DIST_DIR", dist_dir()},
      // A temporary folder of the server's own: the host's /tmp may be shared,
      // full or read-only, and a child that copies itself there must not care.
      {"TMPDIR", tree_.str() + "/tmp"},
      {"OMBREL_API_PORT", std::to_string(port_)},
      // Two workers keep the suite light on small CI machines.
      {"OMBREL_WORKER_THREADS", "2"},
      // Password mode with a generated operator password in the data folder,
      // the set-up a newcomer gets; tests that need another mode override it
      // (OMBREL_OIDC_PROVIDER wins over it, and the bypass ignores it).
      {"OMBREL_AUTH_MODE", "password"},
  };
  for (const auto& [k, v] : extra_env_) env[k] = v;
  return env;
}

bool ServerLauncher::start(std::chrono::milliseconds deadline) {
  child_ = std::make_unique<ChildProcess>(ombrel::test::server_binary(), std::vector<std::string>{}, env());
  auto until = std::chrono::steady_clock::now() + deadline;
  if (!child_->wait_for_stdout("Starting Tovrin Ombrel API server", deadline)) return false;
  while (std::chrono::steady_clock::now() < until) {
    if (accepts_connections(port_)) return true;
    if (child_->poll_exit()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::optional<ExitStatus> ServerLauncher::stop(std::chrono::milliseconds deadline) {
  if (!child_) return std::nullopt;
  child_->send_signal(SIGTERM);
  return child_->wait(deadline);
}

std::string ServerLauncher::operator_password() const {
  std::ifstream in(data_dir() + "/operator-credentials.txt");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("password=")) return line.substr(9);
  }
  return {};
}

}  // namespace ombrel::test
