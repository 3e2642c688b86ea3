#pragma once

// The agent's command-line child of a chat run: its argument list and
// environment, built in one fixed order (later steps edit what earlier ones
// made), and the two channels it may inherit: the voice tool channel on
// descriptor 197 and the approval channel on descriptor 198.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "approvals/socket/frames.hpp"
#include "chat/launch/reasoning_bridge.hpp"
#include "chat/send/send_context.hpp"
#include "core/files/fs.hpp"
#include "core/service_context.hpp"
#include "core/process/spawn.hpp"
#include "core/error.hpp"
#include "runs/turn_ref.hpp"

namespace ombrel::voice {
class VoiceSession;
struct VoiceCallRegistry;
}  // namespace ombrel::voice

namespace ombrel::chat {

inline constexpr int kVoiceChildFd = 197;
inline constexpr int kApprovalChildFd = 198;
inline constexpr std::string_view kVoiceChannelUnavailable = "Voice control channel unavailable";

std::vector<std::string> build_chat_argv(std::string_view agent_id, std::string_view message,
                                         const std::vector<std::filesystem::path>& image_paths,
                                         const std::optional<std::string>& resume_session_id,
                                         const std::vector<std::string>& skills,
                                         const std::optional<std::string>& provider_override,
                                         const std::optional<std::string>& model_override);

void reasoning_args(core::process::Command& command, bool quick_conversations);

// The "--reasoning" value of a voice work route: "low" when it names no
// level, none for "profile" or without a route.
std::optional<std::string> voice_work_reasoning_arg(const std::optional<VoiceLaunchSettings>& route);

void set_env_text(core::process::Command& command, std::string name, std::string value);

// TOVRIN_HOME, TOVRIN_ROOT and TOVRIN_KANBAN_HOME set; the kanban database,
// workspaces root and BASH_ENV removed.
void apply_child_env(core::process::Command& command, const std::filesystem::path& home,
                     const std::filesystem::path& agent_root);

// Places `fd` as descriptor 198 in the child (inheritable there); the
// caller's descriptor keeps its close-on-exec flag.
void add_approval_fd_action(core::process::Command& command, int fd);

// "Unable to prepare native session binding: {}" (500) for an error.
std::optional<core::Error> native_binding_error(const std::optional<core::Error>& error);

// A new session-id file path under <profile home>/.ombrel/session-bindings
// (a private folder, made when missing); nothing is left at the path.
core::Result<std::filesystem::path> prepare_session_id_file(const std::filesystem::path& profile_home);

// Starts the voice tool server on the service's end of a granted channel for
// the call; false when it cannot (the end is then closed).
using VoiceToolServerStart = std::function<bool(core::UniqueFd server_end, std::shared_ptr<voice::VoiceSession>)>;

struct VoiceChannelGrant {
  // Closed by the launcher once the child has started.
  core::UniqueFd child_end;
};

// The voice tool channel: OMBREL_VOICE_FD removed, then, with the live voice
// feature on and a live call of this run that acts for `actor` and is bound
// to the chat `session_id`, a socket pair whose child end goes to 197.
std::expected<std::optional<VoiceChannelGrant>, std::string> apply_voice_fd(
    core::process::Command& command, std::string_view run_id, std::string_view actor, std::string_view session_id,
    const VoiceToolServerStart& start_server, voice::VoiceCallRegistry& calls, bool live_voice_feature);

// Everything the launch decided before the child is assembled.
struct ChatChildInputs {
  std::string executable;
  runs::TurnRef turn;  // its sink is not read
  std::string message;
  std::vector<std::filesystem::path> image_paths;
  std::optional<std::string> resume_session_id;
  std::vector<std::string> skills;
  std::optional<std::string> provider_override;
  std::optional<std::string> model_override;
  bool quick_conversations = false;
  std::optional<VoiceLaunchSettings> voice_work;
  // The live voice feature switch, as the voice calls hold it.
  bool live_voice_feature = false;
  std::optional<ReasoningBridge> bridge;
  bool voice_coordinator = false;
  std::filesystem::path user_home;
  std::filesystem::path profile_home;
  std::filesystem::path agent_root;
  std::filesystem::path session_id_file;
  // The approval probe's verdict: the runtime speaks the protocol.
  bool approval_supported = false;
};

// The approval socket of a run, both ends still in the service.
struct ApprovalChildChannel {
  core::UniqueFd service_end;
  core::UniqueFd child_end;
};

struct ChatChild {
  core::process::Command command;
  std::optional<VoiceChannelGrant> voice;
  std::optional<ApprovalChildChannel> approval;
};

// Whether the run gets an approval channel: the runtime speaks the protocol
// and the run has an actor, a run id and a chat session id (without all of
// them its reader never runs, so the channel is not offered).
bool approval_channel_wanted(const ChatChildInputs& inputs);

// Gives an assembled child the approval channel when the run may have one
// (approval_channel_wanted): a socket pair whose child end goes to 198, with
// the four TOVRIN_APPROVAL_IPC_* variables. A pair that cannot be made is
// logged to `diag` and the child goes without one. True when the channel was
// added.
bool attach_approval_channel(ChatChild& child, const ChatChildInputs& inputs, const core::DiagOutput& diag,
                             approvals::SocketPairFn make_pair = nullptr);

// The child in the launch's order. A voice channel that cannot be made ends
// the launch (503); an approval socket pair that cannot be made is logged to
// `diag` and the child goes without one.
core::Result<ChatChild> assemble_chat_command(const ChatChildInputs& inputs,
                                              const VoiceToolServerStart& start_voice_server,
                                              voice::VoiceCallRegistry& calls, const core::DiagOutput& diag,
                                              approvals::SocketPairFn make_pair = nullptr);

}  // namespace ombrel::chat
