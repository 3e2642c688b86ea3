#include "http/routing/router.hpp"

#include "http/url/percent.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace ombrel::http {

namespace asio = boost::asio;

Handler with_layer(Handler inner, Middleware layer) {
  return [inner = std::move(inner), layer = std::move(layer)](Request& request) {
    return layer(request, Next(inner));
  };
}

namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

struct MethodRoute {
  std::string method;  // empty: every method without a handler of its own
  // The handler as registered, shared with every router that took the route
  // over (share_marked_routes), and the same wrapped in this router's route
  // layers (empty until a layer is added).
  std::shared_ptr<const Handler> base;
  Handler layered;
  std::optional<std::size_t> body_limit;
  RouteTraits traits;

  const Handler& handler() const { return layered ? layered : *base; }
};

struct Endpoint {
  std::string pattern;
  std::vector<MethodRoute> methods;
  Handler not_allowed;  // the 405 reply, wrapped by the route layers
  std::string allow;    // the allow header value for the 405 reply

  const MethodRoute* find(std::string_view method) const {
    const MethodRoute* any = nullptr;
    const MethodRoute* get = nullptr;
    for (const auto& m : methods) {
      if (m.method == method) return &m;
      if (m.method.empty()) any = &m;
      if (m.method == "GET") get = &m;
    }
    if (method == "HEAD" && get != nullptr) return get;
    return any;
  }

  void compute_allow() {
    allow.clear();
    bool has_head = std::any_of(methods.begin(), methods.end(), [](const MethodRoute& m) { return m.method == "HEAD"; });
    for (const auto& m : methods) {
      if (m.method.empty()) continue;
      if (!allow.empty()) allow += ',';
      allow += m.method;
      if (m.method == "GET" && !has_head) allow += ",HEAD";
    }
  }
};

struct Node {
  std::vector<std::pair<std::string, std::uint32_t>> literals;
  std::uint32_t param = kNone;
  std::string param_name;
  std::uint32_t rest = kNone;
  std::string rest_name;
  std::uint32_t endpoint = kNone;
};

enum class SegmentKind { literal, param, rest };

struct Segment {
  SegmentKind kind;
  std::string_view text;  // literal text or parameter name
};

std::vector<Segment> parse_pattern(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/') {
    throw RouteError("route pattern must begin with \"/\": " + std::string(pattern));
  }
  std::vector<Segment> out;
  std::string_view rest = pattern.substr(1);
  while (true) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (!seg.empty() && (seg.front() == ':' || seg.front() == '*')) {
      if (seg.size() == 1) throw RouteError("route parameter without a name: " + std::string(pattern));
      bool is_rest = seg.front() == '*';
      if (is_rest && slash != std::string_view::npos) {
        throw RouteError("a rest-of-path parameter must be the last segment: " + std::string(pattern));
      }
      out.push_back({is_rest ? SegmentKind::rest : SegmentKind::param, seg.substr(1)});
    } else {
      out.push_back({SegmentKind::literal, seg});
    }
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return out;
}

Reply method_not_allowed_reply(const Request& request) {
  Reply reply(405);
  reply.headers.set("allow", request.allowed_methods);
  return reply;
}

asio::awaitable<Reply> default_not_allowed(Request& request) { co_return method_not_allowed_reply(request); }

asio::awaitable<Reply> default_not_found(Request&) { co_return empty_reply(404); }

}  // namespace

struct Router::Table {
  std::vector<Node> nodes{1};  // nodes[0] is the root
  std::vector<Endpoint> endpoints;
  Handler fallback;
  std::vector<Middleware> layers;

