// The account broker client in this process against the real server in owner
// mode, with the settings the account instance would load from its file; and
// the two instances of a pair started side by side on one socket.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <utility>
#include <variant>

#include "brokers/account/account_client.hpp"
#include "brokers/account/account_config.hpp"
#include "brokers/frames.hpp"
#include "core/time/clock.hpp"
#include "core/files/fs.hpp"
#include "support/async.hpp"
#include "support/broker_pair.hpp"
#include "support/http_client.hpp"
#include "support/wait.hpp"

namespace broker_pair_test {
namespace {

using namespace std::chrono_literals;
using ombrel::brokers::AccountBrokerSettings;
using ombrel::brokers::AccountForwardRequest;
using ombrel::brokers::AccountForwardResult;
using ombrel::brokers::AccountStreamReply;
using ombrel::test::BrokerPair;
using ombrel::test::HttpClient;
using Json = nlohmann::json;

struct Relayed {
  std::string capability;
  std::string method;
  std::string path;
  std::string body;
  bool streaming = false;
  std::string principal;  // the pair's principal when empty
  std::string identity;   // the pair's identity when empty
};

Relayed relayed(std::string capability, std::string method, std::string path, std::string body = "",
                bool streaming = false, std::string principal = "") {
  return Relayed{std::move(capability), std::move(method), std::move(path), std::move(body),
                 streaming,             std::move(principal), ""};
}

// The account side's half of a pair, driven directly: the settings loaded
// from the pair's account file and a runtime thread for the client.
class AccountSide {
 public:
  explicit AccountSide(const BrokerPair& pair) : pair_(pair) {
    auto loaded = ombrel::brokers::load_account_broker_settings(pair.account_config_path(), ombrel::core::file_system());
    if (!loaded) throw std::runtime_error("the account file was refused: " + std::string(loaded.error()));
    settings_ = std::move(loaded->settings);
    permits_ = settings_->admission->available();
  }

  const AccountBrokerSettings& settings() const { return *settings_; }

  AccountForwardResult forward(Relayed call) {
    auto permit = settings_->admission->try_acquire();
    if (!permit) throw std::runtime_error("no permit free");
    AccountForwardRequest request{settings_,
                                  call.identity.empty() ? pair_.options().identity : call.identity,
                                  call.principal.empty() ? pair_.options().principal : call.principal,
                                  std::move(call.capability),
                                  std::move(call.method),
                                  std::move(call.path),
                                  std::move(call.body),
                                  call.streaming,
                                  std::nullopt,
                                  std::move(*permit)};
    return ombrel::test::get(ctx_.spawn(ombrel::brokers::forward_account_request(std::move(request), clock_)));
  }

  std::optional<std::string> next_event(ombrel::http::StreamBody& body) {
    return ombrel::test::get(ctx_.spawn(body.next()));
  }

  // Every permit back in the semaphore, as after each ending of a call.
  bool all_permits_back() const {
    return ombrel::test::wait_until([&] { return settings_->admission->available() == permits_; });
  }

