#pragma once

// The reader of one gateway's update evidence: its current update status,
// its current update plan and its latest update receipt, each a small JSON
// document fetched (or, for this device's receipt, read from the agent
// home) within 64 KiB and handed on unparsed. Every request is a GET; the
// receipt file is only read. Nothing here fails: each fetch ends in one
// outcome, and the three outcomes of a gateway become its rows.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time/time.hpp"
#include "http/client/client.hpp"
#include "records/fleet.hpp"

namespace ombrel::core {
class BlockingPool;
class FileSystem;
class Semaphore;
}  // namespace ombrel::core

namespace ombrel::fleet {

// The bound of every evidence document, whatever its source.
inline constexpr std::size_t kUpdateEvidenceLimit = 64 * 1024;

inline constexpr std::string_view kUpdateCheckPath = "/api/tovrin/update/check";
inline constexpr std::string_view kUpdatePlanPath = "/api/tovrin/update/plan";
inline constexpr std::string_view kUpdateReceiptPath = "/api/tovrin/update/receipt/latest";
inline constexpr std::string_view kUpdateTokenHeader = "X-Tovrin-Session-Token";
inline constexpr const char* kUpdateReadTokenVariable = "OMBREL_TOVRIN_UPDATE_READ_TOKEN";

// How one fetch ended. Only `body` carries bytes.
struct UpdateFetchOutcome {
  enum class Kind : std::uint8_t {
    body,
    absent,            // this device's receipt file does not exist
    unsupported,       // 404, 405 or 501; no base URL; no agent home
    unauthorized,      // 401 or 403
    unreachable,       // no answer, another non-2xx status, a failed read
    not_regular_file,  // this device's receipt path is not a regular file
    oversized,         // more than kUpdateEvidenceLimit bytes
  };
  Kind kind = Kind::unreachable;
  std::string body;

  static UpdateFetchOutcome of(Kind kind) { return {kind, {}}; }
  static UpdateFetchOutcome of_body(std::string bytes) { return {Kind::body, std::move(bytes)}; }
};

// One gateway whose rows are wanted, with the profiles to report on.
struct UpdateTarget {
  std::string gateway_id;
  std::string gateway_label;
  std::vector<std::string> profile_names;
  // Always there for this device's gateway; for the others only when the
  // registry gives one.
  std::optional<std::string> base_url;
  // This device's gateway only: where its latest receipt is kept.
  std::optional<std::filesystem::path> agent_home;
  bool reachable = false;
  records::GatewayKind kind = records::GatewayKind::local;
};

// What every fetch of one observability request shares: fixed request
// bounds (5 s to connect, 5 s for the whole exchange, 64 KiB of body, no
// redirects), the cap on fetches in flight, and the pool the receipt file
// is read on.
struct UpdateReadClient {
  http::ClientOptions options;
  std::shared_ptr<core::Semaphore> in_flight;
  core::BlockingPool* pool = nullptr;
  // What the receipt files are read through.
  core::FileSystem* files = nullptr;
};

// At most this many evidence fetches of one request run at once, so a
// large fleet cannot take the whole blocking pool.
inline constexpr std::size_t kUpdateFetchesInFlight = 128;

// `pool` and `files` must outlive the request.
UpdateReadClient make_update_read_client(core::BlockingPool& pool, core::FileSystem& files);

// OMBREL_TOVRIN_UPDATE_READ_TOKEN (its value as start-up read it) as sent:
// unchanged (no trimming) when it is valid UTF-8 of 1 to 512 bytes, each a
// tab or at least 0x20 and not 0x7F; otherwise none.
std::optional<std::string> load_update_read_token(std::optional<std::string> value);

// GET base_url (every trailing "/" dropped) + path, with the token header
// when a token is given.
boost::asio::awaitable<UpdateFetchOutcome> request_gateway_update_api(const UpdateReadClient& client,
                                                                      std::string_view base_url, std::string_view path,
                                                                      std::optional<std::string> token);

// <agent home>/logs/update_receipts/latest.json, checked and read through
// one descriptor (a file swapped in between cannot be read unchecked).
boost::asio::awaitable<UpdateFetchOutcome> read_latest_update_receipt(
    const UpdateReadClient& client, std::optional<std::filesystem::path> agent_home);

// The target's three fetches at once (none for a gateway the probe found
// unreachable, except this device's receipt file), then its rows. The
// token, when given, goes with the status and plan requests only.
boost::asio::awaitable<std::vector<records::UpdateObservabilityRow>> fetch_update_observability(
    UpdateTarget target, std::optional<std::string> token, const UpdateReadClient& client,
    core::DateTime observed_at);

}  // namespace ombrel::fleet
