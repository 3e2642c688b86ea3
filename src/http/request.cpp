#include "http/request.hpp"

namespace ombrel::http {

Request::Request(std::string m, std::string target) : method(std::move(m)) { set_target(std::move(target)); }

boost::asio::awaitable<std::optional<Reply>> Request::load_body() {
  if (!body_loader_ || body_loaded_) co_return std::nullopt;
  body_loaded_ = true;
  co_return co_await body_loader_(*this);
}

void Request::set_target(std::string target) {
  target_ = std::move(target);
  std::string_view t = target_;
  path_begin_ = 0;
  // Absolute form ("http://host/path?q"), which proxies send: the path starts
  // at the first "/" after the authority.
  if (!t.empty() && t.front() != '/') {
    auto scheme_end = t.find("://");
    if (scheme_end != std::string_view::npos && t.find_first_of("/?") > scheme_end) {
      auto slash = t.find_first_of("/?", scheme_end + 3);
      path_begin_ = slash == std::string_view::npos ? t.size() : slash;
    }
  }
  auto q = t.find('?', path_begin_);
  path_end_ = q == std::string_view::npos ? t.size() : q;
}

std::string_view Request::query() const {
  if (path_end_ >= target_.size()) return {};
  return std::string_view(target_).substr(path_end_ + 1);
}

std::optional<std::string_view> Request::param(std::string_view name) const {
  for (const auto& [n, v] : params_) {
    if (n == name) return std::string_view(v);
  }
  return std::nullopt;
}

Reply body_limit_reply() { return text_reply(413, "Failed to buffer the request body: length limit exceeded"); }

std::expected<std::string_view, Reply> read_body(const Request& request) {
  if (request.body_limit_exceeded()) return std::unexpected(body_limit_reply());
  return std::string_view(request.body);
}

}  // namespace ombrel::http
