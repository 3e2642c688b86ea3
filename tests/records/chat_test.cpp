// Chat sessions, messages and their parts: the forms the store and the chat
// routes write, and what reading accepts and refuses.

#include <gtest/gtest.h>

#include "json/record.hpp"
#include "records/work/chat.hpp"
#include "record_table.hpp"

namespace {

namespace json = ombrel::json;
namespace records = ombrel::records;
using record_table::expect_refusals;
using record_table::expect_writes;

TEST(SessionRecord, WritesItsKeysByTheirRules) {
  expect_writes<records::Session>({
      {"only the required keys: the flags take false, tovrin_session_id is written null, the rest left out",
       R"({"id":"s1","name":"Chat","agent_id":"kivo","created_at":"2026-03-01T08:15:30Z","updated_at":"2026-03-01T08:15:30.5Z","message_count":0,"archived":false})",
       R"({"id":"s1","name":"Chat","agent_id":"kivo","created_at":"2026-03-01T08:15:30Z","updated_at":"2026-03-01T08:15:30.500Z","message_count":0,"archived":false,"tovrin_session_id":null,"automation":false,"automation_origin":false,"mixed_automation":false,"pinned":false})"},
      {"every key, in any order; unknown keys dropped; offsets turned into UTC; any role text kept",
       R"({"context_summary":"cs","last_message_preview":"hi","last_message_role":"narrator","last_message_at":"2026-03-01 10:15:30+02:00",
           "pinned":true,"model_switched_at":"2026-03-01T08:00:00Z","effective_model":"em","actual_model":"am","model_override":"mo",
           "provider_override":"po","mixed_automation":true,"automation_origin":true,"automation":true,"native_path":"/n","profile":"p",
           "source":"ombrel","tovrin_session_id":"t1","archived":true,"message_count":4294967295,"updated_at":"2026-03-01T08:15:31Z",
           "created_at":"2026-03-01T08:15:30Z","agent_id":"a","name":"n","id":"s2","title":{"old":[1,2]}})",
       R"({"id":"s2","name":"n","agent_id":"a","created_at":"2026-03-01T08:15:30Z","updated_at":"2026-03-01T08:15:31Z","message_count":4294967295,"archived":true,"tovrin_session_id":"t1","source":"ombrel","profile":"p","native_path":"/n","automation":true,"automation_origin":true,"mixed_automation":true,"provider_override":"po","model_override":"mo","actual_model":"am","effective_model":"em","model_switched_at":"2026-03-01T08:00:00Z","pinned":true,"last_message_at":"2026-03-01T08:15:30Z","last_message_role":"narrator","last_message_preview":"hi","context_summary":"cs"})"},
      {"null for an optional key reads as absent: left out, or null for tovrin_session_id",
       R"({"id":"s","name":"n","agent_id":"a","created_at":"2026-03-01T08:15:30Z","updated_at":"2026-03-01T08:15:30Z","message_count":1,"archived":false,"tovrin_session_id":null,"model_override":null})",
       R"({"id":"s","name":"n","agent_id":"a","created_at":"2026-03-01T08:15:30Z","updated_at":"2026-03-01T08:15:30Z","message_count":1,"archived":false,"tovrin_session_id":null,"automation":false,"automation_origin":false,"mixed_automation":false,"pinned":false})"},
      {"the array form of the first seven values",
       R"(["s","n","a","2026-03-01T08:15:30Z","2026-03-01T08:15:30Z",3,true])",
       R"({"id":"s","name":"n","agent_id":"a","created_at":"2026-03-01T08:15:30Z","updated_at":"2026-03-01T08:15:30Z","message_count":3,"archived":true,"tovrin_session_id":null,"automation":false,"automation_origin":false,"mixed_automation":false,"pinned":false})"},
      {"the array form of 23 values",
       R"(["s","n","a","2026-03-01T08:15:30Z","2026-03-01T08:15:30Z",3,true,"t",null,"p",null,true,false,false,null,"mo",null,null,null,true,null,"user","pv"])",
       R"({"id":"s","name":"n","agent_id":"a","created_at":"2026-03-01T08:15:30Z","updated_at":"2026-03-01T08:15:30Z","message_count":3,"archived":true,"tovrin_session_id":"t","profile":"p","automation":true,"automation_origin":false,"mixed_automation":false,"model_override":"mo","pinned":true,"last_message_role":"user","last_message_preview":"pv"})"},
  });
}

