#pragma once

// The code host's stand-in (tests/fakes/codehost/codehost.py): review
// comments on the REST API's documented paths, scripted per path by its
// control file, every request logged with its headers in order. Binds
// 127.0.0.1 only; with TLS it serves a certificate for api.github.com from
// the provider tests' authority (TestTlsFiles).

#include <string>

#include "support/provider_fakes.hpp"

namespace ombrel::test {

class CodehostFake : public ProviderFakeProcess {
 public:
  explicit CodehostFake(bool tls = false);
  // "http://127.0.0.1:<port>" (plain only).
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
};

}  // namespace ombrel::test
