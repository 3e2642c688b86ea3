#include "chat/agent_service/service_turn.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <limits>
#include <random>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "approvals/registry.hpp"
#include "chat/agent_service/service_turn_parts.hpp"
#include "chat/chat_state.hpp"
#include "chat/texts/failure_report.hpp"
#include "core/diag.hpp"
#include "core/text/text.hpp"
#include "records/work/runs.hpp"
#include "runs/cancel_registry.hpp"
#include "runs/events/run_activity.hpp"
#include "runs/events/run_events.hpp"
#include "runs/run_watch.hpp"
#include "sessions/run_binding.hpp"
#include "tovrin/model_route.hpp"
#include "tovrin/service.hpp"
#include "voice/session/live_calls.hpp"

namespace ombrel::chat {

namespace asio = boost::asio;
using Json = json::Value;

// ---------------------------------------------------------------------------
// The session maps.

std::optional<std::string> ServiceSessionMaps::find_session(std::uint16_t port, const std::string& native_id,
                                                            const std::optional<std::string>& run_id) {
  std::lock_guard lock(ids_mutex_);
  auto it = ids_.find(Key{port, native_id});
  if (it == ids_.end()) return std::nullopt;
  if (run_id) it->second.run_id = run_id;
  return it->second.value;
}

void ServiceSessionMaps::store_session(std::uint16_t port, const std::string& native_id,
                                       const std::string& service_id, const std::optional<std::string>& run_id) {
  std::lock_guard lock(ids_mutex_);
  std::erase_if(ids_, [&](const auto& entry) { return entry.first.first != port; });
  ids_.insert_or_assign(Key{port, native_id}, Entry<std::string>{service_id, run_id});
}

bool ServiceSessionMaps::route_applied(std::uint16_t port, const std::string& service_id, const Route& route,
                                       const std::optional<std::string>& run_id) {
  std::lock_guard lock(models_mutex_);
  auto it = models_.find(Key{port, service_id});
  if (it == models_.end() || it->second.value != route) return false;
  if (run_id) it->second.run_id = run_id;
  return true;
}

void ServiceSessionMaps::store_route(std::uint16_t port, const std::string& service_id, Route route,
                                     const std::optional<std::string>& run_id) {
  std::lock_guard lock(models_mutex_);
  std::erase_if(models_, [&](const auto& entry) { return entry.first.first != port; });
  models_.insert_or_assign(Key{port, service_id}, Entry<Route>{std::move(route), run_id});
}

void ServiceSessionMaps::release_run(std::string_view run_id) {
  {
    std::lock_guard lock(ids_mutex_);
    std::erase_if(ids_, [&](const auto& entry) { return entry.second.run_id == run_id; });
  }
  std::lock_guard lock(models_mutex_);
  std::erase_if(models_, [&](const auto& entry) { return entry.second.run_id == run_id; });
}

void ServiceSessionMaps::release_unowned(std::uint16_t port, const std::string& native_id,
                                         const std::string& service_id) {
  {
    std::lock_guard lock(ids_mutex_);
    auto it = ids_.find(Key{port, native_id});
    if (it != ids_.end() && !it->second.run_id) ids_.erase(it);
  }
  std::lock_guard lock(models_mutex_);
  auto it = models_.find(Key{port, service_id});
  if (it != models_.end() && !it->second.run_id) models_.erase(it);
}

std::size_t ServiceSessionMaps::session_count() const {
  std::lock_guard lock(ids_mutex_);
  return ids_.size();
}

std::size_t ServiceSessionMaps::route_count() const {
  std::lock_guard lock(models_mutex_);
  return models_.size();
}

// ---------------------------------------------------------------------------
// Small rules.

std::optional<SlashCommand> parse_service_slash_command(std::string_view message) {
  std::string_view rest = core::trim_start(message);
  if (rest.empty() || rest.front() != '/') return std::nullopt;
  rest.remove_prefix(1);
  std::size_t pos = 0;
  std::size_t name_end = rest.size();
  std::size_t arg_start = rest.size();
  while (pos < rest.size()) {
    const auto step = core::utf8_decode_at(rest, pos);
    const std::size_t width = step.length == 0 ? 1 : step.length;
    if (step.valid && core::is_white_space(step.scalar)) {
      name_end = pos;
      arg_start = pos + width;
      break;
    }
    pos += width;
  }
  std::string name(rest.substr(0, name_end));
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  return SlashCommand{std::move(name), std::string(core::trim(rest.substr(std::min(arg_start, rest.size()))))};
}

bool is_service_route_name(std::string_view name) { return tovrin::is_valid_route_identifier(name) && name.front() != '-'; }

ServiceTurnConfig default_service_turn_config(std::shared_ptr<tovrin::Platform> platform,
                                              std::shared_ptr<approvals::Registry> approvals, double duration_scale) {
  ServiceTurnConfig config;
  const double scale = duration_scale;
  auto scaled = [scale](std::chrono::milliseconds d) {
    const auto ms = static_cast<std::int64_t>(static_cast<double>(d.count()) * scale);
    return std::chrono::milliseconds(std::max<std::int64_t>(ms, 1));
  };
  config.idle_limit = scaled(config.idle_limit);
  config.time_cap = scaled(config.time_cap);
  config.heartbeat = scaled(config.heartbeat);
  if (platform) {
    config.start_service = [platform] { return platform->agent_service().start(); };
    config.ensure_plugin = [platform](tovrin::TovrinServicePtr service, std::optional<std::string> profile) {
      return platform->agent_service().ensure_plugin_enabled(std::move(service), std::move(profile));
    };
  }
  config.platform = std::move(platform);
  config.approvals = std::move(approvals);
  return config;
}

// ---------------------------------------------------------------------------
// The turn.

namespace {

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

bool given(const std::optional<std::string>& text) { return text && !core::trim(*text).empty(); }

std::int64_t whole_seconds(core::Clock::Duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : s;
}

// Runs `release` once: at the latest when the guard goes, also when the
// turn's task is cancelled inside an await.
class Release {
 public:
  explicit Release(std::function<void()> release) : release_(std::move(release)) {}
  ~Release() { run(); }
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;
  void run() {
    if (auto r = std::exchange(release_, nullptr)) r();
  }

