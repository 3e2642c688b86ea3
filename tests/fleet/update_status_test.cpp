// The update status model: evidence outcomes → rows, over the edge cases
// of capabilities, status precedence, versions, restart fields, receipt
// association and age, and the warning sentences.

#include "fleet/updates/update_status.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "json/codec.hpp"

namespace ombrel::fleet::update_status_tests {
namespace {

using Json = nlohmann::json;
using Kind = UpdateFetchOutcome::Kind;
using namespace std::chrono_literals;

// 2026-03-01T08:15:30Z
const core::DateTime kObserved = core::DateTime::from_time_point(
    std::chrono::sys_days(std::chrono::year_month_day(std::chrono::year(2026), std::chrono::month(3), std::chrono::day(1))) +
    8h + 15min + 30s);

constexpr const char* kStatusUnreachable = "Current update-status source is unreachable; current fields remain unknown.";
constexpr const char* kPlanUnreachable =
    "Current update-plan source is unreachable; planned restart fields remain unknown.";
constexpr const char* kReceiptUnreachable = "Latest-receipt source is unreachable; no receipt is inferred.";
constexpr const char* kPlanNotNamed =
    "Current update plan does not name this exact gateway/profile identity; planned restart fields remain unknown.";
constexpr const char* kReceiptNotNamed =
    "Latest receipt does not name this exact gateway/profile identity and was not associated.";
constexpr const char* kStale =
    "Latest update receipt is older than the 30-day freshness window; current fields are unchanged.";
constexpr const char* kFailed = "Latest receipt records a failed attempt; current status and plan evidence are unchanged.";

UpdateTarget target(std::vector<std::string> profiles, records::GatewayKind kind = records::GatewayKind::remote) {
  UpdateTarget t;
  t.gateway_id = "edge";
  t.gateway_label = "Edge box";
  t.profile_names = std::move(profiles);
  t.reachable = true;
  t.kind = kind;
  return t;
}

UpdateFetchOutcome body(const Json& doc) { return UpdateFetchOutcome::of_body(doc.dump()); }
UpdateFetchOutcome of(Kind k) { return UpdateFetchOutcome::of(k); }

Json status_doc() {
  return {{"install_method", "git"},
          {"current_version", "1.4.0"},
          {"update_available", false},
          {"profiles",
           {{{"profile", "default"}, {"code_version", "  1.3.9  "}, {"state", "current"}},
            {{"profile", "work"}, {"state", "stale"}}}}};
}

Json plan_doc() {
  return {{"schema", 1},
          {"generated_at", "2026-03-01T08:00:00Z"},
          {"install_method", "nix"},
          {"expected_version", "  2.0.0 "},
          {"profiles", {"default", "work"}},
          {"runtimes",
           {{{"kind", "gateway"}, {"profile", "default"}, {"supervisor", "launchd"}},
            {{"kind", "serve"}, {"profile", "default"}, {"supervisor", "manual"}}}}};
}

Json receipt_doc() {
  return {{"schema", 1},
          {"started_at", "2026-02-27T08:00:00Z"},
          {"finished_at", "2026-02-27T08:10:00.250Z"},
          {"outcome", "success"},
          {"attempt_id", "attempt_01"},
          {"fleet", {{{"profile", "default"}}}}};
}

Json rows_json(const std::vector<records::UpdateObservabilityRow>& rows) {
  Json out = Json::array();
  for (const auto& r : rows) out.push_back(Json::parse(json::to_text(r)));
  return out;
}

Json one(const UpdateTarget& t, const UpdateFetchOutcome& check, const UpdateFetchOutcome& plan,
         const UpdateFetchOutcome& receipt, core::DateTime at = kObserved) {
  const Json rows = rows_json(build_update_status(t, check, plan, receipt, at));
  EXPECT_EQ(rows.size(), t.profile_names.size());
  return rows.at(0);
}

TEST(UpdateStatusModel, FullRowShape) {
  const auto rows = rows_json(build_update_status(target({"default", "work", "zed"}), body(status_doc()),
                                                  body(plan_doc()), body(receipt_doc()), kObserved));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].dump(),
            Json::parse(R"({"gateway_id":"edge","profile_name":"default","gateway_label":"Edge box",
      "gateway_kind":"remote","target_machine":"Edge box","reachable":true,"status_capability":"available",
      "plan_capability":"available","receipt_capability":"available","status":"current",
      "current_version":"1.3.9","target_version":"2.0.0","install_kind":"git","restart_impact":"gateway_restart",
      "restart_mechanism":"service_manager","stale_serving_process":false,
      "latest_receipt":{"ended_at":"2026-02-27T08:10:00.250Z","outcome":"success","attempt_id":"attempt_01",
      "started_at":"2026-02-27T08:00:00Z","stale":false},
      "observed_at":"2026-03-01T08:15:30+00:00","warnings":[]})")
                .dump());
  // Member order as written.
  EXPECT_EQ(json::to_text(build_update_status(target({"default"}), body(status_doc()), body(plan_doc()),
                                              body(receipt_doc()), kObserved)[0])
                .substr(0, 40),
            R"({"gateway_id":"edge","profile_name":"def)");
  // work: stale overrides, its own entry has no version, no runtime in the plan.
  EXPECT_EQ(rows[1]["status"], "stale_serving");
  EXPECT_EQ(rows[1]["stale_serving_process"], true);
  EXPECT_EQ(rows[1]["current_version"], "1.4.0");
  EXPECT_EQ(rows[1]["restart_impact"], "none");
  EXPECT_EQ(rows[1]["restart_mechanism"], "none");
  EXPECT_EQ(rows[1]["receipt_capability"], "unavailable");
  EXPECT_EQ(rows[1]["warnings"], Json::array({kReceiptNotNamed}));
  // zed: neither in the check nor the plan nor the receipt.
  EXPECT_EQ(rows[2]["status"], "current");
  EXPECT_EQ(rows[2]["stale_serving_process"], nullptr);
  EXPECT_EQ(rows[2]["plan_capability"], "unavailable");
  EXPECT_EQ(rows[2]["restart_impact"], "unknown");
  EXPECT_EQ(rows[2]["warnings"], Json::array({kPlanNotNamed, kReceiptNotNamed}));
  EXPECT_TRUE(build_update_status(target({}), body(status_doc()), body(plan_doc()), body(receipt_doc()), kObserved)
                  .empty());
}

