// A streamed run whose server is killed (SIGKILL) in the middle of its turn:
// the store still loads, every run event the client was sent is in the
// run's log, and the next event id is above all of them. The server is this
// test binary started again in a mode that serves one send and never ends.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "chat/routes/messages_stream.hpp"
#include "chat/drive/run_driver.hpp"
#include "core/time/clock.hpp"
#include "core/runtime/runtime.hpp"
#include "http/server/server.hpp"
#include "records/auth/auth_session.hpp"
#include "runs/events/run_events.hpp"
#include "store/app_store.hpp"
#include "store/persist/load.hpp"
#include "store/logs/run_events.hpp"
#include "store/service.hpp"
#include "store/store_fixture.hpp"
#include "support/async.hpp"
#include "support/chat_service.hpp"
#include "support/child_process.hpp"
#include "support/http_client.hpp"
#include "support/store_service.hpp"
#include "support/service_context.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace chat = ombrel::chat;
namespace runs = ombrel::runs;
namespace core = ombrel::core;
namespace http = ombrel::http;
namespace json = ombrel::json;
namespace records = ombrel::records;
namespace store = ombrel::store;

constexpr const char* kServeVariable = "OMBREL_TEST_CRASH_SERVER";
constexpr int kTurnEvents = 3;

// The server side: the store in OMBREL_DATA_DIR, the send route with a turn
// that sends its events and then hangs until the process is killed.
[[noreturn]] void serve_until_killed() {
  auto registry = ombrel::test::make_run_event_registry();
  const std::string path = std::string(std::getenv("OMBREL_DATA_DIR")) + "/store.json";
  auto loaded = store::load_store_at(path, core::real_clock(), *registry);
  if (!loaded) std::_Exit(3);
  auto service = ombrel::test::make_store_service(store::make_store_handle(std::move(*loaded)), path, registry);
  core::Runtime runtime{2};
  service->start_persist_worker(runtime.next_context().get_executor(), ombrel::core::real_clock());
  auto chat_service = ombrel::test::make_chat_service(service);
  chat::RunDriverDeps driver;
  driver.reads = chat::provider_recovery_reads(chat_service->config().layout, ombrel::core::process_diag_output());
  driver.launch = [chat_service](runs::ChatLaunchRequest request) -> asio::awaitable<runs::ChatLaunchResult> {
    runs::RunEventSink sink{request.turn.run_id, request.stream, chat_service, &chat_service->clock()};
    for (int i = 0; i < kTurnEvents; ++i) {
      co_await runs::emit_run_event(sink, "detail", json::Value{{"kind", "progress"}, {"step", i}});
    }
    co_await core::real_clock().sleep_for(std::chrono::hours(1));
    co_return std::unexpected(core::Error{"never reached"});
  };
  chat::ChatSendDeps send;
  send.chat = chat_service;
  send.driver = chat::make_run_driver(driver);
  send.native_session_exists = [](const std::string&, const std::string&) { return true; };
  http::Router router;
  chat::register_messages_stream_route(router, send);
  router.route_layer([](http::Request& request, http::Next next) -> asio::awaitable<http::Reply> {
    records::AuthSession session;
    session.sub = "operator";
    request.insert_extension(std::move(session));
    co_return co_await next(request);
  });
  http::Server server(runtime, ombrel::test::service_context_on(ombrel::core::real_clock()), std::move(router));
  if (!server.listen("127.0.0.1", 0)) std::_Exit(4);
  server.start();
  runtime.start();
  std::printf("PORT %u\n", static_cast<unsigned>(server.port()));
  std::fflush(stdout);
  for (;;) ::pause();
}

// Runs before the test runner when the binary was started as the server.
const bool kServing = [] {
  if (std::getenv(kServeVariable) != nullptr) serve_until_killed();
  return false;
}();

std::map<std::string, std::string> current_environment() {
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto eq = text.find('=');
    if (eq != std::string::npos) env[text.substr(0, eq)] = text.substr(eq + 1);
  }
  return env;
}

