#include "http/client/client.hpp"

#include <curl/curl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <charconv>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/runtime/blocking.hpp"
#include "core/async/once.hpp"
#include "core/async/waiter.hpp"
#include "http/client/loopback.hpp"
#include "http/url/whatwg_url.hpp"

namespace ombrel::http {

struct FetchCancel::State {
  std::mutex mutex;
  bool cancelled = false;
  // The multi handles of the transfers running under this handle: cancel()
  // wakes each one's poll, so it sees the flag at once.
  std::vector<CURLM*> running;
  // Transfers driven by an event loop: cancel() calls each one's waker, which
  // hands the abort to the loop's own thread.
  std::vector<std::pair<const void*, std::function<void()>>> wakers;
};

FetchCancel::FetchCancel() : state_(std::make_shared<State>()) {}

void FetchCancel::cancel() const {
  std::lock_guard lock(state_->mutex);
  state_->cancelled = true;
  for (CURLM* multi : state_->running) curl_multi_wakeup(multi);
  for (auto& [key, waker] : state_->wakers) waker();
}

bool FetchCancel::cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

// Registers one transfer's multi handle with a cancel handle for the
// transfer's lifetime; the handle is removed before the multi is destroyed.
struct CancelBinding {
  std::shared_ptr<FetchCancel::State> state;
  CURLM* multi = nullptr;
  const void* key = nullptr;

  // False when the handle was cancelled already.
  bool attach(const std::optional<FetchCancel>& cancel, CURLM* m) {
    if (!cancel) return true;
    state = cancel->state_;
    std::lock_guard lock(state->mutex);
    if (state->cancelled) return false;
    multi = m;
    state->running.push_back(m);
    return true;
  }
  // The same for a transfer on an event loop: `waker` runs under the
  // handle's lock, on whichever thread cancels, until detach().
  bool attach_waker(const std::optional<FetchCancel>& cancel, const void* k, std::function<void()> waker) {
    if (!cancel) return true;
    state = cancel->state_;
    std::lock_guard lock(state->mutex);
    if (state->cancelled) return false;
    key = k;
    state->wakers.emplace_back(k, std::move(waker));
    return true;
  }
  bool cancelled() const {
    if (!state) return false;
    std::lock_guard lock(state->mutex);
    return state->cancelled;
  }
  void detach() {
    if (!state || (multi == nullptr && key == nullptr)) return;
    std::lock_guard lock(state->mutex);
    if (multi != nullptr) std::erase(state->running, multi);
    if (key != nullptr) std::erase_if(state->wakers, [this](const auto& entry) { return entry.first == key; });
    multi = nullptr;
    key = nullptr;
  }
  ~CancelBinding() { detach(); }
};

namespace {

// Before any thread uses curl, and once: curl's global set-up is not safe to
// run beside transfers.
void init_curl() { curl_global_init(CURL_GLOBAL_DEFAULT); }

struct Transfer {
  ClientResponse response;
  std::size_t max_body = 0;
  bool stop_after_head = false;
  bool follow_redirects = false;
  // A body is expected after the final head (not for HEAD, 204 or 304), so
  // its announced length counts against max_body.
  bool head_request = false;
  long head_status = 0;
  bool head_done = false;
  bool too_large = false;
};

// The Content-Length of a head when it is one plain decimal number.
std::optional<std::uint64_t> announced_length(const Headers& headers) {
  auto value = headers.get("Content-Length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return n;
}

bool announces_too_much(const Transfer& t) {
  if (t.stop_after_head || t.head_request || t.head_status == 204 || t.head_status == 304) return false;
  auto length = announced_length(t.response.headers);
  return length && *length > t.max_body;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 204 No Content": the status of the head now arriving (an
    // interim 1xx head is followed by another one).
    const std::size_t space = line.find(' ');
    long status = 0;
    for (std::size_t i = space == std::string_view::npos ? line.size() : space + 1;
         i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
      status = status * 10 + (line[i] - '0');
    }
    t->head_status = status;
    t->head_done = false;
    t->response.headers = Headers();
  } else if ((line == "\r\n" || line == "\n") && t->head_status >= 200) {
    // A redirect that curl follows is not the final head.
    if (t->follow_redirects && t->head_status >= 300 && t->head_status < 400 &&
        t->response.headers.contains("Location")) {
      return n;
    }
    t->head_done = true;
    // Returning less than given ends the transfer here, before any body.
    if (t->stop_after_head) return 0;
    if (announces_too_much(*t)) {
      t->too_large = true;
      return 0;
    }
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    auto strip = [](std::string_view v) {
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) {
        v.remove_suffix(1);
      }
      return v;
    };
    t->response.headers.add(std::string(line.substr(0, colon)), std::string(strip(line.substr(colon + 1))));
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->stop_after_head) return 0;  // abort: the head is all that was wanted
  if (t->response.body.size() + n > t->max_body) {
    t->too_large = true;
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

// One easy handle inside its own multi handle, so a poll can be woken by a
// cancel from another thread (curl_easy_perform cannot be interrupted).
struct MultiTransfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  MultiTransfer(CURLM* m, CURL* e) : multi(m), easy(e) {
    if (multi != nullptr) curl_multi_add_handle(multi, easy);
  }
  ~MultiTransfer() {
    if (multi == nullptr) return;
    curl_multi_remove_handle(multi, easy);
    curl_multi_cleanup(multi);
  }
  MultiTransfer(const MultiTransfer&) = delete;
  MultiTransfer& operator=(const MultiTransfer&) = delete;
};

struct PerformOutcome {
  CURLcode rc = CURLE_OK;
  bool cancelled = false;
};

PerformOutcome perform(CURL* easy, const std::optional<FetchCancel>& cancel) {
  if (!cancel) return {curl_easy_perform(easy), false};
  MultiTransfer transfer(curl_multi_init(), easy);
  if (transfer.multi == nullptr) return {CURLE_OUT_OF_MEMORY, false};
  CancelBinding binding;
  if (!binding.attach(cancel, transfer.multi)) return {CURLE_ABORTED_BY_CALLBACK, true};
  for (;;) {
    int running = 0;
    if (curl_multi_perform(transfer.multi, &running) != CURLM_OK) return {CURLE_RECV_ERROR, false};
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(transfer.multi, &left)) {
        if (msg->msg == CURLMSG_DONE) return {msg->data.result, false};
      }
      return {CURLE_RECV_ERROR, false};
    }
    if (binding.cancelled()) return {CURLE_ABORTED_BY_CALLBACK, true};
    // curl shortens the wait to its own next time-out.
    if (curl_multi_poll(transfer.multi, nullptr, 0, 1000, nullptr) != CURLM_OK) return {CURLE_RECV_ERROR, false};
    if (binding.cancelled()) return {CURLE_ABORTED_BY_CALLBACK, true};
  }
}

