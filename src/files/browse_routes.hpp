#pragma once

// The operator's browse routes: the roots one profile of one gateway offers,
// and one folder under a root. This host's own gateway is answered in
// process; a remote gateway's reply is parsed strictly and checked against
// the request before any of it goes out, under the scope this side resolved.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string_view>

#include "files/gateway/client.hpp"
#include "files/roots.hpp"
#include "http/request.hpp"
#include "http/routing/router.hpp"
#include "records/files.hpp"

namespace ombrel::files {

// What the browse handlers read.
struct BrowseFiles {
  FilesClient client;
  FilePlaces places;
};

// A remote roots reply, checked: scope_mismatch when it does not parse or
// names another scope, capability_unavailable for more than 16 roots, an
// invalid id or label or a repeated id. Answered under `scope` with the
// fixed policy text.
FilesResult<records::ManagedFileRootsResponse> check_remote_roots_reply(std::string_view body,
                                                                        const records::ManagedFileScope& scope);

// A remote list reply, checked against the query's root id and relative
// path: the query path's own errors (invalid_path, denied_path), else
// scope_mismatch for any mismatch, type_not_allowed for a file without a
// size or of no known type. Answered under `scope`.
FilesResult<records::ManagedFileListResponse> check_remote_list_reply(std::string_view body,
                                                                      const records::ManagedFileScope& scope,
                                                                      std::string_view root_id,
                                                                      std::string_view relative_path);

boost::asio::awaitable<http::Reply> list_file_roots(const BrowseFiles& files, http::Request& request);
boost::asio::awaitable<http::Reply> list_files(const BrowseFiles& files, http::Request& request);

// GET /api/files/roots and /api/files/list.
void register_browse_routes(http::Router& router, std::shared_ptr<const BrowseFiles> files);

}  // namespace ombrel::files
