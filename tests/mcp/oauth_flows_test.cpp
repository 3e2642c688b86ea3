// The MCP OAuth flow table on hand-given instants: capacity, expiry, attach
// and its order of tests, the value rules, and the removals a new start, a
// sweep tick, a sign-out and a lost gateway make.

#include "mcp/oauth/oauth_flows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace ombrel::mcp {
namespace {

using namespace std::chrono_literals;
using Error = McpOauthFlowError;

const core::Clock::MonoTime kT0 = core::Clock::MonoTime(std::chrono::hours(1000));
const McpOauthFlowScope kScopeA{"edge", "work", "server-a", "https://edge.example.test"};

McpOauthFlowScope flow_scope(std::string gateway, std::string profile, std::string server,
                             std::string base = "https://edge.example.test") {
  return {std::move(gateway), std::move(profile), std::move(server), std::move(base)};
}

std::string registered(McpOauthFlowTable& table, const std::string& owner, const McpOauthFlowScope& scope,
                       McpOauthCallbackMode mode = McpOauthCallbackMode::backend, core::Clock::MonoTime at = kT0) {
  auto id = register_mcp_oauth_flow(table, owner, scope, mode, at);
  EXPECT_TRUE(id);
  return id.value_or("");
}

// Registered and attached with the remote id `remote`.
std::string started(McpOauthFlowTable& table, const std::string& owner, const McpOauthFlowScope& scope,
                    const std::string& remote, core::Clock::MonoTime at = kT0) {
  const std::string id = registered(table, owner, scope, McpOauthCallbackMode::backend, at);
  EXPECT_TRUE(attach_mcp_oauth_remote_flow(table, id, owner, scope, remote, "https://auth.example.test/a",
                                           std::nullopt));
  return id;
}

std::set<std::string> remote_ids(const std::vector<McpOauthCancelTarget>& targets) {
  std::set<std::string> out;
  for (const auto& t : targets) out.insert(t.remote_flow_id);
  return out;
}

TEST(McpOauthFlowTable, IdsAreFreshLowerCaseUuids) {
  McpOauthFlowTable table;
  const std::string a = registered(table, "alice", kScopeA);
  const std::string b = registered(table, "alice", kScopeA);
  EXPECT_NE(a, b);
  for (const auto& id : {a, b}) {
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_TRUE(std::ranges::none_of(id, [](char c) { return c >= 'A' && c <= 'Z'; })) << id;
  }
  table.locked([&](McpOauthFlowMap& flows) {
    const McpOauthFlow& f = flows.at(a);
    EXPECT_EQ(f.scope(), kScopeA);
    EXPECT_EQ(f.expires_at, kT0 + 600s);
    EXPECT_FALSE(f.remote_flow_id);
    EXPECT_FALSE(f.callback_consumed);
  });
}

TEST(McpOauthFlowTable, FullTableCountsExpiredFlowsUntilTheyAreTaken) {
  McpOauthFlowTable table;
  for (int i = 0; i < 256; ++i) {
    started(table, "alice", flow_scope("edge", "work", "s" + std::to_string(i)), "r" + std::to_string(i),
            i < 10 ? kT0 - 1h : kT0);
  }
  const auto full = register_mcp_oauth_flow(table, "bob", kScopeA, McpOauthCallbackMode::backend, kT0);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), Error::table_full);
  EXPECT_EQ(take_expired_mcp_oauth_flows(table, kT0).size(), 10u);
  EXPECT_TRUE(register_mcp_oauth_flow(table, "bob", kScopeA, McpOauthCallbackMode::backend, kT0));
}

TEST(McpOauthFlowTable, ExpiresAtTheVeryInstantAndDropsFlowsWithoutRemoteId) {
  McpOauthFlowTable table;
  started(table, "alice", kScopeA, "remote-1");
  registered(table, "alice", flow_scope("edge", "work", "server-b"));  // a start that failed halfway
  EXPECT_TRUE(take_expired_mcp_oauth_flows(table, kT0 + 600s - 1ns).empty());
  EXPECT_EQ(table.size(), 2u);
  const auto targets = take_expired_mcp_oauth_flows(table, kT0 + 600s);
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0], (McpOauthCancelTarget{"edge", "work", "server-a", "https://edge.example.test", "remote-1",
                                              McpOauthCallbackMode::backend}));
  EXPECT_EQ(table.size(), 0u);
}

