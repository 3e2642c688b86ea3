#include "http/client.hpp"

#include "core/blocking.hpp"
#include "core/once.hpp"
#include "http/loopback.hpp"
#include "http/whatwg_url.hpp"

#include <curl/curl.h>

#include <memory>

namespace ombrel::http {

namespace {

// Before any thread uses curl, and once: curl's global set-up is not safe to
// run beside transfers.
void init_curl() { curl_global_init(CURL_GLOBAL_DEFAULT); }

struct Transfer {
  ClientResponse response;
  std::size_t max_body = 0;
  bool stop_after_head = false;
  long head_status = 0;
  bool head_done = false;
  bool too_large = false;
};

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
    t->response.headers = Headers();
  } else if ((line == "\r\n" || line == "\n") && t->head_status >= 200) {
    t->head_done = true;
    // Returning less than given ends the transfer here, before any body.
    if (t->stop_after_head) return 0;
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

core::Error zero_limit_failure() {
  return core::Error("Operation timed out after 0 milliseconds", core::ErrorCode::timeout);
}

}  // namespace

core::Result<ClientResponse> fetch_blocking(const ClientRequest& request, const ClientOptions& options) {
  // curl reads a zero time-out as no limit at all.
  if (options.total_timeout <= std::chrono::milliseconds::zero()) return std::unexpected(zero_limit_failure());
  core::once_per_process<&init_curl>();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return core::fail("cannot create an HTTP client", core::ErrorCode::unavailable);
  CURL* c = curl.get();

  Transfer transfer;
  transfer.max_body = options.max_body;
  transfer.stop_after_head = options.stop_after_head;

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
      return core::fail("cannot build the request headers");
    }
    list = next;
  }
  // curl would otherwise send "Expect: 100-continue" for larger bodies and
  // wait for an answer some servers never give.
  if (curl_slist* next = curl_slist_append(list, "Expect:")) list = next;
  headers.reset(list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = status;

  if (rc == CURLE_OK) return std::move(transfer.response);
  if (rc == CURLE_WRITE_ERROR && transfer.stop_after_head && transfer.head_done) {
    transfer.response.status = transfer.head_status;
    return std::move(transfer.response);
  }
  if (transfer.too_large && options.report_oversized_body) {
    transfer.response.body.clear();
    transfer.response.body_too_large = true;
    return std::move(transfer.response);
  }
  if (transfer.too_large) {
    return core::fail("response body is larger than " + std::to_string(options.max_body) + " bytes",
                      core::ErrorCode::invalid_input);
  }
  std::string text = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
  core::ErrorCode code = core::ErrorCode::io;
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    code = core::ErrorCode::timeout;
  } else if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY) {
    code = core::ErrorCode::unavailable;
  }
  return core::fail(std::move(text), code);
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