TEST(UpdateStatusModel, StatusPrecedence) {
  struct Case {
    Json update_available;
    Json behind;
    const char* state;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {false, 3, "current", "update_available"}, {false, 0, "current", "current"},
      {nullptr, 0, "current", "current"},        {true, 0, "current", "update_available"},
      {true, 0, "stale", "stale_serving"},       {nullptr, -1, "unknown", "update_available"},
      {true, nullptr, "unknown", "update_available"}, {false, nullptr, "unknown", "current"},
  };
  for (const Case& c : cases) {
    Json doc = status_doc();
    doc["update_available"] = c.update_available;
    doc["behind"] = c.behind;
    doc["profiles"][0]["state"] = c.state;
    const Json row = one(target({"default"}), body(doc), of(Kind::unsupported), of(Kind::unsupported));
    EXPECT_EQ(row["status"], c.expected) << doc.dump();
  }
}

TEST(UpdateStatusModel, SourceStatesTable) {
  struct Case {
    UpdateFetchOutcome check;
    const char* capability;
    const char* status;
    const char* warning;
  };
  const std::vector<Case> cases = {
      {of(Kind::unsupported), "unsupported", "unsupported",
       "Current update-status capability is unsupported; current fields remain unknown."},
      {of(Kind::unauthorized), "unavailable", "unavailable",
       "Authenticated current update-status evidence is unavailable; current fields remain unknown."},
      {of(Kind::unreachable), "unreachable", "unreachable", kStatusUnreachable},
      {UpdateFetchOutcome::of_body(status_doc().dump() + "{}"), "malformed", "malformed",
       "Current update-status evidence is malformed and was rejected."},
      {UpdateFetchOutcome::of_body(std::string(kUpdateEvidenceLimit + 1, ' ')), "oversized", "oversized",
       "Current update-status evidence exceeded the 64 KiB boundary and was rejected."},
  };
  for (const Case& c : cases) {
    const Json row = one(target({"default"}), c.check, body(plan_doc()), of(Kind::unsupported));
    EXPECT_EQ(row["status_capability"], c.capability);
    EXPECT_EQ(row["status"], c.status);
    EXPECT_EQ(row["warnings"][0], c.warning);
    // With no valid check, the plan fills what it can.
    EXPECT_EQ(row["current_version"], nullptr);
    EXPECT_EQ(row["install_kind"], "nix");
    EXPECT_EQ(row["target_version"], "2.0.0");
    EXPECT_EQ(row["stale_serving_process"], nullptr);
  }
  const std::vector<std::pair<Kind, std::string>> plans = {
      {Kind::unsupported, "Current update-plan capability is unsupported; planned restart fields remain unknown."},
      {Kind::unauthorized, "Current update-plan evidence is unavailable; planned restart fields remain unknown."},
      {Kind::oversized,
       "Current update-plan evidence exceeded the 64 KiB boundary; planned restart fields remain unknown."},
      {Kind::not_regular_file,
       "Current update-plan evidence is malformed; planned restart fields remain unknown."},
  };
  for (const auto& [kind, warning] : plans) {
    const Json row = one(target({"default"}), body(status_doc()), of(kind), of(Kind::unsupported));
    EXPECT_EQ(row["warnings"][0], warning);
    EXPECT_EQ(row["target_version"], nullptr);
    EXPECT_EQ(row["restart_mechanism"], "unknown");
  }
}

