// Workspace records: agents, groups, instances, provider/model pairs, the
// settings record, tasks, task activity, the activity feed, notes and rules.

#include <gtest/gtest.h>

#include "json/codec.hpp"
#include "record_table.hpp"
#include "records/activity.hpp"
#include "records/platform/agents.hpp"
#include "records/settings.hpp"
#include "records/work/tasks.hpp"

namespace {

namespace json = ombrel::json;
namespace records = ombrel::records;
using record_table::expect_refusals;
using record_table::expect_writes;

TEST(AgentStatusRecord, WritesAllEighteenKeys) {
  expect_writes<records::AgentStatus>({
      {"the nine required keys: optional values null, fallbacks empty",
       R"({"id":"kivo","name":"Kivo","state":"offline","sub_agents_active":0,"last_seen":"2026-03-01T10:15:30+02:00","uptime_seconds":0,"message_count":0,"tool_calls_count":0,"capabilities":[]})",
       R"({"id":"kivo","name":"Kivo","state":"offline","model":null,"provider":null,"model_fallbacks":[],"current_task":null,"sub_agents_active":0,"last_seen":"2026-03-01T08:15:30Z","uptime_seconds":0,"message_count":0,"tool_calls_count":0,"avatar":null,"bio":null,"role":null,"capabilities":[],"group_id":null,"metadata":null})"},
      {"every key; fallback pairs drop extra members; metadata comes back with sorted keys",
       R"({"metadata":{"z":[{"b":1,"a":2}],"a":"x"},"group_id":"g","capabilities":["code","web"],"role":"r","bio":"b","avatar":"data:x",
           "tool_calls_count":18446744073709551615,"message_count":2,"uptime_seconds":3,"last_seen":"2026-03-01T08:15:30Z",
           "sub_agents_active":4294967295,"current_task":"t","model_fallbacks":[{"provider":"openai-codex","model":"gpt-5.5","note":1},{"model":"m","provider":"p"}],
           "provider":"kimi-coding","model":"kimi-k2.7-code","state":"working","name":"Ops","id":"ops"})",
       R"({"id":"ops","name":"Ops","state":"working","model":"kimi-k2.7-code","provider":"kimi-coding","model_fallbacks":[{"provider":"openai-codex","model":"gpt-5.5"},{"provider":"p","model":"m"}],"current_task":"t","sub_agents_active":4294967295,"last_seen":"2026-03-01T08:15:30Z","uptime_seconds":3,"message_count":2,"tool_calls_count":18446744073709551615,"avatar":"data:x","bio":"b","role":"r","capabilities":["code","web"],"group_id":"g","metadata":{"a":"x","z":[{"a":2,"b":1}]}})"},
  });
}

TEST(AgentStatusRecord, RefusesWhatItCannotHold) {
  expect_refusals<records::AgentStatus>({
      {"a state that is no agent state",
       R"({"state":"unknown"})",
       "unknown variant `unknown`, expected one of `online`, `working`, `idle`, `offline`, `error` at line 1 column 18"},
      {"a state in another case",
       R"({"state":"Online"})",
       "unknown variant `Online`, expected one of `online`, `working`, `idle`, `offline`, `error` at line 1 column 17"},
      {"null is no fallback list", R"({"model_fallbacks":null})",
       "invalid type: null, expected a sequence at line 1 column 23"},
      {"a fallback pair without its model", R"({"model_fallbacks":[{"provider":"openai-codex"}]})",
       "missing field `model` at line 1 column 47"},
      {"sub_agents_active is 32 bits", R"({"sub_agents_active":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 31"},
      {"a negative counter", R"({"message_count":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 19"},
      {"capabilities are required",
       R"({"id":"a","name":"n","state":"idle","sub_agents_active":0,"last_seen":"2026-03-01T08:15:30Z","uptime_seconds":0,"message_count":0,"tool_calls_count":0})",
       "missing field `capabilities` at line 1 column 151"},
      {"the array form needs metadata's place",
       R"(["a","n","idle",null,null,[],null,0,"2026-03-01T08:15:30Z",0,0,0,null,null,null,[],null])",
       "invalid length 17, expected struct AgentStatus with 18 elements at line 1 column 88"},
  });
}

