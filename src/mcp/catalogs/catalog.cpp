#include "mcp/catalogs/catalog.hpp"

#include <algorithm>
#include <span>

#include "core/text/text.hpp"
#include "http/url/whatwg_url.hpp"

namespace ombrel::mcp {

namespace {

bool not_blank(std::string_view text) { return !core::trim(text).empty(); }

bool text_fits(std::string_view text, std::size_t max_bytes) { return text.size() <= max_bytes && not_blank(text); }

bool list_fits(std::span<const std::string> items, std::size_t max_items, std::size_t max_bytes) {
  return items.size() <= max_items &&
         std::ranges::all_of(items, [&](const std::string& item) { return text_fits(item, max_bytes); });
}

bool environment_fits(std::span<const CatalogEnvironment> env) {
  return env.size() <= 32 && std::ranges::all_of(env, [](const CatalogEnvironment& e) {
           return text_fits(e.name, 128) && e.prompt.size() <= 256;
         });
}

bool install_fits(const CatalogInstall& install) {
  return text_fits(install.type, 16) && text_fits(install.url, 1024) && text_fits(install.ref, 128) &&
         list_fits(install.bootstrap, 16, 512);
}

bool contains_any(std::string_view text, std::span<const std::string_view> needles) {
  return std::ranges::any_of(needles, [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

bool safe_text(std::string_view text) { return !looks_like_private_path(text) && !looks_like_inline_secret(text); }

bool safe_url(std::string_view text) { return sanitize_catalog_url(text).has_value(); }

}  // namespace

bool mcp_manifest_within_limits(const CatalogManifest& m) {
  const CatalogTransport& t = m.transport;
  return text_fits(m.name, 64) && text_fits(m.description, 512) && m.source.size() <= 512 &&
         text_fits(t.type, 16) && (!t.command || text_fits(*t.command, 512)) && list_fits(t.args, 32, 256) &&
         (!t.url || text_fits(*t.url, 1024)) && environment_fits(m.auth.env) &&
         list_fits(m.tools.default_enabled, 64, 128) && (!m.install || install_fits(*m.install));
}

bool mcp_manifest_supported(const CatalogManifest& m) {
  const CatalogTransport& t = m.transport;
  const bool transport_ok = (t.type == "http" && t.url && not_blank(*t.url)) ||
                            (t.type == "stdio" && t.command && not_blank(*t.command));
  const std::string& auth = m.auth.type;
  const bool auth_ok = auth == "api_key" || auth == "oauth" || auth == "none";
  return transport_ok && auth_ok && (!m.install || m.install->type == "git");
}

bool mcp_manifest_provenance_safe(const CatalogManifest& m) {
  const CatalogTransport& t = m.transport;
  if (!m.source.empty() && !safe_url(m.source)) return false;
  if (t.command && !safe_text(*t.command)) return false;
  if (!std::ranges::all_of(t.args, [](const std::string& a) { return safe_text(a); })) return false;
  if (t.url && !safe_url(*t.url)) return false;
  if (m.install) {
    if (!safe_url(m.install->url)) return false;
    if (!std::ranges::all_of(m.install->bootstrap, [](const std::string& b) { return safe_text(b); })) return false;
  }
  return true;
}

std::optional<std::string> sanitize_catalog_url(std::string_view text) {
  if (!safe_text(text)) return std::nullopt;
  auto url = http::parse_whatwg_url(text);
  if (!url || (url->scheme != "http" && url->scheme != "https")) return std::nullopt;
  if (!url->host || url->host->kind == http::UrlHostKind::kEmpty || url->has_credentials()) return std::nullopt;
  url->query.reset();
  url->fragment.reset();
  std::string out = url->href();
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

bool looks_like_private_path(std::string_view text) {
  static constexpr std::string_view kHomes[] = {"/home/", "/root/", "/users/", "\\users\\", "~/"};
  static constexpr std::string_view kCredentials[] = {"/.ssh/",      "/.aws/",    "/.config/", "/.credentials/",
                                                      "credential", "auth.json", "/.env"};
  const std::string lower = core::ascii_lower(text);
  return contains_any(lower, kHomes) && contains_any(lower, kCredentials);
}

bool looks_like_inline_secret(std::string_view text) {
  static constexpr std::string_view kMarkers[] = {"token=",  "secret=", "password=",      "api_key=",
                                                  "api-key=", "apikey=", "authorization=", "bearer "};
  const std::string lower = core::ascii_lower(text);
  return contains_any(lower, kMarkers) && lower.find("${") == std::string::npos;
}

}  // namespace ombrel::mcp
