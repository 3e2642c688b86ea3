#include "support/provider_fakes.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/test_paths.hpp"
#include "support/wait.hpp"

namespace ombrel::test {

namespace {

const std::map<std::string, std::string>& plain_env() {
  static const std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}, {"HOME", "/tmp"}};
  return env;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

// The token stand-in's make-certs makes every test authority and
// certificate of the provider tests.
TestTlsFiles::TestTlsFiles() {
  const auto& d = dir.path();
  ca = d / "ca.pem";
  other_ca = d / "other-ca.pem";
  cert = d / "server.pem";
  key = d / "server.key";
  const auto script = std::filesystem::path(source_dir()) / "tests/fakes/providers/voice_tokens.py";
  ChildProcess child("/usr/bin/python3", {script.string(), "make-certs", d.string()}, plain_env());
  auto status = child.wait(std::chrono::seconds(120));
  if (!status || status->code != 0 || !std::filesystem::exists(d / "wrong-name.key")) {
    throw std::runtime_error("cannot make test certificates: " + child.err());
  }
}

const TestTlsFiles& TestTlsFiles::get() {
  static const TestTlsFiles files;
  return files;
}

ProviderFakeProcess::ProviderFakeProcess(const std::string& script, std::vector<std::string> extra_args) {
  std::vector<std::string> args = {(std::filesystem::path(source_dir()) / "tests/fakes/providers" / script).string(),
                                   state_.str(), "--lifetime", "300"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  process_ = std::make_unique<ChildProcess>("/usr/bin/python3", args, plain_env());
  const auto port_file = state_.path() / "port";
  if (!wait_until([&] { return std::filesystem::exists(port_file); })) {
    throw std::runtime_error(script + " did not start: " + process_->err());
  }
  port_ = static_cast<std::uint16_t>(std::stoi(read_file(port_file)));
}

void ProviderFakeProcess::set(const nlohmann::json& control) const { state_.write("control.json", control.dump()); }

std::vector<nlohmann::json> ProviderFakeProcess::calls() const {
  std::vector<nlohmann::json> out;
  const std::string text = read_file(state_.path() / "calls.jsonl");
  // A line without its newline is still being written: it counts next time.
  std::istringstream in(text.substr(0, text.rfind('\n') + 1));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

std::vector<nlohmann::json> ProviderFakeProcess::events(const std::string& event) const {
  std::vector<nlohmann::json> out;
  for (auto& entry : calls()) {
    if (entry.value("event", "") == event) out.push_back(std::move(entry));
  }
  return out;
}

namespace {

std::vector<std::string> tls_args(bool tls) {
  if (!tls) return {};
  const auto& files = TestTlsFiles::get();
  return {"--cert", files.cert.string(), "--key", files.key.string()};
}

}  // namespace

GrokRealtimeFake::GrokRealtimeFake(bool use_tls) : ProviderFakeProcess("grok_realtime.py", tls_args(use_tls)), tls(use_tls) {}

std::string GrokRealtimeFake::url() const {
  return std::string(tls ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(port()) +
         "/v1/realtime?model=grok-voice-latest";
}

ConnectProxyFake::ConnectProxyFake() : ProviderFakeProcess("connect_proxy.py", {}) {}

}  // namespace ombrel::test
