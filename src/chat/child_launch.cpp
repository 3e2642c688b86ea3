#include "chat/child_launch.hpp"

#include <unistd.h>

namespace ombrel::chat {

void ChatLaunchResources::release() {
  approval.reset();
  if (stop_voice_server) {
    auto stop = std::move(stop_voice_server);
    stop_voice_server = nullptr;
    stop();
  }
  voice.reset();
  if (session_id_file) {
    ::unlink(session_id_file->c_str());
    session_id_file.reset();
  }
  if (bridge) {
    remove_reasoning_bridge(*bridge);
    bridge.reset();
  }
}

std::expected<core::process::Child, std::string> spawn_chat_child(ChatChild assembled,
                                                                  ChatLaunchResources& resources) {
  if (assembled.approval) resources.approval = std::move(assembled.approval);
  if (assembled.voice) resources.voice = std::move(assembled.voice);
  auto child = core::process::spawn(assembled.command);
  if (!child) return std::unexpected(child.error().message);
  if (resources.approval) resources.approval->child_end.reset();
  if (resources.voice) resources.voice->child_end.reset();
  return std::move(*child);
}

}  // namespace ombrel::chat