core::Error cancelled_failure() { return core::Error("the transfer was cancelled", core::ErrorCode::cancelled); }

core::Error zero_limit_failure() {
  return core::Error("Operation timed out after 0 milliseconds", core::ErrorCode::timeout);
}

using Detailed = std::expected<ClientResponse, FetchFailure>;

// One request with everything curl reads from while it runs: the handle,
// the lists, the error text and the request's own URL and body.
struct Exchange {
  ClientRequest request;
  ClientOptions options;
  Transfer transfer;
  std::unique_ptr<CURL, CurlDeleter> curl;
  std::unique_ptr<curl_slist, SlistDeleter> pinned;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  char error_buffer[CURL_ERROR_SIZE] = {0};

  Exchange(ClientRequest r, ClientOptions o) : request(std::move(r)), options(std::move(o)) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  Detailed failure(core::Error error, FetchPhase phase = FetchPhase::before_head, bool oversized = false) const {
    const long status = phase == FetchPhase::body ? transfer.head_status : 0;
    return std::unexpected(FetchFailure{std::move(error), phase, status, oversized});
  }
};

void set_method(CURL* c, const ClientRequest& request) {
  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    }
  }
}

bool holds_header_control_byte(std::string_view text) {
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return true;
  }
  return false;
}

// A header's name for an error text, its control bytes shown as "?".
std::string safe_header_name(std::string_view name) {
  std::string out;
  for (const char ch : name.substr(0, 64)) {
    const auto b = static_cast<unsigned char>(ch);
    out.push_back(b < 0x20 || b >= 0x7F ? '?' : ch);
  }
  return out;
}

