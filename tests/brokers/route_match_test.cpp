#include "brokers/relayed_route.hpp"
#include "brokers/contract/route_match.hpp"
#include "core/text/encoding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brokers = ombrel::brokers;

namespace {

// What each matcher finds: the path pattern of the row, or "" for none.
std::string account_match(std::string_view method, std::string_view target) {
  const auto* r = brokers::match_contract_route(method, target);
  return r ? r->method + " " + r->path : "";
}

std::string owner_match(std::string_view method, std::string_view target) {
  const auto* r = brokers::match_relayed_route(method, target);
  return r ? std::string(r->method) + " " + std::string(r->path) : "";
}

struct Case {
  const char* method;
  const char* target;
  const char* account;  // the row found, "" for none
  const char* owner;
};

}  // namespace

TEST(RouteMatch, BothMatchersOverTheContractsEdgeCases) {
  const Case cases[] = {
      // Paths.
      {"GET", "/api/notes", "GET /api/notes", "GET /api/notes"},
      {"GET", "/api/notes/", "", ""},
      {"GET", "/api//notes", "", ""},
      {"get", "/api/notes", "", ""},
      {"HEAD", "/api/notes", "", ""},
      {"PATCH", "/api/sessions/abc", "PATCH /api/sessions/:session_id", "PATCH /api/sessions/:session_id"},
      {"PATCH", "/api/sessions/..", "", ""},
      {"PATCH", "/api/sessions/%2e%2e", "", ""},
      {"PATCH", "/api/sessions/%2E%2E", "", ""},
      {"GET", "/api/sessions//messages", "", ""},
      {"GET", "/api/sessions/a%2Fb/messages", "", ""},
      {"GET", "/api/sessions/a%zz/messages", "", ""},
      {"GET", "/api/sessions/%252e/messages", "", ""},
      {"GET", "/api/sessions/a%20b/messages", "GET /api/sessions/:session_id/messages",
       "GET /api/sessions/:session_id/messages"},
      {"GET", "/api/sessions/abc/messages", "GET /api/sessions/:session_id/messages",
       "GET /api/sessions/:session_id/messages"},
      {"GET", "/api/sessions/a%C3%A9/messages", "GET /api/sessions/:session_id/messages",
       "GET /api/sessions/:session_id/messages"},
      {"GET", "/api/sessions/a%FF/messages", "", ""},
      {"GET", "/api/sessions/a%01/messages", "", ""},
      {"GET", "/api/sessions/a%C2%85/messages", "", ""},
      {"POST", "/api/collection/voice/sessions/s1/actions/r9",
       "POST /api/collection/voice/sessions/:id/actions/:request_id",
       "POST /api/collection/voice/sessions/:id/actions/:request_id"},
      {"GET", "/api/collection/voice/sessions/s1/transport", "GET /api/collection/voice/sessions/:id/transport",
       "GET /api/collection/voice/sessions/:id/transport"},
      {"GET", "/api/sessions/stats", "GET /api/sessions/stats", "GET /api/sessions/stats"},
      {"DELETE", "/api/cron-jobs/j1/notepad", "DELETE /api/cron-jobs/:job_id/notepad",
       "DELETE /api/cron-jobs/:job_id/notepad"},
      {"GET", "/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s", "", ""},
      {"GET", "", "", ""},
      // Queries.
      {"GET", "/api/notes?x=1", "", ""},
      {"GET", "/api/notes?", "GET /api/notes", "GET /api/notes"},
      {"GET", "/api/tasks?", "GET /api/tasks", "GET /api/tasks"},
      {"GET", "/api/tasks?board=main", "GET /api/tasks", "GET /api/tasks"},
      {"GET", "/api/tasks?board=main&board=other", "", ""},
      {"GET", "/api/tasks?board=", "", ""},
      {"GET", "/api/tasks?board", "", ""},
      {"GET", "/api/tasks?board=a%2Fb", "", ""},
      {"GET", "/api/tasks?board=..", "", ""},
      {"GET", "/api/tasks?board=a%2541", "", ""},
      {"GET", "/api/activity?limit=1000", "GET /api/activity", "GET /api/activity"},
      {"GET", "/api/activity?limit=1", "GET /api/activity", "GET /api/activity"},
      {"GET", "/api/activity?limit=0", "", ""},
      {"GET", "/api/activity?limit=1001", "", ""},
      {"GET", "/api/activity?limit=-1", "", ""},
      {"GET", "/api/activity?limit=", "", ""},
      {"GET", "/api/activity?limit=1e3", "", ""},
      {"GET", "/api/activity?limit=5&limit=5", "", ""},
      {"GET", "/api/activity?%6Cimit=5", "GET /api/activity", "GET /api/activity"},
      {"GET", "/api/activity?limit=5&", "", ""},
      {"GET", "/api/activity?&limit=5", "", ""},
      {"GET", "/api/sessions?include_archived=true", "GET /api/sessions", "GET /api/sessions"},
      {"GET", "/api/sessions?include_archived=false", "GET /api/sessions", "GET /api/sessions"},
      {"GET", "/api/sessions?include_archived=True", "", ""},
      {"GET", "/api/sessions?include_archived=TRUE", "", ""},
      {"GET", "/api/sessions?include_archived=1", "", ""},
      {"GET", "/api/sessions?agent_id=a1&limit=50&include_archived=false", "GET /api/sessions", "GET /api/sessions"},
      {"GET", "/api/fleet/inventory?gateway_id=gw-1_a", "GET /api/fleet/inventory", "GET /api/fleet/inventory"},
      {"GET", "/api/fleet/inventory?gateway_id=main-1", "GET /api/fleet/inventory", "GET /api/fleet/inventory"},
      {"GET", "/api/fleet/inventory?gateway_id=Main", "", ""},
      {"GET", "/api/fleet/inventory?gateway_id=-gw", "", ""},
      {"GET", "/api/fleet/inventory?gateway_id=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "",
       ""},
      {"GET", "/api/fleet/inventory?profile_name=p1&gateway_id=local", "GET /api/fleet/inventory",
       "GET /api/fleet/inventory"},
      {"GET", "/api/kanban/events?board=main&since=10&limit=50", "GET /api/kanban/events", "GET /api/kanban/events"},
      {"GET", "/api/kanban/events?board=main&since=10&limit=50&", "", ""},
      {"GET", "/api/kanban/events?since=18446744073709551615", "GET /api/kanban/events", "GET /api/kanban/events"},
      {"GET", "/api/kanban/events?since=18446744073709551616", "", ""},
      {"GET", "/api/chat-runs/r1/events?after=0", "GET /api/chat-runs/:run_id/events",
       "GET /api/chat-runs/:run_id/events"},
      {"GET", "/api/tovrin/approvals?session_id=s1&profile=default", "GET /api/tovrin/approvals",
       "GET /api/tovrin/approvals"},
      // Where the two sides differ: "+" is a blank on the account side only,
      // and "#" refuses a relayed request outright.
      {"GET", "/api/chat-runs/r1/events?after=%2B5", "GET /api/chat-runs/:run_id/events",
       "GET /api/chat-runs/:run_id/events"},
      {"GET", "/api/chat-runs/r1/events?after=+5", "", "GET /api/chat-runs/:run_id/events"},
      {"GET", "/api/activity?limit=+5", "", "GET /api/activity"},
      {"GET", "/api/tasks?board=a+b", "GET /api/tasks", "GET /api/tasks"},
      {"GET", "/api/sessions/a+b/messages", "GET /api/sessions/:session_id/messages",
       "GET /api/sessions/:session_id/messages"},
      {"GET", "/api/tasks?board=a#b", "GET /api/tasks", ""},
      {"GET", "/api/tasks#frag", "", ""},
      {"GET", "api/notes", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_EQ(account_match(c.method, c.target), c.account);
    EXPECT_EQ(owner_match(c.method, c.target), c.owner);
  }
}

TEST(RouteMatch, EveryRowMatchesItselfWithParametersFilledIn) {
  for (const auto& row : brokers::account_contract_routes()) {
    std::string target;
    for (const auto piece : brokers::split_path_segments(row.path)) {
      target += "/";
      target += piece.starts_with(":") ? std::string("v1") : std::string(piece);
    }
    SCOPED_TRACE(target);
    const auto* owner = brokers::match_relayed_route(row.method, target);
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(owner->path, row.path);
    const auto* account = brokers::match_contract_route(row.method, target);
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(account->path, row.path);
  }
}

TEST(RouteMatch, PercentDecodingOnEachSide) {
  struct Decode {
    const char* text;
    std::optional<std::string> component;  // account side
    std::optional<std::string> strict;     // owner side
  };
  const Decode cases[] = {
      {"a+b", "a b", "a+b"},
      {"%41%6a", "Aj", "Aj"},
      {"%2B", "+", "+"},
      {"%", std::nullopt, std::nullopt},
      {"%4", std::nullopt, std::nullopt},
      {"%g1", std::nullopt, std::nullopt},
      {"%C3%A9", "\xC3\xA9", "\xC3\xA9"},
      {"%C3", std::nullopt, std::nullopt},
      {"", "", ""},
  };
  for (const Decode& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(brokers::percent_decode_component(c.text), c.component);
    EXPECT_EQ(brokers::percent_decode_strict(c.text), c.strict);
  }
}

TEST(RouteMatch, SafePathValues) {
  struct Safety {
    const char* text;
    bool safe;  // the same on both sides for these
  };
  const Safety cases[] = {
      {"abc", true},      {"a%20b", true},   {"a+b", true},     {"%C2%A0", true}, {"\xE2\x82\xAC", true},
      {"", false},        {".", false},      {"..", false},     {"%2e", false},   {"%2E%2e", false},
      {"a%2Fb", false},   {"a%5Cb", false},  {"a%25b", false},  {"%00", false},   {"%7F", false},
      {"%C2%9F", false},  {"%zz", false},    {"%FF", false},
  };
  for (const Safety& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(brokers::is_safe_path_segment(c.text), c.safe);
    EXPECT_EQ(brokers::is_safe_path_value(c.text), c.safe);
  }
  // A lone "+" is a blank on the account side and a plus sign on the owner
  // side: safe on both, for different reasons.
  EXPECT_TRUE(brokers::is_safe_path_segment("+"));
  EXPECT_TRUE(brokers::is_safe_path_value("+"));
}

TEST(RouteMatch, FleetIdentifiersAreNotTrimmed) {
  const std::pair<const char*, bool> cases[] = {
      {"main", true},  {"0gw", true},   {"gw_1-a", true}, {"Main", false},
      {"-gw", false},  {"_gw", false},  {"", false},      {" main", false},
      {"main ", false}, {"gw.1", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(brokers::is_fleet_identifier(text), ok) << text;
  EXPECT_TRUE(brokers::is_fleet_identifier(std::string(64, 'a')));
  EXPECT_FALSE(brokers::is_fleet_identifier(std::string(65, 'a')));
}

TEST(RouteMatch, SplitPathSegmentsKeepsEmptyPieces) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(brokers::split_path_segments("/api/tasks"), (V{"api", "tasks"}));
  EXPECT_EQ(brokers::split_path_segments("/api/tasks/"), (V{"api", "tasks", ""}));
  EXPECT_EQ(brokers::split_path_segments("/api//tasks"), (V{"api", "", "tasks"}));
  EXPECT_EQ(brokers::split_path_segments("/"), (V{""}));
}

TEST(RelayedBudgets, BudgetsByRowAndTheirBase64Allowance) {
  struct Budget {
    const char* method;
    const char* pattern;
    std::size_t budget;
    std::size_t allowance;
  };
  const Budget cases[] = {
      {"POST", "/api/messages", 62'914'560, 83'886'080},
      {"POST", "/api/messages/steer", 62'914'560, 83'886'080},
      {"POST", "/api/messages/stream", 62'914'560, 83'886'080},
      {"POST", "/api/collection/voice/sessions/:id/credential", 2'097'152, 2'796'204},
      {"GET", "/api/collection/voice/capability", 2'097'152, 2'796'204},
      {"PATCH", "/api/tasks/:task_id", 1'048'576, 1'398'104},
      {"GET", "/api/messages", 1'048'576, 1'398'104},
      {"POST", "/api/sessions", 1'048'576, 1'398'104},
  };
  for (const Budget& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.pattern);
    const std::size_t budget = brokers::request_body_budget(c.method, c.pattern);
    EXPECT_EQ(budget, c.budget);
    EXPECT_EQ(brokers::base64_text_allowance(budget), c.allowance);
  }
  // The allowance is the padded length of a body of exactly the budget, so
  // such a body always fits and one byte more never does.
  for (std::size_t n : {1u, 2u, 3u, 4u, 1'048'576u, 2'097'152u}) {
    EXPECT_EQ(brokers::base64_text_allowance(n), ombrel::core::base64_encode(std::string(n, 'x')).size()) << n;
  }
}
