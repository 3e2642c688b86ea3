#pragma once

// The operator's end of the managed files: which gateway and profile a
// request names (resolved through the fleet probe at every request), the one
// call to a remote gateway's internal file route with the pair's capability
// token, and the transport checks of its reply (status, headers, size)
// before any of the body is looked at. Nothing is kept from one request to
// the next: no connection, token or URL.
//
// A token never travels in clear text: a plain-http gateway that is not on
// this machine is called without it (and refuses the call), and the service
// says so once per gateway.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/time/clock.hpp"
#include "core/service_context.hpp"
#include "files/contract.hpp"
#include "http/client/client.hpp"
#include "http/head/headers.hpp"
#include "core/error.hpp"
#include "records/files.hpp"
#include "tovrin/gateways/gateway_fanout.hpp"

namespace ombrel::audit {
class SecurityAuditContext;
}

namespace ombrel::files {

inline constexpr std::string_view kInternalRootsPath = "/api/internal/files/roots";
inline constexpr std::string_view kInternalListPath = "/api/internal/files/list";
inline constexpr std::string_view kInternalPreviewPath = "/api/internal/files/preview";
inline constexpr std::string_view kInternalDownloadPath = "/api/internal/files/download";

// The body caps of a gateway's replies: the JSON ones and a download.
inline constexpr std::size_t kJsonReplyLimit = 1'245'184;
inline constexpr std::size_t kDownloadReplyLimit = 8'388'608;
// One gateway call, connecting and the whole body included.
inline constexpr std::chrono::milliseconds kGatewayCallLimit{12'000};

inline constexpr std::size_t kAuditFieldLimit = 40;
inline constexpr std::size_t kAuditPathLimit = 72;

// Where the fleet probe finds the gateways and the last inventory each
// showed, shared with every other fan-out of the process.
struct FilesFleet {
  tovrin::GatewaySources sources;
  std::shared_ptr<tovrin::LastKnownInventory> inventory;
  tovrin::FanoutOptions fanout;
};

// The client's settings as start-up read them.
struct FilesClientSettings {
  std::chrono::milliseconds total_limit = kGatewayCallLimit;
  // OMBREL_TLS_CA_FILE.
  std::optional<std::string> ca_file;
};

// The gateways a withheld token has been reported for, once each.
class WithheldTokenNotices {
 public:
  // True the first time for `gateway_id`.
  bool first_time(std::string_view gateway_id);

 private:
  std::mutex mutex_;
  std::set<std::string, std::less<>> reported_;
};

// What the browse and read routes share.
struct FilesClient {
  FilesFleet fleet;
  FilesClientSettings settings;
  FilesTokens tokens;
  core::Clock* clock = nullptr;
  core::BlockingPool* blocking = nullptr;
  const core::DiagOutput* diag = nullptr;
  std::shared_ptr<WithheldTokenNotices> notices = std::make_shared<WithheldTokenNotices>();
};

// --- resolution ---

// Both names checked with the fleet identifier rule (the gateway id first);
// the trimmed forms are only judged, never kept.
core::Result<void> check_target_identifiers(std::string_view gateway_id, std::string_view profile_name);
// The scope in a probe's rows: the first row of exactly this id (none:
// unknown_gateway), reachable (else gateway_unreachable), holding exactly
// this profile (else unknown_profile).
std::expected<records::ManagedFileScope, ManagedFileError> scope_in_fleet(const tovrin::FleetSnapshot& fleet,
                                                                          std::string_view gateway_id,
                                                                          std::string_view profile_name);
// The identifier checks, one fleet probe, then scope_in_fleet.
boost::asio::awaitable<core::Result<records::ManagedFileScope>> resolve_managed_file_target(
    const FilesClient& client, std::string_view gateway_id, std::string_view profile_name);

// --- one remote call ---

// The base URL of a remote or cloud gateway of the registry at
// `registry_path` (read afresh): unknown_gateway, or gateway_unreachable for
// a local or ssh gateway or one without a URL.
std::expected<std::string, ManagedFileError> lookup_files_gateway_url(const std::optional<std::string>& registry_path,
                                                                      std::string_view gateway_id);

// The options of every gateway call: the total limit, no redirects, a
// connection of its own (nothing kept, nothing sent twice), the body cap (an
// oversized body reported, not read), the TLS trust setting.
http::ClientOptions build_files_http_client(const FilesClientSettings& settings, std::size_t body_limit);

// The path's part of the request: root id and relative path, both absent
// for the roots route.
struct FilesTarget {
  std::optional<std::string> root_id;
  std::optional<std::string> relative_path;
};

// GET base (trailing "/" removed) + operation path, the query pairs
// form-encoded in the contract's order, the token header when given.
http::ClientRequest forward_files_request(std::string_view base_url, std::string_view operation_path,
                                          const std::optional<std::string>& token,
                                          const records::ManagedFileScope& scope, const FilesTarget& target);

// A gateway status outside 2xx, for the roots, list and preview routes.
ManagedFileError files_status_error(long status);

// cache-control with no-store, x-content-type-options nosniff and (for JSON)
// an application/json content type; scope_mismatch otherwise.
std::expected<void, ManagedFileError> check_files_reply_headers(const http::Headers& headers, bool json_expected);

// The body of a reply that passed the status and header checks: too_large
// when it was over `limit` (announced or streamed, then never kept).
std::expected<std::string, ManagedFileError> read_bounded_files_body(const http::ClientResponse& reply,
                                                                     std::size_t limit);

// How one remote call judges the gateway's reply.
struct FilesCallOptions {
  std::size_t body_limit = kJsonReplyLimit;
  // The reply must say it is JSON (every route but the download).
  bool json_expected = true;
  // Every status outside 2xx is gateway_unreachable, whatever the gateway
  // says (the download), in place of files_status_error.
  bool any_failure_unreachable = false;
};

// The remote call up to the body: URL, token, client, request, send, status,
// headers. The reply's body is not judged yet: it may be over the cap
// (body_too_large) for the caller to refuse after its own header steps.
boost::asio::awaitable<std::expected<http::ClientResponse, ManagedFileError>> exchange_files_gateway(
    const FilesClient& client, const records::ManagedFileScope& scope, std::string_view operation_path,
    const FilesTarget& target, FilesCallOptions options);

// The whole remote call in its order: URL, token, client, request, send,
// status, headers, body. Its body, ready for the route's own checks.
boost::asio::awaitable<std::expected<std::string, ManagedFileError>> call_files_gateway(
    const FilesClient& client, const records::ManagedFileScope& scope, std::string_view operation_path,
    const FilesTarget& target, std::size_t body_limit);

// --- replies and the audit record ---

// The characters from U+0020 up, U+007F..U+009F left out, at most `limit`
// of them; "-" when none is left.
std::string sanitize_display_text(std::string_view text, std::size_t limit);

// "managed-file:g=..;p=..;root=..;path=..;bytes=..": the path as its
// checked and joined form, "." for the root, "[denied]" when it does not
// parse or is denied.
std::string managed_file_audit_target(const records::ManagedFileScope& scope, std::string_view root,
                                      std::string_view relative_path, std::uint64_t bytes);
// Fills the request's audit slot with that target; nothing without a slot.
void record_managed_file_audit_target(const audit::SecurityAuditContext* audit,
                                      const records::ManagedFileScope& scope, std::string_view root,
                                      std::string_view relative_path, std::uint64_t bytes);

// A root id exactly as the contract writes one, untrimmed.
bool is_valid_root_id(std::string_view text);
// 1 to 80 bytes after trimming, no control character.
bool is_valid_root_label(std::string_view text);

}  // namespace ombrel::files