TEST(UpdateStatusModel, ReceiptWordingByKind) {
  struct Case {
    Kind kind;
    records::GatewayKind gateway;
    const char* capability;
    const char* warning;
  };
  using G = records::GatewayKind;
  const std::vector<Case> cases = {
      {Kind::absent, G::local, "unavailable", "No bounded local latest receipt is available."},
      {Kind::unauthorized, G::remote, "unavailable",
       "Remote latest-receipt capability is unavailable; no receipt is inferred."},
      {Kind::unsupported, G::local, "unsupported", "Latest-receipt capability is unsupported; no receipt is inferred."},
      {Kind::unsupported, G::cloud, "unsupported",
       "Remote latest-receipt capability is explicitly unsupported by this gateway."},
      {Kind::unreachable, G::local, "unreachable", kReceiptUnreachable},
      {Kind::not_regular_file, G::local, "malformed", "Latest-receipt evidence is malformed and was rejected."},
      {Kind::oversized, G::ssh, "oversized", "Latest-receipt evidence exceeded the 64 KiB boundary and was rejected."},
  };
  for (const Case& c : cases) {
    const Json row = one(target({"default"}, c.gateway), body(status_doc()), body(plan_doc()), of(c.kind));
    EXPECT_EQ(row["receipt_capability"], c.capability);
    EXPECT_EQ(row["warnings"], Json::array({c.warning})) << static_cast<int>(c.kind);
    EXPECT_EQ(row["latest_receipt"], nullptr);
  }
}

TEST(UpdateStatusModel, UnreachableTargetWarnsInOrder) {
  auto t = target({"default"});
  t.reachable = false;
  const Json row = one(t, of(Kind::unreachable), of(Kind::unreachable), of(Kind::unreachable));
  EXPECT_EQ(row["reachable"], false);
  for (const char* key : {"status_capability", "plan_capability", "receipt_capability", "status"}) {
    EXPECT_EQ(row[key], "unreachable") << key;
  }
  EXPECT_EQ(row["restart_impact"], "unknown");
  EXPECT_EQ(row["restart_mechanism"], "unknown");
  EXPECT_EQ(row["warnings"], Json::array({kStatusUnreachable, kPlanUnreachable, kReceiptUnreachable}));
}

TEST(UpdateStatusModel, RestartTable) {
  struct Case {
    Json kind;
    Json supervisor;
    const char* impact;
    const char* mechanism;
  };
  const std::vector<Case> cases = {
      {"gateway", "launchd", "gateway_restart", "service_manager"},
      {"gateway", "systemd", "gateway_restart", "service_manager"},
      {"dashboard", "service", "process_restart", "service_manager"},
      {"serve", "manual", "process_restart", "manual_relaunch"},
      {"serve", "desktop", "process_restart", "desktop_supervisor"},
  };
  for (const Case& c : cases) {
    Json plan = plan_doc();
    plan["runtimes"] = Json::array({{{"kind", c.kind}, {"profile", "default"}, {"supervisor", c.supervisor}}});
    const Json row = one(target({"default"}), of(Kind::unreachable), body(plan), of(Kind::unsupported));
    EXPECT_EQ(row["restart_impact"], c.impact) << c.kind << c.supervisor;
    EXPECT_EQ(row["restart_mechanism"], c.mechanism) << c.kind << c.supervisor;
  }
}

