#include "voice/wire/voice_tool_protocol.hpp"

#include <gtest/gtest.h>

namespace ombrel::voice {
namespace {

Action tool_action(std::string op, std::string id = "r1") {
  Action a;
  a.request_id = std::move(id);
  a.op = std::move(op);
  return a;
}

Action targeted(std::string op) {
  Action a = tool_action(std::move(op));
  a.session_id = "s1";
  a.agent_id = "work";
  return a;
}

TEST(VoiceToolValidation, RulesInOrder) {
  const std::string unknown(kUnknownVoiceOperation);
  const std::string invalid(kInvalidVoiceContent);
  const std::string target = "An explicit session and agent are required";
  struct Case {
    const char* what;
    Action action;
    std::string error;  // empty: passes
  };
  auto with = [](Action a, auto edit) {
    edit(a);
    return a;
  };
  const Case cases[] = {
      {"context alone", tool_action("context"), ""},
      {"list alone", tool_action("list"), ""},
      {"unknown op", tool_action("delete"), unknown},
      {"op case differs", tool_action("Send"), unknown},
      {"request id of 128 bytes", tool_action("context", std::string(128, 'r')), ""},
      {"request id of 129 bytes", tool_action("context", std::string(129, 'r')), unknown},
      {"empty request id", tool_action("context", ""), unknown},
      {"request id with a C1 control", tool_action("context", "r\xC2\x85"), unknown},
      {"bad request id before bad content", with(tool_action("send", "r\n"), [](Action& a) { a.content = "/x"; }),
       unknown},
      {"content starting with spaces and a slash", with(targeted("send"), [](Action& a) { a.content = "  /cmd"; }),
       invalid},
      {"content with a later slash", with(targeted("send"), [](Action& a) { a.content = "a/b"; }), ""},
      {"content of white space", with(targeted("send"), [](Action& a) { a.content = " \u3000 "; }), invalid},
      {"content of 16000 bytes", with(targeted("send"), [](Action& a) { a.content = std::string(16000, 'c'); }), ""},
      {"content of 16001 bytes", with(targeted("send"), [](Action& a) { a.content = std::string(16001, 'c'); }),
       invalid},
      {"name with a control", with(tool_action("create"), [](Action& a) { a.name = "a\tb"; }), invalid},
      {"name of 121 bytes", with(tool_action("context"), [](Action& a) { a.name = std::string(121, 'n'); }), invalid},
      {"offset 100000", with(targeted("history"), [](Action& a) { a.offset = 100000; }), ""},
      {"offset 100001", with(targeted("history"), [](Action& a) { a.offset = 100001; }), invalid},
      {"history without agent", with(tool_action("history"), [](Action& a) { a.session_id = "s1"; }), target},
      {"open with a label of 257 bytes",
       with(targeted("open"), [](Action& a) { a.agent_id = std::string(257, 'a'); }), target},
      {"status with an empty session", with(targeted("status"), [](Action& a) { a.session_id = ""; }), target},
      {"send without content", targeted("send"), "A message is required"},
      {"steer without content", targeted("steer"), "A message is required"},
      {"steer without run id", with(targeted("steer"), [](Action& a) { a.content = "go"; }),
       "Steering requires the exact run id"},
      {"steer", with(targeted("steer"), [](Action& a) { a.content = "go", a.run_id = "run-1"; }), ""},
      {"create with only an agent", with(tool_action("create"), [](Action& a) { a.agent_id = "work"; }),
       "Create requires an agent and a name"},
      {"create", with(tool_action("create"), [](Action& a) { a.agent_id = "work", a.name = "Plans"; }), ""},
  };
  for (const auto& c : cases) {
    auto got = validate_voice_tool_request(c.action);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.what << ": " << got.error().message;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().message, c.error) << c.what;
      EXPECT_EQ(got.error().code, core::ErrorCode::invalid_input) << c.what;
    }
  }
}

TEST(VoiceToolValidation, CleanLabels) {
  EXPECT_TRUE(is_clean_label("a"));
  EXPECT_TRUE(is_clean_label(std::string(256, 'a')));
  EXPECT_TRUE(is_clean_label("caf\xC3\xA9"));
  EXPECT_FALSE(is_clean_label(""));
  EXPECT_FALSE(is_clean_label(std::string(257, 'a')));
  EXPECT_FALSE(is_clean_label("a\x7F"));
  EXPECT_FALSE(is_clean_label("a\xC2\x9F"));
}

TEST(VoiceToolDecode, OnlyTheEightKeys) {
  struct Case {
    const char* what;
    const char* text;
    bool decodes;
  };
  const Case cases[] = {
      {"minimal", R"({"request_id":"r","op":"list"})", true},
      {"nulls and white space", " {\"request_id\":\"r\",\"op\":\"list\",\"offset\":null,\"name\":null}\n", true},
      {"largest offset", R"({"request_id":"r","op":"history","offset":18446744073709551615})", true},
      {"extra key", R"({"request_id":"r","op":"list","x":1})", false},
      {"duplicate key", R"({"request_id":"r","op":"list","op":"send"})", false},
      {"missing op", R"({"request_id":"r"})", false},
      {"missing request id", R"({"op":"list"})", false},
      {"offset -1", R"({"request_id":"r","op":"history","offset":-1})", false},
      {"offset 1.5", R"({"request_id":"r","op":"history","offset":1.5})", false},
      {"offset beyond 64 bits", R"({"request_id":"r","op":"history","offset":18446744073709551616})", false},
      {"number as content", R"({"request_id":"r","op":"send","content":5})", false},
      {"trailing text", R"({"request_id":"r","op":"list"}x)", false},
      {"array", R"([])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_voice_tool_request(c.text).has_value(), c.decodes) << c.what;
}

TEST(VoiceToolForms, RequestFormAndReplies) {
  Action a = targeted("history");
  a.offset = 20;
  EXPECT_EQ(voice_tool_request_json(a).dump(),
            R"({"agent_id":"work","content":null,"name":null,"offset":20,"op":"history","request_id":"r1",)"
            R"("run_id":null,"session_id":"s1"})");
  EXPECT_EQ(voice_action_reply("r1", nlohmann::json{{"x", 1}}).dump(), R"({"ok":true,"request_id":"r1","value":{"x":1}})");

  // Byte 2000 falls inside a three-byte character: the cut goes before it.
  std::string message(1999, 'm');
  while (message.size() < 3000) message += "\xE2\x82\xAC";
  auto failed = voice_action_reply(std::string(129, 'q'), core::fail(message, core::ErrorCode::conflict));
  EXPECT_EQ(failed["error"].get<std::string>(), std::string(1999, 'm'));
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["request_id"], std::string(129, 'q'));
  EXPECT_EQ(failed.size(), 3u);
}

}  // namespace
}  // namespace ombrel::voice
