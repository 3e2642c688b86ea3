#include "sessions/maintenance/session_title_generation.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/diag.hpp"
#include "sessions/agent_turns.hpp"
#include "sessions/maintenance/session_naming.hpp"
#include "store/app_store.hpp"
#include "tovrin/layout.hpp"
#include "tovrin/native/native_classify.hpp"
#include "sessions/route_errors.hpp"

namespace ombrel::sessions {

namespace asio = boost::asio;

asio::awaitable<ApiResult<std::string>> generate_session_title(const SessionsContext& ctx,
                                                               GenerateSessionNamePayload payload) {
  const std::string& session_id = payload.session_id;
  auto not_found = [&] {
    return core::Error{fmt::format("Session not found: {}", session_id), core::ErrorCode::not_found};
  };

  std::string agent_id;
  std::string name;
  bool was_placeholder = false;
  {
    auto locked = co_await ctx.store->read();
    auto it = locked->sessions.find(session_id);
    if (it == locked->sessions.end()) co_return std::unexpected(not_found());
    if (payload.agent_id && *payload.agent_id != it->second.agent_id) {
      co_return std::unexpected(
          core::Error{fmt::format("Session {} does not belong to agent {}", session_id, *payload.agent_id),
                      core::ErrorCode::invalid_input});
    }
    agent_id = it->second.agent_id;
    name = it->second.name;
    was_placeholder = is_placeholder_title(name);
  }
  if (!tovrin::is_valid_agent_profile_id(agent_id)) {
    co_return std::unexpected(
        core::Error{std::string(tovrin::kInvalidAgentProfileIdMessage), core::ErrorCode::invalid_input});
  }

  // No lock is held during the turn, which may take minutes.
  std::optional<std::string> title;
  if (was_placeholder) {
    if (!ctx.launch_chat) {
      co_return std::unexpected(core::Error{std::string(runs::kNoChatLauncher), core::ErrorCode::unavailable});
    }
    auto answer = co_await run_session_agent_turn(ctx, agent_id, build_session_title_prompt(payload.first_message));
    if (answer) {
      title = clean_model_title(*answer);
    } else {
      ctx.diag().line(
          fmt::format("[WARN] LLM session title generation failed: {}", kSessionErrors.debug_text(answer.error())));
    }
    if (!title) title = tovrin::derive_session_title(payload.first_message);
  }

  auto committed = co_await ctx.committer.commit(
      [&](store::AppStore& app) -> store::Mutated<std::optional<std::string>> {
        auto it = app.sessions.find(session_id);
        if (it == app.sessions.end()) return store::unchanged(std::nullopt);
        // A name given during the turn wins over the generated one.
        if (title && is_placeholder_title(it->second.name)) {
          it->second.name = std::move(*title);
          it->second.updated_at = ctx.now();
        }
        return {was_placeholder ? it->second.name : std::move(name)};
      },
      store::Durability::sync);
  if (!committed.value) co_return std::unexpected(not_found());
  if (!committed.saved) co_return std::unexpected(core::Error{committed.saved.error().message});
  co_return std::move(*committed.value);
}

}  // namespace ombrel::sessions
