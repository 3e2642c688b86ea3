// Service chat turns: what the turn side costs per service event, beside the
// decoding of the same frames, and one fast turn carried end to end.
//
//   BM_DecodeFrames     the reference: 20,000 event frames of 20 sessions
//                       (1,000 "message.delta" each) decoded as the client's
//                       reader does (parse, then type, session id, payload).
//                       items/s = frames per second.
//   BM_RouteAndMap      the same events, already decoded, sent under their
//                       session as the client does to 20 turns' receivers:
//                       each reaches its own turn only, goes through a queue
//                       hop and the event mapping, and every 150 events of a turn (its
//                       150 ms at 1,000 events/s) the pending text is emitted
//                       as a "content_delta" run event. items/s = events per
//                       second.
//   BM_FastTurn         one turn over loopback against an in-process peer
//                       that answers the turn's calls and then pushes 20,000
//                       deltas and "message.complete" at full speed. Counters:
//                       `content_matches` (1 when the "content_delta" texts add
//                       up to the reply), `deltas_out` (the number of
//                       "content_delta" events), `tail_ms` (from the peer's
//                       last send to the turn's end, which emits the last
//                       "content_delta").
//   BM_LiveTurns        20 turns on one client connection to an in-process
//                       peer that pushes each turn 1,000 "message.delta"
//                       frames a second for a second, then its completion.
//                       Counters: `loop_cpu_us_per_event` (CPU of the thread
//                       that runs the client's reader and the 20 turns, per
//                       pushed frame: socket reads, decode, delivery,
//                       mapping, flushes), `client_cpu_us_per_event` (the
//                       same thread while the same frames are pushed again
//                       at the same pace with no turn listening: the
//                       client's reader alone), `decode_us_per_event` (the
//                       raw decode of the same frames, alone, in the same
//                       run), `turn_over_decode` ((loop - client) / decode:
//                       the turns' delivery, mapping and flushing, wake-ups
//                       included, against the decode),
//                       `lagged_turns` (turns whose reply lost a delta; a lag
//                       notice is the only way to lose one).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <chrono>
#include <ctime>
#include <thread>

#include <nlohmann/json.hpp>

#include "chat/agent_service/service_turn.hpp"
#include "chat/agent_service/service_turn_parts.hpp"
#include "core/async/channel.hpp"
#include "core/async/keyed_broadcast.hpp"
#include "json/codec.hpp"
#include "support/async.hpp"
#include "support/chat_service.hpp"
#include "support/ws_peer.hpp"

namespace {

namespace asio = boost::asio;
using namespace ombrel;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int kTurns = 20;
constexpr int kEventsPerTurn = 1000;
constexpr int kFlushEvery = 150;

std::string session_of(int turn) { return "svc_" + std::to_string(1000 + turn); }

std::vector<std::string> frames() {
  std::vector<std::string> out;
  for (int i = 0; i < kEventsPerTurn; ++i) {
    for (int t = 0; t < kTurns; ++t) {
      out.push_back(R"({"jsonrpc":"2.0","method":"event","params":{"payload":{"text":"a delta )" + std::to_string(i) +
                    R"("},"session_id":")" + session_of(t) + R"(","type":"message.delta"}})");
    }
  }
  return out;
}

tovrin::ServiceEvent decode(const std::string& frame) {
  tovrin::ServiceEvent event;
  auto value = json::parse(frame);
  if (!value) return event;
  const Json& params = (*value)["params"];
  event.type = params["type"].get<std::string>();
  event.session_id = params["session_id"].get<std::string>();
  event.payload = params["payload"];
  return event;
}

