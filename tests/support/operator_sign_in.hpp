#pragma once

// Signing the operator in to a running server through the password form, as
// the tests and benchmarks that drive the server binary do.

#include <cstdint>
#include <string>
#include <string_view>

#include "support/http_client.hpp"

namespace ombrel::test {

struct SignedInOperator {
  HttpResponse login;  // the form's answer, for a failure message
  std::string origin;
  std::string cookie;  // empty when the sign-in failed
  // The session cookie, the origin and the CSRF token a state-changing
  // request needs; the second list adds a JSON content type.
  HeaderList guarded;
  HeaderList guarded_json;
};

SignedInOperator sign_in_operator(HttpClient& http, std::uint16_t port, std::string_view username,
                                  std::string_view password);

}  // namespace ombrel::test
