#include "files/read_routes.hpp"

#include <span>
#include <utility>

#include "audit/context.hpp"
#include "core/runtime/blocking.hpp"
#include "core/text/text.hpp"
#include "files/gateway/client.hpp"
#include "files/route_errors.hpp"
#include "http/url/query.hpp"
#include "http/url/query_records.hpp"
#include "http/routing/route_binder.hpp"
#include "json/codec.hpp"

namespace ombrel::files {

namespace asio = boost::asio;

namespace {

using records::ManagedFileScope;

constexpr std::string_view kAttachmentPrefix = "attachment;";

bool is_visible_header_text(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
  }
  return true;
}

// The record's own contract members: the version, read-only and the scope
// this side asked for (its label is the gateway's to choose).
template <class Record>
bool names_the_request(const Record& record, const ManagedFileScope& scope) {
  return record.schema_version == records::kManagedFilesSchemaVersion && record.read_only &&
         record.scope.gateway_id == scope.gateway_id && record.scope.profile_name == scope.profile_name &&
         record.scope.locality == scope.locality;
}

// Root, path and name against the request, the same for both records.
template <class Record>
bool names_the_file(const Record& record, std::string_view root_id, const ExpectedFile& expected) {
  return record.root.id == root_id && is_valid_root_id(record.root.id) && is_valid_root_label(record.root.label) &&
         record.relative_path == expected.display_path && record.name == expected.name;
}

const audit::SecurityAuditContext* audit_slot(http::Request& request) {
  return request.extension<audit::SecurityAuditContext>();
}

http::Reply preview_reply(const records::ManagedFilePreviewResponse& preview) {
  http::Reply reply = http::json_reply(json::to_text(preview));
  apply_files_headers(reply);
  return reply;
}

asio::awaitable<FilesResult<records::ManagedFilePreviewResponse>> remote_preview(const BrowseFiles& files,
                                                                                 const ManagedFileScope& scope,
                                                                                 const http::ManagedFileQuery& query) {
  const FilesTarget target{query.root_id, query.relative_path};
  auto body = co_await call_files_gateway(files.client, scope, kInternalPreviewPath, target, kJsonReplyLimit);
  if (!body) co_return std::unexpected(body.error());
  co_return check_remote_preview_reply(*body, scope, query.root_id, query.relative_path);
}

asio::awaitable<FilesResult<ManagedFileDownload>> remote_download(const BrowseFiles& files,
                                                                  const ManagedFileScope& scope,
                                                                  const http::ManagedFileQuery& query) {
  FilesCallOptions options;
  options.body_limit = kDownloadReplyLimit;
  options.json_expected = false;
  options.any_failure_unreachable = true;
  const FilesTarget target{query.root_id, query.relative_path};
  auto reply = co_await exchange_files_gateway(files.client, scope, kInternalDownloadPath, target, options);
  if (!reply) co_return std::unexpected(reply.error());
  auto metadata = read_download_headers(reply->headers);
  if (!metadata) co_return std::unexpected(metadata.error());
  auto body = read_bounded_files_body(*reply, kDownloadReplyLimit);
  if (!body) co_return std::unexpected(body.error());
  co_return validate_download_metadata(scope, query.root_id, query.relative_path, std::move(*metadata),
                                       std::move(*body));
}

}  // namespace

ManagedFileError managed_file_scope_mismatch_error() { return ManagedFileError::scope_mismatch; }

FilesResult<ExpectedFile> check_expected_file(std::string_view relative_path) {
  auto parsed = parse_relative_path(relative_path);
  if (!parsed) return std::unexpected(parsed.error());
  if (is_denied_path(std::span<const std::string>(*parsed))) return std::unexpected(ManagedFileError::denied_path);
  if (parsed->empty() || !core::is_valid_utf8(parsed->back())) return std::unexpected(ManagedFileError::invalid_path);
  const auto type = managed_content_type(parsed->back());
  if (!type) return std::unexpected(ManagedFileError::type_not_allowed);
  ExpectedFile expected;
  expected.display_path = join_relative_path(*parsed);
  expected.name = parsed->back();
  expected.content_type = std::string(*type);
  expected.path = std::move(*parsed);
  return expected;
}

FilesResult<records::ManagedFilePreviewResponse> check_remote_preview_reply(std::string_view body,
                                                                            const ManagedFileScope& scope,
                                                                            std::string_view root_id,
                                                                            std::string_view relative_path) {
  const auto mismatch = std::unexpected(managed_file_scope_mismatch_error());
  auto reply = json::from_text<records::ManagedFilePreviewResponse>(body);
  if (!reply || !names_the_request(*reply, scope)) return mismatch;
  const auto expected = check_expected_file(relative_path);
  if (!expected) return std::unexpected(expected.error());
  if (!names_the_file(*reply, root_id, *expected)) return mismatch;
  if (reply->size > kPreviewLimit || reply->size != reply->content.size()) return mismatch;
  if (reply->content.find('\0') != std::string::npos) return mismatch;
  if (reply->content_type != expected->content_type) return mismatch;
  reply->scope = scope;
  return std::move(*reply);
}

