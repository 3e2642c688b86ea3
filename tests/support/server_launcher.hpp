#pragma once

// Starts the real ombrel-server on a free loopback port with a temporary
// HOME, data folder and dist folder, and stops it when done.

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace ombrel::test {

// A loopback TCP port that was free a moment ago.
std::uint16_t free_loopback_port();

// A loopback port held by a bound, never-listening socket with SO_REUSEADDR:
// no other lookup is handed the port while it is held, yet a server that
// binds it with SO_REUSEADDR (as ours does) can take it over. Connecting to
// it is refused until that server listens.
class PortReservation {
 public:
  PortReservation();
  ~PortReservation();
  PortReservation(const PortReservation&) = delete;
  PortReservation& operator=(const PortReservation&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class ServerLauncher {
 public:
  // `extra_env` is added to (and overrides) the default environment.
  explicit ServerLauncher(std::map<std::string, std::string> extra_env = {});
  ~ServerLauncher();

  const TempDir& tree() const { return tree_; }
  std::string home() const { return tree_.str() + "/home"; }
  std::string data_dir() const { return tree_.str() + "/data"; }
  // The operator password the server generated into its data folder.
  std::string operator_password() const;
  std::string dist_dir() const { return tree_.str() + "/dist"; }
  std::uint16_t port() const { return port_; }
  std::map<std::string, std::string> env() const;

  // Starts the server and waits until it accepts connections; false when it
  // exited or did not come up in time (its output is then in child()).
  bool start(std::chrono::milliseconds deadline = std::chrono::seconds(20));
  ChildProcess& child() { return *child_; }
  // SIGTERM, then waits for the exit.
  std::optional<ExitStatus> stop(std::chrono::milliseconds deadline = std::chrono::seconds(20));

 private:
  TempDir tree_;
  PortReservation reservation_;
  std::uint16_t port_;
  std::map<std::string, std::string> extra_env_;
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace ombrel::test
