// POST /api/bot-chat/open through the real server beside the same required
// work done by plain means in the same run, timed alternately one call each
// so a change of the machine's load slows both alike. Both sides start from
// the same store of 10,000 sessions and 200,000 messages.
//
//   route      POST /api/bot-chat/open for the profile "chat" (R -> C1 -> C2
//              with two messages), signed in, on one kept-alive connection:
//              the lookup, the import, one durable store write, the two
//              ledger records of the audited request.
//   reference  in this process: find_bot_chat_session,
//              build_native_session_record of the same session, one sync
//              StoreService::commit replacing one session and its messages on
//              a copy of the same store, two appends to a ledger of its own,
//              and one GET /api/auth/me to the same server (the request's own
//              HTTP and session check; not audited).
//
// Prints the mean and median time per call of both and the ratio of the
// means (target: at most 1.3).
//
//   OMBREL_BENCH_BOT_CHAT_CALLS  calls of each side (default 40)

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "audit/ledger/ledger.hpp"
#include "audit/service.hpp"
#include "common.hpp"
#include "core/time/clock.hpp"
#include "fleet/bot_chat/bot_chat.hpp"
#include "signed_in_server.hpp"
#include "store/app_store.hpp"
#include "store/service.hpp"
#include "support/fake_tovrin.hpp"
#include "support/http_client.hpp"
#include "support/operator_sign_in.hpp"
#include "support/server_launcher.hpp"
#include "support/service_context.hpp"
#include "tovrin/native/native_classify.hpp"
#include "tovrin/native/native_records.hpp"
#include "support/store_service.hpp"

namespace {

namespace ft = ombrel::test::fake_tovrin;
namespace rec = ombrel::records;
using Json = nlohmann::json;

// 10,000 sessions of 20 messages each.
ombrel::store::AppStore big_store() {
  ombrel::store::AppStore app = ombrel::store::default_app_store();
  for (int i = 0; i < 10000; ++i) {
    rec::Session s;
    s.id = "s-" + std::to_string(i);
    s.name = "Session " + std::to_string(i);
    s.agent_id = "kivo";
    s.message_count = 20;
    rec::MessageList list;
    list.reserve(20);
    for (int j = 0; j < 20; ++j) {
      rec::Message m;
      m.id = s.id + "-m" + std::to_string(j);
      m.session_id = s.id;
      m.role = j % 2 ? rec::MessageRole::assistant : rec::MessageRole::user;
      m.content = "message " + std::to_string(j) + " of a session kept for the benchmark";
      list.push_back(std::move(m));
    }
    app.messages.emplace(s.id, std::move(list));
    app.sessions.emplace(s.id, std::move(s));
  }
  return app;
}

double mean(const std::vector<double>& v) { return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / v.size(); }

ombrel::audit::AuditEvent open_event(int i, const char* outcome) {
  return ombrel::audit::AuditEvent{"req-" + std::to_string(i), {"operator", "operator", "password"},
                                   "bot-chat.open",           "tovrin-bot-chat",
                                   outcome,                   "api",
                                   std::nullopt,              std::nullopt};
}

}  // namespace