TEST(AgentGroupAndInstance, Forms) {
  expect_writes<records::AgentGroup>({
      {"absent presentation written null",
       R"({"id":"g","name":"Core","agent_ids":["kivo"],"created_at":"2026-03-01T08:15:30Z","updated_at":"2026-03-01T08:15:30Z","description":"d"})",
       R"({"id":"g","name":"Core","description":"d","icon":null,"color":null,"agent_ids":["kivo"],"created_at":"2026-03-01T08:15:30Z","updated_at":"2026-03-01T08:15:30Z"})"},
  });
  expect_refusals<records::AgentGroup>({
      {"agent_ids are required",
       R"({"id":"g","name":"Core","created_at":"2026-03-01T08:15:30Z","updated_at":"2026-03-01T08:15:30Z"})",
       "missing field `agent_ids` at line 1 column 96"},
  });
  expect_writes<records::TovrinInstance>({
      {"an absent version written null",
       R"({"id":"i","name":"Home","url":"http://127.0.0.1:8642","status":"unknown","last_seen":"2026-03-01T08:15:30Z"})",
       R"({"id":"i","name":"Home","url":"http://127.0.0.1:8642","version":null,"status":"unknown","last_seen":"2026-03-01T08:15:30Z"})"},
  });
  expect_refusals<records::TovrinInstance>({
      {"a status in another case", R"({"status":"Online"})",
       "unknown variant `Online`, expected one of `online`, `offline`, `unknown` at line 1 column 18"},
  });
  expect_refusals<records::ModelDefaultPair>({
      {"a member twice", R"({"provider":"a","provider":"b","model":"m"})", "duplicate field `provider` at line 1 column 26"},
      {"array form of one value", R"(["p"])", "invalid length 1, expected struct ModelDefaultPair with 2 elements at line 1 column 5"},
  });
}

TEST(AgentCollections, LaterEntryOfAnIdWins) {
  constexpr std::string_view kAgent =
      R"({"id":"%","name":"n","state":"idle","sub_agents_active":0,"last_seen":"2026-03-01T08:15:30Z","uptime_seconds":0,"message_count":0,"tool_calls_count":0,"capabilities":[]})";
  auto with_id = [&](std::string_view id) {
    std::string s(kAgent);
    s.replace(s.find('%'), 1, id);
    return s;
  };
  auto agents = json::from_text<records::AgentMap>("{\"kivo\":" + with_id("first") + ",\"kivo\":" + with_id("second") + "}");
  ASSERT_TRUE(agents.has_value()) << agents.error().text();
  ASSERT_EQ(agents->size(), 1u);
  EXPECT_EQ(agents->at("kivo").id, "second");
}

TEST(AppConfigRecord, MissingKeysTakeTheirDefaults) {
  constexpr std::string_view kDefaults =
      R"({"theme":"tovrin-official","tovrin_url":null,"auto_connect":true,"notifications_enabled":true,"activity_log_max_entries":1000,"default_agent_id":null,"sidebar_collapsed":false,"model_default_provider":"kimi-coding","model_default_model":"kimi-k2.7-code","model_fallback_provider":"openai-codex","model_fallback_model":"gpt-5.5","model_fallbacks":[]})";
  expect_writes<records::AppConfig>({
      {"an empty object", "{}", kDefaults},
      {"an empty array", "[]", kDefaults},
      {"given values kept, 0 included; a key in another case is not the key",
       R"({"Theme":"dark","auto_connect":false,"activity_log_max_entries":0,"tovrin_url":null,"default_agent_id":"ops","sidebar_collapsed":true})",
       R"({"theme":"tovrin-official","tovrin_url":null,"auto_connect":false,"notifications_enabled":true,"activity_log_max_entries":0,"default_agent_id":"ops","sidebar_collapsed":true,"model_default_provider":"kimi-coding","model_default_model":"kimi-k2.7-code","model_fallback_provider":"openai-codex","model_fallback_model":"gpt-5.5","model_fallbacks":[]})"},
      {"the array form takes the rest from the defaults",
       R"(["dark","http://h:1",false,true,18446744073709551615,null,false,"p","m","fp","fm",[["a","b"]]])",
       R"({"theme":"dark","tovrin_url":"http://h:1","auto_connect":false,"notifications_enabled":true,"activity_log_max_entries":18446744073709551615,"default_agent_id":null,"sidebar_collapsed":false,"model_default_provider":"p","model_default_model":"m","model_fallback_provider":"fp","model_fallback_model":"fm","model_fallbacks":[{"provider":"a","model":"b"}]})"},
  });
  expect_refusals<records::AppConfig>({
      {"a default never stands in for null", R"({"theme":null})", "invalid type: null, expected a string at line 1 column 13"},
      {"a negative limit", R"({"activity_log_max_entries":-1})", "invalid value: integer `-1`, expected usize at line 1 column 30"},
      {"a limit with a fraction", R"({"activity_log_max_entries":5.0})",
       "invalid type: floating point `5.0`, expected usize at line 1 column 31"},
      {"a limit as text", R"({"activity_log_max_entries":"10"})",
       "invalid type: string \"10\", expected usize at line 1 column 32"},
      {"a key twice", R"({"theme":"a","theme":"b"})", "duplicate field `theme` at line 1 column 20"},
  });
}

TEST(AppConfigRecord, DefaultRecordHoldsTheLoopbackAgentPlatform) {
  EXPECT_EQ(json::to_text(records::default_app_config()),
            R"({"theme":"tovrin-official","tovrin_url":"http://127.0.0.1:8642","auto_connect":true,"notifications_enabled":true,"activity_log_max_entries":1000,"default_agent_id":null,"sidebar_collapsed":false,"model_default_provider":"kimi-coding","model_default_model":"kimi-k2.7-code","model_fallback_provider":"openai-codex","model_fallback_model":"gpt-5.5","model_fallbacks":[]})");
}

TEST(TaskRecord, WritesSixteenOrSeventeenKeys) {
  expect_writes<records::Task>({
      {"nine absent values written null, an absent kanban left out, an unknown key dropped",
       R"({"id":"t","title":"T","status":"todo","priority":"low","tags":[],"created_at":"2026-03-01T08:15:30Z","updated_at":"2026-03-01T08:15:30Z","extra":1})",
       R"({"id":"t","title":"T","description":null,"status":"todo","priority":"low","tags":[],"agent_id":null,"session_id":null,"source":null,"department":null,"blockers":null,"notion_url":null,"created_at":"2026-03-01T08:15:30Z","updated_at":"2026-03-01T08:15:30Z","completed_at":null,"due_at":null})"},
      {"schedule reads as scheduled; a null kanban is left out",
       R"({"id":"t","title":"T","status":"schedule","priority":"critical","tags":["a"],"created_at":"2026-03-01T08:15:30Z","updated_at":"2026-03-01T08:15:30Z","kanban":null})",
       R"({"id":"t","title":"T","description":null,"status":"scheduled","priority":"critical","tags":["a"],"agent_id":null,"session_id":null,"source":null,"department":null,"blockers":null,"notion_url":null,"created_at":"2026-03-01T08:15:30Z","updated_at":"2026-03-01T08:15:30Z","completed_at":null,"due_at":null})"},
      {"every key; an empty kanban object kept",
       R"({"id":"t","title":"T","description":"d","status":"archived","priority":"high","tags":["tovrin-kanban"],"agent_id":"a","session_id":"s","source":"Tovrin Kanban","department":"ops","blockers":"b","notion_url":"u","created_at":"2026-03-01T08:15:30Z","updated_at":"2026-03-01T08:15:31Z","completed_at":"2026-03-01T08:15:32Z","due_at":"2026-03-02T00:00:00Z","kanban":{}})",
       R"({"id":"t","title":"T","description":"d","status":"archived","priority":"high","tags":["tovrin-kanban"],"agent_id":"a","session_id":"s","source":"Tovrin Kanban","department":"ops","blockers":"b","notion_url":"u","created_at":"2026-03-01T08:15:30Z","updated_at":"2026-03-01T08:15:31Z","completed_at":"2026-03-01T08:15:32Z","due_at":"2026-03-02T00:00:00Z","kanban":{}})"},
  });
  expect_refusals<records::Task>({
      {"an older board status",
       R"({"status":"in_progress"})",
       "unknown variant `in_progress`, expected one of `triage`, `todo`, `ready`, `schedule`, `scheduled`, `review`, "
       "`running`, `blocked`, `done`, `archived` at line 1 column 23"},
      {"a priority in capitals", R"({"priority":"HIGH"})",
       "unknown variant `HIGH`, expected one of `low`, `medium`, `high`, `critical` at line 1 column 18"},
      {"a priority given as a number", R"({"priority":5})", "expected value at line 1 column 13"},
      {"null for a creation time", R"({"created_at":null})",
       "invalid type: null, expected an RFC 3339 formatted date and time string at line 1 column 18"},
      {"tags are required",
       R"({"id":"t","title":"T","status":"todo","priority":"low","created_at":"2026-03-01T08:15:30Z","updated_at":"2026-03-01T08:15:30Z"})",
       "missing field `tags` at line 1 column 127"},
  });
  expect_refusals<records::KanbanTaskAttachment>({
      {"all five keys are required",
       R"({"id":"a","filename":"f.png","content_type":"image/png","created_at":"2026-03-01T08:15:30Z"})",
       "missing field `data_url` at line 1 column 92"},
  });
}

TEST(TaskChoices, MatchersTakeExactSpellings) {
  EXPECT_EQ(records::match_task_status("schedule"), records::TaskStatus::scheduled);
  EXPECT_EQ(records::match_task_status("archived"), records::TaskStatus::archived);
  EXPECT_EQ(records::match_task_status("Done").error(),
            "unknown variant `Done`, expected one of `triage`, `todo`, `ready`, `schedule`, `scheduled`, `review`, "
            "`running`, `blocked`, `done`, `archived`");
  EXPECT_EQ(records::match_task_priority("critical"), records::TaskPriority::critical);
  EXPECT_EQ(records::match_task_priority("5").error(),
            "unknown variant `5`, expected one of `low`, `medium`, `high`, `critical`");
  EXPECT_EQ(records::match_task_field("id"), 0);
  EXPECT_EQ(records::match_task_field("kanban"), 16);
  EXPECT_EQ(records::match_task_field("Kanban"), std::nullopt);
  EXPECT_EQ(json::choice_text(records::TaskStatus::scheduled), "scheduled");
}

TEST(TaskActivityRecords, Forms) {
  expect_writes<records::TaskActivityRun>({
      {"seven keys when nothing optional is held; null reads as absent",
       R"({"task_id":"t","router_run_id":"r","provider":null,"status":"running","phase":"running","started_at":"2026-03-01T08:15:30Z","updated_at":"2026-03-01T08:15:30Z","event_count":0})",
       R"({"task_id":"t","router_run_id":"r","status":"running","phase":"running","started_at":"2026-03-01T08:15:30Z","updated_at":"2026-03-01T08:15:30Z","event_count":0})"},
      {"all eleven, in the array form",
       R"(["t","r","p","m","completed","done","2026-03-01T08:15:30Z","2026-03-01T08:15:31Z","2026-03-01T08:15:31Z",9,18446744073709551615])",
       R"({"task_id":"t","router_run_id":"r","provider":"p","model":"m","status":"completed","phase":"done","started_at":"2026-03-01T08:15:30Z","updated_at":"2026-03-01T08:15:31Z","completed_at":"2026-03-01T08:15:31Z","last_event_id":9,"event_count":18446744073709551615})"},
  });
  expect_refusals<records::TaskActivityRun>({
      {"a count with a fraction", R"({"event_count":3.0})", "invalid type: floating point `3.0`, expected u64 at line 1 column 18"},
      {"a negative count", R"({"event_count":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 17"},
      {"ten values are too few",
       R"(["t","r",null,null,"s","p","2026-03-01T08:15:30Z","2026-03-01T08:15:30Z",null,null])",
       "invalid length 10, expected struct TaskActivityRun with 11 elements at line 1 column 83"},
      {"a key twice", R"({"status":"a","status":"b"})", "duplicate field `status` at line 1 column 22"},
  });
  expect_writes<records::TaskActivityEvent>({
      {"seven keys, a null payload included",
       R"({"event_id":1,"task_id":"t","router_run_id":"r","type":"step","summary":"s","payload":null,"created_at":"2026-03-01T08:15:30Z"})",
       R"({"event_id":1,"task_id":"t","router_run_id":"r","type":"step","summary":"s","payload":null,"created_at":"2026-03-01T08:15:30Z"})"},
      {"phase and provider in their places",
       R"({"created_at":"2026-03-01T08:15:30Z","payload":{"b":1,"a":2},"summary":"s","provider":"p","phase":"tool","type":"step","router_run_id":"r","task_id":"t","event_id":2})",
       R"({"event_id":2,"task_id":"t","router_run_id":"r","type":"step","phase":"tool","provider":"p","summary":"s","payload":{"a":2,"b":1},"created_at":"2026-03-01T08:15:30Z"})"},
  });
  expect_refusals<records::TaskActivityEvent>({
      {"payload is required",
       R"({"event_id":1,"task_id":"t","router_run_id":"r","type":"step","summary":"s","created_at":"2026-03-01T08:15:30Z"})",
       "missing field `payload` at line 1 column 112"},
  });
  expect_refusals<records::TaskActivityEventMap>({
      {"each member is a list", R"({"t::r":{}})", "invalid type: map, expected a sequence at line 1 column 8"},
  });
}

TEST(TaskActivityKeys, JoinedIdsStayUnambiguous) {
  EXPECT_EQ(records::task_activity_run_key("t1", "run-7"), "t1::run-7");
  struct Case {
    std::string_view id;
    bool ok;
  } cases[] = {
      {"t1", true}, {"a:b", true}, {"", true},        {"a::b", false},
      {"::", false}, {"a:", false}, {":a", false}, {"a:::b", false},
  };
  for (const auto& c : cases) {
    auto r = records::check_task_activity_id(c.id, "task_id");
    EXPECT_EQ(r.has_value(), c.ok) << c.id;
    if (!r) EXPECT_EQ(r.error().message, R"(task_id must not contain "::" nor begin or end with ":")");
  }
  // The pairs that would share a key without the check.
  EXPECT_EQ(records::task_activity_run_key("a:", "b"), records::task_activity_run_key("a", ":b"));
  EXPECT_FALSE(records::check_task_activity_id("a:", "task_id").has_value());
  EXPECT_FALSE(records::check_task_activity_id(":b", "router_run_id").has_value());

  for (std::string_view s : {"completed", "failed", "cancelled", "cancelled_by_user"}) {
    EXPECT_TRUE(records::is_final_task_activity_status(s)) << s;
  }
  for (std::string_view s : {"running", "Completed", "canceled", ""}) {
    EXPECT_FALSE(records::is_final_task_activity_status(s)) << s;
  }
}

TEST(ActivityNoteRule, Forms) {
  expect_writes<records::Activity>({
      {"eight keys always; absent values null; details sorted",
       R"({"id":"1","agent_id":"kivo","activity_type":"tool_call","message":"m","timestamp":"2026-03-01T08:15:30Z"})",
       R"({"id":"1","agent_id":"kivo","activity_type":"tool_call","message":"m","details":null,"timestamp":"2026-03-01T08:15:30Z","session_id":null,"task_id":null})"},
      {"details of any kind",
       R"(["1","kivo","agent_disconnected","m",{"z":0,"a":[]},"2026-03-01T08:15:30Z","s",null])",
       R"({"id":"1","agent_id":"kivo","activity_type":"agent_disconnected","message":"m","details":{"a":[],"z":0},"timestamp":"2026-03-01T08:15:30Z","session_id":"s","task_id":null})"},
  });
  expect_refusals<records::Activity>({
      {"a type in capitals", R"({"activity_type":"INFO"})",
       "unknown variant `INFO`, expected one of `message`, `tool_call`, `file_operation`, `task_created`, `task_updated`, "
       "`task_completed`, `agent_connected`, `agent_disconnected`, `error`, `warning`, `info` at line 1 column 23"},
      {"the array form needs task_id's place",
       R"(["1","kivo","info","m",null,"2026-03-01T08:15:30Z",null])",
       "invalid length 7, expected struct Activity with 8 elements at line 1 column 56"},
  });
  expect_writes<records::Note>({
      {"no agent: written null",
       R"({"id":"n","title":"T","content":"c","created_at":"2026-03-01T08:15:30Z","updated_at":"2026-03-01T08:15:30Z","seen_by_agent":false,"pinned":true,"tags":[]})",
       R"({"id":"n","title":"T","content":"c","agent_id":null,"created_at":"2026-03-01T08:15:30Z","updated_at":"2026-03-01T08:15:30Z","seen_by_agent":false,"pinned":true,"tags":[]})"},
  });
  expect_refusals<records::Note>({
      {"seen_by_agent has no default",
       R"({"id":"n","title":"T","content":"c","created_at":"2026-03-01T08:15:30Z","updated_at":"2026-03-01T08:15:30Z","pinned":true,"tags":[]})",
       "missing field `seen_by_agent` at line 1 column 132"},
      {"a flag as text", R"({"pinned":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 16"},
  });
  expect_writes<records::Rule>({
      {"empty tags stay an empty list",
       R"({"id":"r","title":"T","content":"c","category":"custom","agent_id":"a","created_at":"2026-03-01T08:15:30Z","updated_at":"2026-03-01T08:15:30Z","pinned":false,"tags":[]})",
       R"({"id":"r","title":"T","content":"c","category":"custom","agent_id":"a","created_at":"2026-03-01T08:15:30Z","updated_at":"2026-03-01T08:15:30Z","pinned":false,"tags":[]})"},
  });
  expect_refusals<records::Rule>({
      {"null is no tag list", R"({"tags":null})", "invalid type: null, expected a sequence at line 1 column 12"},
  });
}

TEST(NoteAndRulePayloads, Forms) {
  expect_writes<records::CreateNotePayload>({
      {"agent optional, other keys ignored", R"({"title":"T","content":"","tags":["x"]})",
       R"({"title":"T","content":"","agent_id":null})"},
  });
  expect_writes<records::UpdateNotePayload>({
      {"every key may be absent or null", R"({"title":null,"agent_id":"a"})",
       R"({"title":null,"content":null,"pinned":null,"seen_by_agent":null})"},
  });
  expect_writes<records::CreateRulePayload>({
      {"tags null or a list", R"({"title":"T","content":"c","category":"operational","tags":null})",
       R"({"title":"T","content":"c","category":"operational","agent_id":null,"tags":null})"},
  });
  expect_writes<records::UpdateRulePayload>({
      {"agent_id is not a key of the update", R"({"agent_id":"a","pinned":true,"tags":[]})",
       R"({"title":null,"content":null,"category":null,"pinned":true,"tags":[]})"},
  });
  expect_refusals<records::CreateRulePayload>({
      {"category required", R"({"title":"T","content":"c"})", "missing field `category` at line 1 column 27"},
  });
  expect_refusals<records::UpdateNotePayload>({
      {"a key twice", R"({"pinned":true,"pinned":false})", "duplicate field `pinned` at line 1 column 23"},
  });
}

TEST(ActivityFeed, KeepsTheNewestEntriesUpToTheLimit) {
  auto entry = [](std::string id) {
    records::Activity a;
    a.id = std::move(id);
    return a;
  };
  auto ids = [](const records::ActivityList& feed) {
    std::string out;
    for (const auto& a : feed) out += a.id;
    return out;
  };
  records::ActivityList feed;
  for (const char* id : {"a", "b", "c"}) records::append_bounded(feed, entry(id), 3);
  EXPECT_EQ(ids(feed), "abc");
  records::append_bounded(feed, entry("d"), 3);
  EXPECT_EQ(ids(feed), "bcd");
  // A lowered limit trims more than one.
  records::append_bounded(feed, entry("e"), 1);
  EXPECT_EQ(ids(feed), "e");
  records::append_bounded(feed, entry("f"), 0);
  EXPECT_TRUE(feed.empty());
}

}  // namespace
