#pragma once

// The gateway end of the managed files: the four internal routes another
// instance of this service calls with the capability token of one profile,
// the token guard in front of them, and the four operations behind them.
// The operations take the scope they answer for, so that the operator's own
// routes can run them in process for this host's gateway.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/service_context.hpp"
#include "files/contract.hpp"
#include "files/roots.hpp"
#include "http/handler.hpp"
#include "http/url/query_records.hpp"
#include "http/routing/router.hpp"
#include "records/files.hpp"

namespace ombrel::files {

inline constexpr std::size_t kPreviewLimit = 196'608;
inline constexpr std::size_t kDownloadLimit = 8'388'608;
inline constexpr std::size_t kListedEntriesLimit = 300;

// What the internal routes need: where the registries are and the tokens,
// both read at start-up, and the pool their file work runs on.
struct GatewayFiles {
  FilePlaces places;
  FilesTokens tokens;
  core::BlockingPool* blocking = nullptr;
};

// A download: its metadata, whose size is the number of bytes, and the bytes.
struct ManagedFileDownload {
  records::ManagedFileDownloadMetadata metadata;
  std::string bytes;
};

// --- the operations (blocking: file-system work) ---

FilesResult<records::ManagedFileRootsResponse> collect_file_roots(const FilePlaces& places,
                                                                  const records::ManagedFileScope& scope);
// At most 300 entries, directories first; links, special files, denied names,
// names with control characters and files of no known text type are left
// out.
FilesResult<records::ManagedFileListResponse> list_managed_directory(const FilePlaces& places,
                                                                     const records::ManagedFileScope& scope,
                                                                     std::string_view root_id,
                                                                     std::string_view relative_path);
FilesResult<records::ManagedFilePreviewResponse> read_managed_preview(const FilePlaces& places,
                                                                      const records::ManagedFileScope& scope,
                                                                      std::string_view root_id,
                                                                      std::string_view relative_path);
FilesResult<ManagedFileDownload> read_managed_download(const FilePlaces& places,
                                                       const records::ManagedFileScope& scope,
                                                       std::string_view root_id, std::string_view relative_path);
// The 200 reply of a download, with the four contract headers; a 500 when a
// header value would hold a control character.
http::Reply build_download_reply(ManagedFileDownload download);

// --- the routes ---

// The guard's reading of the query: gateway_id and profile_name, each once.
std::expected<http::FileRootsQuery, std::string> parse_gateway_profile_query(std::string_view query);

// The scope of the internal routes: the validated gateway id as the label
// too, locality remote; or 400 "invalid fleet gateway id" / "... profile name".
std::expected<records::ManagedFileScope, http::ApiError> gateway_side_scope(std::string_view gateway_id,
                                                                            std::string_view profile_name);

// The token guard: 400 for an unreadable or invalid scope, 401 unless the
// header holds the pair's configured token; the contract headers on every
// reply, its own and the handler's.
http::Middleware check_files_token(std::shared_ptr<const GatewayFiles> files);

boost::asio::awaitable<http::Reply> serve_internal_file_roots(const GatewayFiles& files, http::Request& request);
boost::asio::awaitable<http::Reply> serve_internal_file_list(const GatewayFiles& files, http::Request& request);
boost::asio::awaitable<http::Reply> serve_internal_file_preview(const GatewayFiles& files, http::Request& request);
boost::asio::awaitable<http::Reply> serve_internal_file_download(const GatewayFiles& files, http::Request& request);

// GET /api/internal/files/roots, /list, /preview and /download, the guard on
// these four only. Their status 200 replies pass the reply boundary as they
// are: they carry files' bytes, which must arrive unaltered.
http::Router build_internal_files_router(std::shared_ptr<const GatewayFiles> files);

}  // namespace ombrel::files
