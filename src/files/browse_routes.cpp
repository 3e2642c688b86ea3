#include "files/browse_routes.hpp"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "audit/context.hpp"
#include "core/runtime/blocking.hpp"
#include "core/text/text.hpp"
#include "core/time/time.hpp"
#include "files/gateway/gateway_routes.hpp"
#include "files/route_errors.hpp"
#include "http/url/query.hpp"
#include "http/url/query_records.hpp"
#include "http/routing/route_binder.hpp"
#include "json/codec.hpp"

namespace ombrel::files {

namespace asio = boost::asio;

namespace {

using records::ManagedFileScope;

constexpr std::size_t kMaxEntryName = 255;
constexpr std::size_t kMaxModifiedAt = 64;

// The reply's own contract members: the version, read-only and the scope
// this side asked for (its label is the gateway's to choose).
template <class Reply>
bool names_the_request(const Reply& reply, const ManagedFileScope& scope) {
  return reply.schema_version == records::kManagedFilesSchemaVersion && reply.read_only &&
         reply.scope.gateway_id == scope.gateway_id && reply.scope.profile_name == scope.profile_name &&
         reply.scope.locality == scope.locality;
}

bool is_entry_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxEntryName) return false;
  for (std::size_t pos = 0; pos < name.size();) {
    const auto step = core::utf8_decode_at(name, pos);
    const char32_t c = step.scalar;
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == U'/' || c == U'\\') return false;
    pos += step.length;
  }
  return true;
}

FilesResult<void> check_entry(const records::ManagedFileEntry& entry, const RelativePath& folder) {
  const auto mismatch = std::unexpected(ManagedFileError::scope_mismatch);
  if (!is_entry_name(entry.name)) return mismatch;
  if (entry.modified_at &&
      (entry.modified_at->size() > kMaxModifiedAt || !core::parse_rfc3339(*entry.modified_at))) {
    return mismatch;
  }
  RelativePath child = folder;
  child.push_back(entry.name);
  const std::string child_text = join_relative_path(child);
  const auto reparsed = parse_relative_path(child_text);
  if (!reparsed || is_denied_path(std::span<const std::string>(*reparsed))) return mismatch;
  if (entry.relative_path != child_text) return mismatch;
  if (entry.kind == records::ManagedFileEntryKind::file) {
    if (!entry.size || !managed_content_type(entry.name)) return std::unexpected(ManagedFileError::type_not_allowed);
  } else if (entry.size) {
    return mismatch;
  }
  return {};
}

template <class Record>
http::Reply success_reply(const Record& record) {
  http::Reply reply = http::json_reply(json::to_text(record));
  apply_files_headers(reply);
  return reply;
}

template <class Record>
http::Reply result_reply(const FilesResult<Record>& result) {
  return result ? success_reply(*result) : managed_file_error_reply(result.error());
}

const audit::SecurityAuditContext* audit_slot(http::Request& request) {
  return request.extension<audit::SecurityAuditContext>();
}

}  // namespace

FilesResult<records::ManagedFileRootsResponse> check_remote_roots_reply(std::string_view body,
                                                                        const ManagedFileScope& scope) {
  auto reply = json::from_text<records::ManagedFileRootsResponse>(body);
  if (!reply || !names_the_request(*reply, scope)) return std::unexpected(ManagedFileError::scope_mismatch);
  if (reply->roots.size() > kMaxDeclaredRoots) return std::unexpected(ManagedFileError::capability_unavailable);
  std::set<std::string_view> ids;
  for (const auto& root : reply->roots) {
    if (!is_valid_root_id(root.id) || !is_valid_root_label(root.label) || !ids.insert(root.id).second) {
      return std::unexpected(ManagedFileError::capability_unavailable);
    }
  }
  reply->scope = scope;
  reply->policy = std::string(records::kManagedFilesPolicy);
  return std::move(*reply);
}

FilesResult<records::ManagedFileListResponse> check_remote_list_reply(std::string_view body,
                                                                      const ManagedFileScope& scope,
                                                                      std::string_view root_id,
                                                                      std::string_view relative_path) {
  const auto mismatch = std::unexpected(ManagedFileError::scope_mismatch);
  auto reply = json::from_text<records::ManagedFileListResponse>(body);
  if (!reply || !names_the_request(*reply, scope)) return mismatch;
  const auto folder = parse_relative_path(relative_path);
  if (!folder) return std::unexpected(folder.error());
  if (is_denied_path(std::span<const std::string>(*folder))) return std::unexpected(ManagedFileError::denied_path);
  if (reply->root.id != root_id || !is_valid_root_id(reply->root.id) || !is_valid_root_label(reply->root.label)) {
    return mismatch;
  }
  if (reply->relative_path != join_relative_path(*folder)) return mismatch;
  if (reply->entries.size() > kListedEntriesLimit) return mismatch;
  for (const auto& entry : reply->entries) {
    if (auto checked = check_entry(entry, *folder); !checked) return std::unexpected(checked.error());
  }
  reply->scope = scope;
  return std::move(*reply);
}

asio::awaitable<http::Reply> list_file_roots(const BrowseFiles& files, http::Request& request) {
  auto query = http::read_query<http::FileRootsQuery>(request);
  if (!query) co_return std::move(query.error());
  auto scope = co_await resolve_managed_file_target(files.client, query->gateway_id, query->profile_name);
  if (!scope) co_return kFilesErrors.reply(scope.error());
  record_managed_file_audit_target(audit_slot(request), *scope, "roots", "", 0);
  if (scope->locality == records::ManagedFileLocality::local) {
    auto local = co_await core::blocking(*files.client.blocking, [places = files.places, scope = *scope] {
      return collect_file_roots(places, scope);
    });
    co_return result_reply(local);
  }
  auto body = co_await call_files_gateway(files.client, *scope, kInternalRootsPath, {}, kJsonReplyLimit);
  if (!body) co_return managed_file_error_reply(body.error());
  co_return result_reply(check_remote_roots_reply(*body, *scope));
}

asio::awaitable<http::Reply> list_files(const BrowseFiles& files, http::Request& request) {
  auto query = http::read_query<http::ManagedFileQuery>(request);
  if (!query) co_return std::move(query.error());
  auto scope = co_await resolve_managed_file_target(files.client, query->gateway_id, query->profile_name);
  if (!scope) co_return kFilesErrors.reply(scope.error());
  record_managed_file_audit_target(audit_slot(request), *scope, query->root_id, query->relative_path, 0);
  if (scope->locality == records::ManagedFileLocality::local) {
    auto local = co_await core::blocking(*files.client.blocking, [places = files.places, scope = *scope,
                                                                  query = *query] {
      return list_managed_directory(places, scope, query.root_id, query.relative_path);
    });
    co_return result_reply(local);
  }
  const FilesTarget target{query->root_id, query->relative_path};
  auto body = co_await call_files_gateway(files.client, *scope, kInternalListPath, target, kJsonReplyLimit);
  if (!body) co_return managed_file_error_reply(body.error());
  co_return result_reply(check_remote_list_reply(*body, *scope, query->root_id, query->relative_path));
}

void register_browse_routes(http::Router& router, std::shared_ptr<const BrowseFiles> files) {
  const auto bind = http::route_binder(std::move(files));
  router.get("/api/files/roots", bind(&list_file_roots));
  router.get("/api/files/list", bind(&list_files));
}

}  // namespace ombrel::files