// The connection could not be set up: the name, the TCP connect, the proxy
// or its tunnel, or the TLS handshake and the peer's certificate.
bool is_connection_failure(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_PROXY:
      return true;
    default:
      return false;
  }
}

// The handle with every option set; an error when it or a list cannot be built.
std::optional<core::Error> prepare(Exchange& x) {
  core::once_per_process<&init_curl>();
  x.curl.reset(curl_easy_init());
  if (!x.curl) return core::Error("cannot create an HTTP client", core::ErrorCode::unavailable);
  CURL* c = x.curl.get();
  const ClientRequest& request = x.request;
  const ClientOptions& options = x.options;

  x.transfer.max_body = options.max_body;
  x.transfer.stop_after_head = options.stop_after_head;
  x.transfer.follow_redirects = options.follow_redirects;
  x.transfer.head_request = request.method == "HEAD";

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, x.error_buffer);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // Only web URLs: a configured address must never read a local file or
  // speak another protocol.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &x.transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x.transfer);
  if (is_loopback_url(request.url)) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  for (const auto& entry : options.resolve) {
    curl_slist* next = curl_slist_append(x.pinned.get(), entry.c_str());
    if (next == nullptr) return core::Error("cannot build the resolve list");
    (void)x.pinned.release();
    x.pinned.reset(next);
  }
  if (x.pinned) {
    curl_easy_setopt(c, CURLOPT_RESOLVE, x.pinned.get());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  }
  // A TLS peer is always verified, its certificate and its name (which also
  // goes out as SNI); no option turns this off.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
  set_method(c, request);

  // A control byte in a header would end the line early or smuggle one in;
  // refused before anything is sent (tab is legal inside a value).
  for (const auto& [name, value] : request.headers) {
    if (holds_header_control_byte(name) || holds_header_control_byte(value)) {
      return core::Error("request header " + safe_header_name(name) + " holds a control character",
                         core::ErrorCode::invalid_input);
    }
  }
  curl_slist* list = nullptr;
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) {
      curl_slist_free_all(list);
      return core::Error("cannot build the request headers");
    }
    list = next;
  }
  // curl would otherwise send "Expect: 100-continue" for larger bodies and
  // wait for an answer some servers never give.
  if (curl_slist* next = curl_slist_append(list, "Expect:")) list = next;
  x.headers.reset(list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  return std::nullopt;
}

// What a finished transfer comes to.
Detailed conclude(Exchange& x, CURLcode rc, bool cancelled) {
  Transfer& transfer = x.transfer;
  const ClientOptions& options = x.options;
  long status = 0;
  curl_easy_getinfo(x.curl.get(), CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = status;
  const FetchPhase phase = transfer.head_done ? FetchPhase::body : FetchPhase::before_head;

  if (cancelled) return x.failure(cancelled_failure(), phase);
  if (rc == CURLE_OK) return std::move(transfer.response);
  if (rc == CURLE_WRITE_ERROR && transfer.stop_after_head && transfer.head_done) {
    transfer.response.status = transfer.head_status;
    return std::move(transfer.response);
  }
  if (transfer.too_large && options.report_oversized_body) {
    transfer.response.status = transfer.head_status;
    transfer.response.body.clear();
    transfer.response.body_too_large = true;
    return std::move(transfer.response);
  }
  if (transfer.too_large) {
    return x.failure(core::Error("response body is larger than " + std::to_string(options.max_body) + " bytes",
                                 core::ErrorCode::invalid_input),
                     FetchPhase::body, true);
  }
  std::string text = x.error_buffer[0] != '\0' ? std::string(x.error_buffer) : std::string(curl_easy_strerror(rc));
  core::ErrorCode code = core::ErrorCode::io;
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    code = core::ErrorCode::timeout;
  } else if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY) {
    code = core::ErrorCode::unavailable;
  }
  Detailed failed = x.failure(core::Error(std::move(text), code), phase);
  failed.error().connection = is_connection_failure(rc);
  return failed;
}

