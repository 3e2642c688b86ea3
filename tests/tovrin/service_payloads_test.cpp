#include "tovrin/agent_service/service_payloads.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrel::tovrin {
namespace {

using Json = nlohmann::json;

TEST(ServiceToolNamesTest, SelectedToolsetsOnlyInOrder) {
  struct Case {
    std::string name;
    Json result;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"browser then another",
       {{"toolsets",
         {{{"name", "browser"}, {"tools", {"open", 3, "click"}}}, {{"name", "files"}, {"tools", {"read"}}}}}},
       {"open", "click"}},
      {"several selected",
       {{"toolsets",
         {{{"name", "a2a"}, {"tools", {"ask"}}},
          {{"name", "image_gen"}, {"tools", Json::array()}},
          {{"name", "computer_use"}, {"tools", {"screen"}}},
          {{"name", "connections"}, {"tools", "not a list"}},
          {{"name", "Browser"}, {"tools", {"x"}}}}}},
       {"ask", "screen"}},
      {"toolsets not a list", {{"toolsets", {{"name", "browser"}}}}, {}},
      {"not an object", Json::array(), {}},
      {"name not text", {{"toolsets", {{{"name", 1}, {"tools", {"x"}}}, "browser"}}}, {}},
  };
  for (const auto& c : cases) {
    ServiceToolNames names(c.result);
    std::vector<std::string> got;
    while (auto n = names.next()) got.push_back(*n);
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_FALSE(names.next().has_value()) << c.name;
  }
}

TEST(ServiceFallbacks, TextThenPayloadMember) {
  EXPECT_EQ(fallback_summary_text("given", {{"summary", "s"}}), "given");
  EXPECT_EQ(fallback_summary_text(std::nullopt, {{"summary", "s"}}), "s");
  EXPECT_EQ(fallback_summary_text(std::nullopt, {{"summary", 3}}), std::nullopt);
  EXPECT_EQ(fallback_summary_text(std::nullopt, Json::array()), std::nullopt);
  EXPECT_EQ(fallback_failure_reason(std::nullopt, {{"failure_reason", "quota"}, {"summary", "s"}}), "quota");
  EXPECT_EQ(fallback_failure_reason(std::nullopt, {{"summary", "s"}}), std::nullopt);
}

}  // namespace
}  // namespace ombrel::tovrin