void BM_DecodeFrames(benchmark::State& state) {
  const auto input = frames();
  for (auto _ : state) {
    for (const auto& frame : input) benchmark::DoNotOptimize(decode(frame));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}
BENCHMARK(BM_DecodeFrames)->Unit(benchmark::kMillisecond);

// Each event goes out under its session, as the client's reader sends it,
// reaches that turn's receiver only, then takes the turn's queue hop and the
// event mapping. `owner[i]` is the turn of events[i], known only to check.
asio::awaitable<std::size_t> route_and_map(const std::vector<tovrin::ServiceEvent>& events,
                                           const std::vector<std::size_t>& owner,
                                           std::vector<chat::ServiceTurn>& turns) {
  core::KeyedBroadcast<tovrin::ServiceEvent> routed(tovrin::kServiceEventBacklog);
  std::vector<core::BroadcastReceiver<tovrin::ServiceEvent>> receivers;
  for (const auto& turn : turns) receivers.push_back(routed.subscribe(turn.service_session_id));
  core::Channel<tovrin::ServiceEvent> hop(std::numeric_limits<std::size_t>::max());
  std::vector<int> seen(turns.size(), 0);
  std::size_t mapped = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    routed.send(*events[i].session_id, events[i]);
    const std::size_t t = owner[i];
    auto received = receivers[t].try_receive();
    if (!received) continue;
    auto* event = std::get_if<tovrin::ServiceEvent>(&*received);
    if (!event) continue;
    hop.try_send(std::move(*event));
    auto item = hop.try_receive();
    (void)co_await chat::map_service_event(turns[t], *item);
    ++mapped;
    if (++seen[t] % kFlushEvery == 0) {
      Json delta{{"delta", std::exchange(turns[t].state.pending_content, std::string())}};
      co_await runs::emit_run_event(turns[t].turn.sink, "content_delta", std::move(delta));
    }
  }
  co_return mapped;
}

void BM_RouteAndMap(benchmark::State& state) {
  std::vector<tovrin::ServiceEvent> events;
  std::vector<std::size_t> owner;
  for (const auto& frame : frames()) {
    events.push_back(decode(frame));
    owner.push_back(static_cast<std::size_t>(std::stoi(events.back().session_id->substr(4)) - 1000));
  }
  test::ContextThread ctx;
  std::size_t mapped = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<chat::ServiceTurn> turns(kTurns);
    for (int t = 0; t < kTurns; ++t) turns[t].service_session_id = session_of(t);
    state.ResumeTiming();
    mapped = test::get(ctx.spawn(route_and_map(events, owner, turns)));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
  state.counters["mapped"] = static_cast<double>(mapped);
}
BENCHMARK(BM_RouteAndMap)->UseRealTime()->Unit(benchmark::kMillisecond);

constexpr int kFastDeltas = 20'000;

// Answers every call of the turn at once; remembers that the prompt came.
struct TurnPeer {
  std::atomic<bool> submitted{false};
  test::WsPeer peer;

  static test::WsPeer::Options options(TurnPeer* self) {
    test::WsPeer::Options o;
    o.responder = [self](const std::string& text) -> std::optional<std::string> {
      auto frame = Json::parse(text, nullptr, false);
      if (!frame.is_object() || !frame.contains("method") || !frame["method"].is_string()) return std::nullopt;
      Json result = {{"ok", true}};
      const std::string method = frame["method"];
      if (method == "session.create") result = {{"session_id", "svc_fast"}, {"stored_session_id", "native_fast"}};
      if (method == "prompt.submit") self->submitted = true;
      return Json{{"id", frame["id"]}, {"jsonrpc", "2.0"}, {"result", result}}.dump();
    };
    return o;
  }
  TurnPeer() : peer(options(this)) {}
};

