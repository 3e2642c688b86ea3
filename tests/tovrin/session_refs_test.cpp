#include "tovrin/state/session_refs.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>

namespace ombrel::tovrin {
namespace {

TEST(SessionRefs, ChatSessionIdsAndTranscriptNames) {
  for (const char* yes : {"abc", " session_session_abc ", "SESSION_cron_x", "session_crons"}) {
    EXPECT_TRUE(is_chat_session_id(yes)) << yes;
  }
  for (const char* no : {"", "  ", "session_", "session_session_", "cron_1", "session_Cron_1", "CRON_"}) {
    EXPECT_FALSE(is_chat_session_id(no)) << no;
  }
  using Paths = std::array<std::filesystem::path, 2>;
  EXPECT_EQ(list_profile_session_files("/p/sessions", "abc"),
            (Paths{"/p/sessions/abc.json", "/p/sessions/session_abc.json"}));
  EXPECT_EQ(list_profile_session_files("/p/sessions", "session_session_abc"),
            (Paths{"/p/sessions/session_session_abc.json", "/p/sessions/session_abc.json"}));
}

}  // namespace
}  // namespace ombrel::tovrin
