// What the operator's end of the managed files takes from a remote gateway:
// whether the capability token may travel to a gateway's URL, the reply
// headers' check, and the roots, list, preview and download replies checked
// against the request. The first byte picks the reader; for list, preview
// and download the next two lines are the request's root id and relative
// path; a download then holds "name: value" header lines up to an empty
// line, then the body. Beyond "no crash" it checks that
// - a token travels over plain http only to this machine (localhost or a
//   loopback address), as the URL parser and the HTTP client both read the
//   gateway's URL;
// - a refusal is one of the errors each check names;
// - an accepted reply is the scope this side asked for, names exactly the
//   root and path asked for, holds only entries that are children of that
//   path and pass the deny rules, and, written back, is accepted again as
//   the same reply; an accepted download, sent on as this side sends it,
//   reads back as the same metadata and bytes.

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/text/text.hpp"
#include "files/browse_routes.hpp"
#include "files/gateway/client.hpp"
#include "files/read_routes.hpp"
#include "fuzz_check.hpp"
#include "http/client/loopback.hpp"
#include "http/url/whatwg_url.hpp"
#include "json/codec.hpp"
#include "tovrin/gateways/gateways.hpp"

namespace {

using namespace ombrel;
using files::ManagedFileError;

const records::ManagedFileScope kScope{"gw-1", "default", "Gateway One", records::ManagedFileLocality::remote};

bool is_loopback_name(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  for (char c : host) {
    if ((c < '0' || c > '9') && c != '.') return false;
  }
  return true;
}

// The host the HTTP client connects to for `url`.
std::optional<std::string> client_host(const std::string& url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> handle(curl_url(), &curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* host = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return std::nullopt;
  std::string out(host);
  curl_free(host);
  return out;
}

bool is_plain_http(std::string_view url) {
  return url.size() >= 5 && core::ascii_iequals(url.substr(0, 5), "http:");
}

void token_travel(std::string_view text) {
  if (http::credential_may_go_to(text) && is_plain_http(text)) {
    const auto url = http::parse_whatwg_url(text);
    FUZZ_CHECK(url.has_value() && url->host.has_value());
    FUZZ_CHECK(is_loopback_name(url->hostname()));
  }
  // The registry keeps a gateway's URL normalised; that form goes to the
  // client with an operation path after it.
  const auto base = tovrin::normalize_gateway_base_url(text);
  if (!base || !http::credential_may_go_to(*base) || !is_plain_http(*base)) return;
  const auto request = files::forward_files_request(*base, files::kInternalRootsPath, "t", kScope, {});
  const auto host = client_host(request.url);
  FUZZ_CHECK(!host || is_loopback_name(*host));
}

http::Headers header_lines(std::string_view& text) {
  http::Headers headers;
  while (!text.empty()) {
    auto [line, rest] = fuzz::split_first_line(text);
    text = rest;
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    headers.add(std::string(line.substr(0, colon)), std::string(value));
  }
  return headers;
}

void reply_headers(std::string_view text, bool json_expected) {
  const auto headers = header_lines(text);
  const auto checked = files::check_files_reply_headers(headers, json_expected);
  if (!checked) {
    FUZZ_CHECK(checked.error() == ManagedFileError::scope_mismatch);
    return;
  }
  FUZZ_CHECK(headers.get("x-content-type-options") == "nosniff");
  if (json_expected) FUZZ_CHECK(headers.get("content-type")->starts_with("application/json"));
}

void roots(std::string_view body) {
  const auto reply = files::check_remote_roots_reply(body, kScope);
  if (!reply) {
    const auto e = reply.error();
    FUZZ_CHECK(e == ManagedFileError::scope_mismatch || e == ManagedFileError::capability_unavailable);
    return;
  }
  FUZZ_CHECK(json::to_text(reply->scope) == json::to_text(kScope));
  FUZZ_CHECK(reply->policy == records::kManagedFilesPolicy && reply->roots.size() <= files::kMaxDeclaredRoots);
  for (const auto& root : reply->roots) {
    FUZZ_CHECK(files::is_valid_root_id(root.id) && files::is_valid_root_label(root.label));
  }
  const std::string written = json::to_text(*reply);
  const auto again = files::check_remote_roots_reply(written, kScope);
  FUZZ_CHECK(again.has_value() && json::to_text(*again) == written);
}

struct Asked {
  std::string_view root_id;
  std::string_view relative_path;
  std::string_view rest;
};

Asked asked(std::string_view text) {
  auto [root_id, after] = fuzz::split_first_line(text);
  auto [relative_path, rest] = fuzz::split_first_line(after);
  return {root_id, relative_path, rest};
}

void list(const Asked& q) {
  const auto reply = files::check_remote_list_reply(q.rest, kScope, q.root_id, q.relative_path);
  if (!reply) {
    const auto e = reply.error();
    FUZZ_CHECK(e == ManagedFileError::scope_mismatch || e == ManagedFileError::invalid_path ||
               e == ManagedFileError::denied_path || e == ManagedFileError::type_not_allowed);
    return;
  }
  FUZZ_CHECK(json::to_text(reply->scope) == json::to_text(kScope) && reply->root.id == q.root_id);
  const auto folder = files::parse_relative_path(q.relative_path);
  FUZZ_CHECK(folder.has_value() && reply->relative_path == files::join_relative_path(*folder));
  FUZZ_CHECK(reply->entries.size() <= files::kListedEntriesLimit);
  for (const auto& entry : reply->entries) {
    const auto path = files::parse_relative_path(entry.relative_path);
    FUZZ_CHECK(path.has_value() && path->size() == folder->size() + 1 && path->back() == entry.name);
    FUZZ_CHECK(!files::is_denied_path(std::span<const std::string>(*path)));
    const bool file = entry.kind == records::ManagedFileEntryKind::file;
    FUZZ_CHECK(entry.size.has_value() == file);
    if (file) FUZZ_CHECK(files::managed_content_type(entry.name).has_value());
  }
  const std::string written = json::to_text(*reply);
  const auto again = files::check_remote_list_reply(written, kScope, q.root_id, q.relative_path);
  FUZZ_CHECK(again.has_value() && json::to_text(*again) == written);
}

void check_file_refusal(ManagedFileError e) {
  FUZZ_CHECK(e == ManagedFileError::scope_mismatch || e == ManagedFileError::invalid_path ||
             e == ManagedFileError::denied_path || e == ManagedFileError::type_not_allowed);
}

void preview(const Asked& q) {
  const auto reply = files::check_remote_preview_reply(q.rest, kScope, q.root_id, q.relative_path);
  if (!reply) {
    check_file_refusal(reply.error());
    return;
  }
  const auto expected = files::check_expected_file(q.relative_path);
  FUZZ_CHECK(expected.has_value());
  FUZZ_CHECK(json::to_text(reply->scope) == json::to_text(kScope) && reply->root.id == q.root_id);
  FUZZ_CHECK(reply->relative_path == expected->display_path && reply->name == expected->name);
  FUZZ_CHECK(reply->content.size() == reply->size && reply->size <= files::kPreviewLimit);
  FUZZ_CHECK(reply->content.find('\0') == std::string::npos && core::is_valid_utf8(reply->content));
  FUZZ_CHECK(reply->content_type == expected->content_type);
  const std::string written = json::to_text(*reply);
  const auto again = files::check_remote_preview_reply(written, kScope, q.root_id, q.relative_path);
  FUZZ_CHECK(again.has_value() && json::to_text(*again) == written);
}

void download(const Asked& q) {
  std::string_view rest = q.rest;
  const auto headers = header_lines(rest);
  auto metadata = files::read_download_headers(headers);
  if (!metadata) {
    FUZZ_CHECK(metadata.error() == ManagedFileError::scope_mismatch);
    return;
  }
  auto checked =
      files::validate_download_metadata(kScope, q.root_id, q.relative_path, std::move(*metadata), std::string(rest));
  if (!checked) {
    check_file_refusal(checked.error());
    return;
  }
  FUZZ_CHECK(checked->bytes == rest && checked->metadata.size == rest.size());
  FUZZ_CHECK(core::is_valid_utf8(checked->bytes) && checked->bytes.find('\0') == std::string::npos);
  const auto expected = files::check_expected_file(q.relative_path);
  FUZZ_CHECK(expected.has_value() && checked->metadata.name == expected->name);
  FUZZ_CHECK(checked->metadata.root.id == q.root_id);
  const std::string metadata_text = json::to_text(checked->metadata);
  const http::Reply sent = files::build_download_reply(*checked);
  FUZZ_CHECK(sent.status == 200);
  auto again = files::read_download_headers(sent.headers);
  FUZZ_CHECK(again.has_value() && json::to_text(*again) == metadata_text);
  FUZZ_CHECK(sent.buffered_body() == checked->bytes);
}

}  // namespace

OMBREL_FUZZ_TARGET {
  if (size == 0) return 0;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 7) {
    case 0:
      token_travel(text);
      break;
    case 1:
    case 2:
      reply_headers(text, data[0] % 7 == 1);
      break;
    case 3:
      roots(text);
      break;
    case 4:
      list(asked(text));
      break;
    case 5:
      preview(asked(text));
      break;
    default:
      download(asked(text));
      break;
  }
  return 0;
}
