#pragma once

#include "http/reply.hpp"
#include "http/request.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>

namespace ombrel::http {

// A route handler. The request stays valid until the returned awaitable
// completes; a handler never lets an exception out on purpose (the transport
// turns one that escapes into a plain 500).
using Handler = std::function<boost::asio::awaitable<Reply>(Request&)>;

// The rest of the chain as seen from a layer: call it to pass the request
// inwards. A cheap reference, valid while the application that made it lives.
class Next {
 public:
  using Fn = boost::asio::awaitable<Reply> (*)(const void*, Request&);

  Next(Fn fn, const void* context) : fn_(fn), context_(context) {}
  explicit Next(const Handler& handler) : fn_(&call_handler), context_(&handler) {}

  boost::asio::awaitable<Reply> operator()(Request& request) const { return fn_(context_, request); }

 private:
  static boost::asio::awaitable<Reply> call_handler(const void* h, Request& request) {
    return (*static_cast<const Handler*>(h))(request);
  }

  Fn fn_;
  const void* context_;
};

// A layer: may answer the request itself or pass it on through `next`, and
// sees the reply of everything inside it (status and headers at once, even
// when the body is still being streamed).
using Middleware = std::function<boost::asio::awaitable<Reply>(Request&, Next)>;

// `inner` wrapped in `layer`.
Handler with_layer(Handler inner, Middleware layer);

}  // namespace ombrel::http
