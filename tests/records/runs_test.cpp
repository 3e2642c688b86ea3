// Chat runs, run events and steering states: their forms, and the helpers
// that create runs and move steering messages between runs.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "json/codec.hpp"
#include "record_table.hpp"
#include "records/work/runs.hpp"

namespace {

namespace json = ombrel::json;
namespace records = ombrel::records;
using record_table::expect_refusals;
using record_table::expect_writes;

TEST(ChatRunRecord, WritesItsKeysByTheirRules) {
  expect_writes<records::ChatRun>({
      {"the nine required keys: counters take 0, 2 and 0, every other key left out",
       R"({"run_id":"r","ombrel_session_id":"s","user_message_id":"m","agent_id":"kivo","profile":"default","status":"running","phase":"p","started_at":"2026-03-01T08:15:30Z","updated_at":"2026-03-01T08:15:31Z"})",
       R"({"run_id":"r","ombrel_session_id":"s","user_message_id":"m","agent_id":"kivo","profile":"default","status":"running","phase":"p","started_at":"2026-03-01T08:15:30Z","updated_at":"2026-03-01T08:15:31Z","provider_recovery_attempts":0,"provider_recovery_max_attempts":2,"launch_retry_attempts":0})"},
      {"every key; a false preference is kept, a negative exit code too",
       R"({"failure_category":"fc","launch_retry_attempts":1,"launch_attempted_at":"2026-03-01T08:15:32Z","provider_recovery_reason":"rr",
           "next_provider_recovery_at":"2026-03-01T08:16:00Z","provider_recovery_max_attempts":4294967295,"provider_recovery_attempts":3,
           "final_message_id":"fm","error_summary":"es","exit_code":-1,"completed_at":"2026-03-01T08:17:00Z","updated_at":"2026-03-01T08:17:00Z",
           "started_at":"2026-03-01T08:15:30Z","phase":"done","status":"failed_visible","native_session_id_actual":"na",
           "native_session_id_requested":"nr","quick_conversations":false,"profile":"ops","agent_id":"ops","user_message_id":"m",
           "ombrel_session_id":"s","run_id":"r"})",
       R"({"run_id":"r","ombrel_session_id":"s","user_message_id":"m","agent_id":"ops","profile":"ops","quick_conversations":false,"native_session_id_requested":"nr","native_session_id_actual":"na","status":"failed_visible","phase":"done","started_at":"2026-03-01T08:15:30Z","updated_at":"2026-03-01T08:17:00Z","completed_at":"2026-03-01T08:17:00Z","exit_code":-1,"error_summary":"es","final_message_id":"fm","provider_recovery_attempts":3,"provider_recovery_max_attempts":4294967295,"next_provider_recovery_at":"2026-03-01T08:16:00Z","provider_recovery_reason":"rr","launch_attempted_at":"2026-03-01T08:15:32Z","launch_retry_attempts":1,"failure_category":"fc"})"},
      {"a null preference reads as absent and is left out",
       R"({"run_id":"r","ombrel_session_id":"s","user_message_id":"m","agent_id":"a","profile":"a","quick_conversations":null,"status":"queued","phase":"queued","started_at":"2026-03-01T08:15:30Z","updated_at":"2026-03-01T08:15:30Z"})",
       R"({"run_id":"r","ombrel_session_id":"s","user_message_id":"m","agent_id":"a","profile":"a","status":"queued","phase":"queued","started_at":"2026-03-01T08:15:30Z","updated_at":"2026-03-01T08:15:30Z","provider_recovery_attempts":0,"provider_recovery_max_attempts":2,"launch_retry_attempts":0})"},
      {"the array form through updated_at",
       R"(["r","s","m","a","a",true,null,null,"completed","done","2026-03-01T08:15:30Z","2026-03-01T08:15:30Z"])",
       R"({"run_id":"r","ombrel_session_id":"s","user_message_id":"m","agent_id":"a","profile":"a","quick_conversations":true,"status":"completed","phase":"done","started_at":"2026-03-01T08:15:30Z","updated_at":"2026-03-01T08:15:30Z","provider_recovery_attempts":0,"provider_recovery_max_attempts":2,"launch_retry_attempts":0})"},
  });
}

TEST(ChatRunRecord, RefusesWhatItCannotHold) {
  expect_refusals<records::ChatRun>({
      {"a status in another case",
       R"({"status":"Running"})",
       "unknown variant `Running`, expected one of `queued`, `running`, `recovering_final`, `recovering_provider`, "
       "`completed`, `failed_visible`, `cancelled_by_user` at line 1 column 19"},
      {"the first missing required key is named",
       R"({"run_id":"r","agent_id":"a"})",
       "missing field `ombrel_session_id` at line 1 column 29"},
      {"exit_code is signed 32 bits",
       R"({"exit_code":2147483648})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 23"},
      {"a counter below 0",
       R"({"launch_retry_attempts":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 27"},
      {"an array that stops before updated_at names its position",
       R"(["r","s","m","a","a"])",
       "invalid length 8, expected struct ChatRun with 23 elements at line 1 column 21"},
  });
}

