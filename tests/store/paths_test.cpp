#include "store/paths.hpp"

#include "core/env/env_lookup.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace store = ombrel::store;
namespace core = ombrel::core;

TEST(Paths, JoinNeverDoublesTheSeparator) {
  struct Case {
    const char* base;
    const char* joined;
  };
  for (const Case& c : {Case{"/", "/.tovrin"}, Case{"", ".tovrin"}, Case{"/home/op/", "/home/op/.tovrin"},
                        Case{"/home/op", "/home/op/.tovrin"}}) {
    EXPECT_EQ(store::join_path(c.base, ".tovrin"), c.joined) << c.base;
  }
}

TEST(Paths, HomeFallsBackToUserDatabaseWhenUnsetOrNotUtf8) {
  auto from_db = core::resolve_home_dir(std::nullopt);
  ASSERT_TRUE(from_db);
  EXPECT_FALSE(from_db->empty());
  EXPECT_EQ(core::resolve_home_dir(std::string("/ho\xffme")).value_or(""), *from_db);
  EXPECT_EQ(core::resolve_home_dir(std::string("")).value_or("unset"), "") << "an empty HOME is still HOME";
}
