#pragma once

// Outside-provider stand-ins for WebSocket tests: a test certificate
// authority with a server certificate for localhost and 127.0.0.1 (made with
// openssl at test time by the token stand-in's make-certs, which also leaves
// wrong-name.{pem,key}, signed for another name), xAI's realtime WebSocket
// (tests/fakes/providers/grok_realtime.py) and an HTTP CONNECT proxy
// (tests/fakes/providers/connect_proxy.py). Everything binds 127.0.0.1.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace ombrel::test {

// Made once per test binary.
struct TestTlsFiles {
  TempDir dir;
  std::filesystem::path ca;        // the authority that signed `cert`
  std::filesystem::path cert, key;  // for localhost and 127.0.0.1
  std::filesystem::path other_ca;  // an authority that signed nothing here

  static const TestTlsFiles& get();

 private:
  TestTlsFiles();
};

// One stand-in process with a state folder: control.json in, calls.jsonl out.
class ProviderFakeProcess {
 public:
  ProviderFakeProcess(const std::string& script, std::vector<std::string> extra_args);
  std::uint16_t port() const { return port_; }
  void set(const nlohmann::json& control) const;
  std::vector<nlohmann::json> calls() const;
  // Entries of calls() whose "event" is `event`.
  std::vector<nlohmann::json> events(const std::string& event) const;

 private:
  TempDir state_;
  std::unique_ptr<ChildProcess> process_;
  std::uint16_t port_ = 0;
};

class GrokRealtimeFake : public ProviderFakeProcess {
 public:
  explicit GrokRealtimeFake(bool tls = true);
  // "wss://localhost:<port>/v1/realtime?model=grok-voice-latest" (ws:// and
  // 127.0.0.1 without TLS).
  std::string url() const;
  const bool tls;
};

class ConnectProxyFake : public ProviderFakeProcess {
 public:
  ConnectProxyFake();
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
};

}  // namespace ombrel::test
