// The doctor's contract as this service reads it: a generator of valid
// documents and a table of mutations, each refused or accepted as a whole;
// the failure reports and the status rules.

#include "plugins/doctor/doctor_contract.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "plugins/doctor/doctor_report.hpp"

namespace ombrel::plugins {
namespace {

using DocJson = nlohmann::ordered_json;
using records::PluginHealthStatus;

const core::Clock::WallTime kContractNow{std::chrono::seconds(1'700'000'000)};
const std::string kDocHex(64, 'a');

DocJson doc_stages(const std::string& odd_status = "ok") {
  DocJson out = DocJson::array();
  for (const char* name : {"manifest", "import", "resolve", "register", "dependencies", "capability_consent",
                           "contract_checks", "teardown"}) {
    out.push_back({{"stage", name}, {"status", "ok"}, {"duration_ms", 12}});
  }
  out[3]["status"] = odd_status;
  return out;
}

DocJson doc_plugin(const std::string& id = "alpha") {
  return {{"id", id},
          {"digest", kDocHex},
          {"source", "local"},
          {"version", "1.2.3"},
          {"enabled", true},
          {"declared_capabilities", DocJson::array({"network"})},
          {"consent_state", "granted"},
          {"dependency_state", "satisfied"},
          {"actual_registrations", DocJson::array({"tool:alpha.run"})},
          {"stages", doc_stages()}};
}

DocJson doc_contract() {
  return {{"schema_version", 1},
          {"runtime_sha", std::string(40, 'F')},
          {"profile_config_generation", kDocHex},
          {"plugins", DocJson::array({doc_plugin("alpha"), doc_plugin("beta")})}};
}

std::expected<records::PluginHealthReport, DoctorRefusal> parse_doc(const std::string& text) {
  return parse_doctor_report(text, kContractNow);
}

TEST(DoctorContract, ValidDocumentBecomesAnOkReport) {
  auto report = parse_doc(doc_contract().dump());
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->schema_version, 1u);
  EXPECT_EQ(report->status, PluginHealthStatus::healthy);
  EXPECT_EQ(report->diagnostic_code, "ok");
  EXPECT_EQ(report->generated_at, "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(report->stale_at, "2023-11-14T22:28:20+00:00");
  EXPECT_EQ(report->runtime_sha, std::string(40, 'F'));
  EXPECT_EQ(report->profile_config_generation, kDocHex);
  EXPECT_TRUE(report->plugin_digest.empty());
  EXPECT_TRUE(report->cache_key.empty());
  EXPECT_EQ(report->isolation_note, kDoctorRanNote);
  ASSERT_EQ(report->plugins.size(), 2u);
  EXPECT_EQ(report->plugins[1].id, "beta");
  EXPECT_EQ(report->plugins[0].stages[3].stage, "register");
  EXPECT_EQ(report->plugins[0].stages[3].duration_ms, 12u);
  EXPECT_EQ(report->plugins[0].status, PluginHealthStatus::healthy);

  DocJson empty = doc_contract();
  empty["plugins"] = DocJson::array();
  auto none = parse_doc("  \n" + empty.dump() + " \t\r\n");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->status, PluginHealthStatus::healthy);
  EXPECT_TRUE(none->plugins.empty());
}

TEST(DoctorContract, ArrayFormReadsInFieldOrder) {
  DocJson stage_rows = DocJson::array();
  for (const auto& s : doc_stages()) stage_rows.push_back(DocJson::array({s["stage"], s["status"], s["duration_ms"]}));
  DocJson p = doc_plugin();
  DocJson plugin_row = DocJson::array({p["id"], p["digest"], p["source"], p["version"], p["enabled"],
                                 p["declared_capabilities"], p["consent_state"], p["dependency_state"],
                                 p["actual_registrations"], stage_rows});
  DocJson doc = DocJson::array({1, kDocHex, kDocHex, DocJson::array({plugin_row})});
  auto report = parse_doc(doc.dump());
  ASSERT_TRUE(report.has_value());
  ASSERT_EQ(report->plugins.size(), 1u);
  EXPECT_EQ(report->plugins[0].id, "alpha");
  EXPECT_EQ(report->plugins[0].stages.size(), 8u);
  // One value short, or one too many, is refused.
  DocJson short_doc = DocJson::array({1, kDocHex, kDocHex});
  EXPECT_EQ(parse_doc(short_doc.dump()).error(), DoctorRefusal::invalid);
  doc.push_back(1);
  EXPECT_EQ(parse_doc(doc.dump()).error(), DoctorRefusal::invalid);
}

struct ContractMutation {
  const char* name;
  std::function<void(DocJson&)> change;
  std::optional<DoctorRefusal> refusal;  // none: accepted
};

TEST(DoctorContract, MutationTable) {
  auto cap = [](const std::string& text) { return [text](DocJson& d) { d["plugins"][0]["declared_capabilities"] = {text}; }; };
  const std::vector<ContractMutation> table = {
      {"schema 2", [](DocJson& d) { d["schema_version"] = 2; }, DoctorRefusal::unsupported_version},
      {"schema 2 and an unknown key", [](DocJson& d) { d["schema_version"] = 2; d["extra"] = 1; }, DoctorRefusal::invalid},
      {"schema 1.0", [](DocJson& d) { d["schema_version"] = 1.0; }, DoctorRefusal::invalid},
      {"schema past u32", [](DocJson& d) { d["schema_version"] = 4294967297ull; }, DoctorRefusal::invalid},
      {"schema negative", [](DocJson& d) { d["schema_version"] = -1; }, DoctorRefusal::invalid},
      {"sha 64", [](DocJson& d) { d["runtime_sha"] = kDocHex; }, std::nullopt},
      {"sha 63", [](DocJson& d) { d["runtime_sha"] = std::string(63, 'a'); }, DoctorRefusal::invalid},
      {"sha 65", [](DocJson& d) { d["runtime_sha"] = std::string(65, 'a'); }, DoctorRefusal::invalid},
      {"sha not hex", [](DocJson& d) { d["runtime_sha"] = std::string(39, 'a') + "g"; }, DoctorRefusal::invalid},
      {"generation 40", [](DocJson& d) { d["profile_config_generation"] = std::string(40, 'a'); }, DoctorRefusal::invalid},
      {"missing key", [](DocJson& d) { d.erase("plugins"); }, DoctorRefusal::invalid},
      {"plugin unknown key", [](DocJson& d) { d["plugins"][0]["extra"] = 1; }, DoctorRefusal::invalid},
      {"plugin enabled as text", [](DocJson& d) { d["plugins"][0]["enabled"] = "true"; }, DoctorRefusal::invalid},
      {"7 stages", [](DocJson& d) { d["plugins"][0]["stages"].erase(7); }, DoctorRefusal::invalid},
      {"9 stages", [](DocJson& d) { d["plugins"][0]["stages"].push_back(doc_stages()[0]); }, DoctorRefusal::invalid},
      {"a stage twice", [](DocJson& d) { d["plugins"][0]["stages"][7]["stage"] = "manifest"; }, DoctorRefusal::invalid},
      {"unknown stage status", [](DocJson& d) { d["plugins"][0]["stages"][0]["status"] = "fine"; }, DoctorRefusal::invalid},
      {"duration 60000", [](DocJson& d) { d["plugins"][0]["stages"][0]["duration_ms"] = 60000; }, std::nullopt},
      {"duration 60001", [](DocJson& d) { d["plugins"][0]["stages"][0]["duration_ms"] = 60001; }, DoctorRefusal::invalid},
      {"capability network", cap("network"), std::nullopt},
      {"capability read.Secrets", cap("read.Secrets"), DoctorRefusal::invalid},
      {"capability api_token", cap("api_token"), DoctorRefusal::invalid},
      {"capability my.env", cap("my.env"), DoctorRefusal::invalid},
      {"capability of 160", cap(std::string(160, 'c')), std::nullopt},
      {"capability of 161", cap(std::string(161, 'c')), DoctorRefusal::invalid},
      {"capability a/b", cap("a/b"), DoctorRefusal::invalid},
      {"registration AUTHORIZATION",
       [](DocJson& d) { d["plugins"][0]["actual_registrations"] = {"x.AUTHORIZATION"}; }, DoctorRefusal::invalid},
      {"id of 129", [](DocJson& d) { d["plugins"][0]["id"] = std::string(129, 'i'); }, DoctorRefusal::invalid},
      {"empty source", [](DocJson& d) { d["plugins"][0]["source"] = ""; }, DoctorRefusal::invalid},
      {"consent unknown", [](DocJson& d) { d["plugins"][0]["consent_state"] = "maybe"; }, DoctorRefusal::invalid},
      {"257 plugins", [](DocJson& d) { d["plugins"] = DocJson::array(); for (int i = 0; i < 257; ++i) d["plugins"].push_back(doc_plugin()); },
       DoctorRefusal::invalid},
  };
  for (const auto& m : table) {
    DocJson doc = doc_contract();
    m.change(doc);
    auto report = parse_doc(doc.dump());
    if (m.refusal) {
      ASSERT_FALSE(report.has_value()) << m.name;
      EXPECT_EQ(report.error(), *m.refusal) << m.name;
    } else {
      EXPECT_TRUE(report.has_value()) << m.name;
    }
  }
}

TEST(DoctorContract, TextOutsideTheValueAndSizeAreRefused) {
  const std::string doc = doc_contract().dump();
  EXPECT_EQ(parse_doc(doc + " x").error(), DoctorRefusal::invalid);
  EXPECT_EQ(parse_doc(doc + doc).error(), DoctorRefusal::invalid);
  EXPECT_EQ(parse_doc("").error(), DoctorRefusal::invalid);
  EXPECT_EQ(parse_doc("not json").error(), DoctorRefusal::invalid);
  // A repeated key is refused even with the same value.
  EXPECT_EQ(parse_doc(R"({"schema_version":1,"schema_version":1,"runtime_sha":")" + kDocHex +
                  R"(","profile_config_generation":")" + kDocHex + R"(","plugins":[]})")
                .error(),
            DoctorRefusal::invalid);
  std::string padded = doc;
  padded.resize(kDoctorOutputLimit, ' ');
  EXPECT_TRUE(parse_doc(padded).has_value());
  padded.push_back(' ');
  EXPECT_EQ(parse_doc(padded).error(), DoctorRefusal::too_large);
}

TEST(DoctorContract, StatusFromStagesAndReport) {
  const auto status_of = [](const std::string& odd) {
    DocJson doc = doc_contract();
    doc["plugins"][1]["stages"] = doc_stages(odd);
    auto report = parse_doc(doc.dump());
    EXPECT_TRUE(report.has_value()) << odd;
    return std::pair{report->plugins[1].status, report->status};
  };
  EXPECT_EQ(status_of("warning"), std::pair(PluginHealthStatus::warning, PluginHealthStatus::warning));
  for (const char* failing : {"error", "crash", "denied", "missing", "timeout", "undeclared_registration"}) {
    EXPECT_EQ(status_of(failing), std::pair(PluginHealthStatus::failed, PluginHealthStatus::failed)) << failing;
  }
  // A failure outweighs a warning elsewhere in the plugin.
  std::vector<records::PluginHealthStage> mixed(8, {"x", "warning", 0});
  mixed[5].status = "denied";
  EXPECT_EQ(plugin_status_from_stages(mixed), PluginHealthStatus::failed);
}

TEST(DoctorReport, FailureReports) {
  using C = DoctorFailureCode;
  const std::vector<std::tuple<C, const char*, PluginHealthStatus>> table = {
      {C::timeout, "timeout", PluginHealthStatus::diagnostic_error},
      {C::crash, "crash", PluginHealthStatus::diagnostic_error},
      {C::output_flood, "output_flood", PluginHealthStatus::diagnostic_error},
      {C::isolation_unavailable, "isolation_unavailable", PluginHealthStatus::unavailable},
      {C::spawn_denied, "spawn_denied", PluginHealthStatus::diagnostic_error},
      {C::unsupported_contract, "unsupported_contract", PluginHealthStatus::unavailable},
      {C::diagnostic_error, "diagnostic_error", PluginHealthStatus::diagnostic_error},
  };
  const core::Clock::WallTime at = kContractNow + std::chrono::milliseconds(250);
  for (const auto& [code, text, status] : table) {
    const auto report = build_failure_report(code, at);
    EXPECT_EQ(report.diagnostic_code, text);
    EXPECT_EQ(report.status, status) << text;
    EXPECT_EQ(report.schema_version, 1u);
    EXPECT_EQ(report.generated_at, "2023-11-14T22:13:20.250+00:00");
    EXPECT_EQ(report.stale_at, report.generated_at);
    EXPECT_TRUE(report.runtime_sha.empty() && report.plugin_digest.empty() && report.cache_key.empty() &&
                report.profile_config_generation.empty() && report.plugins.empty());
    EXPECT_EQ(report.isolation_note, kDoctorNotRunNote);
  }
}

}  // namespace
}  // namespace ombrel::plugins
