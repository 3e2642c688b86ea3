#pragma once

// A loopback HTTP peer that answers with whatever bytes a test writes, at
// the pace the test chooses: heads that never come, bodies that stop half
// way, lengths that lie. Connections are served one after another on one
// thread.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ombrel::test {

class ScriptedPeer {
 public:
  // `script` gets the connection after its request head has been read, with
  // that head; it writes the reply with send_all and may hold the
  // connection with wait_for_close.
  using Script = std::function<void(ScriptedPeer& peer, int fd, const std::string& head)>;

  explicit ScriptedPeer(Script script);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path) const;

  // The request heads received so far, in order.
  std::vector<std::string> heads() const;

  // Writes every byte; false once the client has gone.
  static bool send_all(int fd, std::string_view bytes);
  // Returns once the client closed the connection (or the peer is stopping).
  void wait_for_close(int fd);
  // How many connections a script has started holding with wait_for_close:
  // what it wrote before is on its way.
  std::atomic<int> held{0};

 private:
  void serve();

  Script script_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

// A loopback port that nothing listens on (bound once, then closed).
int unused_loopback_port();

}  // namespace ombrel::test