TEST(McpOauthFlowTable, AttachReportsTheFirstFailedTest) {
  const std::string good_url = "https://auth.example.test/authorize?client_id=x&state=s1";
  struct Case {
    const char* name;
    std::string owner;
    McpOauthFlowScope scope;
    std::string remote;
    std::string url;
    std::optional<std::string> state;
    McpOauthCallbackMode mode;
    bool remove_first;
    std::optional<Error> expected;
  };
  const auto relay = McpOauthCallbackMode::relay;
  const auto backend = McpOauthCallbackMode::backend;
  const std::vector<Case> cases = {
      {"relay with state", "alice", kScopeA, "r-1", good_url, "s1", relay, false, std::nullopt},
      {"backend without state", "alice", kScopeA, "r-1", good_url, std::nullopt, backend, false, std::nullopt},
      {"bad URL before bad state", "alice", kScopeA, "r-1", "ftp://x/", std::string("\x01"), relay, false, Error::not_found},
      {"bad state before bad id", "alice", kScopeA, "r/1", good_url, std::string(), relay, false, Error::bad_state},
      {"bad id before lookup", "other", kScopeA, "r 1", good_url, std::nullopt, relay, true, Error::bad_remote_flow_id},
      {"removed meanwhile", "alice", kScopeA, "r-1", good_url, std::nullopt, relay, true, Error::not_found},
      {"other owner", "bob", kScopeA, "r-1", good_url, std::nullopt, relay, false, Error::other_owner},
      {"other base URL", "alice", flow_scope("edge", "work", "server-a", "https://moved.example.test"), "r-1",
       good_url, std::nullopt, relay, false, Error::scope_mismatch},
      {"owner before scope", "bob", flow_scope("edge", "home", "server-a"), "r-1", good_url, std::nullopt, relay, false,
       Error::other_owner},
      {"state for a backend flow", "alice", kScopeA, "r-1", good_url, "s1", backend, false,
       Error::state_for_backend_flow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    McpOauthFlowTable table;
    const std::string id = registered(table, "alice", kScopeA, c.mode);
    if (c.remove_first) take_mcp_oauth_flows_of_owner(table, "alice");
    const auto r = attach_mcp_oauth_remote_flow(table, id, c.owner, c.scope, c.remote, c.url, c.state);
    if (c.expected) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.expected);
      continue;
    }
    ASSERT_TRUE(r);
    table.locked([&](McpOauthFlowMap& flows) {
      const McpOauthFlow& f = flows.at(id);
      EXPECT_EQ(f.remote_flow_id, c.remote);
      EXPECT_EQ(f.authorization_url, c.url);
      EXPECT_EQ(f.oauth_state, c.state);
    });
  }
}

TEST(McpOauthFlowTable, AttachIgnoresExpiryAndReplacesThePreviousAnswer) {
  McpOauthFlowTable table;
  const std::string id = registered(table, "alice", kScopeA, McpOauthCallbackMode::relay, kT0 - 1h);
  ASSERT_TRUE(attach_mcp_oauth_remote_flow(table, id, "alice", kScopeA, "r-1", "https://a.test/x", "s1"));
  ASSERT_TRUE(attach_mcp_oauth_remote_flow(table, id, "alice", kScopeA, "r-2", "https://a.test/y", std::nullopt));
  table.locked([&](McpOauthFlowMap& flows) {
    EXPECT_EQ(flows.at(id).remote_flow_id, "r-2");
    EXPECT_FALSE(flows.at(id).oauth_state);
  });
}

TEST(McpOauthAuthorizationUrl, Rule) {
  const std::string base = "https://auth.example.test/authorize?";
  const auto of_size = [&](std::size_t n) { return base + "p=" + std::string(n - base.size() - 2, 'x'); };
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://auth.example.test/authorize?client_id=abc&redirect_uri=https%3A%2F%2Fx&state=s", true},
      {"http://127.0.0.1:9/authorize", true},
      {of_size(2048), true},
      {of_size(2049), false},
      {base + "CLIENT_SECRET=x", false},
      {base + "Client_Secret=x", false},
      {base + "a=1&Code=x", false},
      {base + "code_verifier=x", false},
      {base + "%63ode=x", false},
      {base + "access+token=x", true},
      {base + "refresh_token", false},
      {base + "secret=", false},
      {base + "codes=x", true},
      {"https://auth.example.test/authorize#frag", false},
      {"https://auth.example.test/authorize#", false},
      {"https://user@auth.example.test/authorize", false},
      {"https://:pw@auth.example.test/authorize", false},
      {"ftp://auth.example.test/authorize", false},
      {"/authorize?client_id=x", false},
      {"", false},
  };
  for (const auto& [url, ok] : cases) {
    EXPECT_EQ(validate_mcp_oauth_authorization_url(url), ok) << url.substr(0, 120) << " (" << url.size() << ")";
  }
}