// ---------------------------------------------------------------------------
// Transfers on an event loop: one curl multi handle per io_context, driven by
// curl's socket interface. Its sockets sit in an epoll set of its own, whose
// descriptor is the only one the io_context watches, so curl may open and
// close sockets (its resolver's included) as it likes without the reactor
// ever holding a stale descriptor. Finished connections stay in the multi's
// cache for the next request to the same host.

struct LoopExchange;

// Asio's own base for services keys them by type, so no id of our own.
class CurlDriver final : public boost::asio::detail::execution_context_service_base<CurlDriver> {
 public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  explicit CurlDriver(boost::asio::io_context& io);
  ~CurlDriver() override { close(); }

  Strand& strand() { return strand_; }
  // On the strand, both.
  void start(const std::shared_ptr<LoopExchange>& x);
  void abort(LoopExchange& x);

 private:
  void shutdown() override { close(); }
  void close();
  static int on_socket(CURL* easy, curl_socket_t s, int what, void* self, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* self);
  void on_timeout();
  void arm_poller();
  void drain();
  void collect_done();
  void finish(LoopExchange& x, CURLcode rc, bool cancelled);
  void deliver(LoopExchange& x, Detailed result);

  Strand strand_;
  CURLM* multi_ = nullptr;
  boost::asio::posix::stream_descriptor poller_;
  boost::asio::steady_timer timer_;
  bool poller_armed_ = false;
  bool closed_ = false;
  std::unordered_map<LoopExchange*, std::shared_ptr<LoopExchange>> active_;
};

struct LoopExchange {
  Exchange exchange;
  core::detail::WaiterPtr waiter;
  // In the waiting coroutine's frame; written only while it still waits.
  Detailed* out = nullptr;
  CancelBinding binding;
  // All on the driver's strand.
  bool started = false;
  bool cancel_requested = false;
  bool added = false;
  bool done = false;

  LoopExchange(ClientRequest r, ClientOptions o) : exchange(std::move(r), std::move(o)) {}
};

CurlDriver::CurlDriver(boost::asio::io_context& io)
    : boost::asio::detail::execution_context_service_base<CurlDriver>(io),
      strand_(io.get_executor()),
      poller_(strand_),
      timer_(strand_) {
  core::once_per_process<&init_curl>();
  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) {
    closed_ = true;
    return;
  }
  boost::system::error_code ec;
  poller_.assign(epoll_fd, ec);
  multi_ = curl_multi_init();
  if (ec || multi_ == nullptr) {
    if (ec) ::close(epoll_fd);
    closed_ = true;
    return;
  }
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlDriver::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlDriver::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  // Idle connections kept per context: every worker holds its own, and a
  // server may count a client's connections.
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 16L);
}

void CurlDriver::close() {
  if (closed_ && multi_ == nullptr) return;
  closed_ = true;
  // The io_context is going away: its waiting coroutines are dropped with
  // it, so nobody is told.
  for (auto& [raw, x] : active_) {
    if (x->added) curl_multi_remove_handle(multi_, x->exchange.curl.get());
    x->added = false;
    x->done = true;
    x->binding.detach();
    x->waiter.reset();
  }
  active_.clear();
  boost::system::error_code ignored;
  timer_.cancel();
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  multi_ = nullptr;
  poller_.close(ignored);
}

int CurlDriver::on_socket(CURL*, curl_socket_t s, int what, void* self, void*) {
  auto* driver = static_cast<CurlDriver*>(self);
  const int epoll_fd = driver->poller_.native_handle();
  if (what == CURL_POLL_REMOVE) {
    // Fails harmlessly when curl closed the socket first (the kernel
    // dropped it from the set then).
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, s, nullptr);
    return 0;
  }
  epoll_event ev{};
  if ((what & CURL_POLL_IN) != 0) ev.events |= EPOLLIN;
  if ((what & CURL_POLL_OUT) != 0) ev.events |= EPOLLOUT;
  ev.data.fd = s;
  if (::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, s, &ev) != 0 && errno == ENOENT) {
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, s, &ev);
  }
  return 0;
}