FilesResult<records::ManagedFileDownloadMetadata> read_download_headers(const http::Headers& headers) {
  const auto mismatch = std::unexpected(managed_file_scope_mismatch_error());
  const auto disposition = headers.get("content-disposition");
  const bool attachment = disposition && is_visible_header_text(*disposition) &&
                          disposition->substr(0, kAttachmentPrefix.size()) == kAttachmentPrefix;
  const auto contract = headers.get(records::kFilesContractHeader);
  if (!contract || !is_visible_header_text(*contract)) return mismatch;
  auto metadata = records::decode_files_contract_header(*contract);
  if (!metadata || !attachment) return mismatch;
  const auto type = headers.get("content-type");
  if (!type || !is_visible_header_text(*type) || *type != metadata->content_type) return mismatch;
  return std::move(*metadata);
}

FilesResult<ManagedFileDownload> validate_download_metadata(const ManagedFileScope& scope, std::string_view root_id,
                                                            std::string_view relative_path,
                                                            records::ManagedFileDownloadMetadata metadata,
                                                            std::string body) {
  const auto mismatch = std::unexpected(managed_file_scope_mismatch_error());
  if (!names_the_request(metadata, scope)) return mismatch;
  const auto expected = check_expected_file(relative_path);
  if (!expected) return std::unexpected(expected.error());
  if (!names_the_file(metadata, root_id, *expected)) return mismatch;
  if (metadata.size > kDownloadLimit || metadata.size != body.size()) return mismatch;
  if (body.find('\0') != std::string::npos || !core::is_valid_utf8(body)) return mismatch;
  if (metadata.content_type != expected->content_type) return mismatch;
  metadata.scope = scope;
  return ManagedFileDownload{std::move(metadata), std::move(body)};
}

asio::awaitable<http::Reply> preview_file(const BrowseFiles& files, http::Request& request) {
  auto query = http::read_query<http::ManagedFileQuery>(request);
  if (!query) co_return std::move(query.error());
  auto scope = co_await resolve_managed_file_target(files.client, query->gateway_id, query->profile_name);
  if (!scope) co_return kFilesErrors.reply(scope.error());
  record_managed_file_audit_target(audit_slot(request), *scope, query->root_id, query->relative_path, 0);
  FilesResult<records::ManagedFilePreviewResponse> preview;
  if (scope->locality == records::ManagedFileLocality::local) {
    preview = co_await core::blocking(*files.client.blocking, [places = files.places, scope = *scope,
                                                               query = *query] {
      return read_managed_preview(places, scope, query.root_id, query.relative_path);
    });
  } else {
    preview = co_await remote_preview(files, *scope, *query);
  }
  if (!preview) co_return managed_file_error_reply(preview.error());
  record_managed_file_audit_target(audit_slot(request), *scope, query->root_id, query->relative_path, preview->size);
  co_return preview_reply(*preview);
}

asio::awaitable<http::Reply> download_file(const BrowseFiles& files, http::Request& request) {
  auto query = http::read_query<http::ManagedFileQuery>(request);
  if (!query) co_return std::move(query.error());
  auto scope = co_await resolve_managed_file_target(files.client, query->gateway_id, query->profile_name);
  if (!scope) co_return kFilesErrors.reply(scope.error());
  record_managed_file_audit_target(audit_slot(request), *scope, query->root_id, query->relative_path, 0);
  FilesResult<ManagedFileDownload> download;
  if (scope->locality == records::ManagedFileLocality::local) {
    download = co_await core::blocking(*files.client.blocking, [places = files.places, scope = *scope,
                                                                query = *query] {
      return read_managed_download(places, scope, query.root_id, query.relative_path);
    });
  } else {
    download = co_await remote_download(files, *scope, *query);
  }
  if (!download) co_return managed_file_error_reply(download.error());
  record_managed_file_audit_target(audit_slot(request), *scope, query->root_id, query->relative_path,
                                   download->metadata.size);
  co_return build_download_reply(std::move(*download));
}

void register_read_routes(http::Router& router, std::shared_ptr<const BrowseFiles> files) {
  const auto bind = http::route_binder(std::move(files));
  router.get("/api/files/preview", bind(&preview_file));
  // The file's bytes go out exactly as read: they come from a declared
  // root, past the deny rules, and are what the operator asked for.
  http::RouteTraits download_traits;
  download_traits.boundary.whole_reply = true;
  router.get("/api/files/download", bind(&download_file), download_traits);
}

}  // namespace ombrel::files