TEST(McpOauthValueRules, RemoteFlowIdAndState) {
  const std::vector<std::pair<std::string, bool>> ids = {
      {"Abc-09._:z", true}, {std::string(128, 'a'), true}, {std::string(129, 'a'), false},
      {"", false},          {"a/b", false},                 {"a b", false},
      {"a\xc3\xa9", false},
  };
  for (const auto& [id, ok] : ids) EXPECT_EQ(is_valid_mcp_oauth_remote_flow_id(id), ok) << id;
  const std::vector<std::pair<std::string, bool>> states = {
      {"s", true},
      {std::string(2048, 's'), true},
      {std::string(2049, 's'), false},
      {"", false},
      {"a\tb", false},
      {"a\x7f", false},
      {"a\xc2\x85", false},        // U+0085
      {"caf\xc3\xa9 \xe2\x82\xac", true},
      {"a\xff", false},
  };
  for (const auto& [state, ok] : states) EXPECT_EQ(is_valid_mcp_oauth_state(state), ok) << state;
}

TEST(McpOauthFlowTable, SupersedeTakesOnlyTheNamedFlows) {
  struct Case {
    const char* name;
    McpOauthFlowScope new_scope;
    McpOauthSupersede which;
    std::set<std::string> taken;
  };
  // alice: A on edge/work, B on edge/work, C on edge/home, D as A but at an
  // older base URL; bob: A.
  const std::vector<Case> cases = {
      {"server B keeps A", flow_scope("edge", "work", "server-b"), McpOauthSupersede::other_context, {"alice-C"}},
      {"same scope takes only that server", kScopeA, McpOauthSupersede::same_scope, {"alice-A"}},
      {"another profile takes work", flow_scope("edge", "other", "server-a"), McpOauthSupersede::other_context,
       {"alice-A", "alice-B", "alice-C", "alice-D"}},
      {"another gateway takes all of alice", flow_scope("far", "work", "server-a"), McpOauthSupersede::other_context,
       {"alice-A", "alice-B", "alice-C", "alice-D"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    McpOauthFlowTable table;
    started(table, "alice", kScopeA, "alice-A");
    started(table, "alice", flow_scope("edge", "work", "server-b"), "alice-B");
    started(table, "alice", flow_scope("edge", "home", "server-a"), "alice-C");
    started(table, "alice", flow_scope("edge", "work", "server-a", "https://old.example.test"), "alice-D");
    started(table, "bob", kScopeA, "bob-A");
    EXPECT_EQ(remote_ids(take_superseded_mcp_oauth_flows(table, "alice", c.new_scope, c.which)), c.taken);
    EXPECT_EQ(table.size(), 5u - c.taken.size());
  }
}

TEST(McpOauthFlowTable, OwnerAndGatewayRemovals) {
  McpOauthFlowTable table;
  started(table, "alice", kScopeA, "alice-edge");
  started(table, "alice", flow_scope("far", "work", "server-a"), "alice-far");
  started(table, "bob", kScopeA, "bob-edge");
  registered(table, "bob", flow_scope("edge", "work", "server-b"));
  EXPECT_TRUE(take_mcp_oauth_flows_for(table, "nowhere").empty());
  EXPECT_TRUE(take_mcp_oauth_flows_for(table, "EDGE").empty());
  EXPECT_EQ(table.size(), 4u);
  EXPECT_EQ(remote_ids(take_mcp_oauth_flows_of_owner(table, "alice")), (std::set<std::string>{"alice-edge", "alice-far"}));
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(remote_ids(take_mcp_oauth_flows_for(table, "edge")), (std::set<std::string>{"bob-edge"}));
  EXPECT_EQ(table.size(), 0u);
}

TEST(McpOauthFlowTable, StaysUsableAfterAHolderThrew) {
  McpOauthFlowTable table;
  EXPECT_THROW(table.locked([](McpOauthFlowMap&) -> int { throw std::runtime_error("holder failed"); }),
               std::runtime_error);
  EXPECT_TRUE(register_mcp_oauth_flow(table, "alice", kScopeA, McpOauthCallbackMode::backend, kT0));
}

}  // namespace
}  // namespace ombrel::mcp
