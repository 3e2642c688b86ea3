#pragma once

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

#include "chat/child_launch.hpp"
#include "chat/disk_preflight.hpp"
#include "chat/launch_request.hpp"
#include "chat/launch_route.hpp"
#include "chat/run_supervision.hpp"

namespace ombrel::chat {

inline constexpr std::string_view kServiceTurnUnavailableMessage =
    "The agent service transport is not available in this build; set OMBREL_CHAT_TRANSPORT=cli to run chat turns "
    "through the command-line agent.";
inline constexpr std::string_view kCliTurnUnavailableMessage =
    "The command-line chat transport is not available in this build.";

// True unless OMBREL_CHAT_TRANSPORT, trimmed and ASCII lower-cased, is "cli".
// Read at every launch.
bool service_transport_selected();

// A turn after its preparation, as the command-line transport takes it.
struct PreparedChatLaunch {
  ChatLaunchRequest request;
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
  RunEventSink sink;
};

// What the spawn of a prepared turn hands the supervision: the running child
// and what the launch holds for it until the end.
struct SpawnedChatChild {
  core::process::Child child;
  // Released when the turn ends, on every path.
  std::unique_ptr<ChatLaunchResources> resources;
  std::optional<std::int64_t> launch_mark;
  std::optional<std::filesystem::path> reasoning_event_file;
  // The service's end of the approval socket, when the child got one.
  core::UniqueFd approval_socket;
};

// Starts the child of a prepared turn (its starting events included); a
// failure ends the launch as it stands.
using ChatChildSpawner =
    std::function<boost::asio::awaitable<std::expected<SpawnedChatChild, ChatLaunchError>>(const PreparedChatLaunch&)>;

// Spawns, supervises and completes one command-line turn.
boost::asio::awaitable<ChatLaunchResult> run_cli_chat_turn(PreparedChatLaunch prepared, ChatChildSpawner spawn,
                                                           SupervisionTimings timings);

using CliTurnRunner = std::function<boost::asio::awaitable<ChatLaunchResult>(PreparedChatLaunch)>;

struct ChatLaunchDeps {
  // The agent service's turn; without one the service transport answers 503.
  ServiceTurnRunner service_turn;
  // The command-line turn; without one the CLI transport answers 503.
  CliTurnRunner cli_turn;
  // The model catalogue check; empty means the agent's catalogue.
  ModelSelectionCheck check_selection;
  DiskCheckOptions disk;
};

// The service's one launch: preparation, then the selected transport.
boost::asio::awaitable<ChatLaunchResult> launch_chat_run(ChatLaunchRequest request, const ChatLaunchDeps& deps);

// launch_chat_run bound to `deps`, for the callers that take a ChatLauncher.
ChatLauncher make_chat_launcher(ChatLaunchDeps deps);

}  // namespace ombrel::chat
