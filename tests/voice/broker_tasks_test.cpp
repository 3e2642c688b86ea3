#include "voice/broker/broker_tasks.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "broker_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "voice/direct/direct_call_handle.hpp"

namespace ombrel::voice {
namespace {

using test::BrokerFixture;

std::string counter_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(VoiceWatchdog, EndsAnUnseenDirectCallWithoutAnyRequest) {
  BrokerFixture f;
  auto reserved = test::run_sync(f.io, reserve_voice_call(f.state, f.phone, {}, false));
  ASSERT_TRUE(reserved);
  auto call = new_direct_voice_call(VoiceProvider::xai, "eve", "", "",
                                    VoiceCredential{"secret", std::nullopt, "wss://voice.test/"}, f.clock);
  auto handle = std::make_shared<DirectCallHandle>(call, f.clock);
  const std::string id = core::uuid_v4();
  test::run_sync(f.io, register_voice_call(f.state, std::move(*reserved), id, nullptr, handle));
  test::poll(f.io);
  ASSERT_EQ(f.clock.sleeper_count(), 1u);

  for (int second = 1; second < 60; ++second) {
    f.clock.advance(std::chrono::seconds(1));
    test::poll(f.io);
  }
  EXPECT_EQ(f.call_count(), 1u);
  EXPECT_EQ(f.state->free_call_permits(), 3u);
  f.clock.advance(std::chrono::seconds(1));
  test::poll(f.io);
  EXPECT_EQ(f.call_count(), 0u);
  EXPECT_EQ(f.state->free_call_permits(), 4u);
  EXPECT_TRUE(call->stopped.load());
  EXPECT_FALSE(call->credential.has_value());
  // The watchdog ended with its call.
  EXPECT_EQ(f.clock.sleeper_count(), 0u);
}

TEST(VoiceWatchdog, SignsOfLifeKeepADirectCall) {
  BrokerFixture f;
  auto call = new_direct_voice_call(VoiceProvider::gemini, "Puck", "", "", std::nullopt, f.clock);
  DirectCallHandle handle(call, f.clock);
  f.clock.advance(std::chrono::seconds(59));
  EXPECT_TRUE(handle.is_active());
  handle.mark_seen();
  f.clock.advance(std::chrono::seconds(59));
  EXPECT_TRUE(handle.is_active());
  auto queue = test::run_sync(f.io, handle.take_event_queue());
  EXPECT_NE(queue, nullptr);
  EXPECT_EQ(test::run_sync(f.io, handle.take_event_queue()), nullptr);
  test::run_sync(f.io, handle.close());
  EXPECT_FALSE(handle.is_active());
}

TEST(VoiceActiveCallCounter, PublishesTheNumberOfCalls) {
  BrokerFixture f;
  test::TempDir dir;
  const auto path = dir.path() / "voice-active-calls";
  test::detail::spawn_detached(f.io, track_active_voice_calls(dir.path(), f.state));
  test::wait_or_throw([&] { test::poll(f.io); return counter_text(path) == "0\n"; }, "the first count");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);

  // Time moves only once the counter and both watchdogs sleep on it.
  test::wait_or_throw([&] { test::poll(f.io); return f.clock.sleeper_count() == 1; }, "the counter asleep");
  f.admit(f.phone);
  f.admit(f.other_phone);
  test::wait_or_throw([&] { test::poll(f.io); return f.clock.sleeper_count() == 3; }, "every task asleep");
  f.clock.advance(std::chrono::seconds(5));
  test::wait_or_throw([&] { test::poll(f.io); return counter_text(path) == "2\n"; }, "two calls");
}

TEST(VoiceBrokerTasks, EndOnceTheStateIsDropped) {
  BrokerFixture f;
  test::TempDir dir;
  // A data directory that does not exist: every write fails, quietly.
  test::detail::spawn_detached(f.io, track_active_voice_calls(dir.path() / "missing", f.state));
  f.admit(f.phone);
  test::wait_or_throw([&] { test::poll(f.io); return f.clock.sleeper_count() == 2; }, "both tasks asleep");
  f.clock.advance(std::chrono::seconds(5));
  test::wait_or_throw([&] { test::poll(f.io); return f.clock.sleeper_count() == 2; }, "another pass");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));

  f.state.reset();
  f.clock.advance(std::chrono::seconds(5));
  test::wait_or_throw([&] { test::poll(f.io); return f.clock.sleeper_count() == 0; }, "both tasks ended");
}

}  // namespace
}  // namespace ombrel::voice
