#pragma once

// Outgoing HTTP(S) requests through libcurl: the blocking forms on the
// calling thread, fetch on the blocking pool, fetch_detailed on the caller's
// own event loop.
//
// Every request is bounded: a connect time-out, a total time-out and a cap
// on the body kept in memory. Proxy variables are honoured the way curl
// reads them, except that loopback hosts are always reached directly (a
// proxy can only get those wrong). Redirects are not followed unless asked.

#include "core/error.hpp"
#include "http/head/headers.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ombrel::http {

// Ends transfers from another thread: a copy shares the handle, so the
// caller keeps one and hands one to the request's options. A cancelled
// transfer returns within a poll wake-up (no waiting for its time limit),
// one started after cancel() fails at once; either fails with code
// cancelled in the phase it reached.
class FetchCancel {
 public:
  FetchCancel();
  void cancel() const;
  bool cancelled() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  friend struct CancelBinding;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // Connecting, sending and receiving the whole reply (or its head only,
  // with stop_after_head).
  std::chrono::milliseconds total_timeout{std::chrono::seconds(10)};
  // A body longer than this fails the request; one announced longer by its
  // Content-Length is refused before any of it is read.
  std::size_t max_body = 1024 * 1024;
  // Ends the exchange once the status line and headers have arrived; the
  // body is never read.
  bool stop_after_head = false;
  bool follow_redirects = false;
  // A connection of its own, closed after the exchange, for a GET or HEAD
  // too: nothing is shared with another request, and curl never sends the
  // request a second time on a kept connection found closed.
  bool fresh_connection = false;
  // With this set, a body over max_body does not fail the request: the
  // response comes back with its status, no body and body_too_large set,
  // for callers that report the status of a reply they refuse to read.
  bool report_oversized_body = false;
  // A PEM file of the certificate authorities a TLS peer is verified
  // against, in place of the system's store.
  std::optional<std::string> ca_file;
  std::optional<FetchCancel> cancel;
  // Names pinned to addresses, each "host:port:address" (curl's resolve
  // list), in place of the system's resolver for those names. A request
  // through a pinned name goes direct, never through a proxy.
  std::vector<std::string> resolve;
};

struct ClientResponse {
  long status = 0;
  std::string body;
  bool body_too_large = false;
  // The header lines of the final head (after any interim 1xx heads), in
  // the order they arrived, values without surrounding white space.
  Headers headers;
};

// How far an exchange got before it failed.
enum class FetchPhase {
  // No final response head yet: not sent, not connected, no answer, or the
  // time limit ran out while waiting for the head.
  before_head,
  // The final head had arrived; reading the body failed.
  body,
};

struct FetchFailure {
  core::Error error;
  FetchPhase phase = FetchPhase::before_head;
  // The final head's status in the body phase; 0 before it.
  long status = 0;
  // The body passed max_body, announced by Content-Length (refused before
  // any of it was read) or while it arrived; never set for other read errors.
  bool oversized = false;
  // The connection could not be established: name resolution, TCP connect,
  // proxy or its tunnel, TLS handshake or certificate. A time limit that ran
  // out while connecting is a timeout (code timeout), not this.
  bool connection = false;
};

// A request header whose name or value holds a byte 0x00-0x08, 0x0A-0x1F or
// 0x7F is refused before anything is sent (code invalid_input; the text names
// the header, never its value).
//
// A total_timeout of zero is a zero limit: the request fails at once as
// timed out (code timeout) without contacting the peer, since any exchange
// has to wait for it.
//
// The whole exchange on the calling thread. The error text describes what
// failed ("Couldn't connect to server", "response body is larger than 1048576
// bytes", ...); it never includes the request's headers or body.
core::Result<ClientResponse> fetch_blocking(const ClientRequest& request, const ClientOptions& options);

// The same on the blocking pool.
boost::asio::awaitable<core::Result<ClientResponse>> fetch(ClientRequest request, ClientOptions options);

// fetch_blocking and fetch with the failure's phase and whether it was the
// body cap. With report_oversized_body the oversized reply is a response,
// as for fetch.
//
// fetch_detailed runs the exchange on the awaiting coroutine's io_context,
// without a thread of its own, and keeps finished connections open for the
// next GET or HEAD to the same host from that context (at most 16 idle per
// context); any other method goes out on a connection of its own, closed
// after it, since curl repeats a request whose reused connection turns out
// closed. A request with a resolve list, or from an
// executor that is not an io_context's, runs on the blocking pool instead.
std::expected<ClientResponse, FetchFailure> fetch_detailed_blocking(const ClientRequest& request,
                                                                    const ClientOptions& options);
boost::asio::awaitable<std::expected<ClientResponse, FetchFailure>> fetch_detailed(ClientRequest request,
                                                                                   ClientOptions options);

// application/x-www-form-urlencoded form of one value: ASCII letters, digits,
// "*", "-", "." and "_" stay, a space becomes "+", every other byte "%XX"
// (upper-case hex).
std::string form_urlencode(std::string_view value);

}  // namespace ombrel::http