 private:
  const BrokerPair& pair_;
  std::shared_ptr<const AccountBrokerSettings> settings_;
  std::size_t permits_ = 0;
  ombrel::core::RealClock clock_;
  // Declared last: its thread ends before the settings and the clock go.
  ombrel::test::ContextThread ctx_;
};

const ombrel::http::Reply& buffered_reply(const AccountForwardResult& result) {
  if (!result) throw std::runtime_error("the relay failed: " + result.error());
  const auto* reply = std::get_if<ombrel::http::Reply>(&*result);
  if (reply == nullptr) throw std::runtime_error("not a buffered reply");
  return *reply;
}

Json reply_json(const ombrel::http::Reply& reply) { return Json::parse(reply.buffered_body(), nullptr, false); }

bool lists_session(const Json& sessions, const Json& id) {
  if (!sessions.is_array()) return false;
  for (const auto& s : sessions) {
    if (s.value("id", Json()) == id) return true;
  }
  return false;
}

TEST(AccountClientAgainstOwnerServer, RelaysBufferedRepliesIntoTheOwnersStore) {
  BrokerPair pair;
  REQUIRE_BROKER_PAIR(pair);
  ASSERT_TRUE(pair.start_owner()) << pair.owner().child().err();
  AccountSide account(pair);
  EXPECT_EQ(account.settings().socket_path, pair.socket_path());

  const auto created = account.forward(
      relayed("account.sessions.control", "POST", "/api/sessions", R"({"name":"Relayed from the account side"})"));
  const auto& created_reply = buffered_reply(created);
  EXPECT_EQ(created_reply.status, 200);
  EXPECT_EQ(created_reply.headers.get("content-type").value_or(""), "application/json");
  EXPECT_EQ(created_reply.headers.get("cache-control").value_or(""), "no-store");
  const Json session = reply_json(created_reply);
  ASSERT_TRUE(session.is_object() && session.contains("id")) << created_reply.buffered_body();
  EXPECT_EQ(session["name"], "Relayed from the account side");
  EXPECT_TRUE(account.all_permits_back()) << "after the POST";

  const auto listed = account.forward(relayed("account.sessions.read", "GET", "/api/sessions?limit=5", ""));
  const auto& listed_reply = buffered_reply(listed);
  EXPECT_EQ(listed_reply.status, 200);
  EXPECT_EQ(listed_reply.headers.get("cache-control").value_or(""), "no-store");
  EXPECT_TRUE(lists_session(reply_json(listed_reply), session["id"])) << listed_reply.buffered_body();
  EXPECT_TRUE(account.all_permits_back()) << "after the GET";

  // The owner's own port, signed in as its operator, sees the same session:
  // it lives in the owner's store.
  HttpClient http("127.0.0.1", pair.owner().port(), 30s);
  const auto op = pair.sign_in(pair.owner(), http);
  ASSERT_FALSE(op.cookie.empty()) << op.login.status << " " << op.login.body;
  const auto own = http.get("/api/sessions", op.guarded);
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_TRUE(lists_session(Json::parse(own.body, nullptr, false), session["id"])) << own.body;

  // The owner stopped: the account side finds nobody at the socket. Started
  // again on the same data, it serves the same store.
  const auto stopped = pair.stop_owner();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->code, 0) << pair.owner().child().err();
  EXPECT_FALSE(pair.socket_bound());
  const auto unreachable = account.forward(relayed("account.sessions.read", "GET", "/api/sessions", ""));
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_TRUE(unreachable.error().starts_with("connect: ")) << unreachable.error();
  EXPECT_TRUE(account.all_permits_back()) << "after the failed connect";

