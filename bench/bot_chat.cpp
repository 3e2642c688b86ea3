// Bot Chat, each figure beside its reference in one run:
//   find_bot_chat_session on a 100-step chain among 100,000 sessions vs the
//     same 101 statements through bare sqlite3 calls on the same file;
//   POST /api/bot-chat/open through the fleet routes (in process, no HTTP)
//     on a store of 10,000 sessions and 200,000 messages vs the same work by
//     plain means: the lookup, build_native_session_record of the same
//     session and one sync StoreService::commit replacing one session, on a
//     copy of the same store.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common.hpp"
#include "fleet/bot_chat/bot_chat.hpp"
#include "fleet/service.hpp"
#include "http/routing/route_sets.hpp"
#include "http/routing/router.hpp"
#include "sessions/service.hpp"
#include "store/app_store.hpp"
#include "store/service.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"
#include "support/service_context.hpp"
#include "tovrin/native/native_classify.hpp"
#include "tovrin/native/native_records.hpp"
#include "tovrin/service.hpp"
#include "support/store_service.hpp"

using namespace ombrel;
using Json = nlohmann::json;
using ombrel::test::fake_tovrin::FakeTovrin;

namespace {

// The root profile: bc-root and 149 continuations among 100,000 bulk
// sessions; the profile "chat": the three-step chain with its messages.
FakeTovrin& bot_chat_home() {
  static auto* t = new FakeTovrin(Json{
      {"root",
       {{"state_db",
         {{"preset", "full"},
          {"seed", {"bot_chat_long"}},
          {"bulk", {{"sessions", 100000}, {"messages", 0}, {"seed", 5}}}}}}},
      {"profiles", {{"chat", {{"state_db", {{"preset", "full"}, {"seed", {"bot_chat"}}}}}}}}});
  return *t;
}

std::string long_chain_db() { return (bot_chat_home().home().tovrin_home / "state.db").string(); }
std::string chat_db() { return (bot_chat_home().home().profiles.at("chat") / "state.db").string(); }

void BM_FindBotChatSession(benchmark::State& state) {
  const std::string db = long_chain_db();
  for (auto _ : state) {
    auto lookup = fleet::find_bot_chat_session(db);
    if (lookup.root.resolved_session_id != "bc-long-100") state.SkipWithError("unexpected lookup");
    benchmark::DoNotOptimize(lookup);
  }
}
BENCHMARK(BM_FindBotChatSession)->Unit(benchmark::kMillisecond)->Iterations(5);

std::string bare_text(sqlite3_stmt* st) {
  const auto* text = sqlite3_column_text(st, 0);
  return text ? std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(st, 0)) : std::string();
}

// The same statements and open flags, with nothing of the service around them.
std::string bare_lookup(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* root = nullptr;
  sqlite3_prepare_v2(db, fleet::kBotChatRootSql.data(), static_cast<int>(fleet::kBotChatRootSql.size()), &root,
                     nullptr);
  sqlite3_bind_text(root, 1, "Bot Chat", -1, SQLITE_STATIC);
  std::string current;
  int rows = 0;
  while (sqlite3_step(root) == SQLITE_ROW) {
    ++rows;
    current = bare_text(root);
  }
  sqlite3_finalize(root);
  sqlite3_stmt* child = nullptr;
  sqlite3_prepare_v2(db, fleet::kBotChatChildSql.data(), static_cast<int>(fleet::kBotChatChildSql.size()), &child,
                     nullptr);
  for (int i = 0; i < 100 && rows == 1; ++i) {
    sqlite3_reset(child);
    sqlite3_bind_text(child, 1, current.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(child) != SQLITE_ROW) break;
    current = bare_text(child);
  }
  sqlite3_finalize(child);
  sqlite3_close(db);
  return current;
}

void BM_BareBotChatStatements(benchmark::State& state) {
  const std::string db = long_chain_db();
  for (auto _ : state) {
    if (bare_lookup(db) != "bc-long-100") state.SkipWithError("unexpected lookup");
  }
}
BENCHMARK(BM_BareBotChatStatements)->Unit(benchmark::kMillisecond)->Iterations(5);

