#include "store/persist/load.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/time/clock.hpp"
#include "store/app_store.hpp"
#include "store/persist/save.hpp"
#include "store/store_writes.hpp"
#include "store_fixture.hpp"

namespace store = ombrel::store;
namespace fs = std::filesystem;
using ombrel::core::ManualClock;
using ombrel::test::StoreEnv;
using ombrel::test::file_exists;
using ombrel::test::mode_of;
using ombrel::test::slurp;

namespace {

constexpr std::string_view kEmptyStoreBytes =
    R"({"config":{"theme":"tovrin-official","tovrin_url":"http://127.0.0.1:8642","auto_connect":true,)"
    R"("notifications_enabled":true,"activity_log_max_entries":1000,"default_agent_id":null,)"
    R"("sidebar_collapsed":false,"model_default_provider":"kimi-coding","model_default_model":"kimi-k2.7-code",)"
    R"("model_fallback_provider":"openai-codex","model_fallback_model":"gpt-5.5","model_fallbacks":[]},)"
    R"("agents":{},"sessions":{},"messages":{},"chat_runs":{},"chat_steering":{},"task_activity_runs":{},)"
    R"("task_activity_events":{},"tasks":{},"activities":[],"notes":{},"instances":{},"groups":{},)"
    R"("cron_jobs":{},"cron_runs":[],"rules":{}})";

std::string nested(int levels) {
  // The top-level object is the first level.
  return R"({"old":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

}  // namespace

TEST(StoreFile, EmptyStoreIsWrittenInFixedOrderWithoutRunEventsOrNewline) {
  EXPECT_EQ(store::serialize_app_store(store::default_app_store()), kEmptyStoreBytes);
  StoreEnv env;
  ASSERT_TRUE(store::save_store(*env.service, store::default_app_store()));
  EXPECT_EQ(slurp(env.store_path), kEmptyStoreBytes);
}

TEST(StoreFile, ReadingRules) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: loads
  };
  const Case cases[] = {
      {"{}", nullptr},
      {R"({"Config":{"theme":"x"},"legacy_table":[1,2]})", nullptr},
      {R"({"config":null})", "invalid type: null, expected struct AppConfig"},
      {R"({"agents":[]})", "invalid type"},
      {R"({"activities":{}})", "invalid type"},
      {R"({"notes":{},"notes":{}})", "duplicate field `notes`"},
      {"{} \r\n\t", nullptr},
      {"{} {}", "trailing characters"},
      {"", "EOF while parsing a value"},
  };
  for (const Case& c : cases) {
    auto got = store::deserialize_app_store(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().text();
      EXPECT_EQ(store::serialize_app_store(*got), kEmptyStoreBytes) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_NE(got.error().message.find(c.error), std::string::npos) << c.text << ": " << got.error().message;
    }
  }
}

TEST(StoreFile, ConfigPresentButEmptyHasNoAgentPlatformUrlAndLaterAgentWins) {
  auto got = store::deserialize_app_store(
      R"({"config":{},"agents":{"a":{"id":"1","name":"n","state":"idle","sub_agents_active":0,)"
      R"("last_seen":"2024-01-01T00:00:00Z","uptime_seconds":0,"message_count":0,"tool_calls_count":0,)"
      R"("capabilities":[]},"a":{"id":"2","name":"n","state":"idle","sub_agents_active":0,)"
      R"("last_seen":"2024-01-01T00:00:00Z","uptime_seconds":0,"message_count":0,"tool_calls_count":0,)"
      R"("capabilities":[]}}})");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_FALSE(got->config.tovrin_url.has_value());
  ASSERT_EQ(got->agents.size(), 1u);
  EXPECT_EQ(got->agents.at("a").id, "2");
}

