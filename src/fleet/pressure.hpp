#pragma once

// Host pressure: whether the machine of the local gateway is short of memory
// or disk, reduced from the local dashboard's status document to three
// levels and coarse figures. The service measures nothing itself, keeps
// nothing between requests and always answers a complete snapshot: every
// failure is one of the fixed shapes (unsupported, fetch failed, stale).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/time/clock.hpp"
#include "core/time/time.hpp"
#include "json/codec.hpp"
#include "records/fleet.hpp"

namespace ombrel::fleet {

// Whether this build fetches at all (the OMBREL_SYSTEM_PRESSURE build
// option: on for Linux, off elsewhere).
extern const bool kSystemPressureSupported;

// The local dashboard's fixed address; the configurable dashboard address
// of the gateways is not followed.
inline constexpr std::string_view kDashboardStatusUrl = "http://127.0.0.1:9119/api/status";
inline constexpr std::size_t kDashboardStatusMaxBytes = 65536;
// Bounds the whole fetch: connecting, the request and the body.
inline constexpr std::chrono::milliseconds kDashboardFetchDeadline{800};
// A memory sample older than this, or further ahead than kSampleMaxAhead,
// makes the snapshot stale; both bounds are still fresh.
inline constexpr std::chrono::seconds kSampleMaxAge{150};
inline constexpr std::chrono::seconds kSampleMaxAhead{30};

// ---------------------------------------------------------------------------
// The dashboard's document. Null reads as absent; every MiB figure is an
// exact unsigned 64-bit integer (a fraction, an exponent or a sign refuses
// the document), sampled_at must be a strict RFC 3339 time stamp.

struct TovrinMemoryStatus {
  std::optional<std::string> sampled_at;
  std::optional<std::uint64_t> system_total_mb;
  std::optional<std::uint64_t> system_available_mb;
  std::optional<std::uint64_t> swap_used_mb;
  std::optional<std::uint64_t> gateway_rss_mb;
  std::optional<std::string> boot_id;
  std::optional<bool> last_boot_unclean;
  std::optional<bool> last_boot_suspected_oom;
};

struct TovrinDiskStatus {
  std::optional<std::uint64_t> total_mb;
  std::optional<std::uint64_t> free_mb;
  std::optional<double> used_percent;
};

struct TovrinStatus {
  std::optional<TovrinMemoryStatus> memory;
  std::optional<TovrinDiskStatus> disk;
};

// The document as the snapshot needs it: nothing when it does not read as
// TovrinStatus or a sampled_at is not a strict time stamp.
std::optional<TovrinStatus> read_tovrin_status(std::string_view body);

// ---------------------------------------------------------------------------
// The snapshots.

records::SystemPressureResponse unsupported_pressure(core::DateTime fetched_at);
records::SystemPressureResponse fetch_failed_pressure(core::DateTime fetched_at);
records::SystemPressureResponse stale_pressure(core::DateTime fetched_at);

// The snapshot of a dashboard body fetched at `fetched_at`. Pure.
records::SystemPressureResponse compute_system_pressure(std::string_view body, core::DateTime fetched_at);

struct PressureSettings {
  // Off: the unsupported snapshot at once, without a connection.
  bool supported = kSystemPressureSupported;
  std::string status_url = std::string(kDashboardStatusUrl);
};

// GET /api/system/pressure's work: fetched_at from `clock` first, then (when
// supported) one GET of the status document within kDashboardFetchDeadline.
boost::asio::awaitable<records::SystemPressureResponse> get_system_pressure(const PressureSettings& settings,
                                                                           const core::Clock& clock);

}  // namespace ombrel::fleet

OMBREL_JSON_DECLARE_CODEC(ombrel::fleet::TovrinMemoryStatus);
OMBREL_JSON_DECLARE_CODEC(ombrel::fleet::TovrinDiskStatus);
OMBREL_JSON_DECLARE_CODEC(ombrel::fleet::TovrinStatus);
