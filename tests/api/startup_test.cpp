// The configuration start-up resolves once: the guards' values and the
// subsystems' settings.

#include "api/startup.hpp"

#include <gtest/gtest.h>

#include "support/layout.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace ombrel::api {
namespace {

TEST(Startup, TheDataFolderGivesTheStorePathAndMustBeAbsolute) {
  test::TempDir dir;
  dir.write("dist/index.html", "<!doctype html>");
  test::ScopedEnv env;
  env.set("HOME", dir.str() + "/home")
      .set("TVO_OWNER_BROKER_CONFIG", "1")
      .set("OMBREL_DIST_DIR", dir.str() + "/dist")
      .unset("TOVRIN_HOME")
      .unset("OMBREL_DEPLOY_ENDPOINT_ENABLED")
      .unset("OMBREL_TEST_DURATION_SCALE");
  for (const char* bad : {"", "data"}) {
    env.set("OMBREL_DATA_DIR", bad);
    auto refused = check_startup_environment();
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message, "OMBREL_DATA_DIR must be an absolute path");
  }
  env.set("OMBREL_DATA_DIR", "/var/ombrel").set("OMBREL_TEST_DURATION_SCALE", "0.25");
  auto config = check_startup_environment();
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->store_path, "/var/ombrel/store.json");
  EXPECT_EQ(config->dist_dir, dir.str() + "/dist");
  EXPECT_EQ(config->duration_scale, 0.25);
}

TEST(Startup, SubsystemSettingsAreReadThroughTheLookup) {
  ServiceConfig config;
  ASSERT_TRUE(resolve_service_settings(config, test::lookup_of({{"HOME", "/home/op"}})));
  ASSERT_TRUE(config.layout);
  EXPECT_EQ(config.layout->root(), "/home/op/.tovrin");
  EXPECT_EQ(config.gateway_registry_path, "/home/op/Library/Application Support/Tovrin/connections.json");
  EXPECT_FALSE(config.live_voice_feature);
  EXPECT_EQ(config.nominatim_url, std::nullopt) << "positions stay on the host";
  EXPECT_TRUE(config.chat_service_transport);
  EXPECT_EQ(config.max_agent_turns, 16u);

  ASSERT_TRUE(resolve_service_settings(config, test::lookup_of({{"HOME", "/home/op"},
                                                                {"TOVRIN_DESKTOP_USER_DATA_DIR", " /desk "},
                                                                {"OM_GPT_LIVE_VOICE_ENABLED", "true"},
                                                                {"OMBREL_NOMINATIM_URL", " http://127.0.0.1:9/ "},
                                                                {"OMBREL_CHAT_TRANSPORT", " CLI "},
                                                                {"OMBREL_MAX_AGENT_TURNS", " 3 "}})));
  EXPECT_EQ(config.gateway_registry_path, "/desk/connections.json");
  EXPECT_TRUE(config.live_voice_feature);
  EXPECT_EQ(config.nominatim_url, "http://127.0.0.1:9/");
  EXPECT_FALSE(config.chat_service_transport);
  EXPECT_EQ(config.max_agent_turns, 3u);
  EXPECT_FALSE(resolve_service_settings(config, test::lookup_of({{"HOME", "/home/op"}, {"OMBREL_MAX_AGENT_TURNS", "0"}})));
}

}  // namespace
}  // namespace ombrel::api
