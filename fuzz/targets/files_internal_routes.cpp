// The gateway's internal file routes as another instance calls them: the
// token guard's reading of the query and the "x-ombrel-files-token" header,
// each route's query record, and the four operations behind them on a real
// tree whose root holds links out of it and a denied file. The first byte
// picks the route (its low two bits) and whether the header is sent (bit
// 2); then comes the header's value up to the first line feed, then the
// query string. Beyond "no crash" it checks that
// - every reply carries the contract's four headers;
// - a refusal carries its fixed text: the guard's two, the query reader's
//   plain-text reason, or a managed-file error with its own status;
// - nothing passes the guard unless the pair is one with a token and the
//   trimmed header equals it;
// - what a listing shows, a preview holds or a download sends lies beneath
//   the root, reached without a link, and is never a denied or outside
//   file's text; a preview and a download equal the file on disk, and the
//   download's contract header names exactly what was sent;
// - what the gateway answers, the operator's end accepts: its checks of a
//   remote reply pass every reply of this end.

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/runtime/blocking.hpp"
#include "core/text/text.hpp"
#include "files/browse_routes.hpp"
#include "files/contract.hpp"
#include "files/gateway/gateway_routes.hpp"
#include "files/read_routes.hpp"
#include "fuzz_check.hpp"
#include "http/url/query.hpp"
#include "http/url/query_records.hpp"
#include "json/codec.hpp"
#include "managed_files_tree.hpp"
#include "support/async.hpp"
#include "tovrin/gateways/gateways.hpp"

namespace {

using namespace ombrel;

constexpr std::string_view kPaths[] = {"/api/internal/files/roots", "/api/internal/files/list",
                                       "/api/internal/files/preview", "/api/internal/files/download"};
constexpr std::string_view kScopeRequired = R"({"error":"valid managed file service scope required"})";
constexpr std::string_view kAuthRequired = R"({"error":"managed file service authentication required"})";

// The configured tokens by (gateway id, profile name), as the guard must
// find them: the variables hold them with white space around.
const std::map<std::pair<std::string, std::string>, std::string> kTokens = {
    {{"local", "default"}, "s3cr3t-files-token"},
    {{"local", "work"}, "work-token"},
    {{"gw-2", "default"}, "x"},
};

struct Gateway {
  fuzz::ManagedFilesTree tree;
  http::Router router;