  Endpoint& endpoint_for(std::string_view pattern) {
    auto segments = parse_pattern(pattern);
    std::uint32_t at = 0;
    for (const auto& seg : segments) {
      switch (seg.kind) {
        case SegmentKind::literal: {
          auto& lits = nodes[at].literals;
          auto it = std::find_if(lits.begin(), lits.end(), [&](const auto& l) { return l.first == seg.text; });
          if (it != lits.end()) {
            at = it->second;
          } else {
            auto next = static_cast<std::uint32_t>(nodes.size());
            nodes[at].literals.emplace_back(std::string(seg.text), next);
            nodes.emplace_back();
            at = next;
          }
          break;
        }
        case SegmentKind::param: {
          Node& n = nodes[at];
          if (n.rest != kNone) {
            throw RouteError("parameter \":" + std::string(seg.text) + "\" conflicts with the rest parameter \"*" +
                             n.rest_name + "\" at the same position: " + std::string(pattern));
          }
          if (n.param != kNone) {
            if (n.param_name != seg.text) {
              throw RouteError("parameter \":" + std::string(seg.text) + "\" conflicts with \":" + n.param_name +
                               "\" at the same position: " + std::string(pattern));
            }
            at = n.param;
          } else {
            auto next = static_cast<std::uint32_t>(nodes.size());
            n.param = next;
            n.param_name = std::string(seg.text);
            nodes.emplace_back();
            at = next;
          }
          break;
        }
        case SegmentKind::rest: {
          Node& n = nodes[at];
          if (n.param != kNone) {
            throw RouteError("rest parameter \"*" + std::string(seg.text) + "\" conflicts with the parameter \":" +
                             n.param_name + "\" at the same position: " + std::string(pattern));
          }
          if (n.rest != kNone) {
            if (n.rest_name != seg.text) {
              throw RouteError("rest parameter \"*" + std::string(seg.text) + "\" conflicts with \"*" + n.rest_name +
                               "\" at the same position: " + std::string(pattern));
            }
            at = n.rest;
          } else {
            auto next = static_cast<std::uint32_t>(nodes.size());
            n.rest = next;
            n.rest_name = std::string(seg.text);
            nodes.emplace_back();
            at = next;
          }
          break;
        }
      }
    }
    if (nodes[at].endpoint == kNone) {
      nodes[at].endpoint = static_cast<std::uint32_t>(endpoints.size());
      Endpoint e;
      e.pattern = std::string(pattern);
      e.not_allowed = &default_not_allowed;
      endpoints.push_back(std::move(e));
    }
    Endpoint& e = endpoints[nodes[at].endpoint];
    if (e.pattern != pattern) {
      // Same shape, same names: only possible for identical patterns.
      throw RouteError("route pattern " + std::string(pattern) + " collides with " + e.pattern);
    }
    return e;
  }

  void add(std::string method, std::string_view pattern, Handler handler, std::optional<std::size_t> limit,
           RouteTraits traits) {
    if (!handler) throw RouteError("route without a handler: " + std::string(pattern));
    add_shared(std::move(method), pattern, std::make_shared<const Handler>(std::move(handler)), {}, limit, traits);
  }

  void add_shared(std::string method, std::string_view pattern, std::shared_ptr<const Handler> base, Handler layered,
                  std::optional<std::size_t> limit, RouteTraits traits) {
    Endpoint& e = endpoint_for(pattern);
    for (const auto& m : e.methods) {
      if (m.method == method) {
        throw RouteError("a handler for " + (method.empty() ? std::string("every method") : method) + " " +
                         std::string(pattern) + " is already registered");
      }
    }
    e.methods.push_back(MethodRoute{std::move(method), std::move(base), std::move(layered), limit, traits});
    e.compute_allow();
  }

  struct Match {
    const Endpoint* endpoint = nullptr;
    std::vector<std::pair<std::string_view, std::string_view>> raw_params;
  };

