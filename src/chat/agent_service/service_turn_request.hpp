#pragma once

// What the launch hands the agent service when the service carries the
// turn, and the function type through which the launch reaches it, so a test
// can script the service's side and the running service wires in the real one.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runs/cancel_registry.hpp"
#include "runs/launch/launch_request.hpp"
#include "runs/events/run_stream.hpp"
#include "runs/turn_ref.hpp"

namespace ombrel::chat {

class ChatState;

// A prepared turn as the launch hands it to the long-lived agent service.
struct ServiceTurnRequest {
  std::optional<std::string> route_provider;
  std::optional<std::string> route_model;
  runs::TurnRef turn;
  std::string message;
  std::vector<std::filesystem::path> image_paths;  // in attachment order
  std::vector<std::string> skills;
  std::optional<std::string> resume_session_id;
  std::optional<std::string> requested_provider;
  std::optional<std::string> requested_model;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> context_text;  // present for a turn from a live voice call
  bool quick_conversations = false;
  // The chat's stop request, registered by the launch; none: the turn
  // registers its own under the turn's session_id.
  runs::RunCancelFlag cancel;
};

// Runs a prepared turn for the chat service that launched it.
using ServiceTurnRunner =
    std::function<boost::asio::awaitable<runs::ChatLaunchResult>(ChatState&, ServiceTurnRequest)>;

}  // namespace ombrel::chat
