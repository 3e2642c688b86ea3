// POST /api/bot-chat/open and GET /api/bot-chat/bots through the fleet
// service's routes, over a platform HOME built by the stand-in (the root
// home holds the chain R -> C1 -> C2 with two messages on each) and a real
// store service writing store.json, on a manual clock.

#include "fleet/bot_chat/bot_chat.hpp"
#include "fleet/bot_chat/bot_chat_directory.hpp"
#include "fleet/service.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "core/sqlite.hpp"
#include "http/routing/route_sets.hpp"
#include "http/routing/router.hpp"
#include "sessions/service.hpp"
#include "store/app_store.hpp"
#include "store/service.hpp"
#include "store/store_writes.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/faulty_file_system.hpp"
#include "support/layout.hpp"
#include "support/service_context.hpp"
#include "tovrin/service.hpp"
#include "support/store_service.hpp"

namespace ombrel::fleet::bot_chat_open_test {

namespace ft = test::fake_tovrin;
using Json = nlohmann::json;

Json seeded(const std::string& seed) { return {{"state_db", {{"preset", "full"}, {"seed", {seed}}}}}; }

Json open_spec() {
  return {{"root", seeded("bot_chat")},
          {"profiles",
           {{"work", seeded("bot_chat")},
            {"plain", Json::object()},
            {"two", seeded("bot_chat_two_roots")},
            {"nomsgs",
             {{"state_db", {{"preset", "full"}, {"seed", {"bot_chat"}}, {"columns", {{"messages", nullptr}}}}}}}}}};
}

class OpenRig {
 public:
  explicit OpenRig(const Json& spec = open_spec(), core::FileSystem* files = nullptr)
      : fake(spec),
        context(test::TestServiceContext::Time::manual, files),
        layout(std::make_shared<const tovrin::Layout>(test::layout_of(fake.env()))),
        data_dir(fake.home().home.string() + "/data"),
        store_path(fake.home().home.string() + "/store.json") {
    store = ombrel::test::make_store_service(store::make_store_handle(store::default_app_store()), store_path);
    sessions = std::make_shared<sessions::SessionsService>(
        store, sessions::SessionsConfig{layout, data_dir, store_path, 1.0}, context.context());
    platform = std::make_shared<tovrin::Platform>(tovrin::PlatformConfig{layout, data_dir, std::nullopt, {}},
                                                  context);
    service = std::make_shared<FleetService>(context.context(), platform, FleetOauthParts{}, FleetSettings{},
                                             nullptr, nullptr, BotChatStores{store, sessions});
    http::RouteSets sets{router, open_router, owner_set};
    service->register_routes(sets);
  }

  http::Reply send(const std::string& method, const std::string& target, const std::string& body = {}) {
    http::Request request(method, target);
    if (!body.empty()) request.headers.set("content-type", "application/json");
    request.body = body;
    router.prepare(request);
    return test::run_sync(router.handle(request));
  }
  http::Reply open(const std::string& gateway, const std::string& profile) {
    return send("POST", "/api/bot-chat/open", Json{{"gateway_id", gateway}, {"profile_name", profile}}.dump());
  }
  // The reply body of a 200, failing the test otherwise.
  Json opened(const std::string& profile) {
    http::Reply r = open("local", profile);
    EXPECT_EQ(r.status, 200) << r.buffered_body();
    return r.status == 200 ? Json::parse(r.buffered_body()) : Json();
  }

  // The store, while no request runs.
  store::AppStore& app() {
    auto ref = store->store()->try_write(store::StoreWriteKey{});
    if (!ref) throw std::logic_error("store is locked");
    return **ref;
  }
  std::string snapshot() { return store::serialize_app_store(app()); }
  Json file() const {
    std::ifstream in(store_path);
    return Json::parse(in);
  }
  std::string state_db(const std::string& profile) const {
    return (fake.home().profiles.at(profile) / "state.db").string();
  }