  // Depth-first over literal, then parameter, then rest branches.
  bool match(std::uint32_t at, std::string_view path, std::size_t pos, Match& m) const {
    const Node& n = nodes[at];
    // `pos` is the start of the current segment (just after a "/").
    auto slash = path.find('/', pos);
    std::string_view seg = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    bool last = slash == std::string_view::npos;

    for (const auto& [text, child] : n.literals) {
      if (text != seg) continue;
      if (last) {
        if (nodes[child].endpoint != kNone) {
          m.endpoint = &endpoints[nodes[child].endpoint];
          return true;
        }
      } else if (match(child, path, slash + 1, m)) {
        return true;
      }
      break;
    }
    if (n.param != kNone && !seg.empty()) {
      m.raw_params.emplace_back(n.param_name, seg);
      const Node& child = nodes[n.param];
      if (last) {
        if (child.endpoint != kNone) {
          m.endpoint = &endpoints[child.endpoint];
          return true;
        }
      } else if (match(n.param, path, slash + 1, m)) {
        return true;
      }
      m.raw_params.pop_back();
    }
    if (n.rest != kNone) {
      std::string_view rest = path.substr(pos);
      const Node& child = nodes[n.rest];
      if (!rest.empty() && child.endpoint != kNone) {
        m.raw_params.emplace_back(n.rest_name, rest);
        m.endpoint = &endpoints[child.endpoint];
        return true;
      }
    }
    return false;
  }
};

Router::Router() : table_(std::make_unique<Table>()) {}
Router::~Router() = default;
Router::Router(const Router& other) : table_(std::make_unique<Table>(*other.table_)) {}
Router& Router::operator=(const Router& other) {
  if (this != &other) table_ = std::make_unique<Table>(*other.table_);
  return *this;
}
Router::Router(Router&& other) noexcept : table_(std::exchange(other.table_, std::make_unique<Table>())) {}
Router& Router::operator=(Router&& other) noexcept {
  std::swap(table_, other.table_);
  return *this;
}

namespace {

asio::awaitable<Reply> load_body_then(const Handler& handler, Request& request) {
  if (auto answer = co_await request.load_body()) co_return std::move(*answer);
  co_return co_await handler(request);
}

// A body the transport deferred is read here, inside the route's layers
// (added around this later), right before the handler itself: the layers
// refuse what they refuse from the head alone. Costs nothing otherwise.
Handler reading_body_first(Handler handler) {
  return [handler = std::move(handler)](Request& request) -> asio::awaitable<Reply> {
    if (!request.body_deferred()) return handler(request);
    return load_body_then(handler, request);
  };
}

}  // namespace

Router& Router::route(std::string_view method, std::string_view pattern, Handler handler, RouteTraits traits) {
  if (method.empty()) throw RouteError("route without a method: " + std::string(pattern));
  table_->add(std::string(method), pattern, reading_body_first(std::move(handler)), std::nullopt, traits);
  return *this;
}

Router& Router::any(std::string_view pattern, Handler handler) {
  table_->add(std::string(), pattern, reading_body_first(std::move(handler)), std::nullopt, RouteTraits{});
  return *this;
}

Router& Router::merge(Router other) {
  Table& from = *other.table_;
  if (!from.layers.empty()) throw RouteError("cannot merge a router that has whole-application layers");
  if (from.fallback && table_->fallback) throw RouteError("cannot merge two routers that both have a fallback");
  for (auto& e : from.endpoints) {
    bool fresh = false;
    {
      // Find out whether the pattern is new here, so its 405 reply (with the
      // other router's layers) can come along.
      auto before = table_->endpoints.size();
      table_->endpoint_for(e.pattern);
      fresh = table_->endpoints.size() != before;
    }
    for (auto& m : e.methods) {
      table_->add_shared(m.method, e.pattern, std::move(m.base), std::move(m.layered), m.body_limit, m.traits);
    }
    if (fresh) table_->endpoint_for(e.pattern).not_allowed = std::move(e.not_allowed);
  }
  if (from.fallback) table_->fallback = std::move(from.fallback);
  return *this;
}

Router& Router::route_layer(Middleware layer) {
  for (auto& e : table_->endpoints) {
    for (auto& m : e.methods) {
      Handler inner = m.layered ? std::move(m.layered) : Handler([base = m.base](Request& request) {
        return (*base)(request);
      });
      m.layered = with_layer(std::move(inner), layer);
    }
    e.not_allowed = with_layer(std::move(e.not_allowed), layer);
  }
  return *this;
}

