#include "tovrin/agent_service/service_client.hpp"

#include "core/async/deadline_race.hpp"
#include "core/text/text.hpp"
#include "json/codec.hpp"
#include "records/work/runs.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <limits>
#include <variant>

#include <nlohmann/json.hpp>

namespace ombrel::tovrin {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();
constexpr std::string_view kNotRunning = "Tovrin service is not running";
constexpr std::string_view kConnectionClosed = "Tovrin service connection closed";
constexpr std::string_view kUnroutedRequest = "No Ombrel client is answering this session's questions.";
// What a deadline becomes when now plus the limit does not fit the clock.
constexpr std::chrono::seconds kFarDeadline{946'080'000};

std::unexpected<ServiceError> service_failure(std::string_view message, std::int64_t code = kServiceErrorCode) {
  return std::unexpected(ServiceError{std::string(message), code});
}

// What the reader task holds: everything but the handle itself, so that the
// handle's last reference can end the connection.
struct ReaderState {
  std::shared_ptr<ServiceClientParts::Pending> pending;
  std::shared_ptr<core::KeyedBroadcast<ServiceEvent>> events;
  std::shared_ptr<ServiceClientParts::Routes> routes;
  std::shared_ptr<core::Channel<std::string>> outgoing;
  std::shared_ptr<std::atomic<bool>> alive;
  std::optional<core::OneShotSender<bool>> ready;
};

const json* member(const json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

void dispatch_notification(ReaderState& state, const std::string& method, const json& frame) {
  if (method != "event") return;
  ServiceEvent event;
  const json* params = member(frame, "params");
  if (params && params->is_object()) {
    if (const json* type = member(*params, "type"); type && type->is_string()) {
      event.type = type->get<std::string>();
    }
    if (const json* payload = member(*params, "payload")) event.payload = *payload;
    if (const json* session = member(*params, "session_id"); session && session->is_string()) {
      event.session_id = session->get<std::string>();
    }
  }
  if (event.type == "gateway.ready" && state.ready) {
    state.ready->send(true);
    state.ready.reset();
  }
  if (!event.session_id) return;
  // The key is read before the event is moved into the session's backlog.
  state.events->send(*event.session_id, std::move(event));
}

void dispatch_request(ReaderState& state, const std::string& method, const json& id, const json& frame) {
  json params;
  if (const json* p = member(frame, "params")) params = *p;
  std::string key;
  if (params.is_object()) {
    if (const json* session = member(params, "session_id"); session && session->is_string()) {
      key = session->get<std::string>();
    }
  }
  std::shared_ptr<ServiceRequestQueue> queue;
  {
    std::lock_guard lock(state.routes->mutex);
    if (auto it = state.routes->queues.find(key); it != state.routes->queues.end()) queue = it->second;
  }
  if (queue && queue->try_send(ServiceRequest{method, id, std::move(params)}) == core::TrySend::kSent) return;
  send_jsonrpc_error(*state.outgoing, id, kUnroutedRequest);
}

void dispatch_reply(ReaderState& state, const json& id, json& frame) {
  if (!id.is_number_unsigned()) return;
  std::optional<core::OneShotSender<ServiceReply>> slot;
  {
    std::lock_guard lock(state.pending->mutex);
    auto it = state.pending->slots.find(id.get<std::uint64_t>());
    if (it == state.pending->slots.end()) return;
    slot.emplace(std::move(it->second));
    state.pending->slots.erase(it);
  }
  if (const json* error = member(frame, "error")) {
    ServiceError failure{"Tovrin service error", kServiceErrorCode};
    if (error->is_object()) {
      if (const json* code = member(*error, "code")) {
        if (code->is_number_unsigned()) {
          if (code->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            failure.code = static_cast<std::int64_t>(code->get<std::uint64_t>());
          }
        } else if (code->is_number_integer()) {
          failure.code = code->get<std::int64_t>();
        }
      }
      if (const json* message = member(*error, "message"); message && message->is_string()) {
        failure.message = message->get<std::string>();
      }
    }
    slot->send(std::unexpected(std::move(failure)));
    return;
  }
  auto result = frame.find("result");
  slot->send(result != frame.end() ? std::move(*result) : json());
}

void dispatch_service_frame(ReaderState& state, json& frame) {
  if (!frame.is_object()) return;
  std::optional<std::string> method;
  if (const json* m = member(frame, "method"); m && m->is_string()) method = m->get<std::string>();
  const json* id = member(frame, "id");
  if (id && id->is_null()) id = nullptr;
  if (method && !id) {
    dispatch_notification(state, *method, frame);
  } else if (method) {
    dispatch_request(state, *method, *id, frame);
  } else if (id) {
    const json reply_id = *id;
    dispatch_reply(state, reply_id, frame);
  }
}

asio::awaitable<void> read_service_socket(http::WsClient socket, std::shared_ptr<ReaderState> state) {
  try {
    for (;;) {
      auto message = co_await socket.read();
      if (!message) break;
      if (message->binary) continue;
      auto frame = ombrel::json::parse(message->data);
      if (!frame) continue;
      dispatch_service_frame(*state, *frame);
    }
  } catch (const std::exception&) {
    // A failure here ends the connection like a read error.
  }
  state->alive->store(false);
  std::unordered_map<std::uint64_t, core::OneShotSender<ServiceReply>> waiting;
  {
    std::lock_guard lock(state->pending->mutex);
    waiting.swap(state->pending->slots);
  }
  for (auto& [id, slot] : waiting) slot.send(service_failure(kConnectionClosed));
  // Subscribers (the chat turns) learn that no more events will come.
  state->events->close();
  state->ready.reset();
}

asio::awaitable<void> write_service_socket(http::WsClient socket, std::shared_ptr<core::Channel<std::string>> outgoing,
                                           std::shared_ptr<std::atomic<bool>> alive) {
  try {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
      auto text = co_await outgoing->receive();
      if (!text) break;
      // Let the callers that are ready queue theirs too: what is queued
      // then goes out in as few segments as it fits.
      co_await asio::post(executor, asio::use_awaitable);
      const bool batch = outgoing->size() > 0;
      if (batch) socket.hold_frames(true);
      bool ok = co_await socket.write_text(std::move(*text));
      while (ok) {
        auto more = outgoing->try_receive();
        if (!more) break;
        ok = co_await socket.write_text(std::move(*more));
      }
      if (batch) socket.hold_frames(false);
      if (!ok) break;
    }
  } catch (const std::exception&) {
  }
  alive->store(false);
  outgoing->close();
}

// Removes a request's pending entry however its wait ends (a reply, the
// deadline, the caller's cancellation).
struct PendingGuard {
  std::shared_ptr<ServiceClientParts::Pending> pending;
  std::uint64_t id;
  // Cleared once the slot has delivered: whoever filled it removed the entry.
  bool armed = true;
  ~PendingGuard() {
    if (!armed) return;
    std::optional<core::OneShotSender<ServiceReply>> dropped;
    std::lock_guard lock(pending->mutex);
    if (auto it = pending->slots.find(id); it != pending->slots.end()) {
      dropped.emplace(std::move(it->second));
      pending->slots.erase(it);
    }
  }
};

std::string seconds_count(std::chrono::milliseconds limit) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

json profile_params(json params, const std::optional<std::string>& profile) {
  return with_profile_param(std::move(params), profile);
}

bool has_text(const std::optional<std::string>& value) { return value && !core::trim(*value).empty(); }

}  // namespace

