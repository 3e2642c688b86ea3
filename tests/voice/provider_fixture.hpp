#pragma once

// The voice providers' token endpoints (tests/fakes/providers/voice_tokens.py)
// over TLS on loopback, with a test authority and its certificates made at
// test time by the openssl command, and ProviderCredentials pointed at them.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/time/clock.hpp"
#include "support/child_process.hpp"
#include "support/provider_fakes.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"
#include "support/wait.hpp"
#include "voice/providers/provider_credentials.hpp"

namespace ombrel::voice::provider_testing {

using Json = nlohmann::json;
using EnvMap = std::map<std::string, std::string>;

inline std::filesystem::path voice_tokens_script() {
  return std::filesystem::path(ombrel::test::source_dir()) / "tests/fakes/providers/voice_tokens.py";
}

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The provider tests' certificates (support/provider_fakes.hpp), by file
// name: ca.pem, other-ca.pem, server.{pem,key} (for localhost and 127.0.0.1,
// signed by ca.pem), wrong-name.{pem,key} (for another name).
struct ProviderCerts {
  std::string file(const std::string& name) const {
    return (ombrel::test::TestTlsFiles::get().dir.path() / name).string();
  }

  static const ProviderCerts& get() {
    static const ProviderCerts certs;
    return certs;
  }
};

// One token endpoint process; `cert` names the certificate it serves.
class VoiceTokenFake {
 public:
  explicit VoiceTokenFake(const std::string& cert = "server") {
    const auto& certs = ProviderCerts::get();
    process_ = std::make_unique<ombrel::test::ChildProcess>(
        "/usr/bin/python3",
        std::vector<std::string>{voice_tokens_script().string(), state_.path().string(), "--cert",
                                 certs.file(cert + ".pem"), "--key", certs.file(cert + ".key"), "--lifetime", "600"},
        EnvMap{{"PATH", "/usr/bin:/bin"}, {"HOME", state_.path().string()}});
    const auto port_file = state_.path() / "port";
    if (!ombrel::test::wait_until([&] { return std::filesystem::exists(port_file); })) {
      throw std::runtime_error("voice token fake did not start: " + process_->err());
    }
    base_ = "https://127.0.0.1:" + slurp(port_file);
  }

  const std::string& base() const { return base_; }
  // {"xai": [replies], "gemini": [replies]}; the use counters start again.
  void script(Json control) {
    control["serial"] = ++serial_;
    state_.write("control.json", control.dump());
    state_.write("calls.jsonl", "");
  }
  std::vector<Json> calls() const {
    std::vector<Json> out;
    std::istringstream in(slurp(state_.path() / "calls.jsonl"));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(Json::parse(line));
    }
    return out;
  }

 private:
  ombrel::test::TempDir state_;
  std::unique_ptr<ombrel::test::ChildProcess> process_;
  std::string base_;
  int serial_ = 0;
};

// A lookup over a map the test fills.
inline core::EnvLookup map_lookup(std::shared_ptr<EnvMap> env) {
  return [env](const char* name) -> std::optional<std::string> {
    auto it = env->find(name);
    if (it == env->end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace ombrel::voice::provider_testing