  ft::FakeTovrin fake;
  test::TestServiceContext context;
  std::shared_ptr<const tovrin::Layout> layout;
  std::string data_dir;
  std::string store_path;
  std::shared_ptr<store::StoreService> store;
  std::shared_ptr<sessions::SessionsService> sessions;
  std::shared_ptr<tovrin::Platform> platform;
  std::shared_ptr<FleetService> service;
  http::Router router, open_router, owner_set;
};

void run_sql(const std::string& db_path, const std::vector<std::string>& statements) {
  auto db = core::SqliteDb::open(db_path, 0x02 /* read-write */);
  ASSERT_TRUE(db) << db.error().message;
  for (const auto& sql : statements) {
    auto st = db->prepare(sql);
    ASSERT_TRUE(st) << st.error().message;
    ASSERT_TRUE(st->step()) << sql;
  }
}

// The keys of a JSON object text, in the order written.
std::vector<std::string> keys_of(const std::string& text) {
  const nlohmann::ordered_json object = nlohmann::ordered_json::parse(text);
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(BotChatOpen, BuildsTheSessionOfTheRequestedProfile) {
  OpenRig rig;
  const Json def = rig.opened("default");
  EXPECT_EQ(def["id"], "bot-chat:local:default");
  EXPECT_EQ(def["name"], "Bot Chat");
  EXPECT_EQ(def["source"], "bot-chat");
  EXPECT_EQ(def["agent_id"], "kivo");
  EXPECT_EQ(def["profile"], "default");
  EXPECT_EQ(def["tovrin_session_id"], "bc-c2");
  EXPECT_EQ(def["native_path"], rig.state_db("default"));
  EXPECT_EQ(def["pinned"], true);
  EXPECT_EQ(def["archived"], false);
  EXPECT_EQ(def["message_count"], 2);
  EXPECT_TRUE(def["last_message_role"].is_string()) << "from the platform's session";

  // "kivo" is the same database, under a session of its own.
  const Json kivo = rig.opened("kivo");
  EXPECT_EQ(kivo["id"], "bot-chat:local:kivo");
  EXPECT_EQ(kivo["profile"], "kivo");
  EXPECT_EQ(kivo["agent_id"], "kivo");
  EXPECT_EQ(kivo["native_path"], rig.state_db("default"));

  // Padded; no root: no link, the written record's keys only.
  http::Reply plain_reply = rig.open("local", " \tplain ");
  ASSERT_EQ(plain_reply.status, 200);
  const Json plain = Json::parse(plain_reply.buffered_body());
  EXPECT_EQ(plain["id"], "bot-chat:local:plain");
  EXPECT_EQ(plain["agent_id"], "plain");
  EXPECT_EQ(plain["message_count"], 0);
  EXPECT_EQ(plain["created_at"], "2023-11-14T22:13:20Z") << "the clock's time";
  const std::vector<std::string> written = {"id",       "name",           "agent_id",          "created_at",
                                            "updated_at", "message_count", "archived",          "tovrin_session_id",
                                            "source",   "profile",        "automation",        "automation_origin",
                                            "mixed_automation", "pinned"};
  EXPECT_EQ(keys_of(std::string(plain_reply.buffered_body())), written);
  EXPECT_TRUE(plain["tovrin_session_id"].is_null());

  // The store holds the three sessions, durably, with the imported messages.
  const Json file = rig.file();
  for (const char* id : {"bot-chat:local:default", "bot-chat:local:kivo", "bot-chat:local:plain"}) {
    EXPECT_TRUE(file["sessions"].contains(id)) << id;
  }
  const Json& messages = file["messages"]["bot-chat:local:default"];
  ASSERT_EQ(messages.size(), 2u);
  std::set<std::string> contents;
  for (const Json& m : messages) {
    EXPECT_EQ(m["session_id"], "bot-chat:local:default");
    contents.insert(m["content"]);
  }
  EXPECT_EQ(contents, (std::set<std::string>{"Question of bc-c2", "Answer of bc-c2"}));
}

TEST(BotChatOpen, RefusesWithTheTextsOfEachFailure) {
  OpenRig rig;
  struct Case {
    std::string gateway, profile;
    int status;
    std::string message;
  };
  const std::string local_only =
      "Local Bot Chat open requires gateway_id=local; use the peer adapter for remote gateways";
  const Case cases[] = {
      {"Local", "default", 400, local_only},
      {" local", "default", 400, local_only},
      {"peer:alpha", "default", 400, local_only},
      {"local", "a.b", 400, "Invalid Tovrin profile_name"},
      {"local", std::string(65, 'a'), 400, "Invalid Tovrin profile_name"},
      {"local", "  ", 400, "Invalid Tovrin profile_name"},
      {"local", "missing", 404, "Tovrin profile not found: missing"},
      {"local", " missing ", 404, "Tovrin profile not found: missing"},
      {"local", "two", 409,
       "Bot Chat open refused: multiple active exact-title canonical roots exist for this Tovrin profile"},
  };
  const std::string before = rig.snapshot();
  for (const Case& c : cases) {
    http::Reply r = rig.open(c.gateway, c.profile);
    EXPECT_EQ(r.status, c.status) << c.gateway << "/" << c.profile;
    EXPECT_EQ(Json::parse(r.buffered_body()), (Json{{"error", c.message}})) << c.profile;
  }
  // Bodies the record refuses never reach the open.
  for (const std::string body : {R"({"gateway_id":"local"})", R"({"gateway_id":"local","profile_name":"default","x":1})",
                                 R"({"gateway_id":"local","profile_name":7})"}) {
    http::Reply r = rig.send("POST", "/api/bot-chat/open", body);
    EXPECT_GE(r.status, 400) << body;
    EXPECT_LT(r.status, 500) << body;
  }
  EXPECT_EQ(rig.snapshot(), before);
  EXPECT_FALSE(std::filesystem::exists(rig.store_path));
}

TEST(BotChatOpen, ReopenFollowsANewContinuationAndResetsPinAndArchive) {
  OpenRig rig;
  ASSERT_EQ(rig.opened("work")["tovrin_session_id"], "bc-c2");
  {
    records::Session& s = rig.app().sessions.at("bot-chat:local:work");
    s.pinned = false;
    s.archived = true;
    s.name = "Renamed";
  }
  run_sql(rig.state_db("work"),
          {"UPDATE sessions SET end_reason = 'compression', ended_at = 1700000300 WHERE id = 'bc-c2'",
           "INSERT INTO sessions (id, session_id, title, source, parent_session_id, started_at, active, archived) "
           "VALUES ('bc-c3', 'bc-c3', 'Bot Chat (continued)', 'ombrel', 'bc-c2', 1700000300, 1, 0)",
           "INSERT INTO messages (session_id, role, content, timestamp, active) "
           "VALUES ('bc-c3', 'user', 'Only question of bc-c3', 1700000300, 1)"});
  const Json again = rig.opened("work");
  EXPECT_EQ(again["id"], "bot-chat:local:work");
  EXPECT_EQ(again["tovrin_session_id"], "bc-c3");
  EXPECT_EQ(again["name"], "Bot Chat");
  EXPECT_EQ(again["pinned"], true);
  EXPECT_EQ(again["archived"], false);
  EXPECT_EQ(again["message_count"], 1);
  const auto& stored = rig.app().messages.at("bot-chat:local:work");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].content, "Only question of bc-c3");
  EXPECT_EQ(rig.app().sessions.size(), 1u);
}