TEST(SessionRecord, RefusesWhatItCannotHold) {
  expect_refusals<records::Session>({
      {"archived has no default",
       R"({"id":"s","name":"n","agent_id":"a","created_at":"2026-03-01T08:15:30Z","updated_at":"2026-03-01T08:15:30Z","message_count":1})",
       "missing field `archived` at line 1 column 126"},
      {"null is no text",
       R"({"id":"s","name":null})",
       "invalid type: null, expected a string at line 1 column 21"},
      {"message_count is 32 bits",
       R"({"message_count":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
      {"a flag with a default still refuses null",
       R"({"pinned":null})",
       "invalid type: null, expected a boolean at line 1 column 14"},
      {"a key given twice",
       R"({"id":"s","id":"t"})",
       "duplicate field `id` at line 1 column 14"},
      {"six values are too few",
       R"(["s","n","a","2026-03-01T08:15:30Z","2026-03-01T08:15:30Z",3])",
       "invalid length 6, expected struct Session with 24 elements at line 1 column 61"},
      {"not an object or array",
       R"("s1")",
       "invalid type: string \"s1\", expected struct Session at line 1 column 4"},
      {"a date-time that does not read",
       R"({"created_at":"2026-02-30T08:15:30Z"})",
       "input is out of range at line 1 column 36"},
  });
}

TEST(MessageRecord, WritesItsKeysByTheirRules) {
  expect_writes<records::Message>({
      {"the six always-written keys; reasoning is read and never written",
       R"({"id":"m","session_id":"s","role":"assistant","content":"c","created_at":"2026-03-01T08:15:30Z","reasoning":"why"})",
       R"({"id":"m","session_id":"s","role":"assistant","content":"c","created_at":"2026-03-01T08:15:30Z","tool_calls":null})"},
      {"an empty tool call list stays []; the role's object form is written as the string",
       R"({"id":"m","session_id":"s","role":{"user":null},"content":"c","created_at":"2026-03-01T08:15:30Z","tool_calls":[],"attachments":[]})",
       R"({"id":"m","session_id":"s","role":"user","content":"c","created_at":"2026-03-01T08:15:30Z","tool_calls":[],"attachments":[]})"},
      {"every key with its nested records; free values written with sorted keys",
       R"({"id":"m","session_id":"s","role":"tool","content":"c","provider":"p","model":"mo","created_at":"2026-03-01T08:15:30Z",
           "tool_calls":[{"id":"t1","name":"read","arguments":{"z":1,"a":[true,null]}},{"id":"t2","name":"x","arguments":null,"result":"ok"}],
           "execution_details":"d",
           "execution_events":[{"schema_version":65535,"event_id":18446744073709551615,"type":"tool","created_at":"2026-03-01T08:15:30Z","payload":null},
                               {"schema_version":1,"event_id":2,"run_id":"r","type":"t","created_at":"2026-03-01T08:15:30Z","payload":{"b":{},"a":"x"}}],
           "attachments":[{"id":"a1","filename":"f.png","content_type":"image/png"},{"id":"a2","filename":"g","content_type":"image/gif","data_url":"","stored_path":"a2.gif"}],
           "client_message_id":"steer-1"})",
       R"({"id":"m","session_id":"s","role":"tool","content":"c","provider":"p","model":"mo","created_at":"2026-03-01T08:15:30Z",)"
       R"("tool_calls":[{"id":"t1","name":"read","arguments":{"a":[true,null],"z":1},"result":null},{"id":"t2","name":"x","arguments":null,"result":"ok"}],)"
       R"("execution_details":"d",)"
       R"("execution_events":[{"schema_version":65535,"event_id":18446744073709551615,"type":"tool","created_at":"2026-03-01T08:15:30Z","payload":null},)"
       R"({"schema_version":1,"event_id":2,"run_id":"r","type":"t","created_at":"2026-03-01T08:15:30Z","payload":{"a":"x","b":{}}}],)"
       R"("attachments":[{"id":"a1","filename":"f.png","content_type":"image/png","data_url":""},{"id":"a2","filename":"g","content_type":"image/gif","data_url":"","stored_path":"a2.gif"}],)"
       R"("client_message_id":"steer-1"})"},
      {"the array form through tool_calls; nested records in their array form too",
       R"(["m","s","system","c",null,null,"2026-03-01T08:15:30Z",[["t","n",{},null]]])",
       R"({"id":"m","session_id":"s","role":"system","content":"c","created_at":"2026-03-01T08:15:30Z","tool_calls":[{"id":"t","name":"n","arguments":{},"result":null}]})"},
  });
}