 private:
  std::function<void()> release_;
};

struct Turn {
  ServiceTurnRequest request;
  ServiceTurnConfig config;
  core::Clock::MonoTime started;
  Json provider;
  Json model;
};

Json phase_status(const Turn& t, std::string_view phase, std::string_view message) {
  Json status = Json::object();
  status["phase"] = phase;
  status["message"] = message;
  status["provider"] = t.provider;
  status["model"] = t.model;
  status["transport"] = kServiceTransport;
  status["idle_timeout_seconds"] = std::chrono::duration_cast<std::chrono::seconds>(t.config.idle_limit).count();
  status["emergency_cap_seconds"] = std::chrono::duration_cast<std::chrono::seconds>(t.config.time_cap).count();
  return status;
}

asio::awaitable<void> interrupt(const ServiceTurn& turn, const ServiceTurnConfig& config) {
  (void)co_await turn_request(turn, "session.interrupt", Json{{"session_id", turn.service_session_id}},
                              config.interrupt_deadline);
}

// Run-event payloads are bounded (a long one is cut to a preview), so a fast
// reply's pending text goes out in pieces that stay well inside the bound
// even when every character needs escaping.
constexpr std::size_t kContentDeltaChars = 1500;

asio::awaitable<void> flush_content(ServiceTurn& turn) {
  if (turn.state.pending_content.empty()) co_return;
  const std::string text = std::exchange(turn.state.pending_content, std::string());
  std::string_view rest = text;
  while (!rest.empty()) {
    std::string_view part = core::truncate_scalars(rest, kContentDeltaChars);
    if (part.empty()) part = rest;
    Json delta{{"delta", std::string(part)}};
    rest.remove_prefix(part.size());
    co_await runs::emit_run_event(turn.turn.sink, "content_delta", std::move(delta));
  }
}

Json heartbeat_payload(const Turn& t, const std::string& source, std::int64_t elapsed, std::int64_t idle) {
  Json beat = Json::object();
  beat["elapsed_seconds"] = elapsed;
  beat["idle_seconds"] = idle;
  beat["last_activity_source"] = source;
  beat["last_activity_age_seconds"] = idle;
  beat["last_meaningful_event"] = source;
  beat["last_meaningful_age_seconds"] = idle;
  beat["idle_timeout_seconds"] = std::chrono::duration_cast<std::chrono::seconds>(t.config.idle_limit).count();
  beat["emergency_cap_seconds"] = std::chrono::duration_cast<std::chrono::seconds>(t.config.time_cap).count();
  beat["transport"] = kServiceTransport;
  return beat;
}

// The turn's run watch: every check at its 1-second tick, in the order stop,
// idle limit (not while an operator is deciding an approval), cap, heartbeat.
runs::RunWatchSettings turn_watch_settings(const ServiceTurnConfig& config) {
  runs::RunWatchSettings w;
  w.checks = runs::RunWatchSettings::Checks::at_ticks;
  w.tick = config.tick;
  w.heartbeat = config.heartbeat;
  w.cap = config.time_cap;
  w.idle_limit = config.idle_limit;
  return w;
}

// A tick's checks; an error ends the turn.
asio::awaitable<std::optional<core::Error>> tick(ChatState& chat, ServiceTurn& turn, const Turn& t,
                                                 runs::RunWatch& watch) {
  if (turn.turn.run_id) chat.live_runs().touch(*turn.turn.run_id, watch.clock());
  const runs::WatchVerdict verdict = watch.poll();
  const std::int64_t idle = whole_seconds(watch.silence());
  std::optional<core::Error> error;
  if (verdict == runs::WatchVerdict::stop_requested) {
    error = core::Error{std::string(kServiceExplicitStopMessage), core::ErrorCode::cancelled};
  } else if (verdict == runs::WatchVerdict::idle_limit) {
    error = core::Error{"Tovrin stopped responding for " + std::to_string(idle) + "s.", core::ErrorCode::timeout};
  } else if (verdict == runs::WatchVerdict::cap_reached) {
    error = core::Error{"The reply ran past its time limit.", core::ErrorCode::timeout};
  } else if (verdict == runs::WatchVerdict::heartbeat_due) {
    co_await runs::emit_run_event(turn.turn.sink, "heartbeat",
                            heartbeat_payload(t, watch.snapshot().label, whole_seconds(watch.elapsed()), idle));
  }
  if (error) co_await interrupt(turn, t.config);
  co_return error;
}

using Ended = std::variant<TurnSucceeded, core::Error>;

// What the helpers hand the loop: an event of the turn's session, a request
// for it, the end of the event stream, or a timer that came due.
struct EventsClosed {};
enum class Due { tick, flush };
using LoopItem = std::variant<tovrin::ServiceEvent, tovrin::ServiceRequest, EventsClosed, Due>;
// The loop's inbox: what the helpers queued, and a nudge that wakes the
// loop's wait when something came. The loop looks at the items again after
// every wake, so a nudge stands for any number of items.
struct LoopQueue {
  core::Channel<LoopItem> items{std::numeric_limits<std::size_t>::max()};
  core::Channel<bool> nudge{1};