TEST(ChatSteeringRecord, FormsOfItsStates) {
  expect_writes<records::ChatSteeringState>({
      {"attached: consumed defaults to false, no failed run",
       R"({"run_id":"r1"})", R"({"run_id":"r1","consumed":false})"},
      {"released", R"({"failed_run_id":"r1","run_id":"","consumed":false})",
       R"({"run_id":"","consumed":false,"failed_run_id":"r1"})"},
      {"array form", R"(["r2",true])", R"({"run_id":"r2","consumed":true})"},
  });
  expect_refusals<records::ChatSteeringState>({
      {"run_id is required", R"({"consumed":true})", "missing field `run_id` at line 1 column 17"},
  });
}

TEST(ChatRunEventRecord, FiveRequiredKeys) {
  expect_writes<records::ChatRunEvent>({
      {"payload objects sorted; offsets to UTC",
       R"({"payload":{"z":1,"a":{"y":2,"b":3}},"created_at":"2024-01-01T02:00:00+02:00","type":"delta","run_id":"r","event_id":7})",
       R"({"event_id":7,"run_id":"r","type":"delta","created_at":"2024-01-01T00:00:00Z","payload":{"a":{"b":3,"y":2},"z":1}})"},
      {"a null payload is a value",
       R"({"event_id":1,"run_id":"r","type":"t","created_at":"2024-01-01T12:00:00.5Z","payload":null})",
       R"({"event_id":1,"run_id":"r","type":"t","created_at":"2024-01-01T12:00:00.500Z","payload":null})"},
  });
  expect_refusals<records::ChatRunEvent>({
      {"a missing payload", R"({"event_id":1,"run_id":"r","type":"t","created_at":"2024-01-01T12:00:00Z"})",
       "missing field `payload` at line 1 column 74"},
      {"not a record", "[]", "invalid length 0, expected struct ChatRunEvent with 5 elements at line 1 column 2"},
  });
}

TEST(ChatRunStore, CollectionsKeepTheLaterOfTwoEqualKeys) {
  auto steering = json::from_text<records::ChatSteeringMap>(R"({"m1":{"run_id":"a"},"m1":{"run_id":"b","consumed":true}})");
  ASSERT_TRUE(steering.has_value()) << steering.error().text();
  ASSERT_EQ(steering->size(), 1u);
  EXPECT_EQ(json::to_text(steering->at("m1")), R"({"run_id":"b","consumed":true})");

  // A run is held under its key, whatever its own run_id says.
  auto runs = json::from_text<records::ChatRunMap>(
      R"({"k":{"run_id":"other","ombrel_session_id":"s","user_message_id":"m","agent_id":"a","profile":"a","status":"queued","phase":"queued","started_at":"2026-03-01T08:15:30Z","updated_at":"2026-03-01T08:15:30Z"}})");
  ASSERT_TRUE(runs.has_value()) << runs.error().text();
  EXPECT_EQ(runs->at("k").run_id, "other");
}

TEST(ChatRunStatus, FromTextMatchesExactly) {
  EXPECT_EQ(records::chat_run_status_from_text("recovering_provider"), records::ChatRunStatus::recovering_provider);
  EXPECT_EQ(records::chat_run_status_from_text("cancelled_by_user"), records::ChatRunStatus::cancelled_by_user);
  for (std::string_view bad : {"Queued", "queued ", "", "cancelled"}) {
    auto r = records::chat_run_status_from_text(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), "unknown variant `" + std::string(bad) +
                             "`, expected one of `queued`, `running`, `recovering_final`, `recovering_provider`, "
                             "`completed`, `failed_visible`, `cancelled_by_user`");
  }
}

