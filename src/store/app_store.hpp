#pragma once

// The service's whole persistent state: one record held in memory behind the
// store handle and kept on disk as one JSON document, store.json.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/codec.hpp"
#include "records/activity.hpp"
#include "records/platform/agents.hpp"
#include "records/work/chat.hpp"
#include "records/work/jobs.hpp"
#include "records/work/runs.hpp"
#include "records/settings.hpp"
#include "records/work/tasks.hpp"
#include "store/handle.hpp"
#include "store/logs/task_activity_index.hpp"

namespace ombrel::store {

// Members in the order the file is written. `chat_run_events` is kept in
// memory but reaches disk only through the durable run-event log; a save
// always empties it in its copy, so a saved file never holds it.
struct AppStore {
  records::AppConfig config = records::default_app_config();
  records::AgentMap agents;
  records::SessionMap sessions;
  records::MessageMap messages;
  records::ChatRunMap chat_runs;
  records::ChatRunEventMap chat_run_events;
  records::ChatSteeringMap chat_steering;
  records::TaskActivityRunMap task_activity_runs;
  records::TaskActivityEventMap task_activity_events;
  records::TaskMap tasks;
  records::ActivityList activities;
  records::NoteMap notes;
  records::InstanceMap instances;
  records::AgentGroupMap groups;
  records::CronJobMap cron_jobs;
  records::CronJobRunList cron_runs;
  records::RuleMap rules;

  // Not part of the file. The highest run-event id known when the store was
  // loaded, its own events and every run's log counted, so that new ids
  // continue above ids already written to a log even when the store lost
  // those events.
  std::uint64_t highest_event_id_at_load = 0;
  // The last run-event id handed out; none until the first one, which is
  // counted from the events held then and the figure above.
  std::optional<std::uint64_t> last_event_id;
  // Not part of the file. The sessions whose listed summary a change moved
  // (message count, last message) so that a listing cached before it
  // follows: the store service tells its listeners once the mutation that
  // named them has run, and clears the list.
  std::vector<std::string> sessions_listing_changed;
  // Not part of the file. The task activity tables' highest event id and
  // their keys by task (store/logs/task_activity_index.hpp): built when a store
  // is read, kept by ingestion, which is the only writer of those tables.
  TaskActivityIndex task_activity_index;
};

// The default configuration and every table empty.
AppStore default_app_store();

// Reads a whole store document: one JSON value, then only JSON white space.
// A partly read store is never returned.
std::expected<AppStore, json::ReadError> deserialize_app_store(std::string_view text);

// The compact document as saved (no line feed at the end).
std::string serialize_app_store(const AppStore& store);
// The same into `out`, replacing what it held but keeping its capacity.
void serialize_app_store(const AppStore& store, std::string& out);

}  // namespace ombrel::store

OMBREL_JSON_DECLARE_CODEC(ombrel::store::AppStore);
