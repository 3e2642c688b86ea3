#include "http/client/loopback.hpp"

#include <string>

namespace ombrel::http {

namespace {

bool is_visible_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace

bool is_loopback_url_host(const WhatwgUrl& url) {
  const std::string host = url.hostname();
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]" || host == "::1";
}

bool is_loopback_host(const UrlHost& host) {
  switch (host.kind) {
    case UrlHostKind::kIpv4:
      return (host.ipv4 >> 24) == 127;
    case UrlHostKind::kIpv6: {
      const Ipv6Pieces loopback{0, 0, 0, 0, 0, 0, 0, 1};
      return host.ipv6 == loopback;
    }
    case UrlHostKind::kDomain:
      return host.name == "localhost" || host.name.ends_with(".localhost");
    default:
      return false;
  }
}

bool is_credential_loopback_host(const UrlHost& host) {
  if (host.kind == UrlHostKind::kDomain) return host.name == "localhost";
  return is_loopback_host(host);
}

bool is_credential_loopback_url(std::string_view url) {
  auto parsed = parse_whatwg_url(url);
  return parsed && parsed->host && is_credential_loopback_host(*parsed->host);
}

bool credential_may_go_to(std::string_view url) {
  auto parsed = parse_whatwg_url(url);
  if (!parsed) return false;
  if (parsed->scheme == "https" || parsed->scheme == "wss") return true;
  return parsed->host && is_credential_loopback_host(*parsed->host);
}

bool is_loopback_host_header(std::string_view host) {
  if (host.empty() || !is_visible_ascii(host) || host.find_first_of("/?#@\\ \t") != std::string_view::npos) {
    return false;
  }
  auto url = parse_whatwg_url("http://" + std::string(host) + "/");
  return url && url->host && is_loopback_host(*url->host);
}

bool is_loopback_url(std::string_view url) {
  auto parsed = parse_whatwg_url(url);
  return parsed && parsed->host && is_loopback_host(*parsed->host);
}

}  // namespace ombrel::http