// Stored sessions linked to the root or its continuation go when their
// profile's Bot Chat opens, with their messages; those of another profile,
// of another link, or of a session whose import failed stay.
TEST(BotChatOpen, RemovesDuplicatesOnlyOfItsProfileAndOnlyAfterAnImport) {
  OpenRig rig;
  auto put = [&](const std::string& id, std::optional<std::string> profile, std::string linked, int messages) {
    records::Session s;
    s.id = id;
    s.name = id;
    s.agent_id = "kivo";
    s.profile = std::move(profile);
    s.tovrin_session_id = std::move(linked);
    s.message_count = static_cast<std::uint32_t>(messages);
    rig.app().sessions.emplace(id, s);
    records::MessageList list;
    for (int i = 0; i < messages; ++i) {
      records::Message m;
      m.id = id + "-m" + std::to_string(i);
      m.session_id = id;
      m.content = "kept " + std::to_string(i);
      list.push_back(std::move(m));
    }
    if (messages > 0) rig.app().messages.emplace(id, std::move(list));
  };
  put("native-root", std::nullopt, "bc-root", 2);
  put("native-c2", "default", "bc-c2", 1);
  put("other-link", std::nullopt, "bc-c1", 1);
  put("work-root", "work", "bc-root", 1);
  put("nomsgs-root", "nomsgs", "bc-root", 2);
  put("bot-chat:local:nomsgs", "nomsgs", "bc-root", 3);

  rig.opened("work");
  std::set<std::string> ids;
  for (const auto& [id, s] : rig.app().sessions) ids.insert(id);
  EXPECT_EQ(ids, (std::set<std::string>{"native-root", "native-c2", "other-link", "nomsgs-root",
                                        "bot-chat:local:nomsgs", "bot-chat:local:work"}));
  EXPECT_FALSE(rig.app().messages.contains("work-root"));

  rig.opened("default");
  EXPECT_FALSE(rig.app().sessions.contains("native-root"));
  EXPECT_FALSE(rig.app().sessions.contains("native-c2"));
  EXPECT_FALSE(rig.app().messages.contains("native-root"));
  EXPECT_TRUE(rig.app().sessions.contains("other-link"));
  EXPECT_TRUE(rig.app().messages.contains("other-link"));

  // No messages table: nothing is imported, so nothing is removed, and the
  // messages already stored under the Bot Chat id are counted.
  const Json nomsgs = rig.opened("nomsgs");
  EXPECT_EQ(nomsgs["tovrin_session_id"], "bc-c2");
  EXPECT_EQ(nomsgs["message_count"], 3);
  EXPECT_TRUE(rig.app().sessions.contains("nomsgs-root"));
  EXPECT_EQ(rig.app().messages.at("nomsgs-root").size(), 2u);
  EXPECT_EQ(rig.app().messages.at("bot-chat:local:nomsgs").size(), 3u);

  // On disk as in memory.
  const Json file = rig.file();
  EXPECT_FALSE(file["sessions"].contains("native-root"));
  EXPECT_TRUE(file["sessions"].contains("nomsgs-root"));
}