std::string format_service_error(const ServiceError& error) {
  return error.message + " (code " + std::to_string(error.code) + ")";
}

std::shared_ptr<ServiceRequestQueue> make_service_request_queue() {
  return std::make_shared<ServiceRequestQueue>(kUnbounded);
}

TovrinService::TovrinService(core::Clock& clock) : clock(clock) {
  client.outgoing = std::make_shared<core::Channel<std::string>>(kUnbounded);
  client.events = std::make_shared<core::KeyedBroadcast<ServiceEvent>>(kServiceEventBacklog);
}

TovrinService::~TovrinService() {
  client.alive->store(false);
  client.outgoing->close();
  client.socket.close();
}

asio::awaitable<ServiceConnection> start_service_client(http::WsClient socket, core::Clock& clock) {
  auto service = std::make_shared<TovrinService>(clock);
  service->client.socket = socket.weak();
  auto [ready_tx, ready_rx] = core::make_oneshot<bool>();
  auto state = std::make_shared<ReaderState>();
  state->pending = service->client.pending;
  state->events = service->client.events;
  state->routes = service->client.session_routes;
  state->outgoing = service->client.outgoing;
  state->alive = service->client.alive;
  state->ready.emplace(std::move(ready_tx));
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, write_service_socket(socket, service->client.outgoing, service->client.alive),
                 asio::detached);
  asio::co_spawn(executor, read_service_socket(socket, std::move(state)), asio::detached);
  co_return ServiceConnection{std::move(service), std::move(ready_rx)};
}