Router& Router::body_limit(std::size_t bytes) {
  for (auto& e : table_->endpoints) {
    for (auto& m : e.methods) {
      if (!m.body_limit) m.body_limit = bytes;
    }
  }
  return *this;
}

Router& Router::fallback(Handler handler) {
  table_->fallback = std::move(handler);
  return *this;
}

Router& Router::layer(Middleware layer) {
  table_->layers.push_back(std::move(layer));
  return *this;
}

void Router::prepare(Request& request) const {
  auto& rm = request.route_match();
  rm.done = true;
  Table::Match m;
  std::string_view path = request.path();
  if (path.empty() || path.front() != '/' || !table_->match(0, path, 1, m)) {
    rm.endpoint = nullptr;
    request.set_route({}, {});
    request.set_body_limit(kDefaultBodyLimit);
    return;
  }
  std::vector<std::pair<std::string, std::string>> params;
  params.reserve(m.raw_params.size());
  for (auto [name, raw] : m.raw_params) params.emplace_back(std::string(name), percent_decode(raw));
  rm.endpoint = m.endpoint;
  const MethodRoute* route = m.endpoint->find(request.method);
  request.set_route(m.endpoint->pattern, std::move(params), route != nullptr ? &route->traits : nullptr);
  request.set_body_limit(route != nullptr && route->body_limit ? *route->body_limit : kDefaultBodyLimit);
}

asio::awaitable<Reply> Router::dispatch(Request& request) const {
  if (!request.route_match().done) prepare(request);
  const auto* endpoint = static_cast<const Endpoint*>(request.route_match().endpoint);
  if (endpoint == nullptr) {
    if (table_->fallback) co_return co_await table_->fallback(request);
    co_return co_await default_not_found(request);
  }
  if (const MethodRoute* route = endpoint->find(request.method)) co_return co_await route->handler()(request);
  request.allowed_methods = endpoint->allow;
  co_return co_await endpoint->not_allowed(request);
}

// One step of the whole-application chain: layer `depth - 1` with everything
// below it as its `next`. Lives in the frame of the step that created it.
struct Router::LayerCall {
  const Router* router;
  std::size_t depth;
};

asio::awaitable<Reply> Router::run_layers(const void* call, Request& request) {
  const auto* c = static_cast<const LayerCall*>(call);
  if (c->depth == 0) co_return co_await c->router->dispatch(request);
  LayerCall inner{c->router, c->depth - 1};
  co_return co_await c->router->table_->layers[c->depth - 1](request, Next(&Router::run_layers, &inner));
}

asio::awaitable<Reply> Router::handle(Request& request) const {
  if (table_->layers.empty()) co_return co_await dispatch(request);
  LayerCall top{this, table_->layers.size()};
  co_return co_await run_layers(&top, request);
}

Router Router::share_marked_routes(bool RouteTraits::*mark) const {
  Router out;
  for (const auto& e : table_->endpoints) {
    for (const auto& m : e.methods) {
      if (m.method.empty() || !(m.traits.*mark)) continue;
      out.table_->add_shared(m.method, e.pattern, m.base, {}, std::nullopt, m.traits);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> Router::routes() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : table_->endpoints) {
    for (const auto& m : e.methods) out.emplace_back(m.method.empty() ? "*" : m.method, e.pattern);
  }
  return out;
}

std::vector<Router::RouteInfo> Router::route_listing() const {
  std::vector<RouteInfo> out;
  for (const auto& e : table_->endpoints) {
    for (const auto& m : e.methods) {
      out.push_back(RouteInfo{m.method.empty() ? "*" : m.method, e.pattern, m.body_limit.value_or(kDefaultBodyLimit),
                              m.traits});
    }
  }
  return out;
}

}  // namespace ombrel::http
