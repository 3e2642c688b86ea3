#pragma once

// The JSON-RPC 2.0 client of the one agent service, over its loopback
// WebSocket: one compact JSON object per text frame, keys in byte order at
// every level. The server sends requests and waits for their replies; the
// service sends event notifications and requests of its own, both delivered
// to the chat turn of the session they name.
//
// A socket reader and a socket writer task run per connection; any number of
// callers may send requests at once, from any executor.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "core/async/keyed_broadcast.hpp"
#include "core/async/channel.hpp"
#include "core/time/clock.hpp"
#include "core/process/spawn.hpp"
#include "core/async/semaphore.hpp"
#include "http/websocket/ws_client.hpp"
#include "json/held_value.hpp"

namespace ombrel::tovrin {

inline constexpr std::int64_t kServiceErrorCode = -32000;
inline constexpr std::int64_t kServiceDeadlineCode = -32001;
inline constexpr std::int64_t kUnansweredRequestCode = 4004;
inline constexpr std::size_t kServiceEventBacklog = 4096;

struct ServiceError {
  std::string message;
  std::int64_t code = kServiceErrorCode;
  friend bool operator==(const ServiceError&, const ServiceError&) = default;
};

// "{message} (code {code})".
std::string format_service_error(const ServiceError& error);

// The reply's "result", or the failure of the call.
using ServiceReply = std::expected<nlohmann::json, ServiceError>;

struct ServiceEvent {
  std::string type;
  std::optional<std::string> session_id;
  json::HeldValue payload;
};

// A request the service sent us; `id` is its id as received (never null).
struct ServiceRequest {
  std::string method;
  json::HeldValue id;
  json::HeldValue params;
};

// A chat turn's queue of the service's requests for its session. Unbounded:
// the socket reader never waits for a turn.
using ServiceRequestQueue = core::Channel<ServiceRequest>;
std::shared_ptr<ServiceRequestQueue> make_service_request_queue();

// The parts of a connection that its socket tasks share with the handle.
struct ServiceClientParts {
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  // Whole messages to send; the writer task is the only receiver. Closed
  // when the writer ends or the handle goes.
  std::shared_ptr<core::Channel<std::string>> outgoing;
  struct Pending {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, core::OneShotSender<ServiceReply>> slots;
  };
  std::shared_ptr<Pending> pending = std::make_shared<Pending>();
  // The service's events by the session they name; an event that names
  // none is for no turn.
  std::shared_ptr<core::KeyedBroadcast<ServiceEvent>> events;
  struct Routes {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<ServiceRequestQueue>> queues;
  };
  std::shared_ptr<Routes> session_routes = std::make_shared<Routes>();
  std::atomic<std::uint64_t> next_id{1};
  // The socket belongs to the reader and writer tasks (so to their
  // io_context); the handle only ends it.
  http::WsClient::Weak socket;
};

// The shared handle of one running agent service: its connection and, for
// the supervisor, its process.
class TovrinService {
 public:
  // `clock` times the requests' deadlines.
  explicit TovrinService(core::Clock& clock);
  // Closes the connection, which ends both socket tasks; a child still held
  // is killed with its group.
  ~TovrinService();
  TovrinService(const TovrinService&) = delete;
  TovrinService& operator=(const TovrinService&) = delete;

  bool is_alive() const { return client.alive->load(); }
  void mark_dead() { client.alive->store(false); }

  ServiceClientParts client;
  core::Clock& clock;

  // The service process; emptied when it was stopped or seen to exit.
  // `child_lock` is an asynchronous lock (held across a stop's wait).
  core::Semaphore child_lock{1};
  std::optional<core::process::Child> child;

  // Profiles whose plugin was enabled on this instance ("default" for the
  // root profile).
  std::mutex enabled_mutex;
  std::set<std::string> enabled_profiles;

