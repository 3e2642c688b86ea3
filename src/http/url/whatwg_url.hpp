#pragma once

// Absolute URLs parsed the way browsers parse them (the WHATWG URL Standard),
// so that an origin we compute from an `Origin` header, a Referer or an
// operator's setting is the same text the browser computed. Boost.URL follows
// RFC 3986 and disagrees with browsers on hosts ("0x7f.1" is 127.0.0.1 to a
// browser), backslashes, tabs and default ports, so it is not used here.
//
// Scope:
// - The revision of the standard that Node 20 implements, which the tests
//   cross-check against: "^" is left as is in paths, and an opaque path
//   keeps a space that comes right before "?" or "#".
// - parse_whatwg_url takes absolute URLs only: a relative reference is a
//   parse failure there. parse_whatwg_url_with_base resolves one against a
//   base URL the way a browser's `new URL(input, base)` does.
// - Input must be valid UTF-8; anything else is refused rather than decoded
//   with replacement characters.
// - Limitation: international domain names are refused. A host that is not
//   ASCII after percent-decoding, or that has a label beginning with "xn--",
//   needs UTS #46 processing (mapping tables, Punycode validation, Bidi and
//   joiner rules), which is not built in. Browsers accept such hosts; here
//   they are a parse failure, never a guessed host. Opaque hosts of
//   non-special schemes are not domains and are unaffected.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::http {

using Ipv6Pieces = std::array<std::uint16_t, 8>;

enum class UrlHostKind {
  kDomain,  // ASCII, lower-case
  kIpv4,
  kIpv6,
  kOpaque,  // host of a non-special scheme, percent-encoded as written
  kEmpty,   // "file:///x" and "sc:///x"
};

struct UrlHost {
  UrlHostKind kind = UrlHostKind::kEmpty;
  std::string name;  // kDomain and kOpaque
  std::uint32_t ipv4 = 0;
  Ipv6Pieces ipv6{};

  // Dotted decimal for IPv4, "[...]" compressed for IPv6, the name otherwise.
  std::string serialize() const;
};

struct WhatwgUrl {
  std::string scheme;  // lower-case, without ':'
  std::string username;
  std::string password;
  std::optional<UrlHost> host;
  std::optional<std::uint16_t> port;  // never the scheme's default port
  // An opaque path ("mailto:x", "ombrel:app") is one string that is not split
  // into segments; it is then path[0].
  bool has_opaque_path = false;
  std::vector<std::string> path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool is_special() const;
  bool has_credentials() const { return !username.empty() || !password.empty(); }

  // The serializations of the URL interface browsers expose.
  std::string href() const;
  std::string protocol() const;  // "https:"
  std::string hostname() const;
  std::string host_and_port() const;  // the interface's "host"
  std::string port_text() const;
  std::string pathname() const;
  std::string search() const;  // "" or "?..."
  std::string hash() const;    // "" or "#..."
  // "scheme://host[:port]" for http, https, ws, wss and ftp (and blob: URLs
  // wrapping an http(s) URL); "null" for every other, opaque, origin.
  std::string origin() const;
};

// Parses an absolute URL; no value on failure.
std::optional<WhatwgUrl> parse_whatwg_url(std::string_view input);

// Parses `input` against `base`: an absolute URL stands alone, a relative
// reference ("p/dev/", "../x", "?q", "//host/") is resolved against the base
// (a base path not ending in "/" loses its last segment). No value on
// failure, or when the base text does not parse.
std::optional<WhatwgUrl> parse_whatwg_url_with_base(std::string_view input, const WhatwgUrl& base);
std::optional<WhatwgUrl> parse_whatwg_url_with_base(std::string_view input, std::string_view base);

bool is_special_scheme(std::string_view scheme);
std::optional<std::uint16_t> default_port(std::string_view scheme);

// The bracket-less IPv6 text form (RFC 4291 section 2.2, including an
// embedded dotted IPv4 tail). No zone index, no brackets.
std::optional<Ipv6Pieces> parse_ipv6_address(std::string_view text);
// RFC 5952: lower-case hex, no leading zeros, the first longest run of two or
// more zero pieces written "::".
std::string serialize_ipv6_address(const Ipv6Pieces& pieces);
std::string serialize_ipv4_address(std::uint32_t address);

// The canonical origin used for trust decisions: white space trimmed;
// "ombrel://app" (optionally with one trailing "/") is itself; otherwise an
// http or https URL without credentials gives "scheme://host[:port]" with the
// default port left out. Anything else gives no value.
inline constexpr std::string_view kAppOrigin = "ombrel://app";
std::optional<std::string> normalize_origin(std::string_view text);

}  // namespace ombrel::http