asio::awaitable<ServiceReply> service_request(TovrinServicePtr service, std::string method, json params,
                                              std::chrono::milliseconds limit) {
  auto& client = service->client;
  if (!client.alive->load()) co_return service_failure(kNotRunning);
  const std::uint64_t id = client.next_id.fetch_add(1);
  auto [slot, reply] = core::make_oneshot<ServiceReply>();
  {
    std::lock_guard lock(client.pending->mutex);
    client.pending->slots.insert_or_assign(id, std::move(slot));
  }
  PendingGuard guard{client.pending, id};

  // The members of a request are in byte order as written here.
  std::string text = "{\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\",\"method\":";
  text += ombrel::json::dump(json(method));
  text += ",\"params\":";
  text += ombrel::json::dump(params);
  text += '}';
  if (client.outgoing->try_send(std::move(text)) != core::TrySend::kSent) {
    co_return service_failure(kConnectionClosed);
  }

  // The receive races the deadline on the service's clock; a reply that
  // loses is dropped with its pending entry by the guard.
  core::Clock& clock = service->clock;
  const auto now = clock.mono_now();
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(core::Clock::MonoTime::max() - now);
  const auto deadline = limit < room ? now + limit : now + kFarDeadline;
  auto got = co_await core::before_deadline(reply.receive(), clock, deadline);
  if (!got) {
    co_return service_failure("Tovrin service did not answer " + method + " in " + seconds_count(limit) + "s",
                              kServiceDeadlineCode);
  }
  guard.armed = !got->has_value();
  if (*got) co_return std::move(**got);
  co_return service_failure(kConnectionClosed);
}

core::BroadcastReceiver<ServiceEvent> subscribe_service_events(TovrinService& service, std::string_view session_id) {
  return service.client.events->subscribe(session_id);
}

void register_session_route(TovrinService& service, std::string_view session_id,
                            std::shared_ptr<ServiceRequestQueue> queue) {
  std::shared_ptr<ServiceRequestQueue> replaced;
  {
    auto& routes = *service.client.session_routes;
    std::lock_guard lock(routes.mutex);
    auto& slot = routes.queues[std::string(session_id)];
    replaced = std::exchange(slot, std::move(queue));
  }
  if (replaced) replaced->close();
}

void remove_session_route(TovrinService& service, std::string_view session_id) {
  std::shared_ptr<ServiceRequestQueue> removed;
  {
    auto& routes = *service.client.session_routes;
    std::lock_guard lock(routes.mutex);
    if (auto it = routes.queues.find(std::string(session_id)); it != routes.queues.end()) {
      removed = std::move(it->second);
      routes.queues.erase(it);
    }
  }
  if (removed) removed->close();
}

SessionRoute::SessionRoute(TovrinServicePtr service, std::string session_id,
                           std::shared_ptr<ServiceRequestQueue> queue)
    : service_(std::move(service)), session_id_(std::move(session_id)) {
  register_session_route(*service_, session_id_, std::move(queue));
}

SessionRoute::~SessionRoute() {
  if (service_) remove_session_route(*service_, session_id_);
}

bool send_jsonrpc_result(core::Channel<std::string>& outgoing, const json& id, json value) {
  json answer = json::object();
  answer["id"] = id;
  answer["jsonrpc"] = "2.0";
  answer["result"] = std::move(value);
  return outgoing.try_send(ombrel::json::dump(answer)) == core::TrySend::kSent;
}

bool send_jsonrpc_error(core::Channel<std::string>& outgoing, const json& id, std::string_view message) {
  json answer = json::object();
  answer["error"] = json{{"code", kUnansweredRequestCode}, {"message", message}};
  answer["id"] = id;
  answer["jsonrpc"] = "2.0";
  return outgoing.try_send(ombrel::json::dump(answer)) == core::TrySend::kSent;
}

