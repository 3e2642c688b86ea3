#include "tasks/activity/activity_feed.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "notes_rig.hpp"

namespace ombrel::tasks {
namespace {

using NotesJson = nlohmann::json;

records::Activity notes_feed_record(const std::string& id, std::int64_t unix_seconds, std::uint32_t nanos = 0) {
  records::Activity a;
  a.id = id;
  a.agent_id = "kivo";
  a.activity_type = records::ActivityType::message;
  a.message = "m-" + id;
  a.timestamp.seconds = std::chrono::sys_seconds(std::chrono::seconds(unix_seconds));
  a.timestamp.nanos = nanos;
  return a;
}

struct NotesActivityFeed : ::testing::Test {
  NotesRouteRig rig;
  NotesActivityFeed() {
    register_activity_feed_routes(rig.router, rig.service->store());
    // Held oldest first, with "c" and "d" at the same instant and "b" a
    // nanosecond after "a".
    rig.with_store([](store::AppStore& s) {
      s.activities = {notes_feed_record("a", 1'700'000'000), notes_feed_record("b", 1'700'000'000, 1),
                      notes_feed_record("c", 1'700'000'100), notes_feed_record("d", 1'700'000'100),
                      notes_feed_record("e", 1'700'000'200)};
    });
  }
  std::vector<std::string> ids(const std::string& target) {
    std::vector<std::string> out;
    for (const NotesJson& a : rig.json_of("GET", target)) out.push_back(a["id"]);
    return out;
  }
};

TEST_F(NotesActivityFeed, NewestFirstWithTiesInStoreOrder) {
  EXPECT_EQ(ids("/api/activity"), (std::vector<std::string>{"e", "c", "d", "b", "a"}));
  EXPECT_EQ(ids("/api/activity?limit=2"), (std::vector<std::string>{"e", "c"}));
  EXPECT_EQ(ids("/api/activity?limit=0"), std::vector<std::string>{});
  EXPECT_EQ(ids("/api/activity?limit=50&other=x"), (std::vector<std::string>{"e", "c", "d", "b", "a"}));

  const NotesJson first = rig.json_of("GET", "/api/activity?limit=1")[0];
  EXPECT_EQ(first, NotesJson({{"id", "e"},
                         {"agent_id", "kivo"},
                         {"activity_type", "message"},
                         {"message", "m-e"},
                         {"details", nullptr},
                         {"timestamp", "2023-11-14T22:16:40Z"},
                         {"session_id", nullptr},
                         {"task_id", nullptr}}));
}

TEST_F(NotesActivityFeed, ARefusedLimitIs400FromTheQueryReader) {
  for (const char* query : {"limit=", "limit=-1", "limit=a", "limit=1&limit=2", "limit=18446744073709551616"}) {
    http::Reply reply = rig.call("GET", std::string("/api/activity?") + query);
    EXPECT_EQ(reply.status, 400) << query;
    EXPECT_TRUE(reply.buffered_body().starts_with("Failed to deserialize query string: ")) << reply.buffered_body();
  }
}

TEST(NotesActivityFeedOrder, AnEmptyFeed) {
  EXPECT_EQ(activity_feed_text({}, std::nullopt), "[]");
  EXPECT_EQ(activity_feed_text({}, 3), "[]");
}

}  // namespace
}  // namespace ombrel::tasks
