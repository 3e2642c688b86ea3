#include "files/gateway/gateway_routes.hpp"

#include <boost/asio/awaitable.hpp>

#include <utility>

#include "core/runtime/blocking.hpp"
#include "core/crypto/crypto.hpp"
#include "core/text/text.hpp"
#include "http/error_status.hpp"
#include "http/url/query.hpp"
#include "http/routing/route_binder.hpp"
#include "json/codec.hpp"
#include "tovrin/gateways/gateways.hpp"

namespace ombrel::files {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kScopeRequired = "valid managed file service scope required";
constexpr std::string_view kAuthenticationRequired = "managed file service authentication required";

// The header's token: absent unless every byte is a tab or visible ASCII
// (space included), then trimmed.
std::optional<std::string_view> presented_token(const http::Request& request) {
  const auto header = request.headers.get(kFilesTokenHeader);
  if (!header) return std::nullopt;
  for (const char c : *header) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return std::nullopt;
  }
  return core::trim(*header);
}

// The guard's verdict: none to pass the request on, else its refusal.
std::optional<http::Reply> refusal(const GatewayFiles& files, const http::Request& request) {
  const auto query = parse_gateway_profile_query(request.query());
  if (!query) return http::error_response(400, kScopeRequired);
  auto gateway = tovrin::validate_fleet_identifier(query->gateway_id, "gateway id");
  auto profile = tovrin::validate_fleet_identifier(query->profile_name, "profile name");
  if (!gateway || !profile) return http::error_response(400, kScopeRequired);
  const auto configured = managed_files_token(files.tokens, *gateway, *profile);
  const auto presented = presented_token(request);
  if (!configured || !presented || presented->size() != configured->size() ||
      !core::constant_time_equals(*presented, *configured)) {
    return http::error_response(401, kAuthenticationRequired);
  }
  return std::nullopt;
}

asio::awaitable<http::Reply> guard(std::shared_ptr<const GatewayFiles> files, http::Request& request,
                                   http::Next next) {
  auto refused = refusal(*files, request);
  http::Reply reply = refused ? std::move(*refused) : co_await next(request);
  apply_files_headers(reply);
  co_return reply;
}

template <class Record>
http::Reply record_reply(const FilesResult<Record>& result) {
  http::Reply reply = result ? http::json_reply(json::to_text(*result)) : managed_file_error_reply(result.error());
  apply_files_headers(reply);
  return reply;
}

http::Reply scope_refusal(const http::ApiError& error) {
  http::Reply reply = http::error_response(error);
  apply_files_headers(reply);
  return reply;
}

// The path routes' shared first steps: the query, then the scope.
struct PathRequest {
  http::ManagedFileQuery query;
  records::ManagedFileScope scope;
};

std::expected<PathRequest, http::Reply> read_path_request(const http::Request& request) {
  auto query = http::read_query<http::ManagedFileQuery>(request);
  if (!query) {
    apply_files_headers(query.error());
    return std::unexpected(std::move(query.error()));
  }
  auto scope = gateway_side_scope(query->gateway_id, query->profile_name);
  if (!scope) return std::unexpected(scope_refusal(scope.error()));
  return PathRequest{std::move(*query), std::move(*scope)};
}

}  // namespace

std::expected<http::FileRootsQuery, std::string> parse_gateway_profile_query(std::string_view query) {
  return http::parse_query<http::FileRootsQuery>(query);
}

std::expected<records::ManagedFileScope, http::ApiError> gateway_side_scope(std::string_view gateway_id,
                                                                            std::string_view profile_name) {
  auto gateway = tovrin::validate_fleet_identifier(gateway_id, "gateway id");
  if (!gateway) return std::unexpected(http::common_error_statuses.api_error(gateway.error()));
  auto profile = tovrin::validate_fleet_identifier(profile_name, "profile name");
  if (!profile) return std::unexpected(http::common_error_statuses.api_error(profile.error()));
  records::ManagedFileScope scope;
  scope.gateway_label = *gateway;
  scope.gateway_id = std::move(*gateway);
  scope.profile_name = std::move(*profile);
  scope.locality = records::ManagedFileLocality::remote;
  return scope;
}

http::Middleware check_files_token(std::shared_ptr<const GatewayFiles> files) {
  return [files = std::move(files)](http::Request& request, http::Next next) { return guard(files, request, next); };
}

asio::awaitable<http::Reply> serve_internal_file_roots(const GatewayFiles& files, http::Request& request) {
  auto query = http::read_query<http::FileRootsQuery>(request);
  if (!query) {
    apply_files_headers(query.error());
    co_return std::move(query.error());
  }
  auto scope = gateway_side_scope(query->gateway_id, query->profile_name);
  if (!scope) co_return scope_refusal(scope.error());
  auto result = co_await core::blocking(
      *files.blocking, [places = files.places, scope = std::move(*scope)] { return collect_file_roots(places, scope); });
  co_return record_reply(result);
}

asio::awaitable<http::Reply> serve_internal_file_list(const GatewayFiles& files, http::Request& request) {
  auto read = read_path_request(request);
  if (!read) co_return std::move(read.error());
  auto result = co_await core::blocking(*files.blocking, [places = files.places, read = std::move(*read)] {
    return list_managed_directory(places, read.scope, read.query.root_id, read.query.relative_path);
  });
  co_return record_reply(result);
}

asio::awaitable<http::Reply> serve_internal_file_preview(const GatewayFiles& files, http::Request& request) {
  auto read = read_path_request(request);
  if (!read) co_return std::move(read.error());
  auto result = co_await core::blocking(*files.blocking, [places = files.places, read = std::move(*read)] {
    return read_managed_preview(places, read.scope, read.query.root_id, read.query.relative_path);
  });
  co_return record_reply(result);
}

asio::awaitable<http::Reply> serve_internal_file_download(const GatewayFiles& files, http::Request& request) {
  auto read = read_path_request(request);
  if (!read) co_return std::move(read.error());
  auto result = co_await core::blocking(*files.blocking, [places = files.places, read = std::move(*read)] {
    return read_managed_download(places, read.scope, read.query.root_id, read.query.relative_path);
  });
  if (!result) {
    http::Reply reply = managed_file_error_reply(result.error());
    apply_files_headers(reply);
    co_return reply;
  }
  co_return build_download_reply(std::move(*result));
}

http::Router build_internal_files_router(std::shared_ptr<const GatewayFiles> files) {
  http::RouteTraits traits;
  traits.own_credential = kFilesTokenCredential;
  traits.boundary.whole_reply = true;
  http::Router router;
  const auto bind = http::route_binder(files);
  router.get("/api/internal/files/roots", bind(&serve_internal_file_roots), traits);
  router.get("/api/internal/files/list", bind(&serve_internal_file_list), traits);
  router.get("/api/internal/files/preview", bind(&serve_internal_file_preview), traits);
  router.get("/api/internal/files/download", bind(&serve_internal_file_download), traits);
  router.route_layer(check_files_token(std::move(files)));
  return router;
}

}  // namespace ombrel::files