TEST(MessageRecord, RefusesWhatItCannotHold) {
  expect_refusals<records::Message>({
      {"a role in another case",
       R"({"role":"User"})",
       "unknown variant `User`, expected one of `user`, `assistant`, `system`, `tool` at line 1 column 14"},
      {"a role given as null is malformed",
       R"({"role":null})",
       "expected value at line 1 column 9"},
      {"tool_calls must be a list",
       R"({"tool_calls":"x"})",
       "invalid type: string \"x\", expected a sequence at line 1 column 17"},
      {"a tool call needs arguments, even null",
       R"({"tool_calls":[{"id":"t","name":"n"}]})",
       "missing field `arguments` at line 1 column 36"},
      {"schema_version is 16 bits",
       R"({"execution_events":[{"schema_version":65536}]})",
       "invalid value: integer `65536`, expected u16 at line 1 column 44"},
      {"an event id with a fraction",
       R"({"execution_events":[{"schema_version":1,"event_id":1.0}]})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 55"},
      {"an event's run_id position must be there in the array form",
       R"({"execution_events":[[1,2]]})",
       "invalid length 2, expected struct MessageExecutionEvent with 6 elements at line 1 column 26"},
      {"an attachment needs its content type",
       R"({"attachments":[["a","f"]]})",
       "invalid length 2, expected struct ChatImageAttachment with 5 elements at line 1 column 25"},
      {"seven values stop before tool_calls",
       R"(["m","s","user","c",null,null,"2026-03-01T08:15:30Z"])",
       "invalid length 7, expected struct Message with 13 elements at line 1 column 53"},
  });
}

// A request body that carries attachments, read the way the message routes
// read theirs.
struct SendBody {
  std::string content;
  std::optional<std::vector<records::ChatImageAttachment>> attachments;
};

}  // namespace

template <>
struct ombrel::json::Record<SendBody> {
  static constexpr std::string_view name = "SendBody";
  static constexpr FieldInfo fields[] = {
      field<&SendBody::content>("content"),
      field<&SendBody::attachments>("attachments").with<ombrel::records::RequestAttachmentsCodec>().or_default(),
  };
};