std::optional<std::string> service_profile_arg(std::string_view name) {
  std::string profile = records::normalize_profile_name(name);
  if (profile == "default") return std::nullopt;
  return profile;
}

json with_profile_param(json params, const std::optional<std::string>& profile) {
  if (profile && params.is_object()) params["profile"] = *profile;
  return params;
}

asio::awaitable<ServiceReply> announce_service_capabilities(const TovrinServicePtr& service,
                                                            std::chrono::milliseconds limit) {
  return service_request(service, "client.capabilities", json{{"server_requests", true}}, limit);
}

asio::awaitable<ServiceReply> enable_service_plugin(const TovrinServicePtr& service,
                                                    const std::optional<std::string>& profile,
                                                    std::chrono::milliseconds limit) {
  json params{{"action", "toggle"}, {"name", "ombrel-service"}, {"key", "ombrel-service"}, {"enable", true}};
  return service_request(service, "plugins.manage", profile_params(std::move(params), profile), limit);
}

asio::awaitable<ServiceReply> create_service_session(const TovrinServicePtr& service,
                                                     const SessionCreateOptions& options) {
  json params{{"source", "ombrel"}};
  if (options.provider) params["provider"] = *options.provider;
  if (has_text(options.model)) params["model"] = *options.model;
  if (has_text(options.reasoning_effort)) params["reasoning_effort"] = *options.reasoning_effort;
  return service_request(service, "session.create", profile_params(std::move(params), options.profile),
                         service_methods::kSessionLimit);
}

asio::awaitable<ServiceReply> resume_service_session(const TovrinServicePtr& service, std::string_view session_id,
                                                     const std::optional<std::string>& profile) {
  json params{{"session_id", session_id}, {"source", "ombrel"}};
  return service_request(service, "session.resume", profile_params(std::move(params), profile),
                         service_methods::kSessionLimit);
}

asio::awaitable<ServiceReply> set_service_model(const TovrinServicePtr& service, std::string_view session_id,
                                                std::string_view model, const std::optional<std::string>& profile) {
  json params{{"key", "model"},         {"value", model},
              {"session_id", session_id}, {"scope", "session"},
              {"confirm_expensive_model", true}};
  return service_request(service, "config.set", profile_params(std::move(params), profile),
                         service_methods::kSessionLimit);
}

asio::awaitable<ServiceReply> attach_service_image(const TovrinServicePtr& service, std::string_view session_id,
                                                   std::string_view path, const std::optional<std::string>& profile) {
  json params{{"session_id", session_id}, {"path", path}};
  return service_request(service, "image.attach", profile_params(std::move(params), profile),
                         service_methods::kSessionLimit);
}

asio::awaitable<ServiceReply> list_service_tools(const TovrinServicePtr& service, std::string_view session_id,
                                                 const std::optional<std::string>& profile) {
  json params{{"session_id", session_id}};
  return service_request(service, "tools.list", profile_params(std::move(params), profile),
                         service_methods::kToolsListLimit);
}

asio::awaitable<ServiceReply> submit_service_prompt(const TovrinServicePtr& service, std::string_view session_id,
                                                    std::string_view text,
                                                    const std::optional<std::string>& voice_context,
                                                    const std::optional<std::string>& profile) {
  json params{{"session_id", session_id}, {"text", text}};
  if (has_text(voice_context)) {
    params["surface"] = "voice-live";
    params["voice_context"] = *voice_context;
  }
  return service_request(service, "prompt.submit", profile_params(std::move(params), profile),
                         service_methods::kSessionLimit);
}

asio::awaitable<ServiceReply> dispatch_service_command(const TovrinServicePtr& service, std::string_view name,
                                                       std::string_view arg, std::string_view session_id,
                                                       const std::optional<std::string>& profile) {
  json params{{"name", name}, {"arg", arg}, {"session_id", session_id}};
  return service_request(service, "command.dispatch", profile_params(std::move(params), profile),
                         service_methods::kSessionLimit);
}

asio::awaitable<ServiceReply> interrupt_service_session(const TovrinServicePtr& service, std::string_view session_id,
                                                        const std::optional<std::string>& profile) {
  json params{{"session_id", session_id}};
  return service_request(service, "session.interrupt", profile_params(std::move(params), profile),
                         service_methods::kInterruptLimit);
}

}  // namespace ombrel::tovrin