TEST(QueuedChatRun, StartsQueuedWithItsDefaults) {
  const auto now = json::from_text<ombrel::core::DateTime>(R"("2026-03-01T08:15:30.25Z")").value();
  struct Case {
    const char* agent;
    std::optional<std::string_view> native;
    const char* profile;
    std::optional<std::string> requested;
  } cases[] = {
      {"kivo", std::nullopt, "default", std::nullopt},
      {"ops", std::string_view(" \t sess-1\n"), "ops", "sess-1"},
      {"kivo-2", std::string_view("\u00a0 "), "kivo-2", std::nullopt},  // blank, Unicode space included
      {"Kivo", std::string_view(""), "Kivo", std::nullopt},
  };
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::string previous_id;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    records::ChatRun run = records::new_queued_chat_run("s1", "m1", c.agent, c.native, now);
    EXPECT_TRUE(std::regex_match(run.run_id, uuid)) << run.run_id;
    EXPECT_NE(run.run_id, previous_id);
    previous_id = run.run_id;
    EXPECT_EQ(run.profile, c.profile);
    EXPECT_EQ(run.native_session_id_requested, c.requested);
    EXPECT_FALSE(run.quick_conversations.has_value());
    std::string requested = c.requested ? R"("native_session_id_requested":")" + *c.requested + R"(",)" : "";
    EXPECT_EQ(json::to_text(run), R"({"run_id":")" + run.run_id + R"(","ombrel_session_id":"s1","user_message_id":"m1","agent_id":")" +
                                      c.agent + R"(","profile":")" + c.profile + R"(",)" + requested +
                                      R"("status":"queued","phase":"queued","started_at":"2026-03-01T08:15:30.250Z","updated_at":"2026-03-01T08:15:30.250Z","provider_recovery_attempts":0,"provider_recovery_max_attempts":2,"launch_retry_attempts":0})");
  }
}

TEST(Steering, LifecycleDecidesWhichRunItIsPendingFor) {
  records::ChatSteeringState s = records::attached_steering("r1");
  EXPECT_TRUE(records::steering_pending_for(s, "r1"));
  EXPECT_FALSE(records::steering_pending_for(s, "r2"));

  // r1 fails to take it: it waits for any other run, never r1 again.
  records::release_steering(s);
  EXPECT_EQ(json::to_text(s), R"({"run_id":"","consumed":false,"failed_run_id":"r1"})");
  EXPECT_FALSE(records::steering_pending_for(s, "r1"));
  EXPECT_TRUE(records::steering_pending_for(s, "r2"));
  // Releasing again does not forget which run failed it.
  records::release_steering(s);
  EXPECT_EQ(json::to_text(s), R"({"run_id":"","consumed":false,"failed_run_id":"r1"})");

  // r2 picks it up; a state that names a run is not taken over.
  EXPECT_TRUE(records::reattach_steering(s, "r2"));
  EXPECT_EQ(json::to_text(s), R"({"run_id":"r2","consumed":false})");
  EXPECT_FALSE(records::reattach_steering(s, "r3"));
  EXPECT_EQ(s.run_id, "r2");

  records::mark_steering_consumed(s);
  EXPECT_EQ(json::to_text(s), R"({"run_id":"r2","consumed":true})");
  EXPECT_FALSE(records::steering_pending_for(s, "r2"));

  // A released state with no failing run recorded is pending for every run.
  records::ChatSteeringState loose{"", false, std::nullopt};
  EXPECT_TRUE(records::steering_pending_for(loose, "r9"));
}

TEST(Steering, NextPendingIsTheFirstSteeringUserMessage) {
  auto message = [](std::string id, records::MessageRole role, std::optional<std::string> client_id) {
    records::Message m;
    m.id = std::move(id);
    m.role = role;
    m.client_message_id = std::move(client_id);
    return m;
  };
  using records::MessageRole;
  std::vector<records::Message> messages = {
      message("m1", MessageRole::user, "steer-1"),       // consumed
      message("m2", MessageRole::assistant, "steer-2"),  // not a user message
      message("m3", MessageRole::user, "client-3"),      // not a steering message
      message("m4", MessageRole::user, "steer-4"),       // no state
      message("m5", MessageRole::user, std::nullopt),
      message("m6", MessageRole::user, "steer-6"),  // released by r1
      message("m7", MessageRole::user, "steer-7"),  // attached to r2
  };
  records::ChatSteeringMap steering;
  steering["m1"] = {"r1", true, std::nullopt};
  steering["m2"] = records::attached_steering("r1");
  steering["m3"] = records::attached_steering("r1");
  steering["m6"] = {"", false, "r1"};
  steering["m7"] = records::attached_steering("r2");

  EXPECT_EQ(records::next_pending_steering(messages, steering, "r1"), std::nullopt);
  EXPECT_EQ(records::next_pending_steering(messages, steering, "r2"), "m6");
  EXPECT_EQ(records::next_pending_steering(messages, steering, "r3"), "m6");
  steering["m6"] = records::attached_steering("r3");
  EXPECT_EQ(records::next_pending_steering(messages, steering, "r2"), "m7");
}