namespace {

TEST(ChatImageAttachment, OnlyTheStoreKeepsStoredPath) {
  constexpr std::string_view kBody =
      R"({"content":"c","attachments":[{"id":"a","filename":"f","content_type":"image/png","data_url":"data:image/png;base64,AA==","stored_path":"../../etc/passwd"}]})";
  constexpr std::string_view kWithout =
      R"({"content":"c","attachments":[{"id":"a","filename":"f","content_type":"image/png","data_url":"data:image/png;base64,AA=="}]})";
  auto body = json::from_text<SendBody>(kBody);
  ASSERT_TRUE(body.has_value()) << body.error().text();
  EXPECT_EQ(json::to_text(*body), kWithout);
  auto from_value = json::from_value<SendBody>(json::parse(kBody).value());
  ASSERT_TRUE(from_value.has_value());
  EXPECT_EQ(json::to_text(*from_value), kWithout);
  // The body's other rules are the attachment's own.
  EXPECT_EQ(json::from_text<SendBody>(R"({"content":"c","attachments":[{"id":"a"}]})").error().text(),
            "missing field `filename` at line 1 column 40");
  EXPECT_EQ(json::to_text(json::from_text<SendBody>(R"({"content":"c","attachments":null})").value()),
            R"({"content":"c","attachments":null})");

  // The store's messages keep it.
  auto stored = json::from_text<records::Message>(
      R"({"id":"m","session_id":"s","role":"user","content":"c","created_at":"2026-03-01T08:15:30Z","tool_calls":null,)"
      R"("attachments":[{"id":"a","filename":"f","content_type":"image/png","stored_path":"a.png"}]})");
  ASSERT_TRUE(stored.has_value());
  ASSERT_TRUE(stored->attachments.has_value());
  EXPECT_EQ((*stored->attachments)[0].stored_path, "a.png");
}

TEST(ChatImageAttachment, KeyMatcher) {
  const std::pair<std::string_view, int> cases[] = {
      {"id", 0}, {"filename", 1}, {"content_type", 2}, {"data_url", 3}, {"stored_path", 4},
      {"ID", 5}, {"stored_path ", 5}, {"", 5}, {"data", 5},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(records::match_chat_image_attachment_field(key), want) << key;
}

TEST(MessageDisplayText, IsTheSanitisedValueWithSortedKeys) {
  auto m = json::from_text<records::Message>(
      R"({"id":"m","session_id":"s","role":"assistant","content":"done","created_at":"2026-03-01T08:15:30Z",)"
      R"("tool_calls":[{"id":"t","name":"login","arguments":{"user":"u","password":"hunter2"}}],"reasoning":"r"})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(records::message_json_or_empty(*m),
            R"({"content":"done","created_at":"2026-03-01T08:15:30Z","id":"m","role":"assistant","session_id":"s",)"
            R"("tool_calls":[{"arguments":{"password":"[REDACTED]","user":"u"},"id":"t","name":"login","result":null}]})");
}

TEST(OpenBotChatPayload, IsStrict) {
  expect_writes<records::OpenBotChatPayload>({
      {"both keys", R"({"profile_name":" ops ","gateway_id":"local"})", R"({"gateway_id":"local","profile_name":" ops "})"},
  });
  expect_refusals<records::OpenBotChatPayload>({
      {"an unknown key",
       R"({"gateway_id":"local","peer":"x"})",
       "unknown field `peer`, expected `gateway_id` or `profile_name` at line 1 column 28"},
      {"a missing key", R"({"gateway_id":"local"})", "missing field `profile_name` at line 1 column 22"},
  });
}

}  // namespace

namespace {

records::Message text_message(const std::string& id) {
  records::Message m;
  m.id = id;
  m.session_id = "s";
  m.content = "text of " + id;
  return m;
}

std::vector<std::string> ids_of(const records::MessageList& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.id);
  return out;
}

// Every kind of change the store makes to a list.
using Change = void (*)(records::MessageList&);
const std::pair<const char*, Change> kChanges[] = {
    {"push_back", [](records::MessageList& l) { l.push_back(text_message("c")); }},
    {"emplace_back", [](records::MessageList& l) { l.emplace_back(text_message("c")); }},
    {"element edit", [](records::MessageList& l) { l.edit()[0].id = "edited"; }},
    {"erase", [](records::MessageList& l) { l.erase(l.begin()); }},
    {"erase range", [](records::MessageList& l) { l.erase(l.begin(), l.end()); }},
    {"insert", [](records::MessageList& l) { l.insert(l.begin() + 1, text_message("c")); }},
    {"pop_back", [](records::MessageList& l) { l.pop_back(); }},
    {"clear", [](records::MessageList& l) { l.clear(); }},
    {"assignment", [](records::MessageList& l) { l = std::vector<records::Message>{text_message("c")}; }},
    {"assignment of another list", [](records::MessageList& l) { l = records::MessageList{text_message("c")}; }},
};

// Each change applied to one side of a copy: the other side keeps what it
// held, and the two stop sharing.
TEST(MessageList, ACopyAndItsSourceNeverSeeEachOthersChanges) {
  const std::vector<std::string> original = {"a", "b"};
  for (const auto& [name, change] : kChanges) {
    for (const bool change_the_copy : {true, false}) {
      SCOPED_TRACE(std::string(name) + (change_the_copy ? " on the copy" : " on the source"));
      records::MessageList source{text_message("a"), text_message("b")};
      records::MessageList copy = source;
      ASSERT_TRUE(copy.shares_with(source)) << "a copy shares its source's messages";
      records::MessageList& changed = change_the_copy ? copy : source;
      const records::MessageList& kept = change_the_copy ? source : copy;
      change(changed);
      EXPECT_EQ(ids_of(kept), original);
      EXPECT_NE(ids_of(changed), original);
      EXPECT_FALSE(changed.shares_with(kept));
    }
  }
}

// Shared messages are written from the text kept with them; a list changed
// in place once it is alone again is written as it now is.
TEST(MessageList, TheTextKeptForSharedMessagesFollowsEveryChange) {
  const auto plain = [](const records::MessageList& l) { return json::to_text(l.items()); };
  for (const auto& [name, change] : kChanges) {
    SCOPED_TRACE(name);
    records::MessageList live{text_message("a"), text_message("b")};
    {
      const records::MessageList saved = live;
      EXPECT_EQ(json::to_text(saved), plain(live));
      EXPECT_EQ(json::to_text(live), plain(live)) << "written again from the kept text";
    }
    change(live);
    const records::MessageList saved = live;
    EXPECT_EQ(json::to_text(saved), plain(live));
    EXPECT_EQ(json::to_pretty_text(saved), json::to_pretty_text(live.items()));
  }
}

TEST(MessageList, ChangesAnUnsharedListInPlaceAndReadsAsAnArray) {
  records::MessageList list{text_message("a")};
  const records::Message* first = &list[0];
  list.edit()[0].content = "changed";
  EXPECT_EQ(&list[0], first) << "nobody else held it: no copy";
  {
    records::MessageList held = list;
    list.edit();
    EXPECT_NE(&list[0], first);
    EXPECT_EQ(&held[0], first);
  }
  const records::Message* own = &list[0];
  list.edit()[0].content = "again";
  EXPECT_EQ(&list[0], own) << "its copy is gone: alone again";

  records::MessageList empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(json::to_text(empty), "[]");
  auto read = json::from_text<records::MessageList>(json::to_text(list));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(json::to_text(*read), json::to_text(list.items()));
  EXPECT_EQ(ids_of(*read), std::vector<std::string>{"a"});
}

}  // namespace
