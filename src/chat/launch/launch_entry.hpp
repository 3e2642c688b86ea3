#pragma once

// chat/launch: a turn on its way to the agent (entry, route, prompt, child command and start, attachments).
// The one entry through which the service asks the agent platform to answer
// a chat message. A turn is prepared once, in a fixed order (agent id, home,
// profile home, disk, attachments, executable, launch context, route and
// runtime checks), each failure ending it before anything runs and without a
// run event; then the agent service carries it (the default), or, when
// OMBREL_CHAT_TRANSPORT says "cli", one supervised command-line child does.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chat/chat_config.hpp"
#include "chat/launch/child_launch.hpp"
#include "runs/launch/disk_preflight.hpp"
#include "chat/launch/launch_route.hpp"
#include "chat/supervise/run_supervision.hpp"
#include "chat/agent_service/service_turn_request.hpp"
#include "core/time/clock.hpp"
#include "runs/launch/launch_request.hpp"

namespace ombrel::approvals {
struct Registry;
}

namespace ombrel::tovrin {
class Platform;
}

namespace ombrel::chat {

inline constexpr std::string_view kServiceTurnUnavailableMessage =
    "The agent service transport is not available in this build; set OMBREL_CHAT_TRANSPORT=cli to run chat turns "
    "through the command-line agent.";
inline constexpr std::string_view kCliTurnUnavailableMessage =
    "The command-line chat transport is not available in this build.";

// True unless `value` (OMBREL_CHAT_TRANSPORT), trimmed and ASCII
// lower-cased, is "cli". Unset or not UTF-8: the service.
bool service_transport_selected(const std::optional<std::string>& value);

// A turn after its preparation, as the command-line transport takes it.
struct PreparedChatLaunch {
  // The caller's request, its turn's sink made by the preparation.
  runs::ChatLaunchRequest request;
  std::filesystem::path user_home;
  std::filesystem::path agent_root;
  std::filesystem::path profile_home;
  std::string executable;
  std::string display_label;
  // The final text and the saved images, in attachment order.
  std::string content;
  std::vector<std::filesystem::path> image_paths;
  LaunchRoutePlan plan;
  // The requested resume id when it differs from the chat session's binding.
  std::optional<std::string> requested_resume_session_id;
  // The chat's stop request the launch registered; none without a chat
  // session.
  runs::RunCancelFlag cancel;
};

// Starts the child of a prepared turn (its events up to the spawn included),
// supervises it and turns its end into the result; what the start made is
// let go of on every way the turn ends. The child's approval requests go to
// `approvals`.
boost::asio::awaitable<runs::ChatLaunchResult> run_cli_chat_turn(ChatState& chat, PreparedChatLaunch prepared,
                                                                 SupervisionTimings timings,
                                                                 std::shared_ptr<approvals::Registry> approvals);

using CliTurnRunner = std::function<boost::asio::awaitable<runs::ChatLaunchResult>(ChatState&, PreparedChatLaunch)>;

struct ChatLaunchDeps {
  // The agent service's turn; without one the service transport answers 503.
  ServiceTurnRunner service_turn;
  // The command-line turn; without one the CLI transport answers 503.
  CliTurnRunner cli_turn;
  // The model catalogue check; empty means the agent's catalogue.
  ModelSelectionCheck check_selection;
  runs::DiskCheckOptions disk;
  // The agent service carries the turns; false: the command-line child.
  bool service_transport = true;
};

// The chat service's one launch: preparation, then the selected transport.
// The run's events are recorded in the service's store; `chat` must outlive
// the turn (ChatService::launch keeps it alive).
boost::asio::awaitable<runs::ChatLaunchResult> launch_chat_run(ChatState& chat, runs::ChatLaunchRequest request,
                                                               const ChatLaunchDeps& deps);

// The running service's launch: the agent's catalogue, "df" on the PATH, the
// transport the configuration selects, the command-line turn and the
// agent-service turn (on the platform's agent service) with their waits
// scaled by the configuration's duration scale; both register their
// approvals in `approvals`. Both turns' run watches read the context's clock;
// the model catalogue's file work runs on its pool and its lines go to its
// diagnostic output. The three outlive the deps.
ChatLaunchDeps production_chat_launch_deps(std::shared_ptr<tovrin::Platform> platform,
                                           std::shared_ptr<approvals::Registry> approvals, const ChatConfig& config,
                                           const core::ServiceContext& context);

}  // namespace ombrel::chat
