#pragma once

// Shared helpers for the store tests: a data folder with the environment
// pointing at it, record builders, and small file helpers.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crypto/crypto.hpp"
#include "core/time/time.hpp"
#include "records/work/chat.hpp"
#include "records/work/runs.hpp"
#include "store/app_store.hpp"
#include "store/service.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/store_service.hpp"

namespace ombrel::test {

// HOME and OMBREL_DATA_DIR point into a fresh temp folder for one test, with
// a store service over it (an empty store) and its run-event registries.
struct StoreEnv {
  TempDir dir;
  ScopedEnv env;
  std::string data;
  std::string store_path;
  std::shared_ptr<store::RunEventRegistry> run_events = ombrel::test::make_run_event_registry();
  std::shared_ptr<store::StoreService> service;

  StoreEnv() {
    data = (dir.path() / "data").string();
    store_path = data + "/store.json";
    env.set("HOME", (dir.path() / "home").string()).set("OMBREL_DATA_DIR", data);
    service = ombrel::test::make_store_service(store::make_store_handle(store::AppStore{}), store_path, run_events);
  }
  store::RunEventRegistry& registry() { return *run_events; }
};

// Unique run ids keep tests apart in the logs they share a folder with.
inline std::string unique_id(const std::string& prefix) {
  return prefix + "-" + core::uuid_v4().substr(0, 8);
}

inline core::DateTime at(std::int64_t unix_seconds, std::uint32_t nanos = 0) {
  core::DateTime t;
  t.seconds = std::chrono::sys_seconds(std::chrono::seconds(unix_seconds));
  t.nanos = nanos;
  return t;
}

inline records::ChatRunEvent run_event(const std::string& run_id, std::uint64_t id,
                                       json::Value payload = json::Value::object()) {
  records::ChatRunEvent e;
  e.event_id = id;
  e.run_id = run_id;
  e.type = "status";
  e.created_at = at(1'700'000'000 + static_cast<std::int64_t>(id));
  e.payload = std::move(payload);
  return e;
}

inline records::ChatRun chat_run(const std::string& run_id, records::ChatRunStatus status, core::DateTime updated) {
  records::ChatRun r;
  r.run_id = run_id;
  r.ombrel_session_id = "s1";
  r.user_message_id = "m1";
  r.agent_id = "kivo";
  r.profile = "default";
  r.status = status;
  r.phase = "whatever";
  r.started_at = updated;
  r.updated_at = updated;
  return r;
}

inline records::Message message_with(const std::string& id, std::vector<records::ChatImageAttachment> attachments) {
  records::Message m;
  m.id = id;
  m.session_id = "s1";
  m.role = records::MessageRole::user;
  m.content = "look";
  m.created_at = at(1'700'000'000);
  m.attachments = std::move(attachments);
  return m;
}

inline records::ChatImageAttachment attachment(const std::string& id, const std::string& type,
                                               const std::string& data_url, const std::string& filename = "x") {
  records::ChatImageAttachment a;
  a.id = id;
  a.filename = filename;
  a.content_type = type;
  a.data_url = data_url;
  return a;
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool file_exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

inline unsigned mode_of(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

inline void set_mtime(const std::string& path, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("utimensat " + path);
}

// Sets the process umask for one scope.
struct ScopedUmask {
  mode_t old;
  explicit ScopedUmask(mode_t m) : old(::umask(m)) {}
  ~ScopedUmask() { ::umask(old); }
};

}  // namespace ombrel::test