TEST(BotChatOpen, AFailedWriteAnswers500AndClearsNoCache) {
  test::FaultyFileSystem faulty;
  OpenRig rig(open_spec(), &faulty);
  const auto key = sessions::make_discovery_key("/home", std::string("kivo"));
  rig.sessions->discovery().store_cache(key, {}, rig.context.clock().mono_now());
  const std::uint64_t generation = rig.sessions->list_cache().generation();

  faulty.add({test::FsOp::rename, 1, ENOSPC});
  http::Reply failed = rig.open("local", "default");
  EXPECT_EQ(failed.status, 500);
  const Json error = Json::parse(failed.buffered_body());
  ASSERT_TRUE(error["error"].is_string());
  EXPECT_FALSE(error["error"].get<std::string>().empty());
  EXPECT_TRUE(faulty.all_fired());
  EXPECT_EQ(rig.sessions->list_cache().generation(), generation);
  EXPECT_EQ(rig.sessions->discovery().cache_size(), 1u);
  // The change stays in memory for the next write.
  EXPECT_TRUE(rig.app().sessions.contains("bot-chat:local:default"));
  EXPECT_FALSE(std::filesystem::exists(rig.store_path));

  rig.opened("plain");
  EXPECT_GT(rig.sessions->list_cache().generation(), generation);
  EXPECT_EQ(rig.sessions->discovery().cache_size(), 0u);
  EXPECT_TRUE(rig.file()["sessions"].contains("bot-chat:local:default"));
}

