#include "chat/finish/run_finalisation.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "chat/texts/failure_summary.hpp"
#include "chat/texts/failure_text.hpp"
#include "chat/finish/run_persistence.hpp"
#include "core/runtime/blocking.hpp"
#include "core/crypto/crypto.hpp"
#include "core/sqlite.hpp"
#include "core/text/text.hpp"
#include "runs/events/run_events.hpp"
#include "runs/run_records.hpp"
#include "sessions/session_identity.hpp"
#include "sessions/listing/session_tables.hpp"
#include "store/app_store.hpp"
#include "store/paths.hpp"
#include "tovrin/layout.hpp"
#include "tovrin/native/native_state_db.hpp"
#include "tovrin/native_text.hpp"
#include "tovrin/state/session_refs.hpp"
#include "tovrin/state/state_db.hpp"

namespace ombrel::chat {

namespace {

void for_each_line(std::string_view text, const std::function<bool(std::string_view)>& fn) {
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (fn(line)) return;
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

bool is_word_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.'; }

std::optional<double> parse_decimal(std::string_view word) {
  // strtod also reads hex, "inf" and "nan"; only plain decimals count here.
  if (word.empty() || word.find_first_not_of("0123456789.") != std::string_view::npos) return std::nullopt;
  const std::string text(word);
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string> database_tools(const tovrin::Layout& layout, std::string_view agent_id,
                                        const std::string& native_session_id) {
  std::vector<std::string> names;
  const auto home = layout.checked_profile_home(agent_id);
  if (!home) return names;
  auto db = tovrin::StateDb::open(tovrin::Layout::state_db(*home), tovrin::StateDb::Use::kScan);
  if (!db) return names;
  auto rows = db->prepare(
      "SELECT tool_name FROM messages WHERE session_id = ?1 AND role = 'tool' AND tool_name IS NOT NULL ORDER BY id "
      "LIMIT 100");
  if (!rows || !rows->bind_text(1, native_session_id)) return names;
  while (true) {
    auto step = rows->step();
    if (!step || !*step) break;
    auto name = rows->column_text_or_null(0);
    if (name && *name) names.push_back(std::move(**name));
  }
  return names;
}

}  // namespace

std::optional<std::uint64_t> context_tokens_in_text(std::string_view failure_text) {
  const std::string lowered = core::ascii_lower(failure_text);
  const std::size_t at = lowered.find("context");
  if (at == std::string::npos) return std::nullopt;
  const std::string_view rest = std::string_view(lowered).substr(at);
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && !is_word_char(rest[i])) ++i;
    const std::size_t start = i;
    while (i < rest.size() && is_word_char(rest[i])) ++i;
    if (i == start) break;
    std::string_view word = rest.substr(start, i - start);
    double multiplier = 1;
    if (word.ends_with('m')) {
      multiplier = 1e6;
      word.remove_suffix(1);
    } else if (word.ends_with('k')) {
      multiplier = 1e3;
      word.remove_suffix(1);
    }
    const auto number = parse_decimal(word);
    if (!number || !(*number >= 1)) continue;
    const double tokens = std::round(*number * multiplier);
    if (tokens >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(tokens);
  }
  return std::nullopt;
}

AgentRunCheckpoint collect_run_checkpoint(const tovrin::Layout& layout, std::string_view agent_id,
                                          std::string_view session_id,
                                          const std::optional<std::string>& native_session_id,
                                          std::string_view failure_text) {
  const auto diagnostics = parse_child_diagnostics(failure_text);
  std::optional<std::string> named;
  if (diagnostics) {
    for (std::string_view stream : {std::string_view(diagnostics->stdout_text), std::string_view(diagnostics->stderr_text)}) {
      for_each_line(stream, [&](std::string_view line) {
        named = parse_session_id_line(line);
        return named.has_value();
      });
      if (named) break;
    }
  }
  AgentRunCheckpoint checkpoint =
      new_run_checkpoint(std::string(agent_id), named ? named : native_session_id, std::string(session_id));
  checkpoint.last_assistant_status = collapse_whitespace(first_failure_line(failure_text));
  const RouteModel route = read_route_model_line(failure_text);
  if (route.provider) checkpoint.runtime_provider = *route.provider;
  if (route.model) checkpoint.runtime_model = *route.model;
  push_excerpt(checkpoint.verification_pending, std::string(kReviewReminder));
  checkpoint.tokens = context_tokens_in_text(failure_text);

  if (checkpoint.tovrin_session_id) {
    const auto names = database_tools(layout, agent_id, *checkpoint.tovrin_session_id);
    if (!names.empty()) {
      for (const auto& name : names) push_excerpt(checkpoint.tool_summaries, name);
      return checkpoint;
    }
  }
  if (diagnostics && !diagnostics->stdout_text.empty()) {
    const tovrin::SanitizedAgentOutput cleaned = tovrin::sanitize_agent_output(diagnostics->stdout_text);
    std::vector<std::string> names;
    for (const auto& call : cleaned.tool_calls) names.push_back(call.name);
    if (names.empty()) {
      for_each_line(diagnostics->stdout_text, [&](std::string_view line) {
        line = core::trim(line);
        if (line.starts_with("Tool:")) {
          const std::string_view name = core::trim(line.substr(5));
          if (!name.empty()) names.emplace_back(name);
        }
        return false;
      });
    }
    for (const auto& name : names) push_excerpt(checkpoint.tool_summaries, name + " invoked");
  }
  return checkpoint;
}

void ensure_reasoning_notice(store::AppStore& store, runs::RunEventBroadcast& live, std::string_view run_id,
                             const core::Clock& clock) {
  if (auto events = store.chat_run_events.find(std::string(run_id)); events != store.chat_run_events.end()) {
    for (const auto& event : events->second) {
      if (!event.payload->is_object()) continue;
      auto kind = event.payload->find("kind");
      if (kind == event.payload->end() || !kind->is_string()) continue;
      const auto& text = kind->get_ref<const std::string&>();
      if (text == "reasoning_unavailable" || text == "reasoning_summary" || text == "reasoning_delta") return;
    }
  }
  runs::store_run_event(store, live, run_id, "detail",
                        json::Value{{"kind", "reasoning_unavailable"},
                                    {"message", "A safe reasoning summary was not available."},
                                    {"source", "ombrel"}},
                        runs::now_date_time(clock));
}

boost::asio::awaitable<tovrin::ModelRoute> resolve_run_session_route(core::BlockingPool& pool,
                                                                     const core::DiagOutput& diag,
                                                                     std::shared_ptr<const tovrin::Layout> layout,
                                                                     store::StoreHandle store, std::string session_id,
                                                                     std::string agent_id,
                                                                     std::optional<std::string> native_session_id) {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  {
    auto view = co_await store->read();
    if (auto session = view->sessions.find(session_id); session != view->sessions.end()) {
      provider = session->second.provider_override;
      model = session->second.model_override;
    }
  }
  co_return co_await core::blocking(
      pool, [layout = std::move(layout), provider = std::move(provider), model = std::move(model),
             agent_id = std::move(agent_id), native = std::move(native_session_id), diag = &diag] {
        return tovrin::resolve_session_model_route(*layout, provider, model, agent_id, native, *diag);
      });
}

std::string open_recovery_task(store::AppStore& store, const FailureReport& report,
                               const AgentRunCheckpoint& checkpoint, const core::Clock& clock) {
  const std::string title =
      fmt::format("Investigate {} for {}", report.category ? failure_category_label(*report.category) : "agent run",
                  checkpoint.profile);
  const std::string matching = report.native_session_id         ? *report.native_session_id
                               : checkpoint.tovrin_session_id ? *checkpoint.tovrin_session_id
                                                               : checkpoint.ombrel_session_id;
  const std::string description = format_failure_diagnosis(FailureDiagnosisInput{
      .visible_text = report.visible_text,
      .state = report.outcome,
      .profile = checkpoint.profile,
      .session_id = checkpoint.ombrel_session_id,
      .outcome_native_session_id = report.native_session_id ? std::optional<std::string_view>(*report.native_session_id)
                                                            : std::nullopt,
      .evidence_native_session_id = checkpoint.tovrin_session_id
                                        ? std::optional<std::string_view>(*checkpoint.tovrin_session_id)
                                        : std::nullopt,
      .tool_activity = checkpoint.tool_summaries,
      .pending_verifications = checkpoint.verification_pending,
      .execution_details = report.diagnostics,
  });
  const core::DateTime now = runs::now_date_time(clock);
  for (auto& [id, task] : store.tasks) {
    if (task.source != kRecoveryTaskSource) continue;
    const bool same_session = task.session_id == checkpoint.ombrel_session_id;
    if (!same_session && task.description.value_or("").find(matching) == std::string::npos) continue;
    task.title = title;
    task.priority = records::TaskPriority::high;
    task.status = records::TaskStatus::blocked;
    task.blockers = report.visible_text;
    task.description = description;
    task.updated_at = now;
    return id;
  }
  records::Task task;
  task.id = core::uuid_v4();
  task.title = title;
  task.description = description;
  task.status = records::TaskStatus::blocked;
  task.priority = records::TaskPriority::high;
  task.tags = {"agent-crash", "needs-attention"};
  task.agent_id = report.handoff_agent;
  task.session_id = checkpoint.ombrel_session_id;
  task.source = std::string(kRecoveryTaskSource);
  task.blockers = report.visible_text;
  task.created_at = now;
  task.updated_at = now;
  std::string id = task.id;
  store.tasks.emplace(id, std::move(task));
  return id;
}

void record_native_binding(store::AppStore& store, std::string_view session_id, std::string_view native_session_id) {
  auto found = store.sessions.find(std::string(session_id));
  if (found == store.sessions.end()) return;
  records::Session& session = found->second;
  if (!tovrin::is_chat_session_id(native_session_id) || session.source.value_or("").starts_with("voice-coordinator:")) return;
  const std::string_view trimmed = core::trim(native_session_id);
  const bool changed = tovrin::is_chat_session_id(trimmed) &&
                       (!session.tovrin_session_id || core::trim(*session.tovrin_session_id) != trimmed);
  const bool canonical = core::is_uuid_text(session.id) && session.source == "ombrel" && !session.automation &&
                         !session.automation_origin && !session.mixed_automation;
  if (canonical) {
    const std::string mirror = fmt::format("native:{}:{}", runs::profile_name_for_agent(session), native_session_id);
    if (changed || store.sessions.contains(mirror)) {
      sessions::reconcile_session_identity(
          store, std::string(session_id), std::string(native_session_id),
          [](store::AppStore& s, const std::string& id) { sessions::refresh_session_summary(s, id); });
    }
  } else if (changed) {
    session.tovrin_session_id = std::string(native_session_id);
  }
}

}  // namespace ombrel::chat
