// Two real instances through the account-mode gate: a browser's requests to
// the account instance are relayed to the owner instance, change only the
// owner's store, stream its events, meet the limit and the refusals, and
// fail cleanly when the owner is gone.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/broker_pair.hpp"
#include "support/http_client.hpp"
#include "support/wait.hpp"

namespace account_gate_pair_test {
namespace {

using namespace std::chrono_literals;
using ombrel::test::BrokerPair;
using ombrel::test::BrokerPairOptions;
using ombrel::test::HttpClient;
using ombrel::test::HttpResponse;
using Json = nlohmann::json;

constexpr std::string_view kUnavailable = "account broker unavailable or returned an invalid response";

std::string error_of(const HttpResponse& reply) {
  const Json body = Json::parse(reply.body, nullptr, false);
  return body.is_object() && body.contains("error") && body["error"].is_string() ? body["error"].get<std::string>()
                                                                                 : "";
}

bool lists_session(const std::string& body, const Json& id) {
  const Json sessions = Json::parse(body, nullptr, false);
  if (!sessions.is_array()) return false;
  for (const auto& s : sessions) {
    if (s.value("id", Json()) == id) return true;
  }
  return false;
}

// Everything under the instance's data folder, as one text.
std::string data_text(const std::string& dir) {
  std::string all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

TEST(AccountGatePair, RelaysContractRoutesIntoTheOwnersStoreOnly) {
  BrokerPair pair;
  REQUIRE_BROKER_PAIR(pair);
  ASSERT_TRUE(pair.start_owner()) << pair.owner().child().err();
  ASSERT_TRUE(pair.start_account()) << pair.account().child().err();
  HttpClient http("127.0.0.1", pair.account().port(), 30s);
  const auto op = pair.sign_in(pair.account(), http);
  ASSERT_FALSE(op.cookie.empty()) << op.login.status << " " << op.login.body;

  const HttpResponse mode = http.get("/api/account-mode", op.guarded);
  ASSERT_EQ(mode.status, 200) << mode.body;
  const Json answer = Json::parse(mode.body);
  EXPECT_EQ(answer["mode"], "owner_account");
  EXPECT_EQ(answer["label"], "Paired operator");
  EXPECT_EQ(answer["desired_capabilities"].size(), 4u);

  const HttpResponse created = http.post("/api/sessions", R"({"name":"Made through the gate"})", op.guarded_json);
  ASSERT_EQ(created.status, 200) << created.body << pair.account().child().err();
  const Json session = Json::parse(created.body);
  ASSERT_TRUE(session.contains("id")) << created.body;
  EXPECT_EQ(session["name"], "Made through the gate");

  const HttpResponse listed = http.get("/api/sessions?limit=5", op.guarded);
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.header("cache-control").value_or(""), "no-store");
  EXPECT_TRUE(lists_session(listed.body, session["id"])) << listed.body;

  // The owner's own port sees it in the owner's store ...
  HttpClient owner_http("127.0.0.1", pair.owner().port(), 30s);
  const auto owner_op = pair.sign_in(pair.owner(), owner_http);
  const HttpResponse own = owner_http.get("/api/sessions", owner_op.guarded);
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_TRUE(lists_session(own.body, session["id"])) << own.body;
  // ... and the account instance keeps nothing of it.
  EXPECT_EQ(data_text(pair.account().data_dir()).find(session["id"].get<std::string>()), std::string::npos);
  EXPECT_EQ(data_text(pair.account().data_dir()).find("Made through the gate"), std::string::npos);

  // What stays local, and what the gate refuses on its own.
  EXPECT_EQ(http.get("/api/auth/me", op.guarded).status, 200);
  const HttpResponse nowhere = http.get("/api/nothing-here", op.guarded);
  EXPECT_EQ(nowhere.status, 404);
  EXPECT_EQ(error_of(nowhere), "route is unavailable in account mode");
  const HttpResponse post_mode = http.post("/api/account-mode", "{}", op.guarded_json);
  EXPECT_EQ(post_mode.status, 404);
  EXPECT_EQ(error_of(post_mode), "route is unavailable in account mode");
}

TEST(AccountGatePair, TheApprovalStreamTheLimitAndAStoppedOwner) {
  BrokerPairOptions options;
  options.max_concurrency = 1;
  BrokerPair pair(options);
  REQUIRE_BROKER_PAIR(pair);
  ASSERT_TRUE(pair.start_owner()) << pair.owner().child().err();
  ASSERT_TRUE(pair.start_account()) << pair.account().child().err();
  HttpClient stream("127.0.0.1", pair.account().port(), 30s);
  const auto op = pair.sign_in(pair.account(), stream);
  ASSERT_FALSE(op.cookie.empty()) << op.login.status << " " << op.login.body;

  // The relayed stream holds the one permit while it runs.
  const HttpResponse head = stream.open_stream("GET", "/api/tovrin/approvals/events", op.guarded);
  ASSERT_EQ(head.status, 200) << head.body << pair.account().child().err();
  EXPECT_TRUE(head.header("content-type").value_or("").starts_with("text/event-stream"));
  const auto first = stream.read_sse_block();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "event: approvals\ndata: []\n\n");

