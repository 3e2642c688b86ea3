#include "http/client.hpp"

#include "core/blocking.hpp"
#include "core/once.hpp"
#include "http/loopback.hpp"
#include "http/whatwg_url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <vector>

namespace ombrel::http {

struct FetchCancel::State {
  std::mutex mutex;
  bool cancelled = false;
  // The multi handles of the transfers running under this handle: cancel()
  // wakes each one's poll, so it sees the flag at once.
  std::vector<CURLM*> running;
};

FetchCancel::FetchCancel() : state_(std::make_shared<State>()) {}

void FetchCancel::cancel() const {
  std::lock_guard lock(state_->mutex);
  state_->cancelled = true;
  for (CURLM* multi : state_->running) curl_multi_wakeup(multi);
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
  bool cancelled() const {
    if (!state) return false;
    std::lock_guard lock(state->mutex);
    return state->cancelled;
  }
  ~CancelBinding() {
    if (!state || multi == nullptr) return;
    std::lock_guard lock(state->mutex);
    std::erase(state->running, multi);
  }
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

}  // namespace

std::expected<ClientResponse, FetchFailure> fetch_detailed_blocking(const ClientRequest& request,
                                                                    const ClientOptions& options) {
  Transfer transfer;
  auto failure = [&transfer](core::Error error, FetchPhase phase = FetchPhase::before_head, bool oversized = false) {
    const long status = phase == FetchPhase::body ? transfer.head_status : 0;
    return std::unexpected(FetchFailure{std::move(error), phase, status, oversized});
  };
  // curl reads a zero time-out as no limit at all.
  if (options.total_timeout <= std::chrono::milliseconds::zero()) return failure(zero_limit_failure());
  if (options.cancel && options.cancel->cancelled()) return failure(cancelled_failure());
  core::once_per_process<&init_curl>();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return failure(core::Error("cannot create an HTTP client", core::ErrorCode::unavailable));
  CURL* c = curl.get();

  transfer.max_body = options.max_body;
  transfer.stop_after_head = options.stop_after_head;
  transfer.follow_redirects = options.follow_redirects;
  transfer.head_request = request.method == "HEAD";

  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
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
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  if (is_loopback_url(request.url)) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  std::unique_ptr<curl_slist, SlistDeleter> pinned;
  for (const auto& entry : options.resolve) {
    curl_slist* next = curl_slist_append(pinned.get(), entry.c_str());
    if (next == nullptr) return failure(core::Error("cannot build the resolve list"));
    (void)pinned.release();
    pinned.reset(next);
  }
  if (pinned) {
    curl_easy_setopt(c, CURLOPT_RESOLVE, pinned.get());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  }
  // A TLS peer is always verified, its certificate and its name (which also
  // goes out as SNI); no option turns this off.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());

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

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  curl_slist* list = nullptr;
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) {
      curl_slist_free_all(list);
      return failure(core::Error("cannot build the request headers"));
    }
    list = next;
  }
  // curl would otherwise send "Expect: 100-continue" for larger bodies and
  // wait for an answer some servers never give.
  if (curl_slist* next = curl_slist_append(list, "Expect:")) list = next;
  headers.reset(list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

  const PerformOutcome outcome = perform(c, options.cancel);
  const CURLcode rc = outcome.rc;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = status;
  const FetchPhase phase = transfer.head_done ? FetchPhase::body : FetchPhase::before_head;

  if (outcome.cancelled) return failure(cancelled_failure(), phase);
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
    return failure(core::Error("response body is larger than " + std::to_string(options.max_body) + " bytes",
                               core::ErrorCode::invalid_input),
                   FetchPhase::body, true);
  }
  std::string text = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
  core::ErrorCode code = core::ErrorCode::io;
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    code = core::ErrorCode::timeout;
  } else if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY) {
    code = core::ErrorCode::unavailable;
  }
  return failure(core::Error(std::move(text), code), phase);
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
  co_return co_await core::blocking(
      [request = std::move(request), options] { return fetch_detailed_blocking(request, options); });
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
