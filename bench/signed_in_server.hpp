#pragma once

// What a benchmark that drives the real server binary starts with: the
// server up and the operator signed in on one kept-alive browser connection.
// On failure it says why on standard error and gives nothing, and the
// benchmark ends with status 1.

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>

#include "support/http_client.hpp"
#include "support/operator_sign_in.hpp"
#include "support/server_launcher.hpp"

namespace ombrel::bench {

struct SignedInServer {
  std::unique_ptr<test::HttpClient> browser;
  test::SignedInOperator op;
};

// Starts `server` (built with the operator's password mode: user "operator",
// password "dummy-operator-password") and signs in.
inline std::optional<SignedInServer> start_signed_in(test::ServerLauncher& server,
                                                     std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  if (!server.start()) {
    std::fprintf(stderr, "server did not start: %s\n", server.child().err().c_str());
    return std::nullopt;
  }
  SignedInServer signed_in{std::make_unique<test::HttpClient>("127.0.0.1", server.port(), timeout), {}};
  signed_in.op = test::sign_in_operator(*signed_in.browser, server.port(), "operator", "dummy-operator-password");
  if (signed_in.op.cookie.empty()) {
    std::fprintf(stderr, "sign-in failed: %d %s\n", signed_in.op.login.status, signed_in.op.login.body.c_str());
    return std::nullopt;
  }
  return signed_in;
}

}  // namespace ombrel::bench