void put_agent(OpenRig& rig, const std::string& id, const std::string& name, std::optional<std::string> bio) {
  records::AgentStatus agent;
  agent.id = id;
  agent.name = name;
  agent.bio = std::move(bio);
  rig.app().agents.insert_or_assign(id, std::move(agent));
}

Json bots_of(OpenRig& rig) {
  http::Reply r = rig.send("GET", "/api/bot-chat/bots");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type(), "application/json");
  const nlohmann::ordered_json reply = nlohmann::ordered_json::parse(r.buffered_body());
  if (!reply["bots"].empty()) {
    EXPECT_EQ(keys_of(reply["bots"][0].dump()),
              (std::vector<std::string>{"contract_version", "bot_id", "gateway_id", "profile_name", "agent_id",
                                        "display_name", "description", "availability", "direction",
                                        "canonical_session_id", "resolved_session_id", "peer_name", "authenticated"}));
  }
  return Json::parse(r.buffered_body());
}

TEST(BotChatDirectory, AnEmptyStoreListsNoBots) {
  OpenRig rig;
  http::Reply r = rig.send("GET", "/api/bot-chat/bots");
  EXPECT_EQ(r.buffered_body(),
            R"({"contract_version":"ombrel.peer-messaging.v1","bots":[],"shared_rooms":{"available":false,)"
            R"("reason":"Tovrin does not advertise a stable public durable room ID/version contract to Ombrel",)"
            R"("required_contract":"tovrin.shared-room.durable-id.v1"}})");
}

