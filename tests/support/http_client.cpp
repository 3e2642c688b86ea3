#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ombrel::test {

namespace {

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequal(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> HttpResponse::header_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (iequal(n, name)) out.push_back(v);
  }
  return out;
}

std::string HttpResponse::cookie(std::string_view name) const {
  for (const std::string& line : header_all("set-cookie")) {
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == '=') {
      return line.substr(0, line.find(';'));
    }
  }
  return {};
}

HttpClient::HttpClient(std::string host, std::uint16_t port, std::chrono::milliseconds timeout)
    : host_(std::move(host)), port_(port), timeout_(timeout) {}

HttpClient::~HttpClient() { close(); }

void HttpClient::connect() {
  close();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string port = std::to_string(port_);
  if (::getaddrinfo(host_.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) {
    throw std::runtime_error("cannot resolve " + host_);
  }
  int fd = -1;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) throw std::runtime_error("cannot connect to " + host_ + ":" + port + ": " + std::strerror(errno));
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout_.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout_.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_ = fd;
  buffer_.clear();
  mode_ = BodyMode::none;
}

void HttpClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_.clear();
  mode_ = BodyMode::none;
}

void HttpClient::send_raw(std::string_view bytes) {
  if (fd_ < 0) connect();
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A server that answers before the body is in (413 and the like) may
      // close while we still write; its reply is read next, as any client does.
      if (errno == EPIPE || errno == ECONNRESET) return;
      throw std::runtime_error(std::string("send failed: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool HttpClient::fill() {
  if (fd_ < 0) throw std::runtime_error("not connected");
  char chunk[16384];
  while (true) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == ECONNRESET) return false;
    if (errno == EAGAIN || errno == EWOULDBLOCK) throw std::runtime_error("timed out waiting for the server");
    throw std::runtime_error(std::string("recv failed: ") + std::strerror(errno));
  }
}

std::string HttpClient::read_line() {
  while (true) {
    auto pos = buffer_.find("\r\n");
    if (pos != std::string::npos) {
      std::string line = buffer_.substr(0, pos);
      buffer_.erase(0, pos + 2);
      return line;
    }
    if (!fill()) throw std::runtime_error("connection closed mid-line");
  }
}

std::string HttpClient::read_exact(std::size_t n) {
  while (buffer_.size() < n) {
    if (!fill()) throw std::runtime_error("connection closed mid-body");
  }
  std::string out = buffer_.substr(0, n);
  buffer_.erase(0, n);
  return out;
}

std::string HttpClient::format_request(std::string_view method, std::string_view target, const HeaderList& headers,
                                       std::string_view body) const {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  bool has_host = false, has_length = false;
  for (const auto& [n, v] : headers) {
    has_host = has_host || iequal(n, "host");
    has_length = has_length || iequal(n, "content-length") || iequal(n, "transfer-encoding");
    out.append(n).append(": ").append(v).append("\r\n");
  }
  if (!has_host) out.append("host: ").append(host_).append(":").append(std::to_string(port_)).append("\r\n");
  if (!has_length && (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")) {
    out.append("content-length: ").append(std::to_string(body.size())).append("\r\n");
  }
  out.append("\r\n").append(body);
  return out;
}

void HttpClient::read_head(HttpResponse& response) {
  while (true) {
    std::string status_line = read_line();
    // "HTTP/1.1 200 OK"
    auto sp1 = status_line.find(' ');
    if (sp1 == std::string::npos || !status_line.starts_with("HTTP/")) {
      throw std::runtime_error("bad status line: " + status_line);
    }
    auto sp2 = status_line.find(' ', sp1 + 1);
    response.status = std::stoi(status_line.substr(sp1 + 1, sp2 - sp1 - 1));
    response.reason = sp2 == std::string::npos ? "" : status_line.substr(sp2 + 1);
    response.headers.clear();
    while (true) {
      std::string line = read_line();
      if (line.empty()) break;
      auto colon = line.find(':');
      if (colon == std::string::npos) throw std::runtime_error("bad header line: " + line);
      response.headers.emplace_back(std::string(trim(std::string_view(line).substr(0, colon))),
                                    std::string(trim(std::string_view(line).substr(colon + 1))));
    }
    if (response.status != 100) return;  // skip interim replies
  }
}

HttpResponse HttpClient::read_response(bool head_request) {
  HttpResponse response;
  read_head(response);
  bool bodiless = head_request || response.status < 200 || response.status == 204 || response.status == 304;
  if (bodiless) return response;
  auto te = response.header("transfer-encoding");
  auto cl = response.header("content-length");
  if (te && iequal(*te, "chunked")) {
    while (true) {
      std::string size_line = read_line();
      std::size_t size = std::stoul(size_line, nullptr, 16);
      if (size == 0) {
        while (!read_line().empty()) {
        }
        break;
      }
      response.body += read_exact(size);
      read_line();
    }
  } else if (cl) {
    response.body = read_exact(std::stoul(*cl));
  } else {
    while (fill()) {
    }
    response.body = std::move(buffer_);
    buffer_.clear();
    close();
  }
  if (auto conn = response.header("connection"); conn && iequal(*conn, "close")) close();
  return response;
}

namespace {

// A kept-alive connection the server has since closed (its idle timeout, a
// restart): the end is already waiting to be read, and no reply can come.
bool closed_by_peer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR)) return true;
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

}  // namespace