  std::uint16_t port = 0;
};

using TovrinServicePtr = std::shared_ptr<TovrinService>;

// A handle over a connected socket, its reader and writer tasks started on
// the calling coroutine's executor (the socket's), and the one-shot signal
// of the first "gateway.ready" event (closed unfired when the reader ends).
struct ServiceConnection {
  TovrinServicePtr service;
  core::OneShotReceiver<bool> gateway_ready;
};
boost::asio::awaitable<ServiceConnection> start_service_client(http::WsClient socket, core::Clock& clock);

// Sends one request and waits for its reply at most `limit` (on the
// service's clock). A caller that
// stops waiting (cancelled) removes its pending entry at once.
boost::asio::awaitable<ServiceReply> service_request(TovrinServicePtr service, std::string method,
                                                     nlohmann::json params, std::chrono::milliseconds limit);

// Every event for `session_id` offered from now on, in order; a subscriber
// more than kServiceEventBacklog of its session's events behind is told how
// many it lost.
core::BroadcastReceiver<ServiceEvent> subscribe_service_events(TovrinService& service, std::string_view session_id);

// Routes the service's requests for `session_id` to `queue`, replacing (and
// closing) an earlier queue of that session.
void register_session_route(TovrinService& service, std::string_view session_id,
                            std::shared_ptr<ServiceRequestQueue> queue);
// Removes the route and closes its queue.
void remove_session_route(TovrinService& service, std::string_view session_id);

// Held by a chat turn while it serves a session; dropping it removes the
// route, then releases the service.
class SessionRoute {
 public:
  SessionRoute(TovrinServicePtr service, std::string session_id, std::shared_ptr<ServiceRequestQueue> queue);
  ~SessionRoute();
  SessionRoute(SessionRoute&&) noexcept = default;
  SessionRoute& operator=(SessionRoute&&) = delete;
  SessionRoute(const SessionRoute&) = delete;

  const std::string& session_id() const { return session_id_; }

 private:
  TovrinServicePtr service_;
  std::string session_id_;
};

// Answers a request of the service. Never waits; false when the answer
// could not be queued (the connection's writer has ended).
bool send_jsonrpc_result(core::Channel<std::string>& outgoing, const nlohmann::json& id, nlohmann::json value);
bool send_jsonrpc_error(core::Channel<std::string>& outgoing, const nlohmann::json& id, std::string_view message);

// The profile to send for an agent or profile name: none for the default
// agent and the root profile.
std::optional<std::string> service_profile_arg(std::string_view name);
// `params` with "profile" set when a profile is given and params is an object.
nlohmann::json with_profile_param(nlohmann::json params, const std::optional<std::string>& profile);

// The methods the server sends, with their time limits.
namespace service_methods {
inline constexpr std::chrono::seconds kCapabilitiesLimit{30};
inline constexpr std::chrono::seconds kPluginsManageLimit{60};
inline constexpr std::chrono::seconds kSessionLimit{120};
inline constexpr std::chrono::seconds kToolsListLimit{30};
inline constexpr std::chrono::seconds kInterruptLimit{15};
}  // namespace service_methods

struct SessionCreateOptions {
  std::optional<std::string> provider;
  std::optional<std::string> model;             // sent when not blank
  std::optional<std::string> reasoning_effort;  // sent when not blank
  std::optional<std::string> profile;
};
// "client.capabilities" {"server_requests": true}, once per connection.
boost::asio::awaitable<ServiceReply> announce_service_capabilities(const TovrinServicePtr& service,
                                                                   std::chrono::milliseconds limit);
// "plugins.manage": enable the "ombrel-service" plugin for a profile.
boost::asio::awaitable<ServiceReply> enable_service_plugin(const TovrinServicePtr& service,
                                                           const std::optional<std::string>& profile,
                                                           std::chrono::milliseconds limit);
// "session.create"; the result's "session_id" names the service session.
boost::asio::awaitable<ServiceReply> create_service_session(const TovrinServicePtr& service,
                                                            const SessionCreateOptions& options);
boost::asio::awaitable<ServiceReply> resume_service_session(const TovrinServicePtr& service,
                                                            std::string_view session_id,
                                                            const std::optional<std::string>& profile);
boost::asio::awaitable<ServiceReply> set_service_model(const TovrinServicePtr& service, std::string_view session_id,
                                                       std::string_view model,
                                                       const std::optional<std::string>& profile);
boost::asio::awaitable<ServiceReply> attach_service_image(const TovrinServicePtr& service,
                                                          std::string_view session_id, std::string_view path,
                                                          const std::optional<std::string>& profile);
boost::asio::awaitable<ServiceReply> list_service_tools(const TovrinServicePtr& service, std::string_view session_id,
                                                        const std::optional<std::string>& profile);
// "prompt.submit"; a voice context that is not blank adds "surface":
// "voice-live" and "voice_context".
boost::asio::awaitable<ServiceReply> submit_service_prompt(const TovrinServicePtr& service,
                                                           std::string_view session_id, std::string_view text,
                                                           const std::optional<std::string>& voice_context,
                                                           const std::optional<std::string>& profile);
boost::asio::awaitable<ServiceReply> dispatch_service_command(const TovrinServicePtr& service,
                                                              std::string_view name, std::string_view arg,
                                                              std::string_view session_id,
                                                              const std::optional<std::string>& profile);
boost::asio::awaitable<ServiceReply> interrupt_service_session(const TovrinServicePtr& service,
                                                               std::string_view session_id,
                                                               const std::optional<std::string>& profile);

}  // namespace ombrel::tovrin