TEST(BotChatDirectory, ListsEachStoredAgentWithItsLinkSorted) {
  OpenRig rig;
  put_agent(rig, "work", "Work", std::nullopt);
  put_agent(rig, "kivo", "Kivo", "The root agent");
  put_agent(rig, "two", "Two", std::nullopt);
  put_agent(rig, "gone", "Gone", std::nullopt);
  put_agent(rig, "../x", "Odd", std::nullopt);
  const Json bots = bots_of(rig)["bots"];
  std::vector<std::string> order;
  for (const Json& b : bots) order.push_back(b["bot_id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"local:../x", "local:default", "local:gone", "local:two", "local:work"}));

  const Json& def = bots[1];
  EXPECT_EQ(def, (Json{{"contract_version", "ombrel.peer-messaging.v1"},
                       {"bot_id", "local:default"},
                       {"gateway_id", "local"},
                       {"profile_name", "default"},
                       {"agent_id", "kivo"},
                       {"display_name", "Kivo"},
                       {"description", "The root agent"},
                       {"availability", "available"},
                       {"direction", "local"},
                       {"canonical_session_id", "bc-root"},
                       {"resolved_session_id", "bc-c2"},
                       {"peer_name", nullptr},
                       {"authenticated", true}}));
  EXPECT_EQ(bots[4]["canonical_session_id"], "bc-root");
  EXPECT_EQ(bots[4]["description"], "");
  for (int i : {0, 2}) {
    EXPECT_EQ(bots[i]["availability"], "offline") << i;
    EXPECT_TRUE(bots[i]["canonical_session_id"].is_null()) << i;
  }
  EXPECT_EQ(bots[3]["availability"], "available");
  EXPECT_TRUE(bots[3]["canonical_session_id"].is_null()) << "ambiguous roots link nothing";
  EXPECT_TRUE(bots[3]["resolved_session_id"].is_null());
}

}  // namespace ombrel::fleet::bot_chat_open_test

namespace ombrel::fleet::bot_chat_open_test {

// alpha has a credential in .env and a label; beta only a note; gamma a
// label that is no text; delta an entry that is no mapping.
Json peers_spec() {
  Json spec = open_spec();
  spec["root"]["config"] = {
      {"bot_peers",
       {{"beta", {{"url", "http://127.0.0.1:1/beta/"}, {"note", "backup host"}}},
        {"alpha", {{"url", "http://127.0.0.1:1/alpha/"}, {"label", "Alpha"}, {"note", "first"}}},
        {"gamma", {{"url", "http://127.0.0.1:1/gamma/"}, {"label", 7}}},
        {"delta", "http://127.0.0.1:1/delta/"}}}};
  spec["root"]["env"] = {{"TOVRIN_PEER_ALPHA_KEY", "dummy-alpha-credential"}};
  return spec;
}

TEST(BotChatDirectory, ListsConfiguredPeersAfterTheLocalProfiles) {
  OpenRig rig(peers_spec());
  put_agent(rig, "work", "Work", std::nullopt);
  put_agent(rig, "kivo", "Kivo", std::nullopt);
  http::Reply raw = rig.send("GET", "/api/bot-chat/bots");
  EXPECT_EQ(raw.buffered_body().find("dummy-alpha-credential"), std::string_view::npos);
  const Json bots = bots_of(rig)["bots"];
  std::vector<std::string> order;
  for (const Json& b : bots) order.push_back(b["bot_id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"local:default", "local:work", "peer:alpha:default",
                                             "peer:beta:default", "peer:delta:default", "peer:gamma:default"}));
  EXPECT_EQ(bots[2], (Json{{"contract_version", "ombrel.peer-messaging.v1"},
                           {"bot_id", "peer:alpha:default"},
                           {"gateway_id", "peer:alpha"},
                           {"profile_name", "default"},
                           {"agent_id", "default"},
                           {"display_name", "Alpha"},
                           {"description", "first"},
                           {"availability", "unprobed"},
                           {"direction", "ombrel_to_peer"},
                           {"canonical_session_id", nullptr},
                           {"resolved_session_id", nullptr},
                           {"peer_name", "alpha"},
                           {"authenticated", true}}));
  struct Shown {
    std::size_t at;
    std::string display_name, description;
  };
  for (const Shown& s : {Shown{3, "backup host", "backup host"}, Shown{4, "delta", ""}, Shown{5, "gamma", ""}}) {
    EXPECT_EQ(bots[s.at]["display_name"], s.display_name) << s.at;
    EXPECT_EQ(bots[s.at]["description"], s.description) << s.at;
    EXPECT_EQ(bots[s.at]["availability"], "auth_missing") << s.at;
    EXPECT_EQ(bots[s.at]["authenticated"], false) << s.at;
  }
}

TEST(PeerBotChatOpen, EndsAtTheResolutionErrorOrTheContractGate) {
  OpenRig rig(peers_spec());
  auto peer_open = [&](const std::string& body) {
    http::Reply r = rig.send("POST", "/api/peer/bot-chat/open", body);
    EXPECT_EQ(r.status, 200) << body;
    return Json::parse(r.buffered_body());
  };
  auto refusal = [](const std::string& kind, const std::string& message) {
    return Json{{"ok", false},
                {"error", {{"kind", kind}, {"message", message}, {"retryable", false}, {"direction", "ombrel_to_peer"}}}};
  };
  EXPECT_EQ(peer_open(R"({"peer_name":"nobody"})"), refusal("not_found", "Tovrin peer 'nobody' is not registered"));
  EXPECT_EQ(peer_open(R"({"peer_name":"beta","profile_name":null})"),
            refusal("auth_failed", "Tovrin peer 'beta' has no backend credential configured"));
  EXPECT_EQ(peer_open(R"({"peer_name":"alpha","profile_name":" "})"),
            refusal("invalid_request", "peer_name and profile_name must be bounded Tovrin identifiers"));
  const Json gate = refusal("protocol_mismatch",
                            "peer Bot Chat is unavailable: Tovrin must advertise tovrin.bot-chat.hidden-registry.v1 "
                            "before Ombrel can discover or create the hidden canonical session");
  EXPECT_EQ(peer_open(R"({"peer_name":" alpha "})"), gate);
  EXPECT_EQ(peer_open(R"({"peer_name":"alpha","profile_name":"work"})"), gate);

  http::Reply with_message = rig.send("POST", "/api/peer/bot-chat/open", R"({"peer_name":"alpha","message":"hi"})");
  EXPECT_GE(with_message.status, 400);
  EXPECT_LT(with_message.status, 500);
}

}  // namespace ombrel::fleet::bot_chat_open_test
