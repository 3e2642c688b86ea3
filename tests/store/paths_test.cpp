#include "store/paths.hpp"

#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using ombrel::store::FatalPathError;
using ombrel::test::ScopedEnv;
namespace store = ombrel::store;

TEST(Paths, HomeRootsNeverDoubleTheSeparator) {
  struct Case {
    const char* home;
    const char* agent_root;
    const char* store;
  };
  for (const Case& c : {Case{"/", "/.tovrin", "/.tovrin/ombrel/store.json"},
                        Case{"", ".tovrin", ".tovrin/ombrel/store.json"},
                        Case{"/home/op/", "/home/op/.tovrin", "/home/op/.tovrin/ombrel/store.json"}}) {
    ScopedEnv env;
    env.set("HOME", c.home).unset("TOVRIN_HOME").unset("OMBREL_DATA_DIR");
    EXPECT_EQ(store::resolve_agent_root(), c.agent_root) << c.home;
    EXPECT_EQ(store::store_json_path(), c.store) << c.home;
    EXPECT_EQ(store::skills_dir(), std::string(c.agent_root) + "/skills");
  }
}

TEST(Paths, HomeFallsBackToUserDatabaseWhenUnsetOrNotUtf8) {
  ScopedEnv env;
  env.unset("HOME");
  const std::string from_db = store::home_dir();
  EXPECT_FALSE(from_db.empty());
  env.set("HOME", "/ho\xffme");
  EXPECT_EQ(store::home_dir(), from_db);
}

TEST(Paths, AgentRootResolvers) {
  struct Case {
    const char* tovrin_home;
    const char* root;       // resolve_agent_root
    const char* home_dir;   // resolve_agent_home_dir; "" means HOME/.tovrin
  };
  const Case cases[] = {
      {"/srv/agent/profiles/work", "/srv/agent", ""},
      {"/srv/agent/profiles/work/", "/srv/agent", ""},
      {"/profiles/work", "/", ""},
      {"/srv/agent/skills/x", "/srv/agent/skills/x", ""},
      {"/x/.tovrin/profiles/work", "/x/.tovrin", "/x/.tovrin"},
      {"/x/.tovrin/", "/x/.tovrin/", "/x/.tovrin/"},
      {"/x/.tovrin/skills/foo", "/x/.tovrin/skills/foo", "/x/.tovrin"},
      {"agent/.tovrin", "/h/.tovrin", "agent/.tovrin"},
      {"/x/.Tovrin", "/x/.Tovrin", ""},
      {"", "/h/.tovrin", ""},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    env.set("HOME", "/h").set("TOVRIN_HOME", c.tovrin_home);
    EXPECT_EQ(store::resolve_agent_root(), c.root) << c.tovrin_home;
    EXPECT_EQ(store::resolve_agent_home_dir(), *c.home_dir ? c.home_dir : "/h/.tovrin") << c.tovrin_home;
  }
}

TEST(Paths, DataAndDistDirectories) {
  ScopedEnv env;
  env.set("HOME", "/h").unset("OMBREL_DATA_DIR").unset("OMBREL_DIST_DIR");
  EXPECT_EQ(store::data_dir("/h"), "/h/.tovrin/ombrel");
  EXPECT_EQ(store::dist_dir(), "/h/repos/tovrin-ombrel/dist");

  for (const char* bad : {"", "data"}) {
    env.set("OMBREL_DATA_DIR", bad);
    try {
      store::data_dir("/h");
      ADD_FAILURE() << "accepted " << bad;
    } catch (const FatalPathError& e) {
      EXPECT_EQ(e.message, "OMBREL_DATA_DIR must be an absolute path");
    }
  }
  env.set("OMBREL_DATA_DIR", "/var/ombrel");
  EXPECT_EQ(store::store_json_path(), "/var/ombrel/store.json");
  for (const char* any : {"", "relative/dist", "/abs"}) {
    env.set("OMBREL_DIST_DIR", any);
    EXPECT_EQ(store::dist_dir(), any);
  }
}
