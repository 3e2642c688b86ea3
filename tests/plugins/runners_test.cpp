// The plugin command runners against the stand-in's `tovrin`, found on PATH as
// the service finds it, each outcome scripted through its control file.

#include "plugins/runners.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/scoped_env.hpp"
#include "support/service_context.hpp"
#include "support/wait.hpp"

namespace ombrel::plugins {
namespace {

using Json = nlohmann::json;
namespace ft = ombrel::test::fake_tovrin;

bool process_gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  return !std::getline(stat, all) || all.substr(all.rfind(')') + 2, 1) == "Z";
}

// An inventory of exactly `size` bytes: one plugin, then white space.
std::string inventory_of_size(std::size_t size) {
  std::string text = R"([{"name": "big", "status": "enabled"}])";
  text.resize(size, ' ');
  return text;
}

class PluginRunners : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [name, value] : platform.env()) env.set(name, value);
    env.set("OMBREL_SESSION_SECRET", "dummy-session-secret");
  }
  void script(const Json& effect) {
    ft::set_rules(platform.home(), Json::array({{{"id", "r"}, {"surface", "cli"}, {"do", effect}}}));
  }
  Json last_call() {
    auto calls = ft::read_calls(platform.home(), "cli", "call");
    return calls.empty() ? Json() : calls.back();
  }
  PluginRunner runner() { return {&context.context().clock, 1.0}; }

  ombrel::test::TestServiceContext context{ombrel::test::TestServiceContext::Time::real};
  ft::FakeTovrin platform;
  ombrel::test::ScopedEnv env;
};

TEST_F(PluginRunners, OutcomeTable) {
  // The inventory's names (or its message), the search's value (or its message).
  using Names = std::vector<std::string>;
  struct Case {
    std::string name;
    Json effect;
    std::variant<Names, std::string_view> inventory;
    std::variant<Json, std::string_view> search;
  };
  const std::string valid =
      R"([{"name": "a", "status": "enabled", "extra": {"k": [1]}, "version": "1.0"}, {"status": "x", "name": "b"}])";
  const std::vector<Case> cases = {
      {"valid", {{"stdout", valid}}, Names{"a", "b"}, Json::parse(valid)},
      {"empty array", {{"stdout", " [ ]\n"}}, Names{}, Json::array()},
      {"an object", {{"stdout", R"({"results": []})"}}, kInventoryMalformed, Json{{"results", Json::array()}}},
      {"empty output", {{"stdout", ""}}, kInventoryMalformed, kSearchMalformed},
      {"no status", {{"stdout", R"([{"name": "a"}])"}}, kInventoryMalformed, Json::array({{{"name", "a"}}})},
      {"a null field", {{"stdout", R"([{"name": "a", "status": "on", "version": null}])"}}, kInventoryMalformed,
       Json::array({{{"name", "a"}, {"status", "on"}, {"version", nullptr}}})},
      {"a repeated key", {{"stdout", R"([{"name": "a", "status": "on", "name": "b"}])"}}, kInventoryMalformed,
       Json::array({{{"name", "b"}, {"status", "on"}}})},
      {"a number field", {{"stdout", R"([{"name": 1, "status": "on"}])"}}, kInventoryMalformed,
       Json::array({{{"name", 1}, {"status", "on"}}})},
      {"text after the array", {{"stdout", "[] x"}}, kInventoryMalformed, kSearchMalformed},
      {"invalid UTF-8", {{"stdout", {{"b64", "W3sibmFtZSI6ICL/IiwgInN0YXR1cyI6ICJvbiJ9XQ=="}}}}, kInventoryMalformed,
       kSearchMalformed},
      {"a number", {{"stdout", " 17 "}}, kInventoryMalformed, Json(17)},
      {"exactly 1 MiB", {{"stdout", inventory_of_size(kPluginOutputLimit)}}, Names{"big"},
       Json::array({{{"name", "big"}, {"status", "enabled"}}})},
      {"one byte more", {{"stdout", inventory_of_size(kPluginOutputLimit + 1)}}, kInventoryTooLarge,
       kSearchTooLarge},
      {"2 MiB, then a hang", Json::array({{{"stdout", {{"bytes", 2 * 1024 * 1024}}}}, {{"hang", true}}}),
       kInventoryTooLarge, kSearchTooLarge},
      {"exit 1", {{"stdout", "[]"}, {"exit", 1}}, kInventoryUnavailable, kSearchFailed},
      {"killed", {{"stdout", "[]"}, {"signal", "KILL"}}, kInventoryUnavailable, kSearchFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.effect);
    auto listed = ombrel::test::run_sync(list_installed_plugins(runner()));
    const Json listed_call = last_call();
    if (const auto* names = std::get_if<Names>(&c.inventory)) {
      ASSERT_TRUE(listed) << listed.error();
      Names got;
      for (const auto& e : *listed) got.push_back(e.name);
      EXPECT_EQ(got, *names);
    } else {
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error(), std::get<std::string_view>(c.inventory));
    }
    auto found = ombrel::test::run_sync(run_plugin_search({"plugins", "search", "q", "--json"}, kPluginCommandLimit,
                                                          runner()));
    const Json search_call = last_call();
    if (const auto* value = std::get_if<Json>(&c.search)) {
      ASSERT_TRUE(found) << found.error();
      EXPECT_EQ(*found, *value);
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error(), std::get<std::string_view>(c.search));
    }
    // No child outlives its call, whatever it did.
    for (const Json* call : {&listed_call, &search_call}) {
      ASSERT_TRUE(call->is_object());
      EXPECT_TRUE(process_gone(call->at("pid").get<int>()));
    }
    EXPECT_EQ(listed_call["argv"], Json::array({listed_call["argv"][0], "plugins", "list", "--json"}));
    EXPECT_EQ(search_call["argv"], Json::array({search_call["argv"][0], "plugins", "search", "q", "--json"}));
  }
}

