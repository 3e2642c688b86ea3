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
    const char* store;
  };
  for (const Case& c : {Case{"/", "/.tovrin/ombrel/store.json"}, Case{"", ".tovrin/ombrel/store.json"},
                        Case{"/home/op/", "/home/op/.tovrin/ombrel/store.json"}}) {
    ScopedEnv env;
    env.set("HOME", c.home).unset("TOVRIN_HOME").unset("OMBREL_DATA_DIR");
    EXPECT_EQ(store::store_json_path(), c.store) << c.home;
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