  core::TrySend try_send(LoopItem item) {
    const core::TrySend sent = items.try_send(std::move(item));
    if (sent == core::TrySend::kSent) (void)nudge.try_send(true);
    return sent;
  }
  void close() {
    items.close();
    nudge.close();
  }
};

// The helpers that feed the loop's queue; cancelled together when the turn
// ends, however it ends. Shared with them, so the signals outlive every
// helper still winding down.
struct LoopHelpers {
  std::array<asio::cancellation_signal, 4> signals;
  // A due flush waits in the queue at most once.
  std::atomic<bool> flush_queued{false};
  // The watch's next deadline as the loop last saw it (it only moves when
  // the loop ticks), and a token the loop leaves after each tick.
  core::Clock::MonoTime deadline = core::Clock::MonoTime::max();
  core::Channel<bool> ticked{1};
  void cancel() {
    for (auto& s : signals) s.emit(asio::cancellation_type::terminal);
    ticked.close();
  }
};

// The subscription is the session's own, so every event is the turn's; lost
// ones are skipped.
asio::awaitable<void> pump_events(core::BroadcastReceiver<tovrin::ServiceEvent> events,
                                  std::shared_ptr<LoopQueue> queue, std::shared_ptr<LoopHelpers>) {
  for (;;) {
    auto event = co_await events.receive();
    if (std::holds_alternative<core::Closed>(event)) {
      queue->try_send(LoopItem{EventsClosed{}});
      co_return;
    }
    auto* service_event = std::get_if<tovrin::ServiceEvent>(&event);
    if (!service_event) continue;
    if (queue->try_send(LoopItem{std::move(*service_event)}) == core::TrySend::kClosed) co_return;
  }
}

asio::awaitable<void> pump_requests(std::shared_ptr<tovrin::ServiceRequestQueue> requests,
                                    std::shared_ptr<LoopQueue> queue, std::shared_ptr<LoopHelpers>) {
  while (auto request = co_await requests->receive()) {
    if (queue->try_send(LoopItem{std::move(*request)}) == core::TrySend::kClosed) co_return;
  }
}

// The flush fires at once, then at its period; a missed period is not made
// up.
asio::awaitable<void> pump_flush(core::Clock& clock, std::chrono::milliseconds flush, std::shared_ptr<LoopQueue> queue,
                                 std::shared_ptr<LoopHelpers> helpers) {
  auto next = clock.mono_now();
  for (;;) {
    const auto now = clock.mono_now();
    if (now >= next) {
      next = std::max(next + flush, now);
      if (!helpers->flush_queued.exchange(true) && queue->try_send(LoopItem{Due::flush}) == core::TrySend::kClosed) {
        co_return;
      }
    }
    co_await clock.sleep_until(next);
  }
}

// The watch's deadline as a queued item, so that the loop waits on its queue
// alone: a race of the queue against a timer on every wake cost the turn
// more than all its other work per event. Once a tick is queued, the next
// deadline is known only after the loop has ticked.
asio::awaitable<void> pump_ticks(core::Clock& clock, std::shared_ptr<LoopQueue> queue,
                                 std::shared_ptr<LoopHelpers> helpers) {
  for (;;) {
    const auto due = helpers->deadline;
    if (clock.mono_now() < due) {
      co_await clock.sleep_until(due);
      continue;
    }
    if (queue->try_send(LoopItem{Due::tick}) == core::TrySend::kClosed) co_return;
    if (!co_await helpers->ticked.receive()) co_return;
  }
}

// Everything the helpers have queued is sorted by source; of the sources
// with something ready, one is taken at random so that none starves, each
// in its own order.
class ReadyItems {
 public:
  void add(LoopItem item) {
    if (auto* e = std::get_if<tovrin::ServiceEvent>(&item)) {
      events_.push_back(std::move(*e));
    } else if (auto* r = std::get_if<tovrin::ServiceRequest>(&item)) {
      requests_.push_back(std::move(*r));
    } else if (std::holds_alternative<EventsClosed>(item)) {
      closed_ = true;
    } else if (std::get<Due>(item) == Due::tick) {
      tick_ = true;
    } else {
      flush_ = true;
    }
  }
  bool empty() const { return events_.empty() && requests_.empty() && !closed_ && !tick_ && !flush_; }
  LoopItem take(std::minstd_rand& rng) {
    // The end of the events comes after the events before it.
    const bool events_ready = !events_.empty() || closed_;
    int ready[4];
    int count = 0;
    if (events_ready) ready[count++] = 0;
    if (!requests_.empty()) ready[count++] = 1;
    if (tick_) ready[count++] = 2;
    if (flush_) ready[count++] = 3;
    const int chosen = count == 1 ? ready[0] : ready[std::uniform_int_distribution<int>(0, count - 1)(rng)];
    switch (chosen) {
      case 0:
        if (events_.empty()) {
          closed_ = false;
          return EventsClosed{};
        } else {
          LoopItem item{std::move(events_.front())};
          events_.pop_front();
          return item;
        }
      case 1: {
        LoopItem item{std::move(requests_.front())};
        requests_.pop_front();
        return item;
      }
      case 2:
        tick_ = false;
        return Due::tick;
      default:
        flush_ = false;
        return Due::flush;
    }
  }

