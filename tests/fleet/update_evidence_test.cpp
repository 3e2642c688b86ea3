// Reading and validating update evidence: body → evidence state for each
// source, the non-body outcomes, and the time stamp form the documents use.

#include "fleet/updates/update_evidence.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "fleet/updates/evidence_timestamp.hpp"

namespace ombrel::fleet::update_evidence_tests {
namespace {

using Json = nlohmann::json;
using Kind = UpdateFetchOutcome::Kind;

Json valid_status() {
  return {{"install_method", "git"},
          {"current_version", "1.4.0"},
          {"target_version", "1.5.0"},
          {"behind", 2},
          {"update_available", true},
          {"profiles", {{{"profile", "default"}, {"code_version", "1.4.0"}, {"state", "current"}}}}};
}

Json valid_plan() {
  return {{"schema", 1},
          {"generated_at", "2026-03-01T08:15:30Z"},
          {"install_method", "managed-runtime"},
          {"expected_version", "1.5.0"},
          {"profiles", {"default", "work"}},
          {"runtimes", {{{"kind", "gateway"}, {"profile", "default"}, {"supervisor", "launchd"}}}}};
}

Json valid_receipt() {
  return {{"schema", 1},
          {"started_at", "2026-03-01T08:00:00+01:00"},
          {"finished_at", "2026-03-01T08:05:00.5Z"},
          {"outcome", "success"},
          {"attempt_id", "attempt_01"},
          {"fleet", {{{"profile", "default"}}}}};
}

EvidenceState state_of(const std::string& body, UpdateEvidenceSource source) {
  return classify_update_evidence(UpdateFetchOutcome::of_body(body), source).state;
}

Json with(Json doc, const std::function<void(Json&)>& change) {
  change(doc);
  return doc;
}

Json profiles(std::size_t n) {
  Json list = Json::array();
  for (std::size_t i = 0; i < n; ++i) list.push_back({{"profile", "p" + std::to_string(i)}, {"state", "unknown"}});
  return list;
}

std::string nested(int levels) {
  // The record's own object is the first level.
  std::string inner(static_cast<std::size_t>(levels - 1), '[');
  inner += std::string(static_cast<std::size_t>(levels - 1), ']');
  return R"({"install_method":"git","current_version":"1","behind":0,"extra":)" + inner + "}";
}

struct Case {
  const char* name;
  UpdateEvidenceSource source;
  std::string body;
  EvidenceState expected;
};

constexpr auto kStatus = UpdateEvidenceSource::status;
constexpr auto kPlan = UpdateEvidenceSource::plan;
constexpr auto kReceipt = UpdateEvidenceSource::receipt;
constexpr auto kValid = EvidenceState::valid;
constexpr auto kMalformed = EvidenceState::malformed;

std::vector<Case> status_cases() {
  return {
      {"valid", kStatus, valid_status().dump(), kValid},
      {"surrounded by white space", kStatus, " \n\t" + valid_status().dump() + "\r\n ", kValid},
      {"undeclared member ignored", kStatus, with(valid_status(), [](Json& d) { d["x"] = {1, 2}; }).dump(), kValid},
      {"second value after it", kStatus, valid_status().dump() + " {}", kMalformed},
      {"empty body", kStatus, "", kMalformed},
      {"white space only", kStatus, "  \n", kMalformed},
      {"another JSON type", kStatus, "\"git\"", kMalformed},
      {"unknown install method", kStatus, with(valid_status(), [](Json& d) { d["install_method"] = "pip"; }).dump(),
       kMalformed},
      {"install method case differs", kStatus,
       with(valid_status(), [](Json& d) { d["install_method"] = "Git"; }).dump(), kMalformed},
      {"neither update_available nor behind", kStatus, with(valid_status(), [](Json& d) {
         d.erase("behind");
         d.erase("update_available");
       }).dump(),
       kMalformed},
      {"behind alone", kStatus, with(valid_status(), [](Json& d) { d.erase("update_available"); }).dump(), kValid},
      {"update_available alone", kStatus, with(valid_status(), [](Json& d) { d.erase("behind"); }).dump(), kValid},
      {"null behind counts as absent", kStatus, with(valid_status(), [](Json& d) {
         d["behind"] = nullptr;
         d["update_available"] = nullptr;
       }).dump(),
       kMalformed},
      {"behind past i64", kStatus, R"({"install_method":"git","current_version":"1","behind":9223372036854775808})",
       kMalformed},
      {"behind at i64 min", kStatus, R"({"install_method":"git","current_version":"1","behind":-9223372036854775808})",
       kValid},
      {"behind as a fraction", kStatus, R"({"install_method":"git","current_version":"1","behind":1.5})", kMalformed},
      {"current_version missing", kStatus, with(valid_status(), [](Json& d) { d.erase("current_version"); }).dump(),
       kMalformed},
      {"current_version blank", kStatus, with(valid_status(), [](Json& d) { d["current_version"] = "  \t"; }).dump(),
       kMalformed},
      {"current_version with a C1 control", kStatus,
       with(valid_status(), [](Json& d) { d["current_version"] = "1.\u00854"; }).dump(), kMalformed},
      {"current_version of 256 scalars", kStatus,
       with(valid_status(), [](Json& d) {
         std::string v;
         for (int i = 0; i < 256; ++i) v += "\u00e9";
         d["current_version"] = v;
       }).dump(),
       kValid},
      {"current_version of 257 scalars", kStatus,
       with(valid_status(), [](Json& d) {
         std::string v;
         for (int i = 0; i < 257; ++i) v += "\u00e9";
         d["current_version"] = v;
       }).dump(),
       kMalformed},
      {"target_version blank", kStatus, with(valid_status(), [](Json& d) { d["target_version"] = " "; }).dump(),
       kMalformed},
      {"256 profiles", kStatus, with(valid_status(), [](Json& d) { d["profiles"] = profiles(256); }).dump(), kValid},
      {"257 profiles", kStatus, with(valid_status(), [](Json& d) { d["profiles"] = profiles(257); }).dump(),
       kMalformed},
      {"profile entry without state", kStatus,
       with(valid_status(), [](Json& d) { d["profiles"][0].erase("state"); }).dump(), kMalformed},
      {"profile entry state outside its three", kStatus,
       with(valid_status(), [](Json& d) { d["profiles"][0]["state"] = "old"; }).dump(), kMalformed},
      {"profile entry without profile", kStatus,
       with(valid_status(), [](Json& d) { d["profiles"][0].erase("profile"); }).dump(), kMalformed},
      {"profile name outside the identifier rule", kStatus,
       with(valid_status(), [](Json& d) { d["profiles"][0]["profile"] = "Work"; }).dump(), kMalformed},
      {"profile name padded passes", kStatus,
       with(valid_status(), [](Json& d) { d["profiles"][0]["profile"] = " work "; }).dump(), kValid},
      {"null list", kStatus, with(valid_status(), [](Json& d) { d["profiles"] = nullptr; }).dump(), kMalformed},
      {"member given twice", kStatus, R"({"install_method":"git","install_method":"git","current_version":"1","behind":0})",
       kMalformed},
      {"member of the wrong type", kStatus, with(valid_status(), [](Json& d) { d["update_available"] = "yes"; }).dump(),
       kMalformed},
      {"nesting 127 levels", kStatus, nested(127), kValid},
      {"nesting 128 levels", kStatus, nested(128), kMalformed},
      {"array form", kStatus, R"(["git","1.4.0",null,0,null,[["default","1.4.0","stale"]]])", kValid},
      {"array form without the trailing list", kStatus, R"(["git","1.4.0",null,0,null])", kValid},
      {"array form missing a member before the list", kStatus, R"(["git","1.4.0",null,0])", kMalformed},
      {"array form too long", kStatus, R"(["git","1.4.0",null,0,null,[],1])", kMalformed},
  };
}

std::vector<Case> plan_cases() {
  return {
      {"valid", kPlan, valid_plan().dump(), kValid},
      {"schema 2", kPlan, with(valid_plan(), [](Json& d) { d["schema"] = 2; }).dump(), kMalformed},
      {"schema 256", kPlan, with(valid_plan(), [](Json& d) { d["schema"] = 256; }).dump(), kMalformed},
      {"schema -1", kPlan, with(valid_plan(), [](Json& d) { d["schema"] = -1; }).dump(), kMalformed},
      {"schema missing", kPlan, with(valid_plan(), [](Json& d) { d.erase("schema"); }).dump(), kMalformed},
      {"generated_at missing", kPlan, with(valid_plan(), [](Json& d) { d.erase("generated_at"); }).dump(), kMalformed},
      {"generated_at impossible date", kPlan,
       with(valid_plan(), [](Json& d) { d["generated_at"] = "2024-02-30T00:00:00Z"; }).dump(), kMalformed},
      {"generated_at with UTC", kPlan,
       with(valid_plan(), [](Json& d) { d["generated_at"] = "2024-02-03T00:00:00 UTC"; }).dump(), kMalformed},
      {"no profiles", kPlan, with(valid_plan(), [](Json& d) { d["profiles"] = Json::array(); }).dump(), kMalformed},
      {"257 profiles", kPlan, with(valid_plan(), [](Json& d) {
         d["profiles"] = Json::array();
         for (int i = 0; i < 257; ++i) d["profiles"].push_back("p" + std::to_string(i));
       }).dump(),
       kMalformed},
      {"257 runtimes", kPlan, with(valid_plan(), [](Json& d) {
         for (int i = 0; i < 256; ++i) d["runtimes"].push_back(d["runtimes"][0]);
       }).dump(),
       kMalformed},
      {"runtime kind outside its three", kPlan,
       with(valid_plan(), [](Json& d) { d["runtimes"][0]["kind"] = "worker"; }).dump(), kMalformed},
      {"runtime supervisor outside its five", kPlan,
       with(valid_plan(), [](Json& d) { d["runtimes"][0]["supervisor"] = "cron"; }).dump(), kMalformed},
      {"runtime without kind", kPlan, with(valid_plan(), [](Json& d) { d["runtimes"][0].erase("kind"); }).dump(),
       kMalformed},
      {"install method missing", kPlan, with(valid_plan(), [](Json& d) { d.erase("install_method"); }).dump(),
       kMalformed},
  };
}

std::vector<Case> receipt_cases() {
  return {
      {"valid", kReceipt, valid_receipt().dump(), kValid},
      {"attempt_id with a space", kReceipt, with(valid_receipt(), [](Json& d) { d["attempt_id"] = "a b"; }).dump(),
       kMalformed},
      {"attempt_id empty", kReceipt, with(valid_receipt(), [](Json& d) { d["attempt_id"] = ""; }).dump(), kValid},
      {"attempt_id of 65 bytes", kReceipt,
       with(valid_receipt(), [](Json& d) { d["attempt_id"] = std::string(65, 'a'); }).dump(), kMalformed},
      {"bad action_id behind a good attempt_id", kReceipt,
       with(valid_receipt(), [](Json& d) { d["action_id"] = "a b"; }).dump(), kValid},
      {"bad action_id alone", kReceipt, with(valid_receipt(), [](Json& d) {
         d.erase("attempt_id");
         d["action_id"] = "a/b";
       }).dump(),
       kMalformed},
      {"no identifier", kReceipt, with(valid_receipt(), [](Json& d) { d.erase("attempt_id"); }).dump(), kValid},
      {"started_at missing", kReceipt, with(valid_receipt(), [](Json& d) { d.erase("started_at"); }).dump(),
       kMalformed},
      {"finished_at missing", kReceipt, with(valid_receipt(), [](Json& d) { d.erase("finished_at"); }).dump(), kValid},
      {"finished_at not a time stamp", kReceipt,
       with(valid_receipt(), [](Json& d) { d["finished_at"] = "yesterday"; }).dump(), kMalformed},
      {"outcome outside its five", kReceipt, with(valid_receipt(), [](Json& d) { d["outcome"] = "unknown"; }).dump(),
       kMalformed},
      {"fleet entry outside the identifier rule", kReceipt,
       with(valid_receipt(), [](Json& d) { d["fleet"][0]["profile"] = "-x"; }).dump(), kMalformed},
      {"fleet null", kReceipt, with(valid_receipt(), [](Json& d) { d["fleet"] = nullptr; }).dump(), kMalformed},
  };
}

TEST(UpdateEvidence, BodyTable) {
  for (const auto& cases : {status_cases(), plan_cases(), receipt_cases()}) {
    for (const Case& c : cases) {
      EXPECT_EQ(state_of(c.body, c.source), c.expected) << c.name << ": " << c.body.substr(0, 200);
    }
  }
}

TEST(UpdateEvidence, ValidRecordIsKeptAndSizeBound) {
  const auto evidence = classify_update_evidence(UpdateFetchOutcome::of_body(valid_plan().dump()), kPlan);
  ASSERT_EQ(evidence.state, kValid);
  const auto* plan = std::get_if<UpdatePlanPayload>(&evidence.record);
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(plan->profiles, (std::vector<std::string>{"default", "work"}));
  EXPECT_EQ(plan->runtimes.at(0).supervisor, "launchd");

  // Padding inside the bound is white space around the value.
  std::string exact = valid_status().dump();
  exact.resize(kUpdateEvidenceLimit, ' ');
  EXPECT_EQ(state_of(exact, kStatus), kValid);
  EXPECT_EQ(state_of(exact + " ", kStatus), EvidenceState::oversized);
  // A malformed source never carries a record.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      classify_update_evidence(UpdateFetchOutcome::of_body("{}"), kStatus).record));
}

TEST(UpdateEvidence, OutcomesWithoutBody) {
  const std::vector<std::pair<Kind, EvidenceState>> table = {
      {Kind::absent, EvidenceState::absent},           {Kind::unsupported, EvidenceState::unsupported},
      {Kind::unauthorized, EvidenceState::unauthorized}, {Kind::unreachable, EvidenceState::unreachable},
      {Kind::not_regular_file, kMalformed},            {Kind::oversized, EvidenceState::oversized},
  };
  for (const auto& [kind, state] : table) {
    for (auto source : {kStatus, kPlan, kReceipt}) {
      EXPECT_EQ(classify_update_evidence(UpdateFetchOutcome::of(kind), source).state, state)
          << static_cast<int>(kind);
    }
  }
}

TEST(UpdateEvidence, TextRules) {
  EXPECT_EQ(normalize_version_text(std::string(" \t1.2.3\u3000")), "1.2.3");
  EXPECT_EQ(normalize_version_text(std::optional<std::string>()), std::nullopt);
  EXPECT_EQ(normalize_version_text(std::string("1.2\x7f")), std::nullopt);
  EXPECT_EQ(normalize_version_text(std::string("1.2\n3")), std::nullopt);
  EXPECT_EQ(normalize_version_text(std::string(256, 'a')), std::string(256, 'a'));
  EXPECT_EQ(normalize_version_text(std::string(257, 'a')), std::nullopt);

  for (const char* m : {"git", "nix", "apt", "docker", "nixos", "unknown", "managed-runtime"}) {
    EXPECT_TRUE(is_known_install_method(std::string(m))) << m;
  }
  EXPECT_FALSE(is_known_install_method(std::nullopt));
  EXPECT_FALSE(is_known_install_method(std::string(" git")));

  EXPECT_TRUE(is_receipt_identifier(""));
  EXPECT_TRUE(is_receipt_identifier("Attempt_01-x"));
  EXPECT_TRUE(is_receipt_identifier(std::string(64, 'z')));
  EXPECT_FALSE(is_receipt_identifier(std::string(65, 'z')));
  EXPECT_FALSE(is_receipt_identifier("a b"));
  EXPECT_FALSE(is_receipt_identifier("a.b"));

  EXPECT_TRUE(validate_plan_runtimes({}));
  EXPECT_FALSE(validate_plan_runtimes(std::vector<RuntimePayload>{{"serve", "work", std::nullopt, std::nullopt}}));
  EXPECT_TRUE(validate_plan_runtimes(std::vector<RuntimePayload>{{"serve", "work", "manual", " 2.0 "}}));
}

TEST(UpdateEvidence, TimestampForm) {
  for (const char* ok : {"2026-03-01T08:15:30Z", "2026-03-01t08:15:30Z", "2026-03-01 08:15:30Z",
                         "2026-03-01T08:15:30.123456789+05:30", "2026-03-01T08:15:30-00:00",
                         "2024-02-29T00:00:00Z"}) {
    EXPECT_TRUE(is_evidence_timestamp(ok)) << ok;
  }
  for (const char* bad : {"2024-02-30T00:00:00Z", "2026-03-01T08:15:30 UTC", "2026-03-01T08:15:30 Z",
                          "2026-03-01T08:15:30Z ", " 2026-03-01T08:15:30Z", "2026-03-01T08:15:30+0530",
                          "2026-03-01T08:15:30", "2026-03-01T08:15:30.Z", "2026-03-01T08:15:30z",
                          "2026-03-01T24:00:00Z", "2026-3-01T08:15:30Z", ""}) {
    EXPECT_FALSE(is_evidence_timestamp(bad)) << bad;
  }
  const auto at = parse_evidence_timestamp("2026-03-01T09:15:30+01:00");
  ASSERT_TRUE(at);
  EXPECT_EQ(core::format_rfc3339(*at), "2026-03-01T08:15:30Z");
}

}  // namespace
}  // namespace ombrel::fleet::update_evidence_tests
