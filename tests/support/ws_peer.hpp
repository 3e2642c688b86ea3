#pragma once

// An in-process WebSocket server on 127.0.0.1 for client tests: it runs on a
// thread of its own, records every frame it receives and sends what the test
// tells it to, byte for byte. Only the newest connection is scripted; older
// ones stay open until the peer is destroyed.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace ombrel::test {

class WsPeer {
 public:
  struct Options {
    // Answer the upgrade with this HTTP status instead of accepting it.
    std::optional<int> refuse_status;
    // Accept TCP connections but never answer the upgrade request.
    bool never_answer = false;
    // Called on the peer's thread for every text frame; a returned text is
    // sent back at once (an echo peer for benchmarks). Frames answered this
    // way are not recorded.
    std::function<std::optional<std::string>(const std::string&)> responder;
  };

  WsPeer();
  explicit WsPeer(Options options);
  ~WsPeer();
  WsPeer(const WsPeer&) = delete;
  WsPeer& operator=(const WsPeer&) = delete;

  std::uint16_t port() const;

  // Waits for the n-th accepted upgrade (1 = the first).
  bool wait_connections(int n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  int connections() const;
  // The request target of the newest upgrade ("/api/ws?token=...").
  std::string target() const;

  // The next text frame received on any connection, in arrival order.
  std::optional<std::string> next_text(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // A text frame already received, without waiting.
  std::optional<std::string> try_next_text();

  // Frames to the newest connection, in call order.
  void send_text(std::string text);
  void send_binary(std::string data);
  void send_ping();
  // A close frame with `code`; the peer then waits for the client's.
  void send_close(std::uint16_t code);
  // Ends the TCP connection without a close frame.
  void drop();

  // True once the newest connection has ended (either side).
  bool wait_disconnected(std::chrono::milliseconds limit = std::chrono::seconds(10));

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ombrel::test