// Every shape of event the marks tell apart: counted as a tool call, naming a
// tool, starting a model request, or none of these. Names carry the event id
// so the newest tool-naming event is told by its name.
records::ChatRunEvent sample_marked_event(std::mt19937& rng, std::uint64_t id) {
  using Json = nlohmann::json;
  const std::string name = "web_search_" + std::to_string(id);
  const std::vector<std::pair<std::string, Json>> shapes = {
      {"tool_call", Json::object({{"name", name}})},
      {"tool_call", Json::object({{"name", 7}})},
      {"tool_call", Json()},
      {"detail", Json::object({{"kind", "tool_complete"}, {"tool_name", name}})},
      {"detail", Json::object({{"kind", "tool_error"}, {"tool_name", name}})},
      {"detail", Json::object({{"kind", "tool_error"}, {"name", name}})},
      {"detail", Json::object({{"kind", "model_request_start"}})},
      {"detail", Json::object({{"kind", "text_delta"}, {"tool_name", name}})},
      {"detail", Json::object({{"kind", 3}})},
      {"detail", Json("model_request_start")},
      {"status", Json::object({{"name", name}, {"kind", "model_request_start"}})},
  };
  const auto& [type, payload] = shapes[rng() % shapes.size()];
  records::ChatRunEvent e;
  e.event_id = id;
  e.run_id = "r";
  e.type = type;
  e.payload = payload;
  return e;
}

// What the events from `from` on did, read one by one.
struct ScannedActivity {
  std::uint64_t tool_calls = 0;
  std::optional<std::string> newest_tool;
  bool model_request_started = false;
};

ScannedActivity scan_activity(const records::ChatRunEventList& list, std::size_t from) {
  auto text = [](const nlohmann::json& payload, const char* key) -> std::optional<std::string> {
    if (!payload.is_object() || !payload.contains(key) || !payload.at(key).is_string()) return std::nullopt;
    return payload.at(key).get<std::string>();
  };
  ScannedActivity out;
  for (std::size_t i = from; i < list.size(); ++i) {
    const auto& e = list[i];
    if (e.type == "tool_call") {
      ++out.tool_calls;
      if (auto name = text(e.payload, "name")) out.newest_tool = name;
      continue;
    }
    const auto kind = e.type == "detail" ? text(e.payload, "kind") : std::nullopt;
    if (kind == "tool_error" || kind == "tool_complete") {
      if (auto name = text(e.payload, "tool_name")) out.newest_tool = name;
    } else if (kind == "model_request_start") {
      out.model_request_started = true;
    }
  }
  return out;
}

void expect_marks_match_scan(const records::ChatRunEventList& list) {
  for (std::size_t from = 0; from <= list.size() + 1; ++from) {
    SCOPED_TRACE("from position " + std::to_string(from));
    const auto marked = list.activity_from(from);
    const auto scanned = scan_activity(list, from);
    EXPECT_EQ(marked.tool_calls, scanned.tool_calls);
    EXPECT_EQ(marked.model_request_started, scanned.model_request_started);
    ASSERT_EQ(marked.newest_tool != nullptr, scanned.newest_tool.has_value());
    if (marked.newest_tool) EXPECT_EQ(*marked.newest_tool, *scanned.newest_tool);
  }
}

TEST(ChatRunEventList, MarksMatchAScanAfterEveryKindOfChange) {
  std::mt19937 rng(75);
  std::uint64_t next_id = 1;
  auto sample = [&] { return sample_marked_event(rng, next_id++); };
  records::ChatRunEventList list;
  for (int step = 0; step < 600; ++step) {
    const unsigned op = rng() % 12;
    const std::size_t size = list.size();
    std::string what;
    if (op <= 3 || size == 0) {
      what = "append";
      list.push_back(sample());
    } else if (op == 4) {
      what = "drop the oldest";
      list.pop_front();
    } else if (op == 5) {
      what = "drop the oldest few";
      list.erase(list.begin(), list.begin() + static_cast<long>(1 + rng() % size));
    } else if (op == 6) {
      what = "drop from the middle or the end";
      const auto first = static_cast<long>(rng() % size);
      list.erase(list.begin() + first, list.begin() + first + static_cast<long>(rng() % (size - first + 1)));
    } else if (op == 7) {
      what = "insert anywhere";
      const std::vector<records::ChatRunEvent> added = {sample(), sample()};
      list.insert(list.begin() + static_cast<long>(rng() % (size + 1)), added.begin(), added.end());
    } else if (op == 8) {
      what = "replace the whole list";
      list = {sample(), sample(), sample()};
    } else if (op == 9) {
      what = "move away, reuse, move back";
      records::ChatRunEventList moved = std::move(list);
      EXPECT_TRUE(list.empty());
      list.push_back(sample());
      expect_marks_match_scan(list);
      list = std::move(moved);
    } else if (op == 10) {
      what = "copy";
      const records::ChatRunEventList copy = list;
      list.clear();
      list = copy;
    } else {
      what = "write and read back";
      auto read = json::from_text<records::ChatRunEventList>(json::to_text(list));
      ASSERT_TRUE(read.has_value()) << read.error().text();
      list = std::move(*read);
    }
    if (list.size() > 40) list.erase(list.begin(), list.begin() + 10);
    SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
    expect_marks_match_scan(list);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
