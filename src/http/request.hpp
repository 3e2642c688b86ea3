#pragma once

#include "http/head/headers.hpp"
#include "http/reply.hpp"
#include "http/routing/route_traits.hpp"

#include <any>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace ombrel::http {

// The default largest request body a route's body readers accept.
inline constexpr std::size_t kDefaultBodyLimit = 2 * 1024 * 1024;

// One request as the application sees it, whatever transport carried it.
class Request {
 public:
  // The method token as received ("GET", "PATCH", ...); methods are case-sensitive.
  std::string method;
  Headers headers;
  // The body bytes read so far; empty when the body exceeded the route's limit.
  std::string body;
  // Peer address of the connection, as text ("127.0.0.1", "::1"), and port.
  std::string remote_ip;
  std::uint16_t remote_port = 0;
  // 10 or 11 for HTTP/1.x, 20 for HTTP/2.
  unsigned version = 11;
  // Set by a transport that can hand the connection to a WebSocket session,
  // when the request asks for exactly that.
  bool websocket_upgrade_requested = false;

  Request() = default;
  Request(std::string method, std::string target);

  // The raw request target as received, the query string included.
  const std::string& target() const { return target_; }
  void set_target(std::string target);
  // The raw path: the target up to the first "?", not percent-decoded. Routing
  // and audit classification both see exactly this text.
  std::string_view path() const { return std::string_view(target_).substr(path_begin_, path_end_ - path_begin_); }
  // The text after the first "?" (empty when there is none).
  std::string_view query() const;
  bool has_query() const { return path_end_ < target_.size(); }

  // Route parameters, percent-decoded after matching on the raw path.
  std::optional<std::string_view> param(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& params() const { return params_; }
  // The pattern of the route that matched, e.g. "/api/sessions/:session_id";
  // empty when no route matched (fallback).
  std::string_view route_pattern() const { return route_pattern_; }
  // What the matched route declared for this method; the defaults when no
  // route matched or the path does not serve the method.
  const RouteTraits& route_traits() const { return route_traits_ != nullptr ? *route_traits_ : kNoTraits; }

  // The limit the body was read under, and whether the body went beyond it.
  std::size_t body_limit() const { return body_limit_; }
  bool body_limit_exceeded() const { return body_limit_exceeded_; }
  void set_body_limit(std::size_t limit) { body_limit_ = limit; }
  void mark_body_limit_exceeded() {
    body_limit_exceeded_ = true;
    body.clear();
  }

  // A transport may leave the body unread until a route's handler is about
  // to run, inside the route's layers: authentication then refuses a caller
  // from the request head alone, and a path or method no route takes is
  // answered without reading the body at all. The loader fills `body` (or
  // marks the limit exceeded) and gives nothing, or gives the reply to send
  // instead (the body could not be received, or no room for it).
  using BodyLoader = std::function<boost::asio::awaitable<std::optional<Reply>>(Request&)>;
  void defer_body(BodyLoader loader) { body_loader_ = std::move(loader); }
  bool body_deferred() const { return static_cast<bool>(body_loader_); }
  // Whether a deferred body was asked for.
  bool body_loaded() const { return body_loaded_; }
  // Runs the loader once; nothing when the body is ready.
  boost::asio::awaitable<std::optional<Reply>> load_body();

  // Typed values that layers attach for the layers and handlers inside them
  // (the authenticated principal, the audit context). One value per type.
  template <class T>
  void insert_extension(T value) {
    for (auto& e : extensions_) {
      if (e.type() == typeid(T)) {
        e = std::move(value);
        return;
      }
    }
    extensions_.emplace_back(std::move(value));
  }
  template <class T>
  T* extension() {
    for (auto& e : extensions_) {
      if (auto* p = std::any_cast<T>(&e)) return p;
    }
    return nullptr;
  }
  template <class T>
  const T* extension() const {
    for (const auto& e : extensions_) {
      if (const auto* p = std::any_cast<T>(&e)) return p;
    }
    return nullptr;
  }

  // Routing state, written by the router when it matches the request.
  struct RouteMatch {
    bool done = false;
    const void* endpoint = nullptr;  // the router's matched path entry, or null for the fallback
  };
  RouteMatch& route_match() { return route_match_; }
  void set_route(std::string_view pattern, std::vector<std::pair<std::string, std::string>> params,
                 const RouteTraits* traits = nullptr) {
    route_pattern_ = pattern;
    params_ = std::move(params);
    route_traits_ = traits;
  }
  // The methods of the matched path, for the 405 reply's allow header.
  std::string allowed_methods;

 private:
  std::string target_;
  std::size_t path_begin_ = 0;
  std::size_t path_end_ = 0;
  std::vector<std::pair<std::string, std::string>> params_;
  std::string_view route_pattern_;
  const RouteTraits* route_traits_ = nullptr;
  static constexpr RouteTraits kNoTraits{};
  std::size_t body_limit_ = kDefaultBodyLimit;
  bool body_limit_exceeded_ = false;
  RouteMatch route_match_;
  std::vector<std::any> extensions_;
  BodyLoader body_loader_;
  bool body_loaded_ = false;
};

// The plain-text 413 that body readers answer when the body went beyond the
// route's limit.
Reply body_limit_reply();

// The request body for a handler that reads it raw; the 413 reply when it was
// longer than the route's limit.
std::expected<std::string_view, Reply> read_body(const Request& request);

}  // namespace ombrel::http