  Gateway() {
    tree.write_registry(tree.expand(R"({"version":1,"terminal_cwd":"@B/work/root/sub","roots":[)"
                                    R"({"id":"docs","label":" Docs ","path":"@B/work/root","kind":"project"},)"
                                    R"({"id":"agent","label":"Agent","path":"@B/home/.tovrin","kind":"repo"}]})"));
    tree.write_registry(R"({"version":1,"roots":[]})", "work");
    auto files = std::make_shared<files::GatewayFiles>();
    files->places = tree.places;
    for (const auto& [pair, token] : kTokens) {
      const auto name = files::managed_files_token_variable(pair.first, pair.second);
      files->tokens.values.emplace(*name, " \t" + token + " ");
    }
    files->blocking = &core::default_blocking_pool();
    router = files::build_internal_files_router(std::move(files));
  }
};

Gateway& gateway() {
  static Gateway instance;
  return instance;
}

bool is_error_reply(const http::Reply& reply) {
  for (int code = 0; code <= static_cast<int>(files::ManagedFileError::scope_mismatch); ++code) {
    const auto& info = files::managed_file_error_info(static_cast<files::ManagedFileError>(code));
    std::string body = R"({"error":)";
    json::append_quoted(body, info.message);
    body += '}';
    if (reply.status == info.status && reply.buffered_body() == body) return true;
  }
  return false;
}

// The guard let the request through: the pair has a token and the header,
// trimmed, is exactly it.
void check_guard_passed(std::string_view query, const std::optional<std::string>& header) {
  const auto pair = http::parse_query<http::FileRootsQuery>(query);
  FUZZ_CHECK(pair.has_value() && header.has_value());
  const auto gateway_id = tovrin::validate_fleet_identifier(pair->gateway_id, "gateway id");
  const auto profile = tovrin::validate_fleet_identifier(pair->profile_name, "profile name");
  FUZZ_CHECK(gateway_id && profile);
  const auto token = kTokens.find({*gateway_id, *profile});
  FUZZ_CHECK(token != kTokens.end());
  FUZZ_CHECK(core::trim(*header) == token->second);
}

// The file the query names, read through the path as written, when no
// component on the way is a link; none otherwise.
std::optional<std::string> file_beneath(const std::string& base, std::string_view relative_path) {
  const auto parsed = files::parse_relative_path(relative_path);
  if (!parsed) return std::nullopt;
  std::string path = base;
  for (const std::string& c : *parsed) {
    path += "/" + c;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string base_of(std::string_view root_id) {
  const auto& tree = gateway().tree;
  if (root_id == "docs") return tree.root;
  if (root_id == files::kTerminalRootId) return tree.root + "/sub";
  return {};
}

void check_texts(std::string_view bytes) {
  FUZZ_CHECK(bytes.find(fuzz::kOutsideText) == std::string_view::npos);
  FUZZ_CHECK(bytes.find(fuzz::kDeniedText) == std::string_view::npos);
}

void check_list(std::string_view body, const http::ManagedFileQuery& query) {
  const auto list = json::from_text<records::ManagedFileListResponse>(body);
  FUZZ_CHECK(list.has_value());
  FUZZ_CHECK(files::check_remote_list_reply(body, list->scope, query.root_id, query.relative_path).has_value());
  FUZZ_CHECK(list->entries.size() <= files::kListedEntriesLimit);
  const std::string base = base_of(query.root_id);
  FUZZ_CHECK(!base.empty());
  for (const auto& entry : list->entries) {
    const auto parsed = files::parse_relative_path(entry.relative_path);
    FUZZ_CHECK(parsed.has_value() && !parsed->empty() && parsed->back() == entry.name);
    FUZZ_CHECK(!files::is_denied_path(std::span<const std::string>(*parsed)));
    std::string path = base;
    for (const std::string& c : *parsed) {
      path += "/" + c;
      struct stat st{};
      FUZZ_CHECK(::lstat(path.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)));
    }
  }
}

void check_preview(std::string_view body, const http::ManagedFileQuery& query) {
  const auto preview = json::from_text<records::ManagedFilePreviewResponse>(body);
  FUZZ_CHECK(preview.has_value());
  FUZZ_CHECK(files::check_remote_preview_reply(body, preview->scope, query.root_id, query.relative_path).has_value());
  check_texts(preview->content);
  const auto on_disk = file_beneath(base_of(query.root_id), query.relative_path);
  FUZZ_CHECK(on_disk.has_value() && *on_disk == preview->content);
  FUZZ_CHECK(preview->size == preview->content.size());
}

void check_download(const http::Reply& reply, const http::ManagedFileQuery& query) {
  const std::string_view bytes = reply.buffered_body();
  check_texts(bytes);
  const auto on_disk = file_beneath(base_of(query.root_id), query.relative_path);
  FUZZ_CHECK(on_disk.has_value() && *on_disk == bytes);
  const auto contract = reply.headers.get(records::kFilesContractHeader);
  FUZZ_CHECK(contract.has_value());
  const auto metadata = records::decode_files_contract_header(*contract);
  FUZZ_CHECK(metadata.has_value() && metadata->size == bytes.size());
  FUZZ_CHECK(metadata->content_type == reply.headers.get("content-type"));
  FUZZ_CHECK(reply.headers.get("content-disposition") ==
             "attachment; filename=\"" + files::safe_attachment_name(metadata->name) + "\"");
  auto read_back = files::read_download_headers(reply.headers);
  FUZZ_CHECK(read_back.has_value());
  const auto scope = read_back->scope;
  FUZZ_CHECK(files::validate_download_metadata(scope, query.root_id, query.relative_path, std::move(*read_back),
                                               std::string(bytes))
                 .has_value());
}

void check_success(std::size_t route, const http::Reply& reply, std::string_view query) {
  if (route == 0) {
    const auto roots = json::from_text<records::ManagedFileRootsResponse>(reply.buffered_body());
    FUZZ_CHECK(roots.has_value() && roots->scope.gateway_label == roots->scope.gateway_id);
    FUZZ_CHECK(files::check_remote_roots_reply(reply.buffered_body(), roots->scope).has_value());
    FUZZ_CHECK(roots->scope.locality == records::ManagedFileLocality::remote);
    for (const auto& root : roots->roots) FUZZ_CHECK(root.id != "agent");
    return;
  }
  const auto parsed = http::parse_query<http::ManagedFileQuery>(query);
  FUZZ_CHECK(parsed.has_value());
  if (route == 1) check_list(reply.buffered_body(), *parsed);
  if (route == 2) check_preview(reply.buffered_body(), *parsed);
  if (route == 3) check_download(reply, *parsed);
}

}  // namespace

OMBREL_FUZZ_TARGET {
  if (size == 0) return 0;
  const std::size_t route = data[0] % 4;
  const bool with_header = (data[0] & 4) == 0;
  const auto [header_text, query] = fuzz::split_first_line(fuzz::as_text(data + 1, size - 1));

  http::Request request("GET", std::string(kPaths[route]) + "?" + std::string(query));
  std::optional<std::string> header;
  if (with_header) {
    header = std::string(header_text);
    request.headers.set(std::string(files::kFilesTokenHeader), *header);
  }
  const http::Reply reply = test::run_sync(gateway().router.handle(request));

  FUZZ_CHECK(reply.headers.get("cache-control") == "no-store");
  FUZZ_CHECK(reply.headers.get("x-content-type-options") == "nosniff");
  FUZZ_CHECK(reply.headers.get("x-ombrel-files-schema") == "ombrel.files.v1");
  FUZZ_CHECK(reply.headers.get("x-ombrel-files-read-only") == "true");

  const std::string_view body = reply.buffered_body();
  if (reply.status == 401) {
    FUZZ_CHECK(body == kAuthRequired);
    return 0;
  }
  if (reply.status == 400 && body == kScopeRequired) return 0;
  check_guard_passed(request.query(), header);
  if (reply.status == 200) {
    check_success(route, reply, request.query());
    return 0;
  }
  const bool query_refused = reply.status == 400 && reply.content_type() == http::kTextPlainUtf8 &&
                             body.starts_with("Failed to deserialize query string: ");
  FUZZ_CHECK(query_refused || is_error_reply(reply));
  return 0;
}