int CurlDriver::on_timer(CURLM*, long timeout_ms, void* self) {
  auto* driver = static_cast<CurlDriver*>(self);
  if (timeout_ms < 0 || driver->closed_) {
    driver->timer_.cancel();
    return 0;
  }
  // Never inside this callback: curl must not be re-entered from it.
  driver->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  driver->timer_.async_wait([driver](boost::system::error_code ec) {
    if (!ec) driver->on_timeout();
  });
  return 0;
}

void CurlDriver::on_timeout() {
  if (closed_) return;
  int running = 0;
  curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  collect_done();
  arm_poller();
}

// Watches the epoll set while transfers run; when none does, nothing is
// pending, so an io_context without other work may return from run().
void CurlDriver::arm_poller() {
  if (poller_armed_ || closed_ || active_.empty()) return;
  poller_armed_ = true;
  poller_.async_wait(boost::asio::posix::descriptor_base::wait_read, [this](boost::system::error_code ec) {
    poller_armed_ = false;
    if (ec || closed_) return;
    drain();
    arm_poller();
  });
}

void CurlDriver::drain() {
  epoll_event events[32];
  const int n = ::epoll_wait(poller_.native_handle(), events, 32, 0);
  for (int i = 0; i < n && !closed_; ++i) {
    int mask = 0;
    if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) != 0) mask |= CURL_CSELECT_IN;
    if ((events[i].events & EPOLLOUT) != 0) mask |= CURL_CSELECT_OUT;
    if ((events[i].events & EPOLLERR) != 0) mask |= CURL_CSELECT_ERR;
    int running = 0;
    curl_multi_socket_action(multi_, events[i].data.fd, mask, &running);
  }
  collect_done();
}

void CurlDriver::collect_done() {
  int left = 0;
  while (!closed_) {
    CURLMsg* msg = curl_multi_info_read(multi_, &left);
    if (msg == nullptr) break;
    if (msg->msg != CURLMSG_DONE) continue;
    const CURLcode rc = msg->data.result;
    char* private_data = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &private_data);
    if (private_data != nullptr) finish(*reinterpret_cast<LoopExchange*>(private_data), rc, false);
  }
}

void CurlDriver::start(const std::shared_ptr<LoopExchange>& x) {
  x->started = true;
  if (x->cancel_requested) {
    deliver(*x, x->exchange.failure(cancelled_failure()));
    return;
  }
  if (closed_) {
    deliver(*x, x->exchange.failure(core::Error("cannot create an HTTP client", core::ErrorCode::unavailable)));
    return;
  }
  CURL* easy = x->exchange.curl.get();
  curl_easy_setopt(easy, CURLOPT_PRIVATE, reinterpret_cast<char*>(x.get()));
  active_.emplace(x.get(), x);
  if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
    auto keep = x;
    active_.erase(x.get());
    deliver(*x, x->exchange.failure(core::Error("cannot start an HTTP transfer", core::ErrorCode::unavailable)));
    return;
  }
  x->added = true;
  arm_poller();
}

void CurlDriver::abort(LoopExchange& x) {
  // Before its start the waiter may not be parked yet: the start delivers.
  if (!x.started) {
    x.cancel_requested = true;
    return;
  }
  if (x.done || closed_) return;
  finish(x, CURLE_ABORTED_BY_CALLBACK, true);
}

void CurlDriver::finish(LoopExchange& x, CURLcode rc, bool cancelled) {
  const auto found = active_.find(&x);
  const std::shared_ptr<LoopExchange> keep = found != active_.end() ? found->second : nullptr;
  // Removed before it ended, a transfer's connection is closed, never
  // cached half read.
  if (x.added) curl_multi_remove_handle(multi_, x.exchange.curl.get());
  x.added = false;
  deliver(x, conclude(x.exchange, rc, cancelled));
  active_.erase(&x);
  if (active_.empty()) timer_.cancel();
}

void CurlDriver::deliver(LoopExchange& x, Detailed result) {
  x.done = true;
  x.binding.detach();
  if (x.waiter) {
    Detailed* out = x.out;
    core::detail::wake_with(x.waiter, [&] { *out = std::move(result); });
    x.waiter.reset();
  }
}

bool runs_on_loop(const ClientOptions& options) {
  // A pinned name would stay in the multi's shared name cache and its
  // connection in the connection cache, where a later request to the same
  // name could pick it up: those requests keep a handle of their own.
  return options.resolve.empty();
}

}  // namespace