std::string data_of(const std::string& block) {
  std::string data;
  std::size_t pos = 0;
  while (pos < block.size()) {
    const std::size_t end = block.find('\n', pos);
    const std::string line = block.substr(pos, end - pos);
    if (line.starts_with("data: ")) data += line.substr(6);
    pos = end == std::string::npos ? block.size() : end + 1;
  }
  return data;
}

// The stored copy of an event may carry more members (the sign-of-life
// stamp); every member the client saw must be there unchanged.
bool holds_members(const json::Value& stored, const json::Value& sent) {
  if (!stored.is_object() || !sent.is_object()) return false;
  for (const auto& [key, value] : sent.items()) {
    if (!stored.contains(key) || stored[key] != value) return false;
  }
  return true;
}

TEST(RunDriverCrash, EventsSentBeforeAKillAreInTheLogAndIdsGoOn) {
  ombrel::test::StoreEnv env;
  {
    store::AppStore initial;
    records::Session session;
    session.id = "s1";
    session.name = "New chat";
    session.agent_id = "kivo";
    initial.sessions["s1"] = session;
    auto seeded = ombrel::test::make_store_service(store::make_store_handle(std::move(initial)), env.store_path);
    ASSERT_TRUE(ombrel::test::run_sync(seeded->commit([](store::AppStore&) {}, store::Durability::sync)).saved);
  }
  auto child_env = current_environment();
  child_env[kServeVariable] = "1";
  ombrel::test::ChildProcess server("/proc/self/exe", {}, child_env);
  ASSERT_TRUE(server.wait_for_stdout("\n", std::chrono::seconds(20))) << server.err();
  const std::string out = server.out();
  ASSERT_TRUE(out.starts_with("PORT ")) << out;
  const auto port = static_cast<std::uint16_t>(std::stoi(out.substr(5)));

  ombrel::test::HttpClient client("127.0.0.1", port);
  auto head = client.open_stream("POST", "/api/messages/stream", {{"content-type", "application/json"}},
                                 R"({"session_id":"s1","content":"work on it","agent_id":"kivo"})");
  ASSERT_EQ(head.status, 200);
  std::string run_id;
  std::vector<json::Value> received;  // the run events among what the client got
  while (static_cast<int>(received.size()) < 1 + kTurnEvents) {
    auto block = client.read_sse_block();
    ASSERT_TRUE(block.has_value());
    if (block->starts_with(":")) continue;
    const json::Value data = json::Value::parse(data_of(*block), nullptr, false);
    if (block->find("event: chat_run") != std::string::npos) run_id = data["run_id"];
    if (block->find("event: status") != std::string::npos || block->find("event: detail") != std::string::npos) {
      received.push_back(data);
    }
  }
  ASSERT_FALSE(run_id.empty());
  server.send_signal(SIGKILL);
  const auto status = server.wait(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGKILL);

  // The restart: the store loads and the run's log holds every event the
  // client was sent, in order.
  store::RunEventRegistry registry(ombrel::test::service_context_on(core::real_clock()));
  auto loaded = store::load_store_at(env.store_path, core::real_clock(), registry);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  EXPECT_TRUE(loaded->chat_runs.contains(run_id));
  auto logged = store::load_run_events(env.store_path, run_id);
  ASSERT_TRUE(logged.has_value());
  std::vector<json::Value> payloads;
  std::uint64_t highest = 0;
  for (const auto& e : *logged) {
    if (e.type == "status" || e.type == "detail") payloads.push_back(e.payload);
    highest = std::max(highest, e.event_id);
  }
  ASSERT_GE(payloads.size(), received.size());
  for (std::size_t i = 0; i < received.size(); ++i) {
    EXPECT_TRUE(std::any_of(payloads.begin(), payloads.end(),
                            [&](const json::Value& stored) { return holds_members(stored, received[i]); }))
        << received[i].dump();
  }
  EXPECT_GT(runs::next_run_event_id(*loaded), highest);
}

}  // namespace
