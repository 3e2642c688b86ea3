#include "store/logs/activity.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store_fixture.hpp"

namespace store = ombrel::store;
namespace records = ombrel::records;
using ombrel::test::at;

namespace {

records::Activity activity(const std::string& id, std::string message = "did a thing") {
  records::Activity a;
  a.id = id;
  a.agent_id = "kivo";
  a.activity_type = records::ActivityType::tool_call;
  a.message = std::move(message);
  a.timestamp = at(1'700'000'000);
  return a;
}

std::vector<std::string> ids(const store::AppStore& s) {
  std::vector<std::string> out;
  for (const auto& a : s.activities) out.push_back(a.id);
  return out;
}

}  // namespace

TEST(ActivityRecords, ListIsTrimmedFromTheFrontToTheConfiguredLimit) {
  store::AppStore s;
  s.config.activity_log_max_entries = 3;
  for (const char* id : {"1", "2", "3", "4"}) store::redact_record_fields(s, activity(id));
  EXPECT_EQ(ids(s), (std::vector<std::string>{"2", "3", "4"}));

  s.config.activity_log_max_entries = 0;
  store::redact_record_fields(s, activity("5"));
  EXPECT_TRUE(s.activities.empty());

  s.config.activity_log_max_entries = 1000;
  for (int i = 0; i < 20; ++i) store::redact_record_fields(s, activity(std::to_string(i)));
  s.config.activity_log_max_entries = 10;
  store::redact_record_fields(s, activity("last"));
  ASSERT_EQ(s.activities.size(), 10u);
  EXPECT_EQ(s.activities.front().id, "11");
  EXPECT_EQ(s.activities.back().id, "last");
}

TEST(ActivityRecords, MessageAndDetailStringsAreRedactedMemberNamesAreNot) {
  store::AppStore s;
  auto a = activity("1", "used api_key=sk-abcdefgh12345678");
  a.details = ombrel::json::parse(R"({"Bearer x":{"list":["ok","Bearer abcdefghij"]},"n":2})").value();
  store::redact_record_fields(s, a);
  store::redact_record_fields(s, activity("2"));
  ASSERT_EQ(s.activities.size(), 2u);
  EXPECT_EQ(s.activities[0].message.find("sk-abcdefgh12345678"), std::string::npos) << s.activities[0].message;
  EXPECT_EQ(ombrel::json::dump(*s.activities[0].details), R"({"Bearer x":{"list":["ok","[REDACTED]"]},"n":2})");
  EXPECT_FALSE(s.activities[1].details.has_value());
  EXPECT_EQ(s.activities[1].message, "did a thing");
}

TEST(ActivityRecords, BatchKeepsWhatOneByOneWouldKeep) {
  for (std::size_t limit : {0u, 2u, 3u, 5u, 10u}) {
    store::AppStore one, batch;
    one.config.activity_log_max_entries = batch.config.activity_log_max_entries = limit;
    for (const char* id : {"a", "b"}) {
      store::redact_record_fields(one, activity(id));
      store::redact_record_fields(batch, activity(id));
    }
    std::vector<records::Activity> more;
    for (const char* id : {"1", "2", "3", "4"}) {
      store::redact_record_fields(one, activity(id, "token=abcdef123456 here"));
      more.push_back(activity(id, "token=abcdef123456 here"));
    }
    store::redact_record_fields(batch, std::move(more));
    EXPECT_EQ(ids(batch), ids(one)) << limit;
    for (std::size_t i = 0; i < one.activities.size(); ++i) {
      EXPECT_EQ(batch.activities[i].message, one.activities[i].message);
    }
  }
}
