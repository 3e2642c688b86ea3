#pragma once

// The pieces a service chat turn plugs into its supervision loop: the turn's
// working state and the mapping of the service's events onto it, the answers
// to the service's requests (approvals), and the context file the service's
// plug-in reads for the turn's session.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "json/codec.hpp"
#include "core/time/clock.hpp"
#include "core/service_context.hpp"
#include "records/work/chat.hpp"
#include "runs/events/run_events.hpp"
#include "runs/events/run_stream.hpp"
#include "runs/turn_ref.hpp"
#include "tovrin/agent_service/service_client.hpp"
#include "voice/session/live_calls.hpp"

namespace ombrel::approvals {
struct Registry;
}

namespace ombrel::chat {

inline constexpr std::string_view kServiceTransport = "tovrin_service";

// What the reply gathered so far; its signs of life go to the loop's run
// watch, not here.
struct TurnState {
  std::string reply;
  std::string pending_content;
  std::string reasoning;
  std::vector<records::ToolCall> tool_calls;
  std::vector<std::string> execution_lines;
  std::optional<std::pair<std::string, std::string>> last_observed_route;
  std::optional<std::uint64_t> pending_tool_duration;
  // Set once the reply or the reasoning reached its bound.
  bool capture_cut = false;
};

// What the turn's parts share: where events go, who the turn is for and the
// service it talks to.
struct ServiceTurn {
  runs::TurnRef turn;
  tovrin::TovrinServicePtr service;
  std::optional<std::string> profile;  // as sent to the service
  std::string service_session_id;
  std::string native_session_id;
  std::optional<std::string> voice_context;
  bool quick = false;
  // Where the service's approval requests go; none: they are denied.
  std::shared_ptr<approvals::Registry> approvals;
  // This server's own port, for the voice callback of the context file.
  std::uint16_t api_port = 0;
  // Where the run is touched, on `clock` every `live_tick`, while the turn
  // waits on the service; none: nothing is touched. `clock` is required
  // with `live_runs`.
  runs::LiveRunRegistry* live_runs = nullptr;
  core::Clock* clock = nullptr;
  std::chrono::milliseconds live_tick{1000};
  // Where the turn's diagnostic lines go; required.
  const core::DiagOutput* diag = nullptr;
  TurnState state;
};

// A request of the turn to the service, "profile" added as the turn's. A
// reply can be minutes coming with no event meanwhile: the run is touched
// all the while, so a quiet wait never reads as a run left behind.
boost::asio::awaitable<tovrin::ServiceReply> turn_request(const ServiceTurn& turn, std::string method,
                                                          json::Value params, std::chrono::milliseconds limit);

struct TurnContinues {};
struct TurnSucceeded {};
using TurnStep = std::variant<TurnContinues, TurnSucceeded, core::Error>;

// One event of the turn's own service session (the loop has noted it as the
// turn's latest activity).
boost::asio::awaitable<TurnStep> map_service_event(ServiceTurn& turn, const tovrin::ServiceEvent& event);

// One request the service sent for the turn's session; never ends the turn.
boost::asio::awaitable<void> handle_turn_request(ServiceTurn& turn, const tovrin::ServiceRequest& request);

// The turn's context files and voice grant (held in `calls`); released once,
// at the latest when the guard goes.
class TurnGuard {
 public:
  TurnGuard() = default;
  TurnGuard(std::vector<std::filesystem::path> files, std::optional<std::string> grant, voice::Calls* calls)
      : files_(std::move(files)), grant_(std::move(grant)), calls_(calls) {}
  TurnGuard(TurnGuard&& other) noexcept { *this = std::move(other); }
  TurnGuard& operator=(TurnGuard&& other) noexcept;
  TurnGuard(const TurnGuard&) = delete;
  TurnGuard& operator=(const TurnGuard&) = delete;
  ~TurnGuard() { release(); }

  // Deletes the files (one already gone is fine), then revokes the grant.
  void release();
  void add_file(std::filesystem::path file) { files_.push_back(std::move(file)); }
  const std::vector<std::filesystem::path>& files() const { return files_; }
  const std::optional<std::string>& grant() const { return grant_; }

 private:
  std::vector<std::filesystem::path> files_;
  std::optional<std::string> grant_;
  voice::Calls* calls_ = nullptr;
};

// Writes the context file for the turn's session ids, into `turns_dir`
// (0700) as private files; asks "tools.list" for a voice turn, whose file
// carries a grant minted in `calls`. Never fails the turn.
boost::asio::awaitable<TurnGuard> write_turn_context(const ServiceTurn& turn, voice::Calls& calls,
                                                    const std::filesystem::path& turns_dir,
                                                    std::chrono::milliseconds tools_deadline);

// The context file's text, keys in byte order.
std::string turn_context_text(bool quick, const std::vector<std::string>& hide_tools,
                              const std::optional<std::string>& grant, std::uint16_t api_port,
                              std::int64_t now_seconds);

// The tools of the toolsets a voice turn hides, from a "tools.list" result.
std::vector<std::string> service_tool_names(const json::Value& result);

// An id that may name a turn file: ASCII letters, digits, "_" and "-".
bool is_turn_file_id(std::string_view id);

// The "tool_call" payload, "result" null.
json::Value service_tool_call_payload(const records::ToolCall& call);

}  // namespace ombrel::chat