std::expected<ClientResponse, FetchFailure> fetch_detailed_blocking(const ClientRequest& request,
                                                                    const ClientOptions& options) {
  // curl reads a zero time-out as no limit at all.
  if (options.total_timeout <= std::chrono::milliseconds::zero()) {
    return std::unexpected(FetchFailure{zero_limit_failure(), FetchPhase::before_head, 0, false});
  }
  if (options.cancel && options.cancel->cancelled()) {
    return std::unexpected(FetchFailure{cancelled_failure(), FetchPhase::before_head, 0, false});
  }
  Exchange x(request, options);
  if (auto error = prepare(x)) return x.failure(std::move(*error));
  const PerformOutcome outcome = perform(x.curl.get(), options.cancel);
  return conclude(x, outcome.rc, outcome.cancelled);
}

core::Result<ClientResponse> fetch_blocking(const ClientRequest& request, const ClientOptions& options) {
  auto r = fetch_detailed_blocking(request, options);
  if (!r) return std::unexpected(std::move(r.error().error));
  return std::move(*r);
}

boost::asio::awaitable<std::expected<ClientResponse, FetchFailure>> fetch_detailed(ClientRequest request,
                                                                                   ClientOptions options) {
  if (options.total_timeout <= std::chrono::milliseconds::zero()) {
    co_return std::unexpected(FetchFailure{zero_limit_failure(), FetchPhase::before_head, 0, false});
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::io_context* io = nullptr;
  using IoExecutor = boost::asio::io_context::executor_type;
  if (const auto* plain = executor.target<IoExecutor>()) {
    io = &plain->context();
  } else if (const auto* strand = executor.target<boost::asio::strand<IoExecutor>>()) {
    io = &strand->get_inner_executor().context();
  }
  if (io == nullptr || !runs_on_loop(options)) {
    co_return co_await core::blocking(
        [request = std::move(request), options] { return fetch_detailed_blocking(request, options); });
  }
  if (options.cancel && options.cancel->cancelled()) {
    co_return std::unexpected(FetchFailure{cancelled_failure(), FetchPhase::before_head, 0, false});
  }
  auto x = std::make_shared<LoopExchange>(std::move(request), std::move(options));
  if (auto error = prepare(x->exchange)) co_return x->exchange.failure(std::move(*error));
  const ClientRequest& sent = x->exchange.request;
  if ((sent.method != "GET" && sent.method != "HEAD") || x->exchange.options.fresh_connection) {
    // A request that is not safe to repeat goes out on a connection of its
    // own, closed after it: curl sends a request again when a reused
    // connection turns out to have been closed under it.
    curl_easy_setopt(x->exchange.curl.get(), CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(x->exchange.curl.get(), CURLOPT_FORBID_REUSE, 1L);
  }
  CurlDriver* driver = &boost::asio::use_service<CurlDriver>(*io);
  const std::weak_ptr<LoopExchange> weak = x;
  const bool attached = x->binding.attach_waker(x->exchange.options.cancel, x.get(), [driver, weak] {
    boost::asio::post(driver->strand(), [driver, weak] {
      if (auto alive = weak.lock()) driver->abort(*alive);
    });
  });
  if (!attached) co_return x->exchange.failure(cancelled_failure());
  Detailed result;
  x->out = &result;
  auto park = [&](const core::detail::WaiterPtr& waiter) {
    x->waiter = waiter;
    boost::asio::post(driver->strand(), [driver, x] { driver->start(x); });
  };
  co_await core::detail::suspend_with(park);
  co_return std::move(result);
}

boost::asio::awaitable<core::Result<ClientResponse>> fetch(ClientRequest request, ClientOptions options) {
  if (options.total_timeout <= std::chrono::milliseconds::zero()) co_return std::unexpected(zero_limit_failure());
  co_return co_await core::blocking(
      [request = std::move(request), options] { return fetch_blocking(request, options); });
}

std::string form_urlencode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    const auto b = static_cast<unsigned char>(ch);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '*' || b == '-' ||
        b == '.' || b == '_') {
      out.push_back(ch);
    } else if (b == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
  return out;
}

}  // namespace ombrel::http
