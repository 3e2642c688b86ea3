// The voice tool's reads beside what they are built on, each pair in one run:
//   "history" on a 10,000-message chat vs loading its messages alone;
//   "context" of a global call over 150 sessions vs the session listing alone,
//   with the listing's cache warm and with it emptied before every call;
//   10,000 cached "context" requests over one tool socket vs the same lines
//   through a bare line echo over a socket pair on the same kind of thread
//   (requests per second: at least 0.5 of the echo's);
//   POST /api/voice/service-action with a valid grant and a cached request
//   vs GET /health on the same server, 1,000 of each per round over one
//   keep-alive connection (requests per second: at least 0.5 of /health's);
//   /0 asks "context" (a reply of about 12 KB), /1 "status" (under 100 bytes).

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <malloc.h>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "calls/voice_service_action.hpp"
#include "calls/tools/voice_tool_ops.hpp"
#include "calls/tools/voice_tool_socket.hpp"
#include "chat/service.hpp"
#include "common.hpp"
#include "core/runtime/runtime.hpp"
#include "http/server/server.hpp"
#include "sessions/service.hpp"
#include "sessions/listing/session_listing.hpp"
#include "sessions/listing/session_messages.hpp"
#include "store/service.hpp"
#include "support/async.hpp"
#include "support/chat_service.hpp"
#include "support/http_client.hpp"
#include "support/layout.hpp"
#include "support/store_committer.hpp"
#include "support/temp_dir.hpp"
#include "voice/voice_texts.hpp"
#include "support/service_context.hpp"
#include "support/store_service.hpp"

using namespace ombrel;

namespace {

core::DateTime at(std::int64_t s) {
  return core::DateTime::from_time_point(std::chrono::sys_seconds(std::chrono::seconds(s)));
}

store::AppStore make_store() {
  store::AppStore app = store::default_app_store();
  app.agents["kivo"].id = "kivo";
  app.agents["kivo"].name = "Kivo";
  for (int i = 0; i < 150; ++i) {
    records::Session s;
    s.id = "chat-" + std::to_string(1000 + i);
    s.name = "Chat about the quarterly report number " + std::to_string(i);
    s.agent_id = "kivo";
    s.created_at = s.updated_at = at(1700000000 + i);
    app.sessions[s.id] = s;
  }
  auto& big = app.messages["chat-1000"];
  for (int i = 0; i < 10000; ++i) {
    records::Message m;
    m.id = "m" + std::to_string(i);
    m.session_id = "chat-1000";
    m.role = i % 2 ? records::MessageRole::assistant : records::MessageRole::user;
    m.content = "message number " + std::to_string(i) + " about the quarterly report and its figures";
    m.created_at = at(1700000000 + i);
    big.push_back(std::move(m));
  }
  return app;
}

struct World {
  // `listing`: with the sessions service the listing needs; the history
  // pair runs without one, so no background work of it runs beside them.
  explicit World(bool listing) {
    // A 10,000-message copy is megabytes: without these, glibc hands such
    // blocks back to the kernel and page-faults them in again on some
    // iterations and not others, depending on which figure ran before.
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    ::setenv("HOME", home.str().c_str(), 1);
    ::setenv("OMBREL_DATA_DIR", (home.path() / "data").c_str(), 1);
    room.clock = &core::real_clock();
    room.diag = &core::process_diag_output();
    room.send.clock = &core::real_clock();
    auto handle = store::make_store_handle(make_store());
    auto service = ombrel::test::make_store_service(handle, std::string());
    room.sessions = sessions::make_sessions_context(service, test::sessions_config_from_environment(),
                                                    ombrel::core::real_clock());
    room.sessions.committer = test::handle_committer(handle);
    if (listing) {
      test::use_sessions_service(room.sessions,
                                 std::make_shared<sessions::SessionsService>(
                                     handle, room.sessions.committer, test::sessions_config_from_environment(),
                                     ombrel::test::service_context_on(core::real_clock())));
      // The service's own background work runs on its thread.
      room.sessions.service->start(background.executor());
    }
    // The live-voice switch on and the call live, so that its grant admits
    // the service action route.
    room.send.chat = std::make_shared<chat::ChatService>(ombrel::test::service_context_on(ombrel::core::real_clock()), service, std::make_shared<voice::Calls>(true),
                                                         test::chat_config_from_environment(), chat::ChatLaunchDeps{},
                                                         chat::LaunchRetryDeps{});
    voice::VoiceSession::Init init;
    init.id = "call";
    init.binding = {"chat-1000", "kivo", "Kivo", "Chat", "global"};
    init.store = handle;
    init.owner.sub = "operator";
    init.owner.provider = "password";
    init.owner.expires_at =
        core::DateTime::from_time_point(std::chrono::system_clock::now() + std::chrono::hours(24));
    init.expires_at = std::chrono::steady_clock::now() + std::chrono::hours(24);
    call = std::make_shared<voice::VoiceSession>(std::move(init), core::real_clock());
    target = test::run_sync(io, sessions::check_session_agent(room.sessions, "chat-1000", "kivo")).value();
  }
  ~World() {
    if (room.sessions.service) room.sessions.service->stop();
  }

