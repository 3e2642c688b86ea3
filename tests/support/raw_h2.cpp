#include "support/raw_h2.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace ombrel::test {

namespace {

void append_length(std::string& out, std::size_t n) {
  if (n > 126) throw std::invalid_argument("raw HTTP/2 header text too long");
  out.push_back(static_cast<char>(n));
}

}  // namespace

RawH2::RawH2(std::uint16_t port, std::string_view settings) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("raw HTTP/2 client cannot connect");
  }
  send(std::string(kHttp2ClientPreface) + frame(4, 0, 0, settings));
  read_for(std::chrono::milliseconds(100));  // the server's SETTINGS and window update
}

RawH2::~RawH2() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RawH2::frame(int type, int flags, std::uint32_t stream, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(payload.size() >> 16));
  f.push_back(static_cast<char>(payload.size() >> 8));
  f.push_back(static_cast<char>(payload.size()));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  for (int shift : {24, 16, 8, 0}) f.push_back(static_cast<char>(stream >> shift));
  f.append(payload);
  return f;
}

void RawH2::request(std::uint32_t stream, std::string_view method, std::string_view path,
                    std::optional<std::size_t> declared, std::size_t sent, bool end_stream) {
  // Literal header fields without indexing, names from the static table:
  // :method 2, :path 4, :authority 1, content-length 28; :scheme http is
  // static entry 6.
  std::string block;
  block.push_back('\x02');
  append_length(block, method.size());
  block += method;
  block.push_back('\x86');
  block.push_back('\x04');
  append_length(block, path.size());
  block += path;
  block += std::string("\x01\x09localhost", 11);
  if (declared) {
    const std::string length = std::to_string(*declared);
    block += std::string("\x0f\x0d", 2);
    append_length(block, length.size());
    block += length;
  }
  const bool ends_with_headers = end_stream && sent == 0;
  std::string out = frame(1, 4 | (ends_with_headers ? 1 : 0), stream, block);
  for (std::size_t at = 0; at < sent; at += 16384) {
    const std::size_t n = std::min<std::size_t>(16384, sent - at);
    const bool last = end_stream && at + n == sent;
    out += frame(0, last ? 1 : 0, stream, std::string(n, 'a'));
  }
  send(out);
}

void RawH2::ping() { send(frame(6, 0, 0, std::string(8, 'p'))); }

void RawH2::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool RawH2::read_for(std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + wait;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return true;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    while (pending_.size() >= 9) {
      auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(pending_[i]); };
      const std::size_t length = (std::size_t{byte(0)} << 16) | (std::size_t{byte(1)} << 8) | byte(2);
      if (pending_.size() < 9 + length) break;
      Frame f;
      f.type = byte(3);
      f.flags = byte(4);
      f.stream = (std::uint32_t{byte(5)} & 0x7f) << 24 | std::uint32_t{byte(6)} << 16 | std::uint32_t{byte(7)} << 8 |
                 byte(8);
      f.payload = pending_.substr(9, length);
      frames.push_back(std::move(f));
      pending_.erase(0, 9 + length);
    }
  }
}

bool RawH2::reset(std::uint32_t stream) const {
  return std::any_of(frames.begin(), frames.end(), [&](const Frame& f) { return f.type == 3 && f.stream == stream; });
}

std::size_t RawH2::ping_acks() const {
  return static_cast<std::size_t>(
      std::count_if(frames.begin(), frames.end(), [](const Frame& f) { return f.type == 6 && (f.flags & 1) != 0; }));
}

std::optional<int> RawH2::status(std::uint32_t stream) const {
  for (const Frame& f : frames) {
    if (f.type != 1 || f.stream != stream || f.payload.empty()) continue;
    const auto first = static_cast<std::uint8_t>(f.payload[0]);
    static const int kIndexed[] = {200, 204, 206, 304, 400, 404, 500};
    if (first >= 0x88 && first <= 0x8e) return kIndexed[first - 0x88];
    if (((first & 0xc0) == 0x40 || (first & 0xf0) == 0x00) && f.payload.size() >= 5) {
      return std::stoi(f.payload.substr(2, 3));
    }
    return -1;
  }
  return std::nullopt;
}

}  // namespace ombrel::test
