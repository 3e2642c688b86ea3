#pragma once

// Where the service takes a host to be this machine. The rules differ on
// purpose: a URL setting may use plain http only on the three spellings an
// operator writes for this machine; a host that is only ever resolved here
// (a Host header, whether an outgoing request skips the proxy) is loopback
// for every address in 127.0.0.0/8, ::1, "localhost" and names under
// ".localhost" (RFC 6761); and a credential goes over plain http only to
// "localhost" itself or a literal loopback address, because a name under
// ".localhost" is whatever the resolver in use (a hosts file, a proxy, a
// client library of its own) makes of it.

#include <string_view>

#include "http/url/whatwg_url.hpp"

namespace ombrel::http {

// "localhost", "127.0.0.1" or "[::1]" after URL normalisation.
bool is_loopback_url_host(const WhatwgUrl& url);

// An address in 127.0.0.0/8, ::1, "localhost" or a name under ".localhost".
// A name is never an address: "127.example.com" is not loopback.
bool is_loopback_host(const UrlHost& host);

// The Host header names a loopback host (is_loopback_host), with or without
// a port.
bool is_loopback_host_header(std::string_view host);

// The URL parses and its host is a loopback host (is_loopback_host).
bool is_loopback_url(std::string_view url);

// A host a credential may reach over plain http: "localhost" or an address
// in 127.0.0.0/8 or ::1. A name under ".localhost" does not count.
bool is_credential_loopback_host(const UrlHost& host);

// The URL parses and its host is one of those (is_credential_loopback_host).
bool is_credential_loopback_url(std::string_view url);

// Whether a credential (a bearer, a token in a query) may be sent to `url`:
// only over TLS (https, wss) or to this machine (is_credential_loopback_host).
// A URL that does not parse gets none: what a client library makes of it is
// not known here.
bool credential_may_go_to(std::string_view url);

}  // namespace ombrel::http
