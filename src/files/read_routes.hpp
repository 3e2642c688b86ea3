#pragma once

// The operator's read routes: a small text file's content inside a JSON
// record, and a text file as an attachment. This host's gateway is read in
// process; a remote gateway's reply is accepted only when it names exactly
// the file asked for, declares the size it really has and holds text, and it
// goes out under the scope this side resolved. A reply that fails any check
// is dropped whole: nothing of it reaches the operator.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "files/browse_routes.hpp"
#include "files/gateway/gateway_routes.hpp"
#include "files/roots.hpp"
#include "http/head/headers.hpp"
#include "http/request.hpp"
#include "http/routing/router.hpp"
#include "records/files.hpp"

namespace ombrel::files {

// The file a request names, from the request alone.
struct ExpectedFile {
  RelativePath path;
  // The path as a reply must write it.
  std::string display_path;
  std::string name;
  std::string content_type;
};

// invalid_path for a path that does not parse or names a root (no last
// component, or one that is not UTF-8), denied_path, type_not_allowed for a
// name of no known text type.
FilesResult<ExpectedFile> check_expected_file(std::string_view relative_path);

// What every check of a remote reply that does not match answers.
ManagedFileError managed_file_scope_mismatch_error();

// A remote preview reply, read strictly and checked against the request;
// answered under `scope`.
FilesResult<records::ManagedFilePreviewResponse> check_remote_preview_reply(std::string_view body,
                                                                            const records::ManagedFileScope& scope,
                                                                            std::string_view root_id,
                                                                            std::string_view relative_path);

// The header steps of a remote download, before its body is looked at: an
// attachment ("attachment;" exactly), a contract header of visible ASCII
// that decodes as unpadded base64url to one metadata record, a content type
// equal to the metadata's. The metadata, not yet checked against the request.
FilesResult<records::ManagedFileDownloadMetadata> read_download_headers(const http::Headers& headers);

// The metadata against the request and the body: the scope's names, the
// expected file, root, path, name, size equal to the body's length, no NUL
// byte, valid UTF-8, the content type. The download under `scope`.
FilesResult<ManagedFileDownload> validate_download_metadata(const records::ManagedFileScope& scope,
                                                            std::string_view root_id,
                                                            std::string_view relative_path,
                                                            records::ManagedFileDownloadMetadata metadata,
                                                            std::string body);

boost::asio::awaitable<http::Reply> preview_file(const BrowseFiles& files, http::Request& request);
boost::asio::awaitable<http::Reply> download_file(const BrowseFiles& files, http::Request& request);

// GET /api/files/preview and /api/files/download. A download's status 200
// reply passes the reply boundary as it is: it carries the file's bytes.
void register_read_routes(http::Router& router, std::shared_ptr<const BrowseFiles> files);

}  // namespace ombrel::files
