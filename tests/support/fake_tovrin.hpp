#pragma once

// The C++ side of the agent-platform stand-in in tests/fakes/tovrin: build a
// platform HOME from a short JSON spec, script the fakes through the control
// file, read and wait on the call log, run platform_server, and end every fake
// a test left running (by the pids in the call log, never by name).

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include "support/temp_dir.hpp"

namespace ombrel::test {
class ChildProcess;
}

namespace ombrel::test::fake_tovrin {

using Env = std::map<std::string, std::string>;
using Json = nlohmann::json;

// tests/fakes/tovrin in the source tree.
std::filesystem::path fakes_dir();

// Throws when a real `tovrin` sits at one of the fixed places the service
// tries before PATH; tests would reach it instead of the stand-in.
void check_no_real_tovrin(const std::filesystem::path& home);

struct FakeHome {
  std::filesystem::path home;         // HOME
  std::filesystem::path tovrin_home;  // HOME/.tovrin, the agent root
  std::filesystem::path install;      // HOME/.tovrin/tovrin-agent
  std::filesystem::path tovrin;       // the fake executable
  std::filesystem::path control;      // the control file
  std::filesystem::path call_log;     // calls.jsonl
  std::filesystem::path registry;     // the desktop app's connections.json
  std::map<std::string, std::filesystem::path> profiles;  // "default" and every spec profile
  Env env;  // the environment to start the service (or a fake) with
  Json paths;  // everything the builder printed under "paths"
};

// Runs the fixture builder (tests/fakes/tovrin/README.md describes its JSON input).
FakeHome build_home(const std::filesystem::path& home, const Json& spec = Json::object(),
                    const std::string& preset = {});

// The home the builder describes in the JSON line it printed (one built
// elsewhere, as scripts/run-server builds the demonstration platform).
FakeHome fake_home_of(const Json& built);

// Control file, replaced atomically each time.
void set_rules(const FakeHome& home, const Json& rules, std::optional<double> lifetime_seconds = std::nullopt);
void add_rule(const FakeHome& home, const Json& rule);
void clear_rules(const FakeHome& home);

// Call log records, optionally only those of one surface and kind ("call", "exiting", "event").
std::vector<Json> read_calls(const FakeHome& home, std::string_view surface = {}, std::string_view kind = {});
// The first record (in log order) for which `accept` holds, waiting up to `timeout`.
std::optional<Json> wait_for_call(const FakeHome& home, const std::function<bool(const Json&)>& accept,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

// platform_server in the local, remote or service role on a free loopback
// port. Stopped by its ready file's pid: SIGTERM, then SIGKILL after 2 s.
class PlatformServer {
 public:
  PlatformServer(const FakeHome& home, const std::string& role, const Env& extra_env = {});
  ~PlatformServer();
  PlatformServer(const PlatformServer&) = delete;
  PlatformServer& operator=(const PlatformServer&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string url() const;
  // The variables that point the service's profile API and dashboard lookups here.
  Env dashboard_env() const;
  void stop();

 private:
  pid_t spawned_ = -1;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Module-surface call records of one platform module (and function, when
// given), in log order: the `details` member of each (module, function, args,
// kwargs; tovrin_state calls add the database path as "db").
std::vector<Json> module_calls(const FakeHome& home, std::string_view module, std::string_view function = {});

// A state.db held locked as the platform's writer holds it (journal mode
// DELETE, BEGIN EXCLUSIVE with a pending write): readers with a zero busy
// timeout fail with "database is locked" until stop(). The helper runs as a
// child of the test and is stopped by its pid (SIGTERM; its hold never
// outlasts `hold` or the stand-in's lifetime cap).
class DbLock {
 public:
  // `spill`: the pending write has already reached the database file (a
  // holder killed then leaves a hot journal).
  DbLock(const std::filesystem::path& db, std::chrono::seconds hold, bool spill = false);
  DbLock(DbLock&&) noexcept;
  DbLock& operator=(DbLock&&) noexcept;
  ~DbLock();

  pid_t pid() const;
  // Ends the hold; the pending write is rolled back. Throws when the helper failed.
  void stop();
  // Ends the holder with SIGKILL, as a writer killed mid-transaction ends:
  // its hot journal stays beside the database for the next connection.
  void kill();

 private:
  std::unique_ptr<ChildProcess> child_;
};
DbLock lock_db(const std::filesystem::path& db, std::chrono::seconds hold = std::chrono::seconds(60),
               bool spill = false);

// `python3 -m tovrin_fake.flock_hold`: an exclusive flock on `file` (created
// when missing) held by another process, as the platform holds
// config.yaml.lock while it writes. Held from construction until stop() or
// `hold`; stopped by its pid (SIGTERM).
class FlockHolder {
 public:
  FlockHolder(const std::filesystem::path& file, std::chrono::seconds hold);
  ~FlockHolder();
  FlockHolder(const FlockHolder&) = delete;
  FlockHolder& operator=(const FlockHolder&) = delete;

  // Lets go of the lock. Throws when the helper failed.
  void stop();

 private:
  std::unique_ptr<ChildProcess> child_;
};

// `python3 -m tovrin_fake.fixture state-db-dump`: {"journal_mode", "schema",
// "tables": {name: [{column: {"type", "value"}}]}}.
Json state_db_dump(const std::filesystem::path& db);

// `python3 -m tovrin_fake.fixture read-yaml`: the file as the platform's YAML
// loader reads it, as JSON with the mappings' keys in document order.
nlohmann::ordered_json read_yaml(const std::filesystem::path& file);

// The -q text marker that picks a chat child scenario: "[[fake:NAME]]" or
// "[[fake:NAME=ARG]]". The child strips it before writing anything.
std::string chat_marker(std::string_view name, std::string_view arg = {});

// `env` with the install's host-bin folder (the fake df) taken off PATH.
Env without_host_tools(const FakeHome& home, Env env);

// Ends every process the call log names that still runs as a fake of this
// home (checked through /proc before the signal), with SIGKILL.
void end_fakes(const FakeHome& home);

// A HOME in a temporary folder; leftover fakes are ended before the folder goes.
class FakeTovrin {
 public:
  explicit FakeTovrin(const Json& spec = Json::object(), const std::string& preset = {});
  ~FakeTovrin();
  FakeTovrin(const FakeTovrin&) = delete;
  FakeTovrin& operator=(const FakeTovrin&) = delete;

  const FakeHome& home() const { return home_; }
  const Env& env() const { return home_.env; }

 private:
  TempDir dir_;
  FakeHome home_;
};

}  // namespace ombrel::test::fake_tovrin
