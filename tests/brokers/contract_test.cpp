#include "brokers/contract/contract.hpp"

#include "json/codec.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace brokers = ombrel::brokers;

namespace {

std::string streaming_text(brokers::ContractStreaming s) {
  switch (s) {
    case brokers::ContractStreaming::none:
      return "no";
    case brokers::ContractStreaming::sse:
      return "sse";
    case brokers::ContractStreaming::web_socket:
      return "web_socket";
  }
  return "?";
}

}  // namespace

TEST(AccountContract, DocumentAndTableHoldTheSameRowsInTheSameOrder) {
  const auto& document = brokers::account_contract();
  const auto table = brokers::account_contract_routes();
  EXPECT_EQ(document.version, 2);
  ASSERT_EQ(document.routes.size(), 84u);
  ASSERT_EQ(table.size(), 84u);
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(i + 1);
    const brokers::Route& r = document.routes[i];
    EXPECT_EQ(r.method, table[i].method);
    EXPECT_EQ(r.path, table[i].path);
    EXPECT_EQ(r.capability, table[i].capability);
    EXPECT_EQ(r.streaming, streaming_text(table[i].streaming));
    EXPECT_EQ(r.query_keys, std::vector<std::string>(table[i].query_keys().begin(), table[i].query_keys().end()));
  }
  // Spot checks against the rows as published: the first, the last, the one
  // event stream of the chat runs, and a row with three keys.
  EXPECT_EQ(document.routes[0].path, "/api/fleet/inventory");
  EXPECT_EQ(document.routes[0].query_keys, (std::vector<std::string>{"gateway_id", "profile_name"}));
  EXPECT_EQ(document.routes[83].path, "/api/collection/voice/sessions/:id/transport");
  EXPECT_EQ(document.routes[83].streaming, "web_socket");
  EXPECT_EQ(document.routes[83].capability, "account.voice.control");
  EXPECT_EQ(document.routes[41].path, "/api/chat-runs/:run_id/events");
  EXPECT_EQ(document.routes[41].streaming, "sse");
  EXPECT_EQ(document.routes[55].query_keys, (std::vector<std::string>{"board", "since", "limit"}));
}

TEST(AccountContract, RowsAreUniqueWellFormedAndCountedByCapability) {
  std::set<std::pair<std::string, std::string>> seen;
  std::map<std::string, int> per_capability;
  const std::set<std::string> methods{"GET", "POST", "PATCH", "PUT", "DELETE"};
  for (const auto& r : brokers::account_contract().routes) {
    SCOPED_TRACE(r.method + " " + r.path);
    EXPECT_TRUE(seen.emplace(r.method, r.path).second) << "method and path twice";
    EXPECT_TRUE(methods.contains(r.method));
    EXPECT_TRUE(r.path.starts_with("/") && !r.path.ends_with("/") && r.path.find("//") == std::string::npos);
    ++per_capability[r.capability];
  }
  const std::map<std::string, int> expected{
      {"account.interface.read", 4},   {"account.agents.read", 3},     {"account.agents.control", 8},
      {"account.skills.read", 2},      {"account.cron.read", 3},       {"account.cron.control", 6},
      {"account.sessions.read", 8},    {"account.sessions.control", 8}, {"account.approvals.read", 2},
      {"account.approvals.control", 1}, {"account.kanban.read", 13},    {"account.kanban.control", 12},
      {"account.voice.read", 4},       {"account.voice.control", 10},
  };
  EXPECT_EQ(per_capability, expected);
}

TEST(AccountContract, DocumentWritesRouteKeysInItsOrder) {
  auto doc = ombrel::json::parse_ordered(brokers::account_contract_document());
  ASSERT_TRUE(doc.has_value());
  ASSERT_EQ((*doc)["routes"].size(), 84u);
  for (const auto& route : (*doc)["routes"]) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : route.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"method", "path", "capability", "streaming", "query_keys"}));
  }
}

TEST(AccountContract, CapabilityLookupOnBothCopies) {
  for (const char* known : {"account.voice.control", "account.kanban.read", "account.interface.read"}) {
    EXPECT_TRUE(brokers::account_contract_has_capability(known)) << known;
    EXPECT_TRUE(brokers::contract_table_has_capability(known)) << known;
  }
  for (const char* unknown : {"account.voice", "account.admin.control", "", "ACCOUNT.VOICE.READ"}) {
    EXPECT_FALSE(brokers::account_contract_has_capability(unknown)) << unknown;
    EXPECT_FALSE(brokers::contract_table_has_capability(unknown)) << unknown;
  }
}

TEST(AccountContract, ABrokenDocumentIsRefusedWithItsOwnText) {
  const char* cases[] = {
      "",
      "{\"version\":2}",
      "{\"version\":2,\"routes\":[{\"method\":\"GET\",\"path\":\"/x\",\"capability\":\"c\",\"streaming\":\"no\"}]}",
      "{\"version\":1,\"routes\":[]}",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto parsed = brokers::parse_account_contract(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_TRUE(parsed.error().starts_with("embedded account broker contract")) << parsed.error();
  }
  EXPECT_EQ(brokers::parse_account_contract("{\"version\":1,\"routes\":[]}").error(),
            "embedded account broker contract version must be 2");
  // Keys the record does not declare are ignored.
  auto extra = brokers::parse_account_contract(
      "{\"version\":2,\"note\":1,\"routes\":[{\"method\":\"GET\",\"path\":\"/x\",\"capability\":\"c\","
      "\"streaming\":\"no\",\"query_keys\":[],\"more\":true}]}");
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(extra->routes.size(), 1u);
}

TEST(AccountContract, ConcurrentFirstCallersShareOneParse) {
  std::vector<const brokers::AccountContract*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = &brokers::account_contract(); });
  }
  for (auto& t : threads) t.join();
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
}
