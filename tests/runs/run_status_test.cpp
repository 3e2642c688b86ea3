// Which run events end a run.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runs/run_status.hpp"

namespace {

namespace runs = ombrel::runs;
namespace json = ombrel::json;

TEST(RunEventIsTerminal, ReadsTheStatusMemberInBothForms) {
  struct Case {
    const char* payload;
    bool terminal;
  };
  const Case cases[] = {
      {R"({"status":"completed"})", true},
      {R"({"status":"failed_visible","x":1})", true},
      {R"({"status":"cancelled_by_user"})", true},
      {R"({"status":"recovering_final"})", false},
      {R"({"status":"queued"})", false},
      {R"({"status":"Completed"})", false},
      {R"({"status":{"completed":null}})", true},
      {R"({"status":{"running":null}})", false},
      {R"({"status":{"completed":1}})", false},
      {R"({"status":{}})", false},
      {R"({"status":{"completed":null,"running":null}})", false},
      {R"({"status":4})", false},
      {R"({"status":null})", false},
      {R"({"Status":"completed"})", false},
      {R"("completed")", false},
      {R"(["completed"])", false},
  };
  for (const auto& c : cases) {
    ombrel::records::ChatRunEvent event;
    event.payload = json::Value::parse(c.payload);
    EXPECT_EQ(runs::run_event_is_terminal(event), c.terminal) << c.payload;
  }
}

TEST(DeserializeChatRunStatus, UnknownWordsNameTheSevenWords) {
  const auto status = runs::deserialize_chat_run_status(json::Value("done"));
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().find("done"), std::string::npos);
  EXPECT_NE(status.error().find("cancelled_by_user"), std::string::npos);
  EXPECT_EQ(runs::deserialize_chat_run_status(json::Value::parse(R"({"recovering_provider":null})")),
            ombrel::records::ChatRunStatus::recovering_provider);
}

}  // namespace
