#include "sessions/agent_turns.hpp"

#include <utility>

namespace ombrel::sessions {

boost::asio::awaitable<ApiResult<std::string>> run_session_agent_turn(const SessionsContext& ctx,
                                                                      std::string agent_id, std::string prompt) {
  if (!ctx.launch_chat) {
    co_return std::unexpected(core::Error{std::string(runs::kNoChatLauncher), core::ErrorCode::unavailable});
  }
  runs::ChatLaunchRequest request;
  request.turn.agent_id = std::move(agent_id);
  request.content = std::move(prompt);
  auto result = co_await ctx.launch_chat(std::move(request));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return std::move(result->content);
}

}  // namespace ombrel::sessions