TEST(StartupLoad, FixtureTable) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    bool folder;
    // Expected outcome: empty means loads; otherwise a part of the message.
    std::string error;
    bool quarantined;
  };
  const Case cases[] = {
      {"missing", std::nullopt, false, "", false},
      {"empty", std::string(), false, "failed to parse (json: EOF while parsing a value at line 1 column 0)", true},
      {"trailing text", std::string("{}x"), false, "failed to parse (json: trailing characters at line 1 column 3)",
       true},
      {"byte-order mark", std::string("\xEF\xBB\xBF{}"), false, "failed to parse (json: ", true},
      {"not UTF-8", std::string("{\"x\":\"\xff\"}"), false,
       "is unreadable (io: stream did not contain valid UTF-8); refusing to start with an empty in-memory store "
       "because a later persist would overwrite it",
       false},
      {"folder", std::nullopt, true, "is unreadable (io: not a regular file)", false},
      {"depth 127", nested(127), false, "", false},
      {"depth 128", nested(128), false, "recursion limit exceeded", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreEnv env;
    fs::create_directories(env.data);
    if (c.content) env.dir.write("data/store.json", *c.content);
    if (c.folder) fs::create_directories(env.store_path);
    ManualClock clock{ManualClock::WallTime(std::chrono::seconds(1'712'345'678))};

    auto got = store::load_store_at(env.store_path, clock, env.registry());
    const std::string copy = env.data + "/store.json.corrupt-1712345678";
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(store::serialize_app_store(*got), kEmptyStoreBytes);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().message.starts_with("store at " + env.store_path + " ")) << got.error().message;
      EXPECT_NE(got.error().message.find(c.error), std::string::npos) << got.error().message;
    }
    EXPECT_EQ(file_exists(copy), c.quarantined);
    if (c.quarantined) {
      EXPECT_TRUE(got.error().message.ends_with("; original bytes quarantined at " + copy)) << got.error().message;
      EXPECT_EQ(slurp(copy), *c.content);
      EXPECT_EQ(slurp(env.store_path), *c.content) << "the store file stays in place";
      EXPECT_EQ(mode_of(copy), 0600u);
    }
    // Loading never writes the store, nor anything beside it but the copy.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(env.data)) ++entries;
    EXPECT_EQ(entries, (c.content || c.folder ? 1u : 0u) + (c.quarantined ? 1u : 0u));
  }
}

TEST(StartupLoad, QuarantineCopyReplacesOneOfTheSameSecondAndReportsAFailedCopy) {
  StoreEnv env;
  env.dir.write("data/store.json", "{");
  ManualClock clock{ManualClock::WallTime(std::chrono::seconds(5))};
  ASSERT_FALSE(store::load_store_at(env.store_path, clock, env.registry()));
  env.dir.write("data/store.json", "[");
  ASSERT_FALSE(store::load_store_at(env.store_path, clock, env.registry()));
  EXPECT_EQ(slurp(env.data + "/store.json.corrupt-5"), "[");

  // Before 1970 the stamp is 0; a copy that cannot be made is reported.
  EXPECT_EQ(store::quarantine_copy_path("/d/store.json", ManualClock::WallTime(std::chrono::seconds(-3))),
            "/d/store.json.corrupt-0");
  fs::remove(env.data + "/store.json.corrupt-5");
  fs::create_directories(env.data + "/store.json.corrupt-5/blocker");
  auto got = store::load_store_at(env.store_path, clock, env.registry());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.ends_with("; QUARANTINE COPY FAILED (Is a directory (os error 21)) \u2014 " +
                                            env.store_path + " still holds the original bytes"))
      << got.error().message;
}

TEST(StartupLoad, FifoOrDeviceInPlaceOfTheStoreIsRefusedAtOnce) {
  // Neither hangs the start (a FIFO nobody writes) nor fills the memory (a
  // device that never ends).
  for (bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "FIFO" : "link to /dev/zero");
    StoreEnv env;
    fs::create_directories(env.data);
    if (fifo) {
      ASSERT_EQ(::mkfifo(env.store_path.c_str(), 0600), 0);
    } else {
      fs::create_symlink("/dev/zero", env.store_path);
    }
    auto got = store::load_store_at(env.store_path, ManualClock{}, env.registry());
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message.find("is unreadable (io: not a regular file)"), std::string::npos)
        << got.error().message;
  }
}

TEST(StartupLoad, ParseFailureDescriptionIsRedactedButKeepsThePath) {
  StoreEnv env;
  env.dir.write("data/store.json", R"({"config":{"theme":"Bearer abcdefghijklmnop","auto_connect":"sk-abcdefgh1234"}})");
  auto got = store::load_store_at(env.store_path, ombrel::core::real_clock(), env.registry());
  ASSERT_FALSE(got);
  const std::string& m = got.error().message;
  EXPECT_EQ(m.find("sk-abcdefgh1234"), std::string::npos) << m;
  EXPECT_NE(m.find("[REDACTED]"), std::string::npos) << m;
  EXPECT_TRUE(m.starts_with("store at " + env.store_path + " failed to parse (json: invalid type: ")) << m;
}

TEST(StartupLoad, RemovesTempFilesOfInterruptedSaves) {
  StoreEnv env;
  env.dir.write("data/store.json", "{}");
  env.dir.write("data/store.json.tmp-0123456789abcdef", "{\"half");
  env.dir.write("data/store.json.tmpfile", "unrelated");
  auto got = store::load_store_at(env.store_path, ombrel::core::real_clock(), env.registry());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_FALSE(file_exists(env.data + "/store.json.tmp-0123456789abcdef"));
  EXPECT_TRUE(file_exists(env.data + "/store.json.tmpfile"));
}