  test::TempDir home;
  test::ContextThread background;
  boost::asio::io_context io;
  calls::CallsRoom room;
  std::shared_ptr<voice::VoiceSession> call;
  records::Session target;
};

World& history_world() {
  static auto* w = new World(false);
  return *w;
}

World& listing_world() {
  static auto* w = new World(true);
  return *w;
}

// The messages loaded and dropped inside the coroutine, as "history" does
// with them.
boost::asio::awaitable<std::size_t> load_and_count(const sessions::SessionsContext& ctx) {
  auto messages = co_await sessions::load_session_messages(ctx, "chat-1000");
  co_return messages ? messages->size() : 0;
}

records::VoiceToolRequest request(std::string op) {
  records::VoiceToolRequest r;
  r.request_id = "r";
  r.op = std::move(op);
  return r;
}

void BM_LoadMessagesAlone(benchmark::State& state) {
  auto& w = history_world();
  for (auto _ : state) {
    const std::size_t got = test::run_sync(w.io, load_and_count(w.room.sessions));
    if (got != 10000) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_LoadMessagesAlone)->Unit(benchmark::kMicrosecond);

void BM_HistoryOp(benchmark::State& state) {
  auto& w = history_world();
  const auto r = request("history");
  for (auto _ : state) {
    auto got = test::run_sync(w.io, calls::execute_voice_tool_op(w.room, *w.call, r, w.target));
    if (!got) state.SkipWithError("history failed");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_HistoryOp)->Unit(benchmark::kMicrosecond);

void BM_ContextOp(benchmark::State& state) {
  auto& w = listing_world();
  const auto r = request("context");
  for (auto _ : state) {
    auto got = test::run_sync(w.io, calls::execute_voice_tool_op(w.room, *w.call, r, std::nullopt));
    if (!got) state.SkipWithError("context failed");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_ContextOp)->Unit(benchmark::kMicrosecond);

void BM_ListSessionsAlone(benchmark::State& state) {
  auto& w = listing_world();
  for (auto _ : state) {
    auto got = test::run_sync(w.io, sessions::list_session_records(w.room.sessions, std::nullopt, 100, false));
    if (!got) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_ListSessionsAlone)->Unit(benchmark::kMicrosecond);

// What "context" adds to the listing: its 100 names redacted and clipped.
void BM_RedactHundredNames(benchmark::State& state) {
  auto& w = listing_world();
  auto listed = test::run_sync(w.io, sessions::list_session_records(w.room.sessions, std::nullopt, 100, false));
  for (auto _ : state) {
    for (const auto& s : *listed) benchmark::DoNotOptimize(voice::clip_redacted(s.name, calls::kVoiceSessionNameBytes));
  }
}
BENCHMARK(BM_RedactHundredNames)->Unit(benchmark::kMicrosecond);

// The same two with the listing rebuilt on every call (no cached list).
void BM_ContextOpCold(benchmark::State& state) {
  auto& w = listing_world();
  const auto r = request("context");
  for (auto _ : state) {
    w.room.sessions.service->invalidate_session_list_cache();
    auto got = test::run_sync(w.io, calls::execute_voice_tool_op(w.room, *w.call, r, std::nullopt));
    if (!got) state.SkipWithError("context failed");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_ContextOpCold)->Unit(benchmark::kMicrosecond);

void BM_ListSessionsAloneCold(benchmark::State& state) {
  auto& w = listing_world();
  for (auto _ : state) {
    w.room.sessions.service->invalidate_session_list_cache();
    auto got = test::run_sync(w.io, sessions::list_session_records(w.room.sessions, std::nullopt, 100, false));
    if (!got) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_ListSessionsAloneCold)->Unit(benchmark::kMicrosecond);

// One request line written and its reply line read, `count` times, over the
// agent's end of a channel; false when the stream ended early.
bool round_trips(int fd, const std::string& line, int count) {
  std::string pending;
  char buf[8192];
  for (int i = 0; i < count; ++i) {
    for (std::size_t sent = 0; sent < line.size();) {
      const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    for (;;) {
      if (auto nl = pending.find('\n'); nl != std::string::npos) {
        pending.erase(0, nl + 1);
        break;
      }
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      pending.append(buf, static_cast<std::size_t>(n));
    }
  }
  return true;
}

std::array<int, 2> socket_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  return {fds[0], fds[1]};
}

constexpr int kSocketRequests = 10'000;
const std::string kContextLine = R"({"request_id":"ctx-1","op":"context"})" "\n";

void BM_ToolSocketCachedContext(benchmark::State& state) {
  auto& w = listing_world();
  test::ContextThread server;
  const auto [service_end, agent_end] = socket_pair();
  auto stop = calls::spawn_voice_tool_server(server.executor(), core::UniqueFd(service_end), w.call, w.room);
  // The first answer runs the operation; every later one is the cached reply.
  if (!round_trips(agent_end, kContextLine, 1)) state.SkipWithError("no first reply");
  for (auto _ : state) {
    if (!round_trips(agent_end, kContextLine, kSocketRequests)) state.SkipWithError("stream ended");
  }
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kSocketRequests, benchmark::Counter::kIsRate);
  stop();
  ::close(agent_end);
}
BENCHMARK(BM_ToolSocketCachedContext)->Unit(benchmark::kMillisecond)->UseRealTime();

boost::asio::awaitable<void> echo_lines(boost::asio::local::stream_protocol::socket socket) {
  namespace asio = boost::asio;
  asio::streambuf in;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(socket, in, '\n', asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string line(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + static_cast<std::ptrdiff_t>(n));
    in.consume(n);
    auto [write_ec, written] =
        co_await asio::async_write(socket, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
    if (write_ec) co_return;
  }
}

void BM_LineEchoSocket(benchmark::State& state) {
  test::ContextThread server;
  const auto [service_end, agent_end] = socket_pair();
  server.call([&] {
    boost::asio::local::stream_protocol::socket socket(server.io());
    socket.assign(boost::asio::local::stream_protocol(), service_end);
    boost::asio::co_spawn(server.io(), echo_lines(std::move(socket)), boost::asio::detached);
  });
  for (auto _ : state) {
    if (!round_trips(agent_end, kContextLine, kSocketRequests)) state.SkipWithError("stream ended");
  }
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kSocketRequests, benchmark::Counter::kIsRate);
  ::shutdown(agent_end, SHUT_RDWR);
  ::close(agent_end);
}
BENCHMARK(BM_LineEchoSocket)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ServiceActionBesideHealth(benchmark::State& state) {
  auto& w = listing_world();
  const std::string grant(64, 'c');
  {
    auto& grants = w.room.send.chat->voice().grants();
    std::lock_guard lock(grants.mutex);
    grants.calls[grant] = w.call;
  }
  http::Router router;
  calls::register_voice_service_action_route(router, std::make_shared<const calls::CallsRoom>(w.room));
  router.get("/health", [](http::Request&) -> boost::asio::awaitable<http::Reply> {
    co_return http::json_reply(R"({"status":"ok"})");
  });
  core::Runtime runtime{2};
  http::Server server(runtime, ombrel::core::real_clock(), std::move(router));
  if (!server.listen("127.0.0.1", 0)) std::abort();
  server.start();
  runtime.start();
  test::HttpClient client("127.0.0.1", server.port(), std::chrono::seconds(60));
  const test::HeaderList action_headers = {{"content-type", "application/json"}, {"x-ombrel-voice-grant", grant}};
  const std::string body = state.range(0) == 0 ? R"({"request_id":"ctx-1","op":"context"})"
                                                : R"({"request_id":"st-1","op":"status","session_id":"chat-1000"})";
  if (client.request("POST", "/api/voice/service-action", action_headers, body).status != 200) {
    state.SkipWithError("the first action failed");
  }
  constexpr int kRequests = 1000;
  bench::PairTimes times;
  for (auto _ : state) {
    times.subject_ms.push_back(bench::time_ms([&] {
      for (int i = 0; i < kRequests; ++i) {
        if (client.request("POST", "/api/voice/service-action", action_headers, body).status != 200) {
          state.SkipWithError("action");
        }
      }
    }));
    times.reference_ms.push_back(bench::time_ms([&] {
      for (int i = 0; i < kRequests; ++i) {
        if (client.request("GET", "/health", {}, {}).status != 200) state.SkipWithError("health");
      }
    }));
  }
  times.report(state);
  // Requests per second of the action route over those of /health.
  state.counters["rate_ratio"] =
      bench::PairTimes::median(times.reference_ms) / bench::PairTimes::median(times.subject_ms);
  server.shutdown();
  server.wait();
  runtime.stop();
  runtime.join();
}
BENCHMARK(BM_ServiceActionBesideHealth)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace

BENCHMARK_MAIN();
