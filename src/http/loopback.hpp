#pragma once

// Where the service takes a host to be this machine. The two rules differ on
// purpose: a URL setting may use plain http only on the three spellings an
// operator writes for this machine, while a host that is only ever resolved
// here (a Host header, an outgoing request's target) is loopback for every
// address in 127.0.0.0/8, ::1, "localhost" and names under ".localhost"
// (RFC 6761), which never leave the machine.

#include <string_view>

#include "http/whatwg_url.hpp"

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

}  // namespace ombrel::http