// 10,000 sessions of 20 messages each.
store::AppStore big_store() {
  store::AppStore app = store::default_app_store();
  for (int i = 0; i < 10000; ++i) {
    records::Session s;
    s.id = "s-" + std::to_string(i);
    s.name = "Session " + std::to_string(i);
    s.agent_id = "kivo";
    s.message_count = 20;
    records::MessageList list;
    list.reserve(20);
    for (int j = 0; j < 20; ++j) {
      records::Message m;
      m.id = s.id + "-m" + std::to_string(j);
      m.session_id = s.id;
      m.role = j % 2 ? records::MessageRole::assistant : records::MessageRole::user;
      m.content = "message " + std::to_string(j) + " of a session kept for the benchmark";
      list.push_back(std::move(m));
    }
    app.messages.emplace(s.id, std::move(list));
    app.sessions.emplace(s.id, std::move(s));
  }
  return app;
}

// A store service on its own copy of the big store, in a folder of its own.
struct BotChatStoreRig {
  core::ManualClock clock;
  core::ServiceContext context = test::service_context_on(clock);
  std::string dir = bench::temp_folder("bot-chat-bench");
  std::shared_ptr<const tovrin::Layout> layout =
      std::make_shared<const tovrin::Layout>(test::layout_of(bot_chat_home().env()));
  std::shared_ptr<store::StoreService> store =
      ombrel::test::make_store_service(store::make_store_handle(big_store()), dir + "/store.json");
  std::shared_ptr<sessions::SessionsService> sessions = std::make_shared<sessions::SessionsService>(
      store, sessions::SessionsConfig{layout, dir, dir + "/store.json", 1.0}, context);
  bench::IoThread io;

  ~BotChatStoreRig() { std::filesystem::remove_all(dir); }
};

void BM_OpenBotChatRoute(benchmark::State& state) {
  BotChatStoreRig rig;
  auto platform = std::make_shared<tovrin::Platform>(tovrin::PlatformConfig{rig.layout, rig.dir, std::nullopt, {}},
                                                     rig.context);
  auto service = std::make_shared<fleet::FleetService>(rig.context, platform, fleet::FleetOauthParts{},
                                                       fleet::FleetSettings{},
                                                       nullptr, nullptr, fleet::BotChatStores{rig.store, rig.sessions});
  http::Router router, open_set, owner_set;
  http::RouteSets sets{router, open_set, owner_set};
  service->register_routes(sets);
  auto open = [&] {
    http::Request request("POST", "/api/bot-chat/open");
    request.headers.set("content-type", "application/json");
    request.body = R"({"gateway_id":"local","profile_name":"chat"})";
    router.prepare(request);
    return rig.io.run(router.handle(request)).status == 200;
  };
  open();  // the first write of the store writes every list
  for (auto _ : state) {
    if (!open()) state.SkipWithError("open failed");
  }
}
BENCHMARK(BM_OpenBotChatRoute)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_OpenBotChatPlainMeans(benchmark::State& state) {
  BotChatStoreRig rig;
  tovrin::ProfileRoutesCache routes(bot_chat_home().home().home.string(), ombrel::core::process_diag_output());
  const std::string db = chat_db();
  auto open = [&] {
    auto lookup = fleet::find_bot_chat_session(db);
    auto record = tovrin::build_native_session_record("chat", "chat", db, lookup.root.resolved_session_id, routes,
                                                      rig.clock);
    if (!record) return false;
    auto committed = rig.io.run(rig.store->commit(
        [&](store::AppStore& app) {
          app.messages.insert_or_assign("bot-chat:local:chat", records::MessageList(record->messages));
          app.sessions.insert_or_assign("bot-chat:local:chat", record->session);
        },
        store::Durability::sync));
    return committed.saved.has_value();
  };
  open();  // the first write of the store writes every list
  for (auto _ : state) {
    if (!open()) state.SkipWithError("open failed");
  }
}
BENCHMARK(BM_OpenBotChatPlainMeans)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