TEST_F(PluginRunners, EntriesAreLineRedactedAndTheChildGetsNoSecretNorInput) {
  script({{"stdout", Json::array({{{"name", "a\nTOKEN=dummy-abc"},
                                   {"status", "enabled"},
                                   {"description", "uses TOKEN=dummy-abc"},
                                   {"source", "user"}}})
                         .dump()}});
  auto listed = ombrel::test::run_sync(list_installed_plugins(runner()));
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  const auto& entry = listed->front();
  EXPECT_EQ(entry.description.find("dummy-abc"), std::string::npos) << entry.description;
  EXPECT_TRUE(entry.name.starts_with("a\n")) << entry.name;
  EXPECT_EQ(entry.name.find("dummy-abc"), std::string::npos) << entry.name;
  EXPECT_EQ(entry.source, "user");
  EXPECT_EQ(entry.version, "");

  Json call = last_call();
  EXPECT_FALSE(call["env"].contains("OMBREL_SESSION_SECRET"));
  EXPECT_EQ(call["stdin"]["target"], "/dev/null");
  EXPECT_EQ(call["pgid"], call["pid"]);
}

// The deadline counts on the runner's clock, scaled: 30 seconds times 0.5
// pass while the child sleeps, and the child is killed.
TEST_F(PluginRunners, PastTheDeadline) {
  ombrel::test::TestServiceContext manual;
  const PluginRunner slow{&manual.clock(), 0.5};
  script({{"stdout", "[]"}, {"sleep", 120}});
  // Waits for the child named by `word` to have started and the deadline
  // to be waited on, then lets 15 seconds pass; the started child.
  auto expire = [&](std::string_view word) {
    std::optional<Json> started;
    EXPECT_TRUE(ombrel::test::wait_until([&] {
      for (const auto& call : ft::read_calls(platform.home(), "cli", "call")) {
        if (call["argv"].size() > 2 && call["argv"][2] == word) started = call;
      }
      return started && manual.clock().sleeper_count() > 0;
    }));
    manual.clock().advance(std::chrono::seconds(15));
    return started.value_or(Json::object());
  };
  auto listed = std::async(std::launch::async, [&] { return ombrel::test::run_sync(list_installed_plugins(slow)); });
  const Json list_call = expire("list");
  auto listed_result = listed.get();
  ASSERT_FALSE(listed_result);
  EXPECT_EQ(listed_result.error(), kInventoryTimedOut);
  auto found = std::async(std::launch::async, [&] {
    return ombrel::test::run_sync(run_plugin_search({"plugins", "search", "q", "--json"}, kPluginCommandLimit, slow));
  });
  const Json search_call = expire("search");
  auto found_result = found.get();
  ASSERT_FALSE(found_result);
  EXPECT_EQ(found_result.error(), kSearchTimedOut);
  for (const Json* call : {&list_call, &search_call}) {
    ASSERT_TRUE(call->contains("pid"));
    EXPECT_TRUE(process_gone(call->at("pid").get<int>()));
  }
}

TEST_F(PluginRunners, MissingCommand) {
  env.set("PATH", platform.home().home.string() + "/no-bin");
  auto listed = ombrel::test::run_sync(list_installed_plugins(runner()));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), kInventoryUnavailable);
  auto found = ombrel::test::run_sync(run_plugin_search({"plugins", "search", "q", "--json"}, kPluginCommandLimit,
                                                        runner()));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), kSearchUnavailable);
}

}  // namespace
}  // namespace ombrel::plugins