int main() {
  const int calls = ombrel::bench::env_int("OMBREL_BENCH_BOT_CHAT_CALLS", 40);
  ft::FakeTovrin platform(
      Json{{"lifetime", 3600}, {"profiles", {{"chat", {{"state_db", {{"preset", "full"}, {"seed", {"bot_chat"}}}}}}}}});
  std::map<std::string, std::string> env(platform.env().begin(), platform.env().end());
  env["AUTH_OPERATOR_USERNAME"] = "operator";
  env["AUTH_PASSWORD"] = "dummy-operator-password";
  ombrel::test::ServerLauncher server(env);
  const std::string store_text = ombrel::store::serialize_app_store(big_store());
  std::filesystem::create_directories(server.data_dir());
  std::ofstream(server.data_dir() + "/store.json") << store_text;
  auto signed_in = ombrel::bench::start_signed_in(server, std::chrono::seconds(120));
  if (!signed_in) return 1;
  ombrel::test::HttpClient& browser = *signed_in->browser;
  const ombrel::test::SignedInOperator& op = signed_in->op;

  // The reference's own copy of the store and its own ledger.
  const std::string dir = ombrel::bench::temp_folder("bot-chat-route");
  auto copy = ombrel::store::deserialize_app_store(store_text);
  if (!copy) return 1;
  auto store = ombrel::test::make_store_service(ombrel::store::make_store_handle(std::move(*copy)),
                                                             dir + "/store.json");
  auto audit = ombrel::audit::AuditService::open(dir + "/audit.jsonl", dir + "/activity.log",
                                                 ombrel::test::service_context_on(ombrel::core::real_clock()));
  if (!audit) {
    std::fprintf(stderr, "ledger did not open\n");
    return 1;
  }
  const std::string db = (platform.home().profiles.at("chat") / "state.db").string();
  ombrel::tovrin::ProfileRoutesCache routes(platform.home().home.string(), ombrel::core::process_diag_output());
  ombrel::bench::IoThread io;
  const std::string body = R"({"gateway_id":"local","profile_name":"chat"})";

  auto reference = [&](int i) {
    auto lookup = ombrel::fleet::find_bot_chat_session(db);
    auto record = ombrel::tovrin::build_native_session_record("chat", "chat", db, lookup.root.resolved_session_id,
                                                              routes, ombrel::core::real_clock());
    if (!record) return false;
    auto ledger = (*audit)->ledger();
    if (!io.run(ombrel::audit::append_security_audit_record(ledger, open_event(i, "authorized")))) return false;
    auto committed = io.run(store->commit(
        [&](ombrel::store::AppStore& app) {
          app.messages.insert_or_assign("bot-chat:local:chat", rec::MessageList(record->messages));
          app.sessions.insert_or_assign("bot-chat:local:chat", record->session);
        },
        ombrel::store::Durability::sync));
    if (!committed.saved) return false;
    if (!io.run(ombrel::audit::append_security_audit_record(ledger, open_event(i, "succeeded")))) return false;
    return browser.get("/api/auth/me", op.guarded).status == 200;
  };
  // Each side writes its store once before it is timed: the first write
  // writes every message list.
  if (browser.post("/api/bot-chat/open", body, op.guarded_json).status != 200 || !reference(-1)) {
    std::fprintf(stderr, "warm-up failed\n");
    return 1;
  }
  std::vector<double> route_ms;
  std::vector<double> reference_ms;
  for (int i = 0; i < calls; ++i) {
    ombrel::test::HttpResponse reply;
    route_ms.push_back(
        ombrel::bench::time_ms([&] { reply = browser.post("/api/bot-chat/open", body, op.guarded_json); }));
    if (reply.status != 200) {
      std::fprintf(stderr, "open: %d %s\n", reply.status, reply.body.substr(0, 400).c_str());
      return 1;
    }
    bool ok = false;
    reference_ms.push_back(ombrel::bench::time_ms([&] { ok = reference(i); }));
    if (!ok) {
      std::fprintf(stderr, "reference failed\n");
      return 1;
    }
  }
  server.stop();
  std::filesystem::remove_all(dir);
  const double route = mean(route_ms);
  const double ref = mean(reference_ms);
  std::printf("calls of each side: %d\n", calls);
  std::printf("route      mean %.1f ms, median %.1f ms per call\n", route,
              ombrel::bench::PairTimes::median(route_ms));
  std::printf("reference  mean %.1f ms, median %.1f ms per call\n", ref,
              ombrel::bench::PairTimes::median(reference_ms));
  std::printf("ratio (route / reference, means): %.3f (target at most 1.3)\n", ref > 0 ? route / ref : 0);
  return 0;
}