void BM_FastTurn(benchmark::State& state) {
  auto chat = test::make_chat_service();
  test::ContextThread ctx;
  double matches = 1, deltas_out = 0, tail_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto peer = std::make_unique<TurnPeer>();
    auto socket = test::get(ctx.spawn(http::WsClient::connect("127.0.0.1", peer->peer.port(), "/api/ws")));
    auto connection = test::get(ctx.spawn(tovrin::start_service_client(std::move(*socket), ombrel::core::real_clock())));
    tovrin::TovrinServicePtr service = connection.service;
    chat::ServiceTurnConfig config;
    config.start_service = [service]() -> asio::awaitable<tovrin::ServiceStart> { co_return service; };
    auto pair = runs::make_run_stream(1'000'000, core::real_clock(), ombrel::core::process_diag_output());
    chat::ServiceTurnRequest request;
    request.turn.agent_id = "kivo";
    request.message = "go";
    request.turn.sink = runs::make_run_event_sink(std::nullopt, std::move(pair.sender), nullptr, ombrel::core::real_clock());
    state.ResumeTiming();

    auto turn = ctx.spawn(chat::run_chat_turn_via_service(*chat, std::move(request), config));
    while (!peer->submitted) std::this_thread::sleep_for(100us);
    std::string reply;
    for (int i = 0; i < kFastDeltas; ++i) {
      const std::string text = "d" + std::to_string(i) + " ";
      reply += text;
      peer->peer.send_text(R"({"jsonrpc":"2.0","method":"event","params":{"payload":{"text":")" + text +
                           R"("},"session_id":"svc_fast","type":"message.delta"}})");
    }
    peer->peer.send_text(R"({"jsonrpc":"2.0","method":"event","params":{"payload":{},"session_id":"svc_fast","type":"message.complete"}})");
    const auto last_send = std::chrono::steady_clock::now();
    auto outcome = test::get(turn);
    const auto ended = std::chrono::steady_clock::now();

    state.PauseTiming();
    std::string streamed;
    auto collected =
        test::get(ctx.spawn([](std::shared_ptr<runs::RunStream> s, std::string* text) -> asio::awaitable<int> {
          int n = 0;
          while (auto e = co_await s->receive()) {
            std::string name, data;
            for (const auto& [k, v] : e->fields()) {
              if (k == "event") name = v;
              if (k == "data") data += v;
            }
            if (name != "content_delta") continue;
            ++n;
            *text += Json::parse(data).value("delta", std::string());
          }
          co_return n;
        }(pair.receiver, &streamed)));
    if (!outcome || outcome->content != reply || streamed != reply) matches = 0;
    deltas_out = collected;
    tail_ms = std::chrono::duration<double, std::milli>(ended - last_send).count();
    ctx.call([&] {
      service.reset();
      connection.service.reset();
    });
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFastDeltas);
  state.counters["content_matches"] = matches;
  state.counters["deltas_out"] = deltas_out;
  state.counters["tail_ms"] = tail_ms;
}
BENCHMARK(BM_FastTurn)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

double thread_cpu_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Answers the turns' calls; each session.create gets its own session.
struct LivePeer {
  std::atomic<int> created{0};
  std::atomic<int> submitted{0};
  test::WsPeer peer;

  static test::WsPeer::Options options(LivePeer* self) {
    test::WsPeer::Options o;
    o.responder = [self](const std::string& text) -> std::optional<std::string> {
      auto frame = Json::parse(text, nullptr, false);
      if (!frame.is_object() || !frame.contains("method") || !frame["method"].is_string()) return std::nullopt;
      Json result = {{"ok", true}};
      const std::string method = frame["method"];
      if (method == "session.create") {
        const int n = self->created++;
        result = {{"session_id", session_of(n)}, {"stored_session_id", "native_" + std::to_string(n)}};
      }
      if (method == "prompt.submit") ++self->submitted;
      return Json{{"id", frame["id"]}, {"jsonrpc", "2.0"}, {"result", result}}.dump();
    };
    return o;
  }
  LivePeer() : peer(options(this)) {}
};

std::string live_frame(int turn, int i) {
  return R"({"jsonrpc":"2.0","method":"event","params":{"payload":{"text":"a delta )" + std::to_string(i) +
         R"( "},"session_id":")" + session_of(turn) + R"(","type":"message.delta"}})";
}

