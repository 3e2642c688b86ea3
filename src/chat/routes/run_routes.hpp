#pragma once

// The read-only chat run routes: the runs of the store, newest first, and
// one run's events as a server-sent-event stream that replays what the store
// holds after a given id and then follows the run live until "done".

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/async/broadcast.hpp"
#include "core/time/clock.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/routing/router.hpp"
#include "http/sse.hpp"
#include "records/work/runs.hpp"
#include "runs/events/run_event_append.hpp"
#include "store/handle.hpp"

namespace ombrel::chat {

class ChatState;

struct ChatRunsContext {
  // The runs of its store; its broadcast for the live events (the chat
  // service).
  std::shared_ptr<runs::RunEventRecorder> chat;
  // Required: the chat service's clock.
  const core::Clock* clock = nullptr;
  // A quiet events stream sends a keep-alive comment this often.
  std::chrono::milliseconds keep_alive = std::chrono::duration_cast<std::chrono::milliseconds>(http::kSseKeepAliveInterval);
};

// One run event as the events stream sends it: its type, its id and its
// payload display-sanitised and compact ("{}" when that fails).
http::SseEvent chat_run_event_to_sse(const records::ChatRunEvent& event);

// What a stream opened with `after` replays: the run's snapshot (id
// `after`), the stored events above `after`, and for a terminal run that
// replays no "done" a synthetic one, one above the largest id replayed.
std::vector<records::ChatRunEvent> build_run_event_replay(const records::ChatRun& run,
                                                          const records::ChatRunEventList* stored,
                                                          std::uint64_t after, core::DateTime now);

// The events stream over a replay list and a run-event subscription taken
// before the store was read: the replay, then the run's live events above
// the largest replayed id, until "done".
http::EventStream run_events_sse_stream(std::string run_id, std::vector<records::ChatRunEvent> replay,
                                        core::BroadcastReceiver<records::ChatRunEvent> receiver);

// GET /api/chat-runs: the store's runs (of one session with ?session_id),
// by started_at, newest first.
boost::asio::awaitable<http::Reply> list_chat_runs(const ChatRunsContext& ctx, http::Request& request);

// GET /api/chat-runs/:run_id/events?after=N; without `after`, the
// Last-Event-ID header stands for it.
boost::asio::awaitable<http::Reply> stream_chat_run_events(const ChatRunsContext& ctx, http::Request& request);

void register_chat_run_routes(http::Router& router, ChatRunsContext ctx);

}  // namespace ombrel::chat
