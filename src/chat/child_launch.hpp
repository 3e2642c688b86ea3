#pragma once

// Starting the assembled chat child and letting go of everything its launch
// made, on every way the launch ends: the approval socket's ends, the voice
// channel, the session-id file and the reasoning bridge.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "chat/child_command.hpp"
#include "chat/reasoning_bridge.hpp"
#include "core/process/spawn.hpp"

namespace ombrel::chat {

// What one launch holds until it ends. release() runs once, in this order:
// the approval socket's ends still here are closed; the voice server is
// stopped and the voice channel's child end closed; the session-id file is
// deleted; the bridge is removed. Errors are ignored. The destructor
// releases what is left.
class ChatLaunchResources {
 public:
  ChatLaunchResources() = default;
  ChatLaunchResources(const ChatLaunchResources&) = delete;
  ChatLaunchResources& operator=(const ChatLaunchResources&) = delete;
  ~ChatLaunchResources() { release(); }

  std::optional<ApprovalChildChannel> approval;
  std::optional<VoiceChannelGrant> voice;
  std::function<void()> stop_voice_server;
  std::optional<std::filesystem::path> session_id_file;
  std::optional<ReasoningBridge> bridge;

  void release();
};

// Spawns the assembled child. The channels' child ends move into `resources`
// first; once the child runs the service's copies of them are closed (the
// child holds its own). On failure the operating system's text, for example
// "Argument list too long (os error 7)".
std::expected<core::process::Child, std::string> spawn_chat_child(ChatChild assembled,
                                                                  ChatLaunchResources& resources);

}  // namespace ombrel::chat