 private:
  std::deque<tovrin::ServiceEvent> events_;
  std::deque<tovrin::ServiceRequest> requests_;
  bool closed_ = false;
  bool tick_ = false;
  bool flush_ = false;
};

// The turn's service events and requests, its flushes and its watch's
// ticks. Between them the loop sleeps on the watch's clock until its next
// deadline or the next queued item.
asio::awaitable<Ended> supervise(ChatState& chat, ServiceTurn& turn, const Turn& t, LoopQueue& queue,
                                 LoopHelpers& helpers, runs::RunWatch& watch) {
  core::Clock& clock = watch.clock();
  // Picks among the items ready together, so none is starved; the turn's own.
  std::minstd_rand rng(std::random_device{}());
  ReadyItems ready;
  for (;;) {
    while (auto more = queue.items.try_receive()) ready.add(std::move(*more));
    if (watch.next_deadline() <= clock.mono_now()) ready.add(Due::tick);
    if (ready.empty()) {
      if (queue.items.is_closed()) {
        co_return core::Error{"The Tovrin service stopped during the reply.", core::ErrorCode::upstream};
      }
      (void)co_await queue.nudge.receive();
      continue;
    }
    LoopItem item = ready.take(rng);
    if (auto* event = std::get_if<tovrin::ServiceEvent>(&item)) {
      watch.mark_activity(event->type);
      TurnStep step = co_await map_service_event(turn, *event);
      if (std::holds_alternative<TurnSucceeded>(step)) co_return TurnSucceeded{};
      if (auto* error = std::get_if<core::Error>(&step)) co_return std::move(*error);
    } else if (auto* request = std::get_if<tovrin::ServiceRequest>(&item)) {
      // A sign of life that does not rename the last event.
      watch.mark_activity(watch.snapshot().label);
      co_await handle_turn_request(turn, *request);
    } else if (std::holds_alternative<EventsClosed>(item)) {
      co_return core::Error{"The Tovrin service stopped during the reply.", core::ErrorCode::upstream};
    } else if (std::get<Due>(item) == Due::flush) {
      helpers.flush_queued = false;
      co_await flush_content(turn);
    } else {
      if (auto error = co_await tick(chat, turn, t, watch)) co_return std::move(*error);
      helpers.deadline = watch.next_deadline();
      (void)helpers.ticked.try_send(true);
    }
  }
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += "\n";
    out += line;
  }
  return out;
}

// The turn as the parts see it, for the request on the started service.
ServiceTurn new_service_turn(ChatState& chat, const Turn& t, tovrin::TovrinServicePtr service) {
  const ServiceTurnRequest& req = t.request;
  ServiceTurn turn;
  turn.turn = req.turn;
  turn.service = std::move(service);
  turn.profile = tovrin::service_profile_arg(records::normalize_profile_name(req.turn.agent_id));
  turn.voice_context = req.context_text;
  turn.quick = req.quick_conversations;
  turn.approvals = t.config.approvals;
  if (t.config.platform) turn.api_port = t.config.platform->own_api_port();
  turn.live_runs = &chat.live_runs();
  turn.clock = t.config.clock;
  turn.live_tick = t.config.tick;
  turn.diag = &chat.diag();
  return turn;
}

// The service session: the one this process keeps for the native session,
// the native session resumed, or a new one.
asio::awaitable<std::optional<core::Error>> bind_service_session(ServiceSessionMaps& maps, ServiceTurn& turn,
                                                                 const Turn& t) {
  const ServiceTurnRequest& req = t.request;
  const std::uint16_t port = turn.service->port;
  if (req.resume_session_id) {
    const std::string& native = *req.resume_session_id;
    if (auto cached = maps.find_session(port, native, turn.turn.run_id)) {
      turn.native_session_id = native;
      turn.service_session_id = *cached;
      co_return std::nullopt;
    }
    auto resumed = co_await turn_request(turn, "session.resume",
                                         Json{{"session_id", native}, {"source", "ombrel"}}, t.config.session_deadline);
    if (!resumed) {
      turn.diag->line(fmt::format("[tovrin-service] resume {} failed: {}; starting a new session", native,
                                  resumed.error().message));
    } else if (auto it = resumed->is_object() ? resumed->find("session_id") : resumed->end();
               resumed->is_object() && it != resumed->end() && it->is_string() &&
               !it->get_ref<const std::string&>().empty()) {
      turn.native_session_id = native;
      turn.service_session_id = it->get<std::string>();
      maps.store_session(port, native, turn.service_session_id, turn.turn.run_id);
      co_return std::nullopt;
    }
  }
  Json params{{"source", "ombrel"}};
  if (given(req.requested_provider)) params["provider"] = *req.requested_provider;
  if (given(req.requested_model)) params["model"] = *req.requested_model;
  if (given(req.reasoning_effort)) params["reasoning_effort"] = *req.reasoning_effort;
  auto created = co_await turn_request(turn, "session.create", std::move(params), t.config.session_deadline);
  if (!created) {
    co_return core::Error{"Tovrin could not start a session: " + created.error().message, core::ErrorCode::upstream};
  }
  auto text_of = [&](const char* key) -> std::string {
    if (!created->is_object()) return {};
    auto it = created->find(key);
    return it != created->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  turn.native_session_id = text_of("stored_session_id");
  if (turn.native_session_id.empty()) {
    co_return core::Error{"Tovrin started a session without an id", core::ErrorCode::upstream};
  }
  turn.service_session_id = text_of("session_id");
  if (!turn.service_session_id.empty()) {
    maps.store_session(port, turn.native_session_id, turn.service_session_id, turn.turn.run_id);
    if (req.requested_provider && req.requested_model) {
      maps.store_route(port, turn.service_session_id, {*req.requested_provider, *req.requested_model}, turn.turn.run_id);
    }
  }
  co_return std::nullopt;
}

// The requested route, unless it is the one this session last applied.
asio::awaitable<std::optional<core::Error>> switch_model(ServiceSessionMaps& maps, ServiceTurn& turn, const Turn& t) {
  const ServiceTurnRequest& req = t.request;
  if (!given(req.requested_provider) || !given(req.requested_model)) co_return std::nullopt;
  const std::uint16_t port = turn.service->port;
  ServiceSessionMaps::Route route{*req.requested_provider, *req.requested_model};
  if (maps.route_applied(port, turn.service_session_id, route, turn.turn.run_id)) co_return std::nullopt;
  auto refused = [&](std::string why) {
    return core::Error{"Tovrin could not switch to " + route.first + "/" + route.second + ": " + why,
                       core::ErrorCode::upstream};
  };
  // The value is parsed as a command line by the service.
  if (!is_service_route_name(route.first) || !is_service_route_name(route.second)) {
    co_return refused("invalid provider or model name");
  }
  Json params{{"key", "model"},
              {"value", route.second + " --provider " + route.first},
              {"session_id", turn.service_session_id},
              {"scope", "session"},
              {"confirm_expensive_model", true}};
  auto switched = co_await turn_request(turn, "config.set", std::move(params), t.config.session_deadline);
  if (!switched) co_return refused(switched.error().message);
  maps.store_route(port, turn.service_session_id, std::move(route), turn.turn.run_id);
  co_return std::nullopt;
}

// What a slash command makes of the turn: an answer of its own (the turn
// ends there), or the text to submit.
using Submission = std::variant<std::string, runs::ChatLaunchOutcome>;

asio::awaitable<Submission> dispatch_slash_command(const ServiceTurn& turn, const Turn& t) {
  std::string text = t.request.message;
  auto command = parse_service_slash_command(t.request.message);
  if (!command) co_return text;
  auto dispatched = co_await turn_request(
      turn, "command.dispatch",
      Json{{"name", command->name}, {"arg", command->arg}, {"session_id", turn.service_session_id}},
      t.config.session_deadline);
  if (!dispatched || !dispatched->is_object()) co_return text;
  auto member = [&](const char* key) -> const Json* {
    auto it = dispatched->find(key);
    return it != dispatched->end() && it->is_string() ? &*it : nullptr;
  };
  const Json* type = member("type");
  const std::string kind = type ? type->get<std::string>() : std::string();
  if (kind == "exec" || kind == "plugin") {
    runs::ChatLaunchOutcome outcome;
    if (const Json* output = member("output")) outcome.content = output->get<std::string>();
    outcome.session_id = turn.native_session_id;
    co_return outcome;
  }
  if (kind == "send" || kind == "skill") {
    if (const Json* message = member("message")) text = message->get<std::string>();
  }
  co_return text;
}

// The service answers a prompt it takes with a result it does not explain;
// one that says "ok": false has refused it, so no reply is coming and the
// turn ends now rather than at the idle limit. Any other result is taken as
// acceptance: the reply's events tell the rest.
std::optional<std::string> prompt_refusal(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto ok = answer.find("ok");
  if (ok == answer.end() || !ok->is_boolean() || ok->get<bool>()) return std::nullopt;
  auto error = answer.find("error");
  if (error != answer.end() && error->is_string() && !core::trim(error->get_ref<const std::string&>()).empty()) {
    return error->get<std::string>();
  }
  return std::string("the service refused it");
}

asio::awaitable<std::optional<core::Error>> submit_prompt(const ServiceTurn& turn, const Turn& t, std::string text) {
  Json params{{"session_id", turn.service_session_id}, {"text", std::move(text)}};
  if (given(t.request.context_text)) {
    params["surface"] = "voice-live";
    params["voice_context"] = *t.request.context_text;
  }
  auto submitted = co_await turn_request(turn, "prompt.submit", std::move(params), t.config.session_deadline);
  const std::optional<std::string> refused = submitted ? prompt_refusal(*submitted) : submitted.error().message;
  if (refused) co_return core::Error{"Tovrin did not accept the message: " + *refused, core::ErrorCode::upstream};
  co_return std::nullopt;
}

// The turn's end as its last event and result.
asio::awaitable<runs::ChatLaunchResult> turn_result(ServiceTurn& turn, const Turn& t, Ended ended,
                                              core::Clock::Duration took) {
  if (auto* error = std::get_if<core::Error>(&ended)) {
    Json detail = Json::object();
    detail["kind"] = "agent_run_error";
    detail["message"] = render_process_failure(*error);
    detail["provider"] = t.provider;
    detail["model"] = t.model;
    detail["source"] = kServiceTransport;
    co_await runs::emit_run_event(turn.turn.sink, "detail", std::move(detail));
    co_return std::unexpected(std::move(*error));
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  Json detail = Json::object();
  detail["kind"] = "agent_run_complete";
  detail["message"] = "agent run completed in " + std::to_string(ms) + "ms";
  detail["provider"] = t.provider;
  detail["model"] = t.model;
  detail["duration_ms"] = ms;
  detail["session_id"] = turn.native_session_id;
  detail["transport"] = kServiceTransport;
  co_await runs::emit_run_event(turn.turn.sink, "detail", std::move(detail));
  runs::ChatLaunchOutcome outcome;
  outcome.content = std::move(turn.state.reply);
  outcome.session_id = turn.native_session_id;
  outcome.tool_calls = std::move(turn.state.tool_calls);
  outcome.execution_details = join_lines(turn.state.execution_lines);
  if (!core::trim(turn.state.reasoning).empty()) outcome.reasoning = std::move(turn.state.reasoning);
  co_return outcome;
}

// From the bound session on: the session's events and requests are the
// turn's, read by helpers (with the flush timer) into the loop's queue until
// the turn ends; the prompt goes in and the loop carries the reply.
asio::awaitable<runs::ChatLaunchResult> carry_turn(ChatState& chat, ServiceTurn& turn, const Turn& t) {
  const ServiceTurnRequest& req = t.request;
  auto executor = co_await asio::this_coro::executor;
  auto queue = std::make_shared<LoopQueue>();
  auto helpers = std::make_shared<LoopHelpers>();
  Release stop_helpers([&] {
    queue->close();
    helpers->cancel();
  });
  auto requests = tovrin::make_service_request_queue();
  std::optional<tovrin::SessionRoute> route;
  route.emplace(turn.service, turn.service_session_id, requests);
  asio::co_spawn(executor,
                 pump_events(tovrin::subscribe_service_events(*turn.service, turn.service_session_id), queue,
                             helpers),
                 asio::bind_cancellation_slot(helpers->signals[0].slot(), asio::detached));
  asio::co_spawn(executor, pump_requests(requests, queue, helpers),
                 asio::bind_cancellation_slot(helpers->signals[1].slot(), asio::detached));

  for (const auto& image : req.image_paths) {
    auto result = co_await turn_request(turn, "image.attach",
                                        Json{{"session_id", turn.service_session_id}, {"path", image.string()}},
                                        t.config.session_deadline);
    if (!result) {
      co_return std::unexpected(
          core::Error{"Tovrin could not attach an image: " + result.error().message, core::ErrorCode::upstream});
    }
  }
  Submission submission = co_await dispatch_slash_command(turn, t);
  if (auto* answer = std::get_if<runs::ChatLaunchOutcome>(&submission)) co_return std::move(*answer);

  const std::filesystem::path turns_dir =
      t.config.turns_dir.empty() && t.config.platform
          ? std::filesystem::path(tovrin::service_turns_dir(t.config.platform->data_dir()))
          : t.config.turns_dir;
  TurnGuard context = co_await write_turn_context(turn, chat.voice(), turns_dir, t.config.tools_deadline);
  if (auto refused = co_await submit_prompt(turn, t, std::move(std::get<std::string>(submission)))) {
    co_return std::unexpected(std::move(*refused));
  }
  co_await runs::emit_run_event(turn.turn.sink, "status", phase_status(t, "running", "Tovrin is working…"));

  runs::RunCancelFlag cancel = req.cancel;
  if (!cancel && req.turn.session_id) cancel = chat.cancels().register_flag(*req.turn.session_id);
  // The finish's releases, also run when the task is cancelled in an await.
  Release drop_cancel([&] {
    if (cancel) chat.cancels().remove_own(*req.turn.session_id, cancel);
  });
  Release drop_approvals([&] {
    if (turn.turn.run_id && turn.approvals) (void)approvals::cancel_pending_approvals(*turn.approvals, *turn.turn.run_id);
  });
  turn.state = TurnState{};
  runs::RunWatch watch(*t.config.clock, turn_watch_settings(t.config),
                 std::make_shared<runs::RunActivityTracker>(runs::wall_seconds(*t.config.clock)), t.started);
  watch.mark_activity("prompt_submit");
  watch.watch_stop(cancel);
  watch.hold_idle_while([&turn] {
    return turn.turn.run_id && turn.approvals && approvals::run_has_pending_approval(*turn.approvals, *turn.turn.run_id);
  });
  asio::co_spawn(executor, pump_flush(*t.config.clock, t.config.flush, queue, helpers),
                 asio::bind_cancellation_slot(helpers->signals[2].slot(), asio::detached));
  helpers->deadline = watch.next_deadline();
  asio::co_spawn(executor, pump_ticks(*t.config.clock, queue, helpers),
                 asio::bind_cancellation_slot(helpers->signals[3].slot(), asio::detached));

  Ended ended = co_await supervise(chat, turn, t, *queue, *helpers, watch);
  stop_helpers.run();

  co_await flush_content(turn);
  drop_cancel.run();
  context.release();
  route.reset();
  drop_approvals.run();
  co_return co_await turn_result(turn, t, std::move(ended), watch.elapsed());
}

}  // namespace

asio::awaitable<runs::ChatLaunchResult> run_chat_turn_via_service(ChatState& chat, ServiceTurnRequest request,
                                                            ServiceTurnConfig config) {
  if (config.clock == nullptr) config.clock = &chat.clock();
  const core::Clock::MonoTime turn_start = config.clock->mono_now();
  Turn t{std::move(request), std::move(config), turn_start, nullptr, nullptr};
  if (!t.config.start_service || !t.config.ensure_plugin) {
    auto running = default_service_turn_config(t.config.platform, t.config.approvals);
    if (!t.config.start_service) t.config.start_service = std::move(running.start_service);
    if (!t.config.ensure_plugin) t.config.ensure_plugin = std::move(running.ensure_plugin);
  }
  const ServiceTurnRequest& req = t.request;
  t.provider = text_or_null(req.route_provider);
  t.model = text_or_null(req.route_model);
  const runs::RunEventSink& sink = req.turn.sink;
  // Whatever the turn waits on, its run is not one left behind.
  runs::LiveRunHold working;
  if (req.turn.run_id) working = chat.live_runs().hold(*req.turn.run_id);

  co_await runs::emit_run_event(sink, "status", phase_status(t, "starting", "Sending to Tovrin…"));
  tovrin::ServiceStart started = std::unexpected(std::string("no agent service is configured"));
  if (t.config.start_service) started = co_await t.config.start_service();
  if (!started) {
    core::Error error{started.error(), core::ErrorCode::unavailable};
    Json detail = Json::object();
    detail["kind"] = "agent_process_error";
    detail["message"] = render_process_failure(error);
    detail["source"] = kServiceTransport;
    co_await runs::emit_run_event(sink, "detail", std::move(detail));
    co_return std::unexpected(std::move(error));
  }

  ServiceTurn turn = new_service_turn(chat, t, *started);
  const std::uint16_t port = turn.service->port;
  auto& maps = chat.service_sessions();
  if (turn.profile && t.config.ensure_plugin) co_await t.config.ensure_plugin(turn.service, turn.profile);

  // A turn without a run has nothing that would end its map entries later.
  Release unowned_entries([&] {
    if (!turn.turn.run_id) maps.release_unowned(port, turn.native_session_id, turn.service_session_id);
  });
  if (auto error = co_await bind_service_session(maps, turn, t)) co_return std::unexpected(std::move(*error));
  if (auto error = co_await switch_model(maps, turn, t)) co_return std::unexpected(std::move(*error));

  if (sink.recorder && req.turn.run_id) {
    co_await sessions::bind_native_session(sink.recorder->store(), sink.recorder->run_events(), *req.turn.run_id,
                                           turn.native_session_id, *t.config.clock);
  }
  Json detail = Json::object();
  detail["kind"] = "native_session_bound";
  detail["message"] = "Tovrin native session bound";
  detail["session_id"] = turn.native_session_id;
  co_await runs::emit_run_event(sink, "detail", std::move(detail));
  co_return co_await carry_turn(chat, turn, t);
}

}  // namespace ombrel::chat
