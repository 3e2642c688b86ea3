#include "support/fake_tovrin.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/child_process.hpp"
#include "support/test_paths.hpp"

namespace ombrel::test::fake_tovrin {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPython = "/usr/bin/python3";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file_atomic(const fs::path& path, const std::string& content) {
  fs::path tmp = path;
  tmp += ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, path);
}

Json read_control(const FakeHome& home) {
  std::string text = read_file(home.control);
  Json data = Json::parse(text, nullptr, false);
  return data.is_object() ? data : Json::object();
}

// Runs a module of the stand-in with the system interpreter.
RunResult run_fake_module(const std::vector<std::string>& args, const Env& env) {
  ChildProcess child(kPython, args, env);
  auto status = child.wait(30s);
  return RunResult{status, child.out(), child.err()};
}

Env builder_env(const fs::path& home) {
  return {{"PATH", "/usr/bin:/bin"}, {"HOME", home.string()}, {"LANG", "C.UTF-8"},
          {"PYTHONPATH", fakes_dir().string()}};
}

}  // namespace

fs::path fakes_dir() { return fs::path(source_dir()) / "tests" / "fakes" / "tovrin"; }

void check_no_real_tovrin(const fs::path& home) {
  for (const fs::path& path : {fs::path("/usr/local/bin/tovrin"), fs::path("/usr/bin/tovrin"),
                               home / ".local/bin/tovrin", home / ".cargo/bin/tovrin"}) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec))) {
      throw std::runtime_error("a tovrin executable exists at " + path.string() +
                               "; the tests would reach it instead of the stand-in");
    }
  }
}

FakeHome build_home(const fs::path& home, const Json& spec, const std::string& preset) {
  static std::once_flag system_checked;
  std::call_once(system_checked, [] { check_no_real_tovrin("/nonexistent-home"); });
  check_no_real_tovrin(home);
  std::string spec_text = spec.dump();
  // A spec too long for one argument (Linux refuses 128 KiB) goes by file.
  const fs::path spec_file = home / ".fixture-spec.json";
  const bool by_file = spec_text.size() > 64 * 1024;
  if (by_file) {
    fs::create_directories(home);
    std::ofstream(spec_file, std::ios::binary) << spec_text;
    spec_text = "@" + spec_file.string();
  }
  std::vector<std::string> args{"-m", "tovrin_fake.fixture", "build", "--home", home.string(), "--spec", spec_text};
  if (!preset.empty()) {
    args.push_back("--preset");
    args.push_back(preset);
  }
  RunResult result = run_fake_module(args, builder_env(home));
  if (by_file) {
    std::error_code ec;
    fs::remove(spec_file, ec);
  }
  if (!result.status || result.status->code != 0) {
    throw std::runtime_error("fixture builder failed: " + result.err);
  }
  return fake_home_of(Json::parse(result.out));
}

FakeHome fake_home_of(const Json& built) {
  FakeHome out;
  out.paths = built.at("paths");
  out.home = out.paths.at("home").get<std::string>();
  out.tovrin_home = out.paths.at("tovrin_home").get<std::string>();
  out.install = out.paths.at("install").get<std::string>();
  out.tovrin = out.paths.at("tovrin").get<std::string>();
  out.control = out.paths.at("control").get<std::string>();
  out.call_log = out.paths.at("call_log").get<std::string>();
  out.registry = out.paths.at("registry").get<std::string>();
  for (const auto& [name, path] : out.paths.at("profiles").items()) out.profiles[name] = path.get<std::string>();
  for (const auto& [name, value] : built.at("env").items()) out.env[name] = value.get<std::string>();
  return out;
}

void set_rules(const FakeHome& home, const Json& rules, std::optional<double> lifetime_seconds) {
  Json data = read_control(home);
  data["rules"] = rules.is_array() ? rules : Json::array({rules});
  if (lifetime_seconds) data["lifetime"] = *lifetime_seconds;
  write_file_atomic(home.control, data.dump(1));
}

void add_rule(const FakeHome& home, const Json& rule) {
  Json data = read_control(home);
  if (!data.contains("rules") || !data["rules"].is_array()) data["rules"] = Json::array();
  data["rules"].push_back(rule);
  write_file_atomic(home.control, data.dump(1));
}

