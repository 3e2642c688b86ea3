#include "chat/supervise/run_log_events.hpp"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime/blocking.hpp"
#include "core/files/fs.hpp"
#include "core/text/text.hpp"
#include "runs/launch/launch_records.hpp"

namespace ombrel::chat {

namespace asio = boost::asio;

namespace {

std::int64_t now_seconds(const runs::RunEventSink& sink) {
  return static_cast<std::int64_t>(runs::unix_now_seconds(*sink.clock));
}

// The follower is read on the blocking pool and handed back.
asio::awaitable<std::vector<std::string>> read_lines(LogFollower& follower, const core::ServiceContext& context) {
  auto [lines, advanced] =
      co_await core::blocking(context.blocking, [copy = follower, files = &context.files]() mutable {
        auto read = read_new_log_lines(copy, *files);
        return std::pair{std::move(read), std::move(copy)};
      });
  follower = std::move(advanced);
  co_return lines;
}

}  // namespace

asio::awaitable<void> emit_agent_log_lines(const runs::RunEventSink& sink, runs::RunActivityTracker& tracker,
                                           std::string session, std::vector<std::string> lines) {
  for (const auto& line : lines) {
    for (auto& fact : parse_agent_log_line(line, session)) {
      std::string label = "agent_log";
      if (fact.is_object()) {
        if (auto kind = fact.find("kind"); kind != fact.end() && kind->is_string()) label = kind->get<std::string>();
      }
      runs::mark_run_activity(tracker, now_seconds(sink), label);
      co_await runs::emit_run_event(sink, "detail", std::move(fact));
    }
  }
}

asio::awaitable<void> emit_reasoning_lines(const runs::RunEventSink& sink, runs::RunActivityTracker& tracker,
                                           std::vector<std::string> lines) {
  const std::string run_id = sink.run_id.value_or(std::string());
  for (const auto& line : lines) {
    auto event = parse_reasoning_event(line, run_id);
    if (!event) continue;
    runs::mark_run_activity(tracker, now_seconds(sink), "reasoning_delta");
    co_await runs::emit_run_event(sink, "detail", std::move(*event));
  }
}

asio::awaitable<void> emit_agent_log_event(const runs::RunEventSink& sink, runs::RunActivityTracker& tracker,
                                           LogFollower& agent_log, const core::ServiceContext& context) {
  auto session = runs::current_native_session_id(tracker);
  if (!session) co_return;
  co_await emit_agent_log_lines(sink, tracker, std::move(*session), co_await read_lines(agent_log, context));
}

asio::awaitable<void> emit_reasoning_delta_event(const runs::RunEventSink& sink, runs::RunActivityTracker& tracker,
                                                 LogFollower& reasoning_file, const core::ServiceContext& context) {
  co_await emit_reasoning_lines(sink, tracker, co_await read_lines(reasoning_file, context));
}

bool adopt_session_id_from_file(const std::filesystem::path& session_id_file,
                                const std::filesystem::path& agent_log_path, runs::RunActivityTracker& tracker,
                                LogFollower& agent_log) {
  auto text = core::read_file_head(session_id_file, kSessionIdFileMaxBytes + 1);
  if (!text || text->size() > kSessionIdFileMaxBytes) return false;
  const std::string_view id = core::trim(*text);
  if (!is_native_session_id(id)) return false;
  if (runs::current_native_session_id(tracker) == id) return false;
  runs::set_native_session_id(tracker, id);
  agent_log = start_agent_log_tail(agent_log_path);
  return true;
}

}  // namespace ombrel::chat
