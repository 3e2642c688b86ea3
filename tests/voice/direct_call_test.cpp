#include "voice/direct/direct_call.hpp"

#include <gtest/gtest.h>

namespace ombrel::voice {
namespace {

TEST(DirectVoiceCall, StartsWithABoundedQueueTakenOnceAndALowStopSignal) {
  core::ManualClock clock;
  auto call = new_direct_voice_call(VoiceProvider::xai, "ara", "instr", "instr + history",
                                    VoiceCredential{"t", 1700000000, "wss://voice.test/"}, clock);
  EXPECT_EQ(call->provider, VoiceProvider::xai);
  EXPECT_EQ(call->voice, "ara");
  EXPECT_EQ(call->prompt, "instr + history");
  EXPECT_EQ(call->credential, (VoiceCredential{"t", 1700000000, "wss://voice.test/"}));
  EXPECT_FALSE(call->stopped);
  EXPECT_FALSE(call->transport_ticket || call->transport_claimed);
  EXPECT_EQ(call->transcript_lines, 0u);
  EXPECT_EQ(call->credential_requests, 0u);
  EXPECT_EQ(call->last_activity, clock.mono_now());

  for (std::size_t i = 0; i < kVoiceQueueCapacity; ++i) {
    VoiceQueueItem item = VoiceTranscriptItem{"user", "line"};
    ASSERT_EQ(call->sender->try_send(std::move(item)), core::TrySend::kSent) << i;
  }
  VoiceQueueItem extra = VoiceHandoffItem{"h1", "book it"};
  EXPECT_EQ(call->sender->try_send(std::move(extra)), core::TrySend::kFull);

  auto receiver = call->take_receiver();
  ASSERT_EQ(receiver, call->sender) << "both ends of one queue";
  EXPECT_EQ(call->take_receiver(), nullptr) << "taken out once";

  auto watcher = call->subscribe_stop();
  EXPECT_FALSE(watcher.value());
  call->stop_signal.set(true);
  EXPECT_TRUE(watcher.value());
  EXPECT_TRUE(call->subscribe_stop().value()) << "a later subscriber sees the latest value";
}

}  // namespace
}  // namespace ombrel::voice
