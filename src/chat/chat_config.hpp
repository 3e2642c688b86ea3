#pragma once

// The chat subsystem's part of the service's configuration, resolved once at
// start-up and handed to the chat service.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/files/fs.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::voice {
class QuickWorkers;
class VoiceSession;
}

namespace ombrel::chat {

inline constexpr std::size_t kDefaultMaxAgentTurns = 16;

class ChatState;

// Starts the voice tool server of a command-line run on the service's end of
// its channel; the function it returns stops the server (empty: it could not
// start, and the end is closed).
using VoiceToolServerLauncher =
    std::function<std::function<void()>(ChatState&, core::UniqueFd, std::shared_ptr<voice::VoiceSession>)>;

struct ChatConfig {
  // Where the platform keeps things; required.
  std::shared_ptr<const tovrin::Layout> layout;
  // This service's data folder: launch attachments are saved under it.
  std::string data_dir;
  // Multiplies the long waits of a turn (OMBREL_TEST_DURATION_SCALE), in
  // (0, 1].
  double duration_scale = 1.0;
  // The agent service carries turns unless OMBREL_CHAT_TRANSPORT says "cli".
  bool service_transport = true;
  // Runs whose agent turns may run at once across the service
  // (OMBREL_MAX_AGENT_TURNS); the rest wait in "queued".
  std::size_t max_agent_turns = kDefaultMaxAgentTurns;
  // The voice tool server of command-line runs with a live call; unset: no
  // child is offered the voice channel.
  VoiceToolServerLauncher voice_tool_server;
  // The agents' quick workers: a ready one answers a launch's vision check
  // before the probe script is run. None: the script alone answers.
  std::shared_ptr<voice::QuickWorkers> quick_workers;
};

}  // namespace ombrel::chat