  ASSERT_TRUE(pair.start_owner()) << pair.owner().child().err();
  const auto again = account.forward(relayed("account.sessions.read", "GET", "/api/sessions", ""));
  EXPECT_TRUE(lists_session(reply_json(buffered_reply(again)), session["id"]));
  EXPECT_TRUE(account.all_permits_back()) << "after the restart";
}

TEST(AccountClientAgainstOwnerServer, RelaysTheApprovalEventStream) {
  BrokerPair pair;
  REQUIRE_BROKER_PAIR(pair);
  ASSERT_TRUE(pair.start_owner()) << pair.owner().child().err();
  AccountSide account(pair);

  auto result = account.forward(relayed("account.approvals.read", "GET", "/api/tovrin/approvals/events", "", true));
  ASSERT_TRUE(result.has_value()) << result.error();
  auto* stream = std::get_if<AccountStreamReply>(&*result);
  ASSERT_NE(stream, nullptr) << "not a relayed stream";
  EXPECT_EQ(stream->reply.status, 200);
  EXPECT_TRUE(stream->reply.headers.get("content-type").value_or("").starts_with("text/event-stream"));
  EXPECT_EQ(stream->reply.headers.get("cache-control").value_or(""), "no-store");
  auto* body = stream->reply.stream_body();
  ASSERT_NE(body, nullptr);
  // The owner's first event, the approvals as they stand (none), as the
  // relay rewrote it.
  const auto first = account.next_event(*body);
  ASSERT_TRUE(first.has_value()) << "the stream ended before its first event";
  EXPECT_EQ(*first, "event: approvals\ndata: []\n\n");

  // The client leaves: the relay ends and gives its permit back.
  result = std::unexpected(std::string("dropped"));
  EXPECT_TRUE(account.all_permits_back()) << "after the stream was dropped";
}

TEST(AccountClientAgainstOwnerServer, AnUnauthorisedRequestEndsWithTheOwnersSilentClose) {
  ombrel::test::BrokerPairOptions options;
  options.owner_capabilities = {"account.sessions.read"};
  options.account_capabilities = {"account.sessions.read", "account.kanban.read"};
  BrokerPair pair(options);
  REQUIRE_BROKER_PAIR(pair);
  ASSERT_TRUE(pair.start_owner()) << pair.owner().child().err();
  AccountSide account(pair);

  struct Case {
    const char* name;
    Relayed call;
  };
  Relayed stranger = relayed("account.sessions.read", "GET", "/api/sessions", "");
  stranger.identity = "password:password:someone-else";
  const Case cases[] = {
      {"a capability the owner does not grant", relayed("account.kanban.read", "GET", "/api/tasks", "")},
      {"a granted capability the route does not carry", relayed("account.sessions.read", "POST", "/api/sessions", "{}")},
      {"a principal other than the owner's", relayed("account.sessions.read", "GET", "/api/sessions", "", false, "other")},
      {"an identity the owner does not know", stranger},
      {"a path outside the contract", relayed("account.sessions.read", "GET", "/api/auth/me", "")},
  };
  const std::string reason = std::string("[account-broker] relay ended: access denied");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t log_from = pair.owner().child().err().size();
    const auto result = account.forward(c.call);
    ASSERT_FALSE(result.has_value());
    // The owner closes without a frame; the client's read of the start frame
    // ends before its header.
    EXPECT_EQ(result.error(), ombrel::brokers::kFrameHeaderEof);
    EXPECT_TRUE(account.all_permits_back());
    // The reason stays with the owner.
    EXPECT_TRUE(pair.owner().child().wait_for_stderr(reason, ombrel::test::kWaitDeadline, log_from))
        << pair.owner().child().err();
  }

  // The same identity on a route it holds is served.
  const auto served = account.forward(relayed("account.sessions.read", "GET", "/api/sessions", ""));
  EXPECT_EQ(buffered_reply(served).status, 200);
}

TEST(BrokerPairInstances, BothStartOnOneSocketAndTheAccountInstanceAnswersItsOperator) {
  BrokerPair pair;
  REQUIRE_BROKER_PAIR(pair);
  ASSERT_TRUE(pair.start_owner()) << pair.owner().child().err();
  ASSERT_TRUE(pair.start_account()) << pair.account().child().err();
  EXPECT_NE(pair.owner().port(), pair.account().port());
  EXPECT_NE(pair.owner().data_dir(), pair.account().data_dir());
  EXPECT_TRUE(pair.socket_bound());

  HttpClient http("127.0.0.1", pair.account().port(), 30s);
  // Authentication comes before anything the account mode adds.
  EXPECT_EQ(http.get("/api/account-mode").status, 401);
  const auto op = pair.sign_in(pair.account(), http);
  ASSERT_FALSE(op.cookie.empty()) << op.login.status << " " << op.login.body;
  const auto mode = http.get("/api/account-mode", op.guarded);
  EXPECT_EQ(mode.status, 200) << mode.body;
  EXPECT_EQ(mode.header("cache-control").value_or(""), "no-store");
  const Json answer = Json::parse(mode.body, nullptr, false);
  EXPECT_TRUE(answer.is_object() && answer.contains("mode") && answer["mode"].is_string()) << mode.body;

  // Each stops cleanly; the owner's stop takes its socket with it.
  const auto account_stopped = pair.stop_account();
  ASSERT_TRUE(account_stopped.has_value());
  EXPECT_EQ(account_stopped->code, 0) << pair.account().child().err();
  const auto owner_stopped = pair.stop_owner();
  ASSERT_TRUE(owner_stopped.has_value());
  EXPECT_EQ(owner_stopped->code, 0) << pair.owner().child().err();
  EXPECT_FALSE(pair.socket_bound());
}

}  // namespace
}  // namespace broker_pair_test
