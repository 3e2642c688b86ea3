#pragma once

// The speech routes on a real HTTP server on loopback, built afresh from a
// map of settings each time the test changes it, with the speech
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

#include "api/settings/voice_settings.hpp"
#include "core/env/env_lookup.hpp"
#include "core/events.hpp"
#include "core/runtime/runtime.hpp"
#include "http/server/server.hpp"
#include "support/child_process.hpp"
#include "support/http_client.hpp"
#include "support/service_context.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"
#include "support/wait.hpp"
#include "voice/speech/speech_routes.hpp"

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

// The routes behind a server of their own. The routes read their settings
// once, as start-up does; set_env and put_env build them afresh from the new
// map (keeping the Google token source), as a restart with that environment
// would, and later requests reach the new ones.
class SpeechServer {
 public:
  SpeechServer() {
    rebuild();
    using Handler = boost::asio::awaitable<http::Reply> (*)(const SpeechRoutes&, http::Request&);
    auto forward = [this](Handler handler) -> http::Handler {
      return [this, handler](http::Request& request) -> boost::asio::awaitable<http::Reply> {
        const std::shared_ptr<const SpeechRoutes> routes = current();
        co_return co_await handler(*routes, request);
      };
    };
    router_.get("/api/voice/tts/providers", forward(&list_tts_providers));
    router_.post("/api/voice/tts", forward(&synthesize_speech));
    server_ = std::make_unique<http::Server>(runtime_, ombrel::test::service_context_on(ombrel::core::real_clock()), http::Router(router_));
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
    {
      std::lock_guard lock(mutex_);
      env_ = std::move(env);
    }
    rebuild();
  }
  void put_env(const std::string& name, const std::string& value) {
    {
      std::lock_guard lock(mutex_);
      env_[name] = value;
    }
    rebuild();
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
  void rebuild() {
    std::lock_guard lock(mutex_);
    const Env env = env_;
    core::EnvLookup lookup = [env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    routes_ = std::make_shared<const SpeechRoutes>(
        SpeechRoutes{api::read_speech_settings(lookup), context_.context().clock, context_.context().blocking,
                     google_tokens_});
  }
  std::shared_ptr<const SpeechRoutes> current() {
    std::lock_guard lock(mutex_);
    return routes_;
  }

  // Real time: the provider stand-ins answer in real time.
  ombrel::test::TestServiceContext context_{ombrel::test::TestServiceContext::Time::real};
  std::mutex mutex_;
  Env env_;
  std::shared_ptr<GoogleTokenSource> google_tokens_ = std::make_shared<GoogleTokenSource>();
  std::shared_ptr<const SpeechRoutes> routes_;
  http::Router router_;
  core::Runtime runtime_{2};
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<ombrel::test::HttpClient> client_;
  std::shared_ptr<core::EventCollector> previous_;
};

}  // namespace ombrel::voice::speech_testing
