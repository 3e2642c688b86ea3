#pragma once

// The speech routes on a real HTTP server on loopback, reading their
// settings from a map the test changes between requests, with the speech
// provider stand-in (tests/fakes/providers/speech_fake.py) over TLS or
// plain http, audio made at test time with espeak-ng and sox, and a
// recorder of the speech module's structured events.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/events.hpp"
#include "core/runtime.hpp"
#include "http/server.hpp"
#include "support/child_process.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"
#include "support/wait.hpp"
#include "voice/speech_routes.hpp"

namespace ombrel::voice::speech_testing {

using Json = nlohmann::json;
using Env = std::map<std::string, std::string>;

inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline Env tool_env() { return {{"PATH", "/usr/bin:/bin"}, {"HOME", "/tmp"}}; }

// Files made once per test binary: a self-signed certificate for
// 127.0.0.1 and a short spoken sentence as WAV and Ogg.
struct SpeechAssets {
  ombrel::test::TempDir dir;
  std::filesystem::path cert, key, wav, ogg;

  SpeechAssets() {
    cert = dir.path() / "cert.pem";
    key = dir.path() / "key.pem";
    wav = dir.path() / "hello.wav";
    ogg = dir.path() / "hello.ogg";
    run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-out",
         cert.string(), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    run({"/usr/bin/espeak-ng", "-w", wav.string(), "Hello from the speech test."});
    run({"/usr/bin/sox", wav.string(), ogg.string()});
    for (const auto& f : {cert, key, wav, ogg}) {
      if (!std::filesystem::exists(f)) throw std::runtime_error("cannot make " + f.string());
    }
  }

  static const SpeechAssets& get() {
    static const SpeechAssets assets;
    return assets;
  }

 private:
  static void run(const std::vector<std::string>& argv) {
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    ombrel::test::ChildProcess child(argv[0], args, tool_env());
    child.wait(std::chrono::seconds(60));
  }
};

// One speech provider stand-in process.
class SpeechFake {
 public:
  explicit SpeechFake(bool tls) {
    const auto& assets = SpeechAssets::get();
    std::vector<std::string> args = {(std::filesystem::path(ombrel::test::source_dir()) /
                                      "tests/fakes/providers/speech_fake.py")
                                         .string(),
                                     state_.path().string(), "--lifetime", "300"};
    if (tls) {
      args.insert(args.end(), {"--cert", assets.cert.string(), "--key", assets.key.string()});
    }
    process_ = std::make_unique<ombrel::test::ChildProcess>("/usr/bin/python3", args, tool_env());
    const auto port_file = state_.path() / "port";
    if (!ombrel::test::wait_until([&] { return std::filesystem::exists(port_file); })) {
      throw std::runtime_error("speech fake did not start: " + process_->err());
    }
    base_ = std::string(tls ? "https" : "http") + "://127.0.0.1:" + read_all(port_file);
  }

  const std::string& base() const { return base_; }
  void set(const Json& control) const { state_.write("control.json", control.dump()); }
  std::vector<Json> calls() const {
    std::vector<Json> out;
    std::istringstream in(read_all(state_.path() / "calls.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  // The JSON body of the last request.
  Json last_body() const {
    auto all = calls();
    return all.empty() ? Json() : Json::parse(all.back().at("body").get<std::string>());
  }

 private:
  ombrel::test::TempDir state_;
  std::unique_ptr<ombrel::test::ChildProcess> process_;
  std::string base_;
};

class EventRecorder : public core::EventCollector {
 public:
  void collect(const core::Event& event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  std::vector<core::Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<core::Event> events_;
};

// The routes behind a server of their own; env() is read at every request.
class SpeechServer {
 public:
  SpeechServer() {
    SpeechRoutes routes;
    routes.env = [this](const char* name) -> std::optional<std::string> {
      std::lock_guard lock(mutex_);
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    register_speech_routes(router_, std::move(routes));
    server_ = std::make_unique<http::Server>(runtime_, http::Router(router_));
    if (!server_->listen("127.0.0.1", 0)) throw std::runtime_error("cannot listen");
    server_->start();
    runtime_.start();
    client_ = std::make_unique<ombrel::test::HttpClient>("127.0.0.1", server_->port(), std::chrono::seconds(120));
    previous_ = core::set_event_collector(recorder);
  }
  ~SpeechServer() {
    core::set_event_collector(previous_);
    client_.reset();
    server_->shutdown();
    server_->wait();
    runtime_.stop();
    runtime_.join();
  }

  void set_env(Env env) {
    std::lock_guard lock(mutex_);
    env_ = std::move(env);
  }
  void put_env(const std::string& name, const std::string& value) {
    std::lock_guard lock(mutex_);
    env_[name] = value;
  }

  ombrel::test::HttpResponse get(std::string_view target) { return client_->request("GET", target, {}, ""); }
  ombrel::test::HttpResponse speak(const Json& body) {
    return client_->request("POST", "/api/voice/tts", {{"content-type", "application/json"}}, body.dump());
  }
  ombrel::test::HttpResponse post_raw(const ombrel::test::HeaderList& headers, std::string_view body) {
    return client_->request("POST", "/api/voice/tts", headers, body);
  }
  std::uint16_t port() const { return server_->port(); }

  std::shared_ptr<EventRecorder> recorder = std::make_shared<EventRecorder>();

 private:
  std::mutex mutex_;
  Env env_;
  http::Router router_;
  core::Runtime runtime_{2};
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<ombrel::test::HttpClient> client_;
  std::shared_ptr<core::EventCollector> previous_;
};

}  // namespace ombrel::voice::speech_testing