HttpResponse HttpClient::request(std::string_view method, std::string_view target, const HeaderList& headers,
                                 std::string_view body) {
  // As a browser does, a request never goes out on a connection the server
  // has already closed: it opens a new one.
  if (fd_ >= 0 && buffer_.empty() && closed_by_peer(fd_)) close();
  if (fd_ < 0) connect();
  send_raw(format_request(method, target, headers, body));
  return read_response(method == "HEAD");
}

HttpResponse HttpClient::open_stream(std::string_view method, std::string_view target, const HeaderList& headers,
                                     std::string_view body) {
  if (fd_ < 0) connect();
  send_raw(format_request(method, target, headers, body));
  HttpResponse response;
  read_head(response);
  stream_clean_end_ = false;
  sse_pending_.clear();
  auto te = response.header("transfer-encoding");
  auto cl = response.header("content-length");
  if (te && iequal(*te, "chunked")) {
    mode_ = BodyMode::chunked;
    remaining_ = 0;
  } else if (cl) {
    mode_ = BodyMode::length;
    remaining_ = std::stoull(*cl);
  } else {
    mode_ = BodyMode::until_close;
  }
  return response;
}

std::optional<std::string> HttpClient::read_body_some() {
  switch (mode_) {
    case BodyMode::none:
      return std::nullopt;
    case BodyMode::length: {
      if (remaining_ == 0) {
        mode_ = BodyMode::none;
        stream_clean_end_ = true;
        return std::nullopt;
      }
      if (buffer_.empty() && !fill()) {
        mode_ = BodyMode::none;
        return std::nullopt;
      }
      std::size_t n = std::min<std::uint64_t>(remaining_, buffer_.size());
      std::string out = buffer_.substr(0, n);
      buffer_.erase(0, n);
      remaining_ -= n;
      return out;
    }
    case BodyMode::chunked: {
      try {
        if (remaining_ == 0) {
          std::string size_line = read_line();
          remaining_ = std::stoull(size_line, nullptr, 16);
          if (remaining_ == 0) {
            while (!read_line().empty()) {
            }
            mode_ = BodyMode::none;
            stream_clean_end_ = true;
            return std::nullopt;
          }
          remaining_ += 2;  // the CRLF after the data
        }
        if (buffer_.empty() && !fill()) {
          mode_ = BodyMode::none;
          return std::nullopt;
        }
        std::size_t n = std::min<std::uint64_t>(remaining_, buffer_.size());
        std::string out = buffer_.substr(0, n);
        buffer_.erase(0, n);
        remaining_ -= n;
        // Drop whatever part of the trailing CRLF this piece holds.
        std::size_t crlf_in_piece = remaining_ >= 2 ? 0 : 2 - static_cast<std::size_t>(remaining_);
        out.resize(out.size() - std::min(crlf_in_piece, out.size()));
        return out;
      } catch (const std::runtime_error& e) {
        if (std::string_view(e.what()).starts_with("timed out")) throw;
        mode_ = BodyMode::none;
        return std::nullopt;
      }
    }
    case BodyMode::until_close: {
      if (buffer_.empty() && !fill()) {
        mode_ = BodyMode::none;
        stream_clean_end_ = true;
        return std::nullopt;
      }
      std::string out = std::move(buffer_);
      buffer_.clear();
      return out;
    }
  }
  return std::nullopt;
}

std::optional<std::string> HttpClient::read_sse_block() {
  while (true) {
    auto end = sse_pending_.find("\n\n");
    if (end != std::string::npos) {
      std::string block = sse_pending_.substr(0, end + 2);
      sse_pending_.erase(0, end + 2);
      return block;
    }
    auto more = read_body_some();
    if (!more) return std::nullopt;
    sse_pending_ += *more;
  }
}

std::vector<SseEvent> parse_sse_events(std::string_view body) {
  std::vector<SseEvent> events;
  SseEvent event;
  bool has_data = false;
  std::size_t at = 0;
  while (at < body.size()) {
    std::size_t end = body.find('\n', at);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view line = body.substr(at, end - at);
    at = end + 1;
    if (line.empty()) {
      if (!event.name.empty()) events.push_back(std::move(event));
      event = SseEvent{};
      has_data = false;
    } else if (line.starts_with("event: ")) {
      event.name = line.substr(7);
    } else if (line.starts_with("id: ")) {
      event.id = line.substr(4);
    } else if (line.starts_with("data: ")) {
      if (has_data) event.data += '\n';
      event.data += line.substr(6);
      has_data = true;
    }
  }
  return events;
}

bool HttpClient::wait_closed() {
  if (fd_ < 0) return true;
  try {
    while (fill()) {
    }
  } catch (const std::runtime_error&) {
    return false;
  }
  close();
  return true;
}

}  // namespace ombrel::test
