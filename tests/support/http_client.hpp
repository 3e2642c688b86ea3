#pragma once

// A small blocking HTTP/1.1 client over plain sockets, for tests that talk
// to a real server on loopback: requests with headers and bodies, keep-alive,
// pipelining (send_raw + read_response), and streamed replies read piece by
// piece (SSE events). Every read gives up after the timeout with an
// exception, so a broken server fails a test instead of hanging it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrel::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  std::string reason;
  HeaderList headers;
  std::string body;

  // First value of a header (case-insensitive name), if present.
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> header_all(std::string_view name) const;
  // "name=value" of the first set-cookie for `name`; empty when none.
  std::string cookie(std::string_view name) const;
};

class HttpClient {
 public:
  HttpClient(std::string host, std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request on the kept-alive connection (connecting first when
  // needed) and reads the whole reply. A "host" header is added unless given;
  // content-length is added when there is a body.
  HttpResponse request(std::string_view method, std::string_view target, const HeaderList& headers = {},
                       std::string_view body = {});
  HttpResponse get(std::string_view target, const HeaderList& headers = {}) { return request("GET", target, headers); }
  HttpResponse head(std::string_view target, const HeaderList& headers = {}) { return request("HEAD", target, headers); }
  HttpResponse post(std::string_view target, std::string_view body, const HeaderList& headers = {}) {
    return request("POST", target, headers, body);
  }

  // Lower level: the request text as request() would send it.
  std::string format_request(std::string_view method, std::string_view target, const HeaderList& headers,
                             std::string_view body) const;
  void connect();
  bool is_connected() const { return fd_ >= 0; }
  void close();
  void send_raw(std::string_view bytes);
  // Reads one complete reply (no body for HEAD requests and 1xx/204/304).
  HttpResponse read_response(bool head_request = false);

  // Streamed replies: sends the request and reads only the head. Then
  // read_body_some() hands out body bytes as they come (chunked framing
  // removed), and read_sse_block() one SSE block ("...\n\n", keep-alive
  // comments included); both give nothing once the body has ended.
  HttpResponse open_stream(std::string_view method, std::string_view target, const HeaderList& headers = {},
                           std::string_view body = {});
  std::optional<std::string> read_body_some();
  std::optional<std::string> read_sse_block();
  // True when the body ended with its proper end (last chunk / full length)
  // rather than a cut connection.
  bool stream_ended_cleanly() const { return stream_clean_end_; }

  // Waits until the server closes the connection; false on timeout.
  bool wait_closed();

 private:
  bool fill();  // reads more bytes into buffer_; false on EOF
  std::string read_line();
  std::string read_exact(std::size_t n);
  void read_head(HttpResponse& response);

  std::string host_;
  std::uint16_t port_;
  std::chrono::milliseconds timeout_;
  int fd_ = -1;
  std::string buffer_;

  // Streaming state.
  enum class BodyMode { none, length, chunked, until_close };
  BodyMode mode_ = BodyMode::none;
  std::uint64_t remaining_ = 0;
  bool stream_clean_end_ = false;
  std::string sse_pending_;
};

// One event of a whole SSE body: its name, id and data lines joined by line
// feeds. Comments and blocks without a name are left out.
struct SseEvent {
  std::string name;
  std::string id;
  std::string data;
};
std::vector<SseEvent> parse_sse_events(std::string_view body);

}  // namespace ombrel::test
