#pragma once

// chat/agent_service: turns carried by the agent platform's long-lived service rather than a child.
// A chat turn carried by the agent platform's long-lived service: the turn
// binds a service session to the chat's native session, submits the prompt,
// and supervises the reply, turning the service's events into run events and
// its approval requests into approvals an operator decides.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chat/agent_service/service_turn_request.hpp"
#include "core/time/clock.hpp"
#include "records/work/chat.hpp"
#include "runs/launch/launch_request.hpp"
#include "tovrin/agent_service/service.hpp"
#include "tovrin/agent_service/service_client.hpp"

namespace ombrel::approvals {
struct Registry;
}

namespace ombrel::tovrin {
class Platform;
}

namespace ombrel::chat {

class ChatState;

// The end of a turn the chat's stop reached.
inline constexpr std::string_view kServiceExplicitStopMessage = "explicit_stop: agent process cancelled by user";

// Every wait and period of a service turn; tests shorten them.
struct ServiceTurnConfig {
  std::chrono::milliseconds session_deadline{std::chrono::seconds(120)};
  std::chrono::milliseconds tools_deadline{std::chrono::seconds(30)};
  std::chrono::milliseconds interrupt_deadline{std::chrono::seconds(15)};
  std::chrono::milliseconds idle_limit{std::chrono::seconds(900)};
  std::chrono::milliseconds time_cap{std::chrono::seconds(21600)};
  std::chrono::milliseconds heartbeat{std::chrono::seconds(15)};
  std::chrono::milliseconds flush{150};
  std::chrono::milliseconds tick{1000};
  // What the turn's ticks, flushes, heartbeats, idle limit and cap are
  // measured on; none: the chat service's clock.
  core::Clock* clock = nullptr;
  // The platform whose agent service carries the turn and whose own port the
  // voice callback of the turn's context file names (0 without one).
  std::shared_ptr<tovrin::Platform> platform;
  // Where the service's approval requests are registered for an operator to
  // decide; without a registry they are denied.
  std::shared_ptr<approvals::Registry> approvals;
  // The shared service, started when none runs; the platform's agent service
  // and its plug-in check when left empty.
  std::function<boost::asio::awaitable<tovrin::ServiceStart>()> start_service;
  std::function<boost::asio::awaitable<void>(tovrin::TovrinServicePtr, std::optional<std::string>)> ensure_plugin;
  // Where the plug-in looks for turn context files; empty: the platform's
  // service state folder's "turns".
  std::filesystem::path turns_dir;
};

// The running binary's configuration: the platform's agent service, idle
// limit, cap and heartbeat scaled by `duration_scale` (the configuration's
// OMBREL_TEST_DURATION_SCALE).
ServiceTurnConfig default_service_turn_config(std::shared_ptr<tovrin::Platform> platform,
                                              std::shared_ptr<approvals::Registry> approvals,
                                              double duration_scale = 1.0);

// The turn, live and stoppable in `chat`'s registries, which also keep its
// service session for later turns and its voice grant; its events and its
// native session are recorded where its sink says.
boost::asio::awaitable<runs::ChatLaunchResult> run_chat_turn_via_service(ChatState& chat, ServiceTurnRequest request,
                                                                         ServiceTurnConfig config);

// The service sessions live in this process, so later turns of a chat reuse
// them: the service session bound to a native session, and the route last
// applied to a service session. Keyed by the service's port, so a restarted
// service starts with none. Each entry belongs to the run that last stored or
// used it and goes when that run leaves the live-run registry (the chat
// service owns the maps and prunes them so); a turn without a run takes its
// entries with it at its finish.
class ServiceSessionMaps {
 public:
  using Route = std::pair<std::string, std::string>;  // provider, model

  std::optional<std::string> find_session(std::uint16_t port, const std::string& native_id,
                                          const std::optional<std::string>& run_id);
  void store_session(std::uint16_t port, const std::string& native_id, const std::string& service_id,
                     const std::optional<std::string>& run_id);
  // True when exactly this route was applied last.
  bool route_applied(std::uint16_t port, const std::string& service_id, const Route& route,
                     const std::optional<std::string>& run_id);
  void store_route(std::uint16_t port, const std::string& service_id, Route route,
                   const std::optional<std::string>& run_id);
  // Entries last stored or used by the run.
  void release_run(std::string_view run_id);
  // Entries of a turn without a run, while nothing else has taken them.
  void release_unowned(std::uint16_t port, const std::string& native_id, const std::string& service_id);
  std::size_t session_count() const;
  std::size_t route_count() const;

 private:
  using Key = std::pair<std::uint16_t, std::string>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return std::hash<std::string>{}(k.second) * 31u + k.first;
    }
  };
  template <class V>
  struct Entry {
    V value;
    std::optional<std::string> run_id;
  };
  // Each map has its own lock, held for one look-up or update.
  mutable std::mutex ids_mutex_;
  std::unordered_map<Key, Entry<std::string>, KeyHash> ids_;
  mutable std::mutex models_mutex_;
  std::unordered_map<Key, Entry<Route>, KeyHash> models_;
};

// The command a message names: "/name rest" after leading white space, the
// name without "/" (a path such as "/usr/bin/env" is none), the rest trimmed.
struct SlashCommand {
  std::string name;
  std::string arg;
};
std::optional<SlashCommand> parse_service_slash_command(std::string_view message);

// "<model> --provider <provider>" reaches the service's command parser, so
// both names must be plain identifiers that cannot read as an option.
bool is_service_route_name(std::string_view name);

}  // namespace ombrel::chat
