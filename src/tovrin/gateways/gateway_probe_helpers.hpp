#pragma once

// The small pieces behind every look at an agent gateway: running the
// platform's command-line program, cleaning what it prints, reading its
// gateway listing, reading a profile's own metadata file, turning a remote
// gateway's status and profile documents into profile rows, and assembling
// a fan-out's probes into the fleet snapshot while remembering the last
// inventory each gateway showed.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process/run.hpp"
#include "records/fleet.hpp"
#include "tovrin/gateways/gateways.hpp"

namespace ombrel::tovrin {

using records::TovrinFleetProfilePayload;
using records::TovrinFleetProfilesPayload;
using records::TovrinFleetStatusPayload;
// One profile, one gateway and the whole snapshot as the fleet inventory
// sends them.
using FleetProfileRow = records::FleetInventoryProfile;
using FleetGatewayRow = records::FleetInventoryGateway;
using FleetSnapshot = records::FleetInventoryResponse;
using FleetContext = records::GatewayProfileRef;

// One profile line of `tovrin gateway list`.
struct GatewayListEntry {
  std::string name;
  std::string detail;
  std::optional<std::uint32_t> pid;
  bool running = false;
  bool current = false;
  friend bool operator==(const GatewayListEntry&, const GatewayListEntry&) = default;
};

struct FleetGatewayProbe {
  FleetGateway gateway;
  std::string status_summary;
  std::vector<FleetProfileRow> profiles;
  bool reachable = false;
};

// What a finished `tovrin` run left.
struct CommandCapture {
  core::process::ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

inline constexpr std::chrono::seconds kTovrinCliDeadline{15};

// Runs `tovrin` (found on the service's PATH) with `args`, standard input
// empty, both outputs captured (8 MiB each). At the deadline its group is
// killed and reaped (kTimedOut). Waits on the calling executor; no thread
// is held.
boost::asio::awaitable<std::expected<CommandCapture, core::process::RunError>> run_tovrin_cli(
    std::vector<std::string> args, std::chrono::steady_clock::duration deadline = kTovrinCliDeadline);

// Lossy UTF-8, lines holding secret-looking words masked whole, long
// token-like words masked, words re-joined with single blanks, then the
// error-reply redaction over the whole.
std::string sanitize_command_output(std::string_view bytes);

std::vector<GatewayListEntry> parse_gateway_list(std::string_view text);

// <profiles root>/profile.yaml for "default", else
// <profiles root>/profiles/<name>/profile.yaml.
TovrinFleetProfilePayload read_profile_yaml(const Layout& layout, std::string_view profile_name);

FleetProfileRow build_profile_row(std::string_view profile_name, const std::optional<TovrinFleetProfilePayload>& metadata,
                                  bool running, const std::optional<std::string>& gateway_state);
std::vector<FleetProfileRow> build_profile_rows(const TovrinFleetStatusPayload& status,
                                                const std::optional<TovrinFleetProfilesPayload>& profiles);

// Gateway id to (profiles, refresh time) of the latest snapshot in which the
// gateway was reachable. The platform holds the server's one; never
// persisted.
class LastKnownInventory {
 public:
  struct Entry {
    std::vector<FleetProfileRow> profiles;
    std::string refreshed_at;
  };
  std::mutex& mutex() { return mutex_; }
  // Call with mutex() held.
  std::map<std::string, Entry>& entries() { return entries_; }

 private:
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

inline constexpr std::string_view kLastKnownSummary = "Gateway unreachable; showing last known inventory";

// Call with inventory.mutex() held.
FleetSnapshot assemble_fleet_snapshot(LastKnownInventory& inventory, const std::vector<FleetGatewayProbe>& probes,
                                      std::string_view default_gateway_id, std::string_view refresh_attempted_at);

}  // namespace ombrel::tovrin
