#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>

#include "audit/query_route.hpp"
#include "core/time/clock.hpp"
#include "fixture.hpp"
#include "http/routing/router.hpp"
#include "support/async.hpp"

namespace ombrel::audit {
namespace {

using testing::edit_file;
using testing::event;
using testing::LedgerDir;
using testing::retained;
namespace fs = std::filesystem;

struct Ledger {
  LedgerDir dir;
  core::ManualClock clock;
  std::shared_ptr<SecurityAuditLog> log;
  http::Router router;
  boost::asio::io_context io;

  // `n` records, one second apart, alternating actions.
  explicit Ledger(int n) {
    log = dir.handle({}, &clock);
    for (int i = 0; i < n; ++i) {
      auto r = log->append_blocking(event(i % 2 == 0 ? "task.update" : "task.delete", "t" + std::to_string(i)));
      EXPECT_TRUE(r);
      clock.advance(std::chrono::seconds(1));
    }
    register_audit_routes(router, log);
  }

  http::Reply get(const std::string& query) {
    http::Request request("GET", "/api/security/audit" + (query.empty() ? "" : "?" + query));
    return test::run_sync(io, router.handle(request));
  }
  nlohmann::json get_json(const std::string& query) {
    auto reply = get(query);
    EXPECT_EQ(reply.status, 200) << *reply.text_body();
    return nlohmann::json::parse(*reply.text_body());
  }
};

std::vector<std::string> targets(const nlohmann::json& body) {
  std::vector<std::string> out;
  for (const auto& r : body["records"]) out.push_back(r["target"]);
  return out;
}

TEST(AuditQuery, DefaultPageAndReplyShape) {
  Ledger l(60);
  auto body = l.get_json("");
  ASSERT_EQ(body["records"].size(), 50u);
  EXPECT_EQ(body["records"][0]["target"], "t59") << "newest first";
  EXPECT_EQ(body["next_cursor"], body["records"][49]["event_id"]);
  EXPECT_EQ(body["chain_verified"], true);
  EXPECT_EQ(body["chain_state"], nlohmann::json::parse(R"({"state":"verified"})"));
  EXPECT_EQ(body["retention"],
            nlohmann::json::parse(R"({"files":10,"bytes_per_file":1048576,"append_only":true,"clock":"backend-utc"})"));
  // Records are written exactly as the ledger line.
  auto records = retained(l.dir.log);
  std::string text = *l.get("").text_body();
  EXPECT_TRUE(text.starts_with("{\"records\":[" + serialize_audit_record(records.back()) + ",")) << text.substr(0, 80);
}

TEST(AuditQuery, Limits) {
  Ledger l(120);
  EXPECT_EQ(l.get_json("limit=0")["records"].size(), 1u);
  EXPECT_EQ(l.get_json("limit=%2B3")["records"].size(), 3u);
  EXPECT_EQ(l.get_json("limit=1000")["records"].size(), 100u);
  EXPECT_EQ(l.get_json("page=2&limit=2")["records"].size(), 2u) << "unknown keys are ignored";
  for (const char* bad : {"limit=-1", "limit=abc", "limit=1&limit=2", "from=yesterday", "to=2026-01-01T00:00:00"}) {
    auto reply = l.get(bad);
    EXPECT_EQ(reply.status, 400) << bad;
    EXPECT_TRUE(reply.text_body()->starts_with("Failed to deserialize query string: ")) << *reply.text_body();
  }
}

TEST(AuditQuery, PagingHasNoGapsAndFiltersApply) {
  Ledger l(45);
  for (std::string filter : {std::string(), std::string("action=task.delete&")}) {
    std::vector<std::string> seen;
    std::string cursor;
    int pages = 0;
    while (true) {
      auto body = l.get_json(filter + "limit=7" + (cursor.empty() ? "" : "&cursor=" + cursor));
      for (const auto& t : targets(body)) seen.push_back(t);
      ++pages;
      if (body["next_cursor"].is_null()) break;
      cursor = body["next_cursor"];
    }
    std::vector<std::string> expected;
    for (int i = 44; i >= 0; --i) {
      if (filter.empty() || i % 2 == 1) expected.push_back("t" + std::to_string(i));
    }
    EXPECT_EQ(seen, expected) << filter;
    EXPECT_EQ(pages, static_cast<int>((expected.size() + 6) / 7)) << filter;
  }
  // A cursor whose record the filters exclude is unknown.
  auto first = l.get_json("action=task.update&limit=1");
  auto refused = l.get("action=task.delete&cursor=" + first["records"][0]["event_id"].get<std::string>());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(nlohmann::json::parse(*refused.text_body())["error"],
            "security audit record is invalid: cursor not found");

  // Time bounds include their own instant.
  auto records = retained(l.dir.log);
  std::string at = core::format_rfc3339(records[10].timestamp);
  auto exact = l.get_json("from=" + at + "&to=" + at);
  EXPECT_EQ(targets(exact), std::vector<std::string>{"t10"});
  auto later = l.get_json("from=" + at + "&limit=100");
  EXPECT_EQ(later["records"].size(), 35u);
  EXPECT_EQ(l.get_json("target=t3&result=authorized")["records"].size(), 1u);
}

TEST(AuditQuery, IntegrityVerdicts) {
  {
    Ledger l(3);
    fs::remove(continuity_manifest_path(l.dir.log));
    auto body = l.get_json("");
    EXPECT_EQ(body["records"].size(), 3u);
    EXPECT_EQ(body["chain_verified"], false);
    EXPECT_EQ(body["chain_state"]["state"], "degraded");
    EXPECT_EQ(body["chain_state"]["reason"], "retention continuity manifest is missing");
  }
  {
    Ledger l(3);
    auto records = retained(l.dir.log);
    std::string hash = records.back().record_hash;
    std::string changed = hash;
    changed[0] = changed[0] == 'a' ? 'b' : 'a';
    edit_file(l.dir.log, hash, changed);
    auto body = l.get_json("");
    EXPECT_TRUE(body["records"].empty());
    EXPECT_EQ(body["chain_verified"], false);
    EXPECT_EQ(body["chain_state"]["state"], "failed");
    EXPECT_TRUE(body["chain_state"]["reason"].get<std::string>().starts_with(
        "hash chain verification failed: security audit chain verification failed: "));
    EXPECT_EQ(l.get("cursor=" + records[0].event_id).status, 400);
  }
  {
    Ledger l(3);
    edit_file(l.dir.log, "\"result\":", "\"result\" :");
    auto body = l.get_json("");
    EXPECT_EQ(body["records"].size(), 3u);
    EXPECT_EQ(body["chain_state"]["state"], "degraded");
    EXPECT_TRUE(body["chain_state"]["reason"].get<std::string>().starts_with(
        "retention continuity could not be confirmed: security audit chain verification failed: continuity "
        "manifest mismatch: "));
  }
  {
    Ledger l(3);
    testing::spit(l.dir.log, testing::slurp(l.dir.log) + "not json\n");
    auto body = l.get_json("");
    EXPECT_TRUE(body["records"].empty());
    EXPECT_EQ(body["chain_state"]["state"], "degraded");
    EXPECT_TRUE(body["chain_state"]["reason"].get<std::string>().starts_with("ledger records could not be read: invalid JSONL: "));
  }
  {
    Ledger l(1);
    fs::remove(l.dir.log);
    fs::create_directory(l.dir.log);
    auto reply = l.get("");
    EXPECT_EQ(reply.status, 503);
    EXPECT_TRUE(nlohmann::json::parse(*reply.text_body())["error"].get<std::string>().starts_with(
        "security audit I/O failed: "));
  }
}

}  // namespace
}  // namespace ombrel::audit