TEST(UpdateStatusModel, ReceiptAssociationAndAge) {
  Json empty_fleet = receipt_doc();
  empty_fleet["fleet"] = Json::array();
  EXPECT_EQ(one(target({"default"}), body(status_doc()), body(plan_doc()), body(empty_fleet))["receipt_capability"],
            "available");
  const Json two = rows_json(
      build_update_status(target({"default", "work"}), body(status_doc()), body(plan_doc()), body(empty_fleet), kObserved));
  for (const Json& row : two) {
    EXPECT_EQ(row["receipt_capability"], "unavailable");
    EXPECT_EQ(row["latest_receipt"], nullptr);
    EXPECT_EQ(row["warnings"].back(), kReceiptNotNamed);
  }

  // Aged by finished_at, to the nanosecond; a future time is fresh.
  const auto aged = [&](Json receipt, core::DateTime at) {
    return one(target({"default"}), body(status_doc()), body(plan_doc()), body(receipt), at)["latest_receipt"];
  };
  Json r = receipt_doc();
  r["finished_at"] = "2026-01-30T08:15:30Z";  // exactly 30 days before kObserved
  EXPECT_EQ(aged(r, kObserved)["stale"], false);
  core::DateTime later = kObserved;
  later.nanos = 1;
  EXPECT_EQ(aged(r, later)["stale"], true);
  r["finished_at"] = "2026-01-30T08:15:29Z";
  const Json stale_row = one(target({"default"}), body(status_doc()), body(plan_doc()), body(r));
  EXPECT_EQ(stale_row["latest_receipt"]["stale"], true);
  EXPECT_EQ(stale_row["warnings"], Json::array({kStale}));
  EXPECT_EQ(stale_row["status"], "current");
  r.erase("finished_at");
  r["started_at"] = "2026-01-01T00:00:00Z";
  EXPECT_EQ(aged(r, kObserved)["stale"], true);
  EXPECT_EQ(aged(r, kObserved)["ended_at"], nullptr);
  r["started_at"] = "2027-01-01T00:00:00Z";
  EXPECT_EQ(aged(r, kObserved)["stale"], false);
  // Beyond what a nanosecond time point holds: the past is stale, the
  // future fresh, as nearer dates are.
  for (const auto& [at, stale] : {std::pair{"0000-01-01T00:00:00Z", true}, std::pair{"1442-03-01T08:15:30Z", true},
                                  std::pair{"1441-08-11T08:40:56.290448384Z", true},  // 2^64 ns before
                                  std::pair{"2611-03-01T08:15:30Z", false}, std::pair{"9999-12-31T23:59:59Z", false}}) {
    r["started_at"] = at;
    EXPECT_EQ(aged(r, kObserved)["stale"], stale) << at;
  }

  Json failed = receipt_doc();
  failed["outcome"] = "failed";
  const Json failed_row = one(target({"default"}), body(status_doc()), body(plan_doc()), body(failed));
  EXPECT_EQ(failed_row["warnings"], Json::array({kFailed}));
  EXPECT_EQ(failed_row["status"], "current");
  EXPECT_EQ(failed_row["latest_receipt"]["outcome"], "failed");
}

TEST(UpdateStatusModel, ReceiptIdentifier) {
  const auto id_of = [&](Json receipt) {
    return one(target({"default"}), body(status_doc()), body(plan_doc()), body(receipt))["latest_receipt"]["attempt_id"];
  };
  Json r = receipt_doc();
  EXPECT_EQ(id_of(r), "attempt_01");
  r.erase("attempt_id");
  r["action_id"] = "act-9";
  EXPECT_EQ(id_of(r), "act-9");
  r.erase("action_id");
  const Json derived = id_of(r);
  r["attempt_id"] = "";
  r["action_id"] = "ignored";
  EXPECT_EQ(id_of(r), derived);
  EXPECT_EQ(derived, derived_receipt_identifier("2026-02-27T08:00:00Z", "2026-02-27T08:10:00.250Z", "success"));
  r["outcome"] = "partial";
  EXPECT_NE(id_of(r), derived);

  // Checked once against the system's sha256sum.
  const std::string text = "2026-02-27T08:00:00Z\n\nrunning";
  const std::string command = "printf '%s' '" + text + "' | sha256sum";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char digest[17] = {};
  ASSERT_EQ(std::fread(digest, 1, 16, pipe), 16u);
  ::pclose(pipe);
  EXPECT_EQ(derived_receipt_identifier("2026-02-27T08:00:00Z", "", "running"), std::string("receipt-") + digest);
}

}  // namespace
}  // namespace ombrel::fleet::update_status_tests