void clear_rules(const FakeHome& home) {
  Json data = read_control(home);
  data["rules"] = Json::array();
  write_file_atomic(home.control, data.dump(1));
  std::error_code ec;
  fs::remove(fs::path(home.control.string() + ".counts"), ec);
}

std::vector<Json> read_calls(const FakeHome& home, std::string_view surface, std::string_view kind) {
  std::vector<Json> records;
  std::istringstream lines(read_file(home.call_log));
  std::string line;
  while (std::getline(lines, line)) {
    // A writer appends whole lines under a lock; a line without its end is still being written.
    if (line.empty() || lines.eof()) continue;
    Json record = Json::parse(line, nullptr, false);
    if (record.is_discarded()) continue;
    if (!surface.empty() && record.value("surface", "") != surface) continue;
    if (!kind.empty() && record.value("kind", "") != kind) continue;
    records.push_back(std::move(record));
  }
  return records;
}

std::optional<Json> wait_for_call(const FakeHome& home, const std::function<bool(const Json&)>& accept,
                                  std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    for (const Json& record : read_calls(home)) {
      if (accept(record)) return record;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

PlatformServer::PlatformServer(const FakeHome& home, const std::string& role, const Env& extra_env) {
  static int counter = 0;
  fs::path ready = home.install / ".fake" / ("ready-" + role + "-" + std::to_string(::getpid()) + "-" +
                                              std::to_string(++counter) + ".json");
  Env env = home.env;
  env["PYTHONPATH"] = fakes_dir().string();
  for (const auto& [k, v] : extra_env) env[k] = v;
  SpawnVectors vectors({kPython, "-m", "tovrin_fake.platform_server", "--role", role, "--port", "0", "--ready-file",
                        ready.string()},
                       env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  int rc = ::posix_spawn(&spawned_, kPython, &actions, nullptr, vectors.argv(), vectors.envp());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error(std::string("cannot start platform_server: ") + std::strerror(rc));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(ready)) {
    int status = 0;
    if (::waitpid(spawned_, &status, WNOHANG) == spawned_) {
      spawned_ = -1;
      throw std::runtime_error("platform_server exited before it was ready");
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      stop();
      throw std::runtime_error("platform_server wrote no ready file within 10 s");
    }
    std::this_thread::sleep_for(10ms);
  }
  Json info = Json::parse(read_file(ready));
  pid_ = info.at("pid").get<pid_t>();
  port_ = info.at("port").get<int>();
}

PlatformServer::~PlatformServer() { stop(); }

std::string PlatformServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

Env PlatformServer::dashboard_env() const {
  return {{"TOVRIN_DASHBOARD_URL", url()}, {"TOVRIN_PROFILE_API_URL", url()}, {"OMBREL_TOVRIN_DASHBOARD_URL", url()}};
}

void PlatformServer::stop() {
  pid_t target = pid_ > 0 ? pid_ : spawned_;
  if (target <= 0) return;
  ::kill(target, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + 2s;
  bool gone = false;
  while (!gone && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (spawned_ > 0) {
      gone = ::waitpid(spawned_, &status, WNOHANG) == spawned_;
    } else {
      gone = ::kill(target, 0) != 0 && errno == ESRCH;
    }
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  if (!gone) {
    ::kill(target, SIGKILL);
    int status = 0;
    if (spawned_ > 0) ::waitpid(spawned_, &status, 0);
  }
  spawned_ = -1;
  pid_ = -1;
}

std::string chat_marker(std::string_view name, std::string_view arg) {
  std::string marker = "[[fake:" + std::string(name);
  if (!arg.empty()) marker += "=" + std::string(arg);
  return marker + "]]";
}

Env without_host_tools(const FakeHome& home, Env env) {
  const std::string host_bin = (home.install / "host-bin").string();
  auto path = env.find("PATH");
  if (path == env.end()) return env;
  std::string kept;
  std::string_view rest = path->second;
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (dir != host_bin) kept += (kept.empty() ? "" : ":") + std::string(dir);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  path->second = kept;
  return env;
}

void end_fakes(const FakeHome& home) {
  const std::string install = home.install.string();
  for (const Json& record : read_calls(home)) {
    if (!record.contains("pid") || !record["pid"].is_number_integer()) continue;
    pid_t pid = record["pid"].get<pid_t>();
    if (pid <= 1 || pid == ::getpid()) continue;
    // The pid may have been reused: only a process running the stand-in's code for this home is ended.
    std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmdline.find(install) == std::string::npos) continue;
    ::kill(pid, SIGKILL);
  }
}

std::vector<Json> module_calls(const FakeHome& home, std::string_view module, std::string_view function) {
  std::vector<Json> out;
  for (const Json& record : read_calls(home, "module", "call")) {
    const Json& details = record.contains("details") ? record["details"] : Json::object();
    if (details.value("module", "") != module) continue;
    if (!function.empty() && details.value("function", "") != function) continue;
    out.push_back(details);
  }
  return out;
}

DbLock::DbLock(const fs::path& db, std::chrono::seconds hold, bool spill) {
  Env env = builder_env(db.parent_path());
  std::vector<std::string> args{"-m", "tovrin_fake.sqlite_lock", db.string(), "--seconds", std::to_string(hold.count())};
  if (spill) args.push_back("--spill");
  child_ = std::make_unique<ChildProcess>(kPython, args, env);
  if (!child_->wait_for_stdout("LOCKED\n", 10s)) {
    std::string err = child_->err();
    child_.reset();
    throw std::runtime_error("sqlite_lock did not take the lock: " + err);
  }
}

DbLock::DbLock(DbLock&&) noexcept = default;
DbLock& DbLock::operator=(DbLock&&) noexcept = default;

DbLock::~DbLock() {
  try {
    stop();
  } catch (const std::exception&) {
    // The child is gone either way; a destructor has nobody to tell.
  }
}

pid_t DbLock::pid() const { return child_ ? child_->pid() : -1; }

void DbLock::stop() {
  if (!child_) return;
  std::unique_ptr<ChildProcess> child = std::move(child_);
  child->send_signal(SIGTERM);
  auto status = child->wait(5s);
  if (!status || status->code != 0) throw std::runtime_error("sqlite_lock ended badly: " + child->err());
}

void DbLock::kill() {
  if (!child_) return;
  std::unique_ptr<ChildProcess> child = std::move(child_);
  child->send_signal(SIGKILL);
  child->wait(5s);
}

DbLock lock_db(const fs::path& db, std::chrono::seconds hold, bool spill) { return DbLock(db, hold, spill); }

FlockHolder::FlockHolder(const fs::path& file, std::chrono::seconds hold) {
  Env env = builder_env(file.parent_path());
  child_ = std::make_unique<ChildProcess>(
      kPython, std::vector<std::string>{"-m", "tovrin_fake.flock_hold", file.string(), std::to_string(hold.count())},
      env);
  if (!child_->wait_for_stdout("LOCKED\n", 10s)) {
    std::string err = child_->err();
    child_.reset();
    throw std::runtime_error("flock_hold did not take the lock: " + err);
  }
}

FlockHolder::~FlockHolder() {
  try {
    stop();
  } catch (const std::exception&) {
    // The child is gone either way; a destructor has nobody to tell.
  }
}

void FlockHolder::stop() {
  if (!child_) return;
  std::unique_ptr<ChildProcess> child = std::move(child_);
  child->send_signal(SIGTERM);
  auto status = child->wait(5s);
  if (!status || status->code != 0) throw std::runtime_error("flock_hold ended badly: " + child->err());
}

Json state_db_dump(const fs::path& db) {
  RunResult result = run_fake_module({"-m", "tovrin_fake.fixture", "state-db-dump", db.string()},
                                     builder_env(db.parent_path()));
  if (!result.status || result.status->code != 0) throw std::runtime_error("state-db-dump failed: " + result.err);
  return Json::parse(result.out);
}

nlohmann::ordered_json read_yaml(const fs::path& file) {
  RunResult result = run_fake_module({"-m", "tovrin_fake.fixture", "read-yaml", file.string()},
                                     builder_env(file.parent_path()));
  if (!result.status || result.status->code != 0) throw std::runtime_error("read-yaml failed: " + result.err);
  return nlohmann::ordered_json::parse(result.out);
}

FakeTovrin::FakeTovrin(const Json& spec, const std::string& preset)
    : home_(build_home(dir_.path() / "home", spec, preset)) {}

FakeTovrin::~FakeTovrin() { end_fakes(home_); }

}  // namespace ombrel::test::fake_tovrin
