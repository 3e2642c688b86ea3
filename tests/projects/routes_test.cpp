#include "projects/routes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "json/codec.hpp"

namespace ombrel::projects {
namespace {

using Json = nlohmann::json;

TEST(ProjectsDocuments, EachFailureKindAsUnavailableAndAsStale) {
  const struct {
    ProjectsFailure kind;
    const char* status;
    const char* code;
    const char* message;
  } cases[] = {
      {ProjectsFailure::unsupported, "unsupported", "unsupported_rpc",
       "This Tovrin runtime does not support the read-only Projects RPC contract."},
      {ProjectsFailure::unreachable, "unreachable", "unreachable_gateway",
       "The selected Tovrin gateway could not be reached."},
      {ProjectsFailure::permission_denied, "permission_denied", "permission_denied",
       "The selected Tovrin gateway denied read-only Projects access."},
      {ProjectsFailure::malformed, "unsupported", "malformed_rpc",
       "Tovrin returned a Projects response that Ombrel could not safely read."},
      {ProjectsFailure::oversized, "unsupported", "oversized_rpc",
       "Tovrin returned a Projects response larger than the read-only safety bounds."},
  };
  const records::GatewayProfileRef ref{"gw", "p"};
  const std::string long_time = "2026-12-18T09:00:00.123456789+00:00" + std::string(40, '9');
  for (const auto& c : cases) {
    const Json doc = Json::parse(json::to_text(projects_unavailable_result(ref, c.kind, long_time)));
    EXPECT_EQ(doc["status"], c.status);
    EXPECT_EQ(doc["supported"], false);
    EXPECT_EQ(doc["read_only"], true);
    EXPECT_TRUE(doc["stale_reason"].is_null());
    EXPECT_EQ(doc["warning"], (Json{{"code", c.code}, {"message", c.message}}));
    EXPECT_EQ(doc["generated_at"], long_time.substr(0, 64));
    EXPECT_EQ(doc["effective_context"], (Json{{"gateway_id", "gw"}, {"profile_name", "p"}}));

    ProjectsObservabilityReply stored;
    stored.status = records::ProjectsStatus::ready;
    stored.supported = true;
    stored.effective_context = ref;
    stored.bounds.truncated = true;
    ProjectRow row;
    row.id = "x";
    stored.projects.push_back(row);
    stored.generated_at = "2026-01-01T00:00:00+00:00";
    const Json stale = Json::parse(json::to_text(projects_stale_result(stored, c.kind)));
    EXPECT_EQ(stale["status"], "stale");
    EXPECT_EQ(stale["stale"], true);
    EXPECT_EQ(stale["supported"], true);
    EXPECT_EQ(stale["stale_reason"], c.code);
    EXPECT_EQ(stale["warning"],
              (Json{{"code", "stale_source"},
                    {"message", "Live Projects data is unavailable; showing the last bounded snapshot."}}));
    EXPECT_EQ(stale["generated_at"], "2026-01-01T00:00:00+00:00");
    EXPECT_EQ(stale["bounds"]["truncated"], true);
    EXPECT_EQ(stale["projects"].size(), 1u);
  }
  // A ready document writes its absent members as null.
  ProjectsObservabilityReply ready;
  const std::string text = json::to_text(ready);
  EXPECT_NE(text.find(R"("stale_reason":null)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("warning":null)"), std::string::npos) << text;
  EXPECT_EQ(projects_snapshot_key("gw", "p"), std::string("gw\0p", 4));
}

}  // namespace
}  // namespace ombrel::projects
