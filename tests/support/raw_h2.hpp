#pragma once

// A client speaking raw HTTP/2 frames on loopback (prior knowledge): what a
// hostile client sends (bodies it never finishes, PINGs, shut windows), and
// every frame that comes back, read as it arrives.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::test {

class RawH2 {
 public:
  // Connects, sends the preface and `settings` (a SETTINGS payload: 6 bytes
  // per setting), and reads the server's first frames.
  explicit RawH2(std::uint16_t port, std::string_view settings = {});
  ~RawH2();
  RawH2(const RawH2&) = delete;
  RawH2& operator=(const RawH2&) = delete;

  static std::string frame(int type, int flags, std::uint32_t stream, std::string_view payload);

  // HEADERS for `method` `path` (HPACK literals, no Huffman), with a
  // content-length when `declared` is given, ending the stream when
  // `end_stream`; then the first `sent` bytes of the body as DATA frames.
  void request(std::uint32_t stream, std::string_view method, std::string_view path,
               std::optional<std::size_t> declared = std::nullopt, std::size_t sent = 0, bool end_stream = false);
  void ping();
  void send(std::string_view bytes);

  // Reads what arrives within `wait`; false once the server has closed.
  bool read_for(std::chrono::milliseconds wait);

  struct Frame {
    int type = 0;
    int flags = 0;
    std::uint32_t stream = 0;
    std::string payload;
  };
  std::vector<Frame> frames;

  bool reset(std::uint32_t stream) const;
  std::size_t ping_acks() const;
  // The :status of the reply on `stream` when its HEADERS frame encodes it
  // from the static table or as a literal; -1 for a reply whose status came
  // from the dynamic table; nothing without a reply.
  std::optional<int> status(std::uint32_t stream) const;

 private:
  int fd_ = -1;
  std::string pending_;
};

inline constexpr std::string_view kHttp2ClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

}  // namespace ombrel::test