  HttpClient http("127.0.0.1", pair.account().port(), 30s);
  const HttpResponse limited = http.get("/api/sessions", op.guarded);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(error_of(limited), "account broker concurrency limit reached");
  EXPECT_EQ(http.get("/api/auth/me", op.guarded).status, 200);
  EXPECT_EQ(http.get("/api/account-mode", op.guarded).status, 200);

  // The owner goes: the stream ends, its permit comes back, and relays fail
  // with the gate's 502 while the reason stays in the account's log.
  const std::size_t log_from = pair.account().child().err().size();
  ASSERT_TRUE(pair.stop_owner().has_value());
  while (stream.read_body_some()) {
  }
  HttpResponse unreachable;
  EXPECT_TRUE(ombrel::test::wait_until([&] {
    unreachable = http.get("/api/sessions", op.guarded);
    return unreachable.status != 429;
  }));
  EXPECT_EQ(unreachable.status, 502) << unreachable.body;
  EXPECT_EQ(error_of(unreachable), kUnavailable);
  EXPECT_TRUE(
      pair.account().child().wait_for_stderr("account broker request failed", ombrel::test::kWaitDeadline, log_from))
      << pair.account().child().err();

  ASSERT_TRUE(pair.start_owner()) << pair.owner().child().err();
  EXPECT_EQ(http.get("/api/sessions", op.guarded).status, 200);
}

TEST(AccountGatePair, IdentityAndCapabilityRefusals) {
  BrokerPairOptions options;
  // The account binds a capability the owner does not grant, and lacks one.
  options.owner_capabilities = {"account.sessions.read"};
  options.account_capabilities = {"account.sessions.read", "account.kanban.read"};
  BrokerPair pair(options);
  REQUIRE_BROKER_PAIR(pair);
  ASSERT_TRUE(pair.start_owner()) << pair.owner().child().err();
  ASSERT_TRUE(pair.start_account()) << pair.account().child().err();
  HttpClient http("127.0.0.1", pair.account().port(), 30s);
  const auto op = pair.sign_in(pair.account(), http);
  ASSERT_FALSE(op.cookie.empty()) << op.login.status << " " << op.login.body;

  EXPECT_EQ(http.get("/api/sessions", op.guarded).status, 200);
  const HttpResponse not_granted = http.post("/api/sessions", "{}", op.guarded_json);
  EXPECT_EQ(not_granted.status, 403);
  EXPECT_EQ(error_of(not_granted), "account capability is not granted");
  // Bound here, refused there: the owner closes silently, the client sees 502.
  const HttpResponse refused_by_owner = http.get("/api/tasks", op.guarded);
  EXPECT_EQ(refused_by_owner.status, 502);
  EXPECT_EQ(error_of(refused_by_owner), kUnavailable);
  const HttpResponse anonymous = HttpClient("127.0.0.1", pair.account().port(), 30s).get("/api/sessions");
  EXPECT_EQ(anonymous.status, 401);
}

TEST(AccountGatePair, AnUnboundOperatorIsRefusedBeforeAnyRelay) {
  BrokerPairOptions options;
  options.identity = "password:someone-else";
  BrokerPair pair(options);
  REQUIRE_BROKER_PAIR(pair);
  // No owner at all: nothing may be relayed for this caller anyway.
  ASSERT_TRUE(pair.start_account()) << pair.account().child().err();
  HttpClient http("127.0.0.1", pair.account().port(), 30s);
  const auto op = pair.sign_in(pair.account(), http);
  ASSERT_FALSE(op.cookie.empty()) << op.login.status << " " << op.login.body;
  for (const char* target : {"/api/sessions", "/api/account-mode", "/api/pairing/devices"}) {
    SCOPED_TRACE(target);
    const HttpResponse reply = http.get(target, op.guarded);
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(error_of(reply), "identity is not configured for account mode");
  }
  EXPECT_EQ(http.get("/api/auth/me", op.guarded).status, 200);
}

}  // namespace
}  // namespace account_gate_pair_test
