#include "chat/routes/run_routes.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/async/broadcast.hpp"
#include "http/url/query_records.hpp"
#include "json/codec.hpp"
#include "redaction/stream_text.hpp"
#include "runs/events/run_events.hpp"
#include "runs/run_status.hpp"
#include "store/app_store.hpp"

namespace ombrel::chat {

namespace asio = boost::asio;
using records::ChatRunEvent;

http::SseEvent chat_run_event_to_sse(const ChatRunEvent& event) {
  http::SseEvent sse;
  sse.event(event.type).id(std::to_string(event.event_id));
  try {
    sse.data(redaction::redact_stream_json(event.payload));
  } catch (const std::exception&) {
    sse.data("{}");
  }
  return sse;
}

std::vector<ChatRunEvent> build_run_event_replay(const records::ChatRun& run, const records::ChatRunEventList* stored,
                                                 std::uint64_t after, core::DateTime now) {
  std::vector<ChatRunEvent> replay;
  replay.push_back(ChatRunEvent{after, run.run_id, "snapshot", now, runs::chat_run_json_value(run)});
  if (stored != nullptr) {
    for (const auto& event : *stored) {
      if (event.event_id > after) replay.push_back(event);
    }
  }
  if (runs::is_terminal_status(run.status) &&
      std::none_of(replay.begin(), replay.end(), [](const ChatRunEvent& e) { return e.type == "done"; })) {
    std::uint64_t largest = 0;
    for (const auto& event : replay) largest = std::max(largest, event.event_id);
    const std::uint64_t id = largest == std::numeric_limits<std::uint64_t>::max() ? largest : largest + 1;
    replay.push_back(ChatRunEvent{id, run.run_id, "done", now, json::Value::object()});
  }
  return replay;
}

asio::awaitable<http::Reply> list_chat_runs(const ChatRunsContext& ctx, http::Request& request) {
  auto query = http::read_query<http::ChatRunsQuery>(request);
  if (!query) co_return std::move(query.error());
  std::vector<records::ChatRun> runs;
  {
    auto store = co_await ctx.chat->store()->store()->read();
    for (const auto& [id, run] : store->chat_runs) {
      if (!query->session_id || run.ombrel_session_id == *query->session_id) runs.push_back(run);
    }
  }
  // Stable by hand: runs of the same instant keep the order they were met.
  std::vector<std::size_t> order(runs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&runs](std::size_t a, std::size_t b) {
    if (runs[a].started_at != runs[b].started_at) return runs[b].started_at < runs[a].started_at;
    return a < b;
  });
  std::vector<records::ChatRun> sorted;
  sorted.reserve(runs.size());
  for (std::size_t i : order) sorted.push_back(std::move(runs[i]));
  co_return http::json_reply(json::to_text(sorted));
}

namespace {

using RunEventReceiver = core::BroadcastReceiver<ChatRunEvent>;
using LiveItem = http::LiveRunItem<ChatRunEvent>;

// The live half of a run's events stream: the subscription taken before the
// store was read, so nothing appended afterwards can be missed.
struct LiveRunEvents {
  std::shared_ptr<RunEventReceiver> receiver;

  asio::awaitable<LiveItem> operator()() const {
    auto item = co_await receiver->receive();
    if (auto* event = std::get_if<ChatRunEvent>(&item)) co_return LiveItem::of(std::move(*event));
    if (auto* lag = std::get_if<core::Lagged>(&item)) co_return LiveItem::lagged(lag->missed);
    co_return LiveItem::closed();
  }
};

http::RunEventAccess<ChatRunEvent> run_event_access() {
  return {
      [](const ChatRunEvent& e) -> std::string_view { return e.run_id; },
      [](const ChatRunEvent& e) { return e.event_id; },
      [](const ChatRunEvent& e) { return e.type == "done"; },
      [](const ChatRunEvent& e) { return chat_run_event_to_sse(e); },
  };
}

}  // namespace

http::EventStream run_events_sse_stream(std::string run_id, std::vector<ChatRunEvent> replay,
                                        core::BroadcastReceiver<ChatRunEvent> receiver) {
  std::uint64_t cursor = 0;
  for (const auto& event : replay) cursor = std::max(cursor, event.event_id);
  return http::chat_run_event_stream(std::move(run_id), std::move(replay), cursor,
                                     LiveRunEvents{std::make_shared<RunEventReceiver>(std::move(receiver))},
                                     run_event_access());
}

asio::awaitable<http::Reply> stream_chat_run_events(const ChatRunsContext& ctx, http::Request& request) {
  const std::string run_id(request.param("run_id").value_or(""));
  auto query = http::read_query<http::ChatRunEventsQuery>(request);
  if (!query) co_return std::move(query.error());
  std::uint64_t after = query->after.value_or(0);
  // A browser's EventSource reconnects on the same address and names the
  // last event it received in Last-Event-ID: read like `after` when the query
  // names none, so the stream goes on instead of starting over.
  if (!query->after) {
    if (auto last = request.headers.get("Last-Event-ID")) {
      auto parsed = http::query_detail::parse_unsigned(*last);
      if (!parsed) co_return http::query_rejection(parsed.error());
      after = *parsed;
    }
  }

  RunEventReceiver receiver = ctx.chat->run_events().subscribe(run_id);
  std::vector<ChatRunEvent> replay;
  {
    auto store = co_await ctx.chat->store()->store()->read();
    auto run = store->chat_runs.find(run_id);
    if (run == store->chat_runs.end()) {
      co_return http::error_response(404, fmt::format("Chat run not found: {}", run_id));
    }
    auto events = store->chat_run_events.find(run_id);
    replay = build_run_event_replay(run->second, events == store->chat_run_events.end() ? nullptr : &events->second,
                                    after, runs::now_date_time(*ctx.clock));
  }
  co_return http::sse_reply(run_events_sse_stream(run_id, std::move(replay), std::move(receiver)), ctx.keep_alive);
}

void register_chat_run_routes(http::Router& router, ChatRunsContext context) {
  auto ctx = std::make_shared<const ChatRunsContext>(std::move(context));
  // Both are also in the owner broker's route set.
  http::RouteTraits listing;
  listing.in_owner_broker_set = true;
  router.get("/api/chat-runs", [ctx](http::Request& request) { return list_chat_runs(*ctx, request); }, listing);
  http::RouteTraits stream = listing;
  stream.reply = http::RouteTraits::ReplyKind::kStream;
  router.get(
      "/api/chat-runs/:run_id/events", [ctx](http::Request& request) { return stream_chat_run_events(*ctx, request); },
      stream);
}

}  // namespace ombrel::chat