void BM_LiveTurns(benchmark::State& state) {
  auto chat = test::make_chat_service();
  test::ContextThread ctx;
  double loop_us = 0, decode_us = 0, client_us = 0, lagged = 0;
  for (auto _ : state) {
    auto peer = std::make_unique<LivePeer>();
    auto socket = test::get(ctx.spawn(http::WsClient::connect("127.0.0.1", peer->peer.port(), "/api/ws")));
    auto connection = test::get(ctx.spawn(tovrin::start_service_client(std::move(*socket), ombrel::core::real_clock())));
    tovrin::TovrinServicePtr service = connection.service;
    chat::ServiceTurnConfig config;
    config.start_service = [service]() -> asio::awaitable<tovrin::ServiceStart> { co_return service; };
    std::vector<std::future<runs::ChatLaunchResult>> turns;
    std::vector<std::shared_ptr<runs::RunStream>> streams;
    for (int t = 0; t < kTurns; ++t) {
      auto pair = runs::make_run_stream(1'000'000, core::real_clock(), ombrel::core::process_diag_output());
      chat::ServiceTurnRequest request;
      request.turn.agent_id = "kivo";
      request.turn.session_id = "chat-" + std::to_string(t);
      request.message = "go";
      request.turn.sink = runs::make_run_event_sink(std::nullopt, std::move(pair.sender), nullptr, ombrel::core::real_clock());
      streams.push_back(pair.receiver);
      turns.push_back(ctx.spawn(chat::run_chat_turn_via_service(*chat, std::move(request), config)));
    }
    while (peer->submitted < kTurns) std::this_thread::sleep_for(100us);
    // Which turn got which service session follows the order of the calls.
    std::vector<std::string> replies(kTurns);
    std::vector<std::string> sent;
    sent.reserve(kTurns * kEventsPerTurn);
    const double cpu_before = ctx.call([] { return thread_cpu_us(); });
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < kEventsPerTurn; ++i) {
      for (int t = 0; t < kTurns; ++t) {
        sent.push_back(live_frame(t, i));
        replies[t] += "a delta " + std::to_string(i) + " ";
        peer->peer.send_text(sent.back());
      }
      next += 1ms;
      std::this_thread::sleep_until(next);
    }
    for (int t = 0; t < kTurns; ++t) {
      peer->peer.send_text(R"({"jsonrpc":"2.0","method":"event","params":{"payload":{},"session_id":")" +
                           session_of(t) + R"(","type":"message.complete"}})");
    }
    std::vector<runs::ChatLaunchResult> outcomes;
    for (auto& turn : turns) outcomes.push_back(test::get(turn));
    const double cpu_after = ctx.call([] { return thread_cpu_us(); });

    // The same pushes once more with no turn listening: what the client's
    // reader costs by itself (socket reads, frame parsing, decode).
    const double client_before = ctx.call([] { return thread_cpu_us(); });
    next = std::chrono::steady_clock::now();
    for (int i = 0; i < kEventsPerTurn; ++i) {
      for (int t = 0; t < kTurns; ++t) peer->peer.send_text(sent[static_cast<std::size_t>(i * kTurns + t)]);
      next += 1ms;
      std::this_thread::sleep_until(next);
    }
    // A marker frame, then wait until the reader has reached it.
    auto marker = tovrin::subscribe_service_events(*service, "bench.marker");
    peer->peer.send_text(
        R"({"jsonrpc":"2.0","method":"event","params":{"payload":{},"session_id":"bench.marker","type":"bench.end"}})");
    (void)test::get(ctx.spawn(marker.receive()));
    const double client_after = ctx.call([] { return thread_cpu_us(); });

    state.PauseTiming();
    client_us = (client_after - client_before) / static_cast<double>(sent.size());
    const double decode_before = thread_cpu_us();
    for (const auto& frame : sent) benchmark::DoNotOptimize(decode(frame));
    decode_us = (thread_cpu_us() - decode_before) / static_cast<double>(sent.size());
    loop_us = (cpu_after - cpu_before) / static_cast<double>(sent.size());
    std::vector<std::string> contents;
    for (const auto& outcome : outcomes) contents.push_back(outcome ? outcome->content : std::string());
    std::sort(contents.begin(), contents.end());
    auto expected = replies;
    std::sort(expected.begin(), expected.end());
    lagged = 0;
    for (int t = 0; t < kTurns; ++t) {
      if (contents[t] != expected[t]) ++lagged;
    }
    ctx.call([&] {
      service.reset();
      connection.service.reset();
      streams.clear();
    });
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kTurns * kEventsPerTurn);
  state.counters["loop_cpu_us_per_event"] = loop_us;
  state.counters["decode_us_per_event"] = decode_us;
  state.counters["client_cpu_us_per_event"] = client_us;
  state.counters["turn_over_decode"] = decode_us > 0 ? (loop_us - client_us) / decode_us : 0;
  state.counters["lagged_turns"] = lagged;
}
BENCHMARK(BM_LiveTurns)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
