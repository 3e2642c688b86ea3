#include "chat/supervise/launch_supervision.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <limits>

#include "runs/cancel_registry.hpp"

using namespace ombrel;
using namespace ombrel::chat;

TEST(ProcessCpu, StatLines) {
  struct Case {
    std::string stat;
    std::optional<std::uint64_t> ticks;
  } cases[] = {
      {"123 (my (odd) proc) S 1 2 3 4 5 6 7 8 9 10 40 2 0", 42},
      {"123 (my (odd) proc) S 1 2 3 4 5 6 7 8 9 10 40 2", 42},  // 13 fields is enough
      {"123 (p) S 1 2 3 4 5 6 7 8 9 10 40", std::nullopt},     // 12 fields
      {"123 (p) S 1 2 3 4 5 6 7 8 9 10 18446744073709551615 5 0", std::numeric_limits<std::uint64_t>::max()},
      {"123 (p) S 1 2 3 4 5 6 7 8 9 10 +7 +1 0", 8},
      {"123 (p) S 1 2 3 4 5 6 7 8 9 10 + 1 0", std::nullopt},
      {"123 (p) S 1 2 3 4 5 6 7 8 9 10 -1 1 0", std::nullopt},
      {"123 (p) S 1 2 3 4 5 6 7 8 9 10 18446744073709551616 1 0", std::nullopt},
      {"no name field", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_process_cpu(c.stat), c.ticks) << c.stat;
  EXPECT_TRUE(read_process_cpu(static_cast<int>(::getpid())).has_value());
  EXPECT_FALSE(read_process_cpu(std::nullopt));
  EXPECT_FALSE(read_process_cpu(-5));
}

TEST(RunCancel, NewerRegistrationReceivesTheStop) {
  runs::RunCancelRegistry registry;
  auto first = registry.register_flag("chat-1");
  auto second = registry.register_flag("chat-1");
  auto other = registry.register_flag("chat-2");
  EXPECT_TRUE(registry.request_stop("chat-1"));
  EXPECT_FALSE(first->load());
  EXPECT_TRUE(second->load());
  EXPECT_FALSE(other->load());
  EXPECT_FALSE(registry.request_stop("missing"));

  // The older run finishing leaves the newer run's entry alone.
  EXPECT_FALSE(registry.remove_own("chat-1", first));
  EXPECT_EQ(registry.find("chat-1"), second);
  EXPECT_TRUE(registry.remove_own("chat-1", second));
  EXPECT_EQ(registry.find("chat-1"), nullptr);
  EXPECT_EQ(registry.size(), 1u);
}

TEST(LaunchPredicates, VoiceCoordinatorAndTrimmedDifference) {
  records::Session session;
  EXPECT_FALSE(is_voice_coordinator_session(nullptr));
  EXPECT_FALSE(is_voice_coordinator_session(&session));
  session.source = "voice-coordinator";
  EXPECT_FALSE(is_voice_coordinator_session(&session));
  session.source = "voice-coordinator:call-1";
  EXPECT_TRUE(is_voice_coordinator_session(&session));

  EXPECT_EQ(trimmed_text_differs(std::string(" a "), "a"), false);
  EXPECT_EQ(trimmed_text_differs(std::string("a b"), "a"), true);
  EXPECT_EQ(trimmed_text_differs(std::nullopt, "a"), std::nullopt);
}
