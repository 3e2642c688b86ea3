#pragma once

// Where the agent platform keeps things on this host: the user's home, the
// platform's root and profile homes, its install folder and interpreter, the
// module path our embedded scripts import it under, each profile's state.db
// and transcripts. Resolved once, from the environment as it is at start-up,
// into an immutable value that whoever reads the platform's files is handed.
//
// The environment says where to look; whether something is there is a
// question for the file system, so the install folder, the interpreter and
// the executable are looked for on each call (the platform may be installed
// while the service runs).
//
// Paths are byte strings; the interpreter's path is decoded with U+FFFD for
// invalid bytes, as the child's program name.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/env/env_fields.hpp"
#include "core/error.hpp"

namespace ombrel::tovrin {

// The default agent's id: the platform's root profile, run without a
// profile argument. As a profile name it is "default".
inline constexpr std::string_view kDefaultAgentId = "kivo";
inline constexpr std::string_view kDefaultProfileName = "default";

// 1 to 64 characters, each an ASCII letter, digit, "_" or "-", not starting
// with "-". Agent ids become folder names, so nothing else passes.
bool is_valid_agent_profile_id(std::string_view id);
// The refusal of a name that is no agent identifier.
inline constexpr std::string_view kInvalidAgentProfileIdMessage = "Invalid agent profile identifier";

// The platform's root folder below a user's home: <home>/.tovrin. Folders
// that are handed only a home join nothing themselves; they ask here.
std::string platform_root_in(std::string_view home);
// The platform's install below an agent home: <agent home>/tovrin-agent.
std::string install_dir_in(std::string_view agent_home);
// The service's private folder below a user's home: <home>/.tovrin/ombrel.
std::string private_data_dir_in(std::string_view home);
// An install's interpreters, in the order they are looked for:
// venv/bin/python, then .venv/bin/python.
std::array<std::string, 2> install_interpreters(std::string_view install);

// The interpreters our scripts run under, named per use where the rule is
// a home's and not the layout's. A rule that looks for a file looks on every
// call (the platform may be installed while the service runs); a fixed path
// is resolved once, by whoever holds the home, at start-up. The ops
// bridge's, the approval probe's, the skills hub's and the install's (the
// model catalogue, the vision probe, the quick workers, session deletion)
// are the Layout's own below; the kanban bridge's, with its managed runtime,
// is tovrin/kanban_runtime.hpp's.
//
// The skills bridge's: the first of install_interpreters(<home>/.tovrin/
// tovrin-agent) that is a regular file (links followed); none otherwise.
// Looked for on each call.
std::optional<std::string> skills_interpreter_in(std::string_view home);
// The cron scripts' (next-run, the cron command): <home>/.tovrin/
// tovrin-agent/venv/bin/python, a fixed path, not looked for: the cron
// service resolves it once from its home.
std::string cron_interpreter_in(std::string_view home);
// The skills hub scripts': <home>/.tovrin/tovrin-agent/venv/bin/python, not
// looked for, and no other is tried; Layout::skills_hub_interpreter() holds
// it for the layout's home.
std::string skills_hub_interpreter_in(std::string_view home);

// One look at the file system for an install our scripts run against: the
// install (none when none was found), the interpreter it gives and the
// module path our scripts import the platform under (none when there is
// nothing to join, or no override and no install for the ops bridge).
struct InstallRuntime {
  std::optional<std::string> install;
  std::string interpreter;
  std::optional<std::string> module_path;
};

// The name of a profile's configuration file, as the platform and the
// replies that name it spell it.
inline constexpr std::string_view kConfigFileName = "config.yaml";
// The name of the platform's root folder below a home, for the checks that
// match a path's components against it.
inline constexpr std::string_view kPlatformFolderName = ".tovrin";

// One profile's home and the files the platform keeps in it. The root
// profile ("default", the agent "kivo") lives in the platform root itself;
// any other in <root>/profiles/<name>. Names are not checked here.
class ProfileHome {
 public:
  explicit ProfileHome(std::string dir) : dir_(std::move(dir)) {}
  // The home of the profile `profile_name` below the platform root `root`.
  static ProfileHome named(std::string_view root, std::string_view profile_name);
  // <root>/profiles/<name>, whatever the name.
  static ProfileHome in_profiles(std::string_view root, std::string_view profile_name);

  const std::string& dir() const { return dir_; }
  std::string config_yaml() const;
  // config.yml, the second spelling the platform also reads.
  std::string config_yml() const;
  // <config.yaml>.lock, the platform's own lock on the file.
  std::string config_lock() const;
  // <config.yaml>.om-<tag>, a replacement being written.
  std::string config_temp(std::string_view tag) const;
  std::string env_file() const;
  std::string sessions_dir() const;
  std::string state_db() const;
  std::string skills_dir() const;
  std::string cron_dir() const;
  std::string cron_jobs() const;
  std::string rules_file() const;
  std::string webhook_subscriptions() const;
  std::string themes_dir() const;
  std::string profiles_dir() const;
  // auth.json, the platform's credential pools.
  std::string auth_json() const;
  std::string memories_dir() const;
  std::string plugins_dir() const;
  // SOUL.md, the agent's own description.
  std::string soul_file() const;
  // scripts/, where cron jobs' scripts are named from.
  std::string scripts_dir() const;
  // cron/notepad.db and cron/output, a job's notes and its runs' output.
  std::string cron_notepad() const;
  std::string cron_output_dir() const;
  std::string logs_dir() const;
  // logs/agent.log, the agent process's own log.
  std::string agent_log() const;
  // logs/ombrel-auth.log, the sign-in log when no other is configured.
  std::string auth_log() const;
  // logs/ombrel-security-audit.jsonl, the security audit ledger when no
  // other is configured.
  std::string security_audit_log() const;
  // .ombrel/session-bindings, the chats' native session bindings.
  std::string session_bindings_dir() const;
  // ombrel-files.json, the managed file roots the operator registered.
  std::string files_registry() const;
  // .ombrel-bridges, where the chats' reasoning bridges are made.
  std::string reasoning_bridges_dir() const;

 private:
  std::string dir_;
};

// One entry of <root>/profiles: its name as the folder holds it, its home,
// and whether it is a folder (links followed).
struct ProfileEntry {
  std::string name;
  ProfileHome home;
  bool is_folder = false;
};
// Every entry of <root>/profiles but "." and "..", in the order the folder
// lists them; none when it cannot be opened, and a failed read ends the list
// with what was gathered. Callers pick the profiles they show.
std::vector<ProfileEntry> list_profile_entries(std::string_view root);

// The logs the service keeps below a user's home: <home>/logs/
// om-activity.log (the activity log) and <home>/logs/dashboard-auth.log.
std::string activity_log_in(std::string_view home);
std::string dashboard_auth_log_in(std::string_view home);

// A skill folder's SKILL.md, and a skills folder's .bundled_manifest.
std::string skill_file(std::string_view skill_dir);
std::string bundled_skills_manifest(std::string_view skills_dir);

// An install's optional MCP servers (<install>/optional-mcps), its
// pyproject.toml, and an optional server's manifest.yaml.
std::string optional_mcps_dir_in(std::string_view install);
std::string install_pyproject(std::string_view install);
std::string optional_mcp_manifest(std::string_view server_dir);

// The variables a layout is resolved from, as the environment gave them at
// start-up.
struct LayoutVariables {
  std::optional<std::string> home;
  std::optional<std::string> tovrin_home;
  std::optional<std::string> tovrin_profile;
  std::optional<std::string> agent_dir;
  std::optional<std::string> runtime_dir;
  std::optional<std::string> executable;
  std::optional<std::string> pythonpath;
  std::optional<std::string> catalog_pythonpath;
  std::optional<std::string> ops_bridge_pythonpath;

  static constexpr auto fields() {
    using F = core::EnvField<LayoutVariables>;
    return std::array{
        F{"HOME", &LayoutVariables::home},
        F{"TOVRIN_HOME", &LayoutVariables::tovrin_home},
        F{"TOVRIN_PROFILE", &LayoutVariables::tovrin_profile},
        F{"TOVRIN_AGENT_DIR", &LayoutVariables::agent_dir},
        F{"OMBREL_TOVRIN_RUNTIME_DIR", &LayoutVariables::runtime_dir},
        F{"OMBREL_TOVRIN_EXECUTABLE", &LayoutVariables::executable},
        F{"PYTHONPATH", &LayoutVariables::pythonpath},
        F{"TOVRIN_MODEL_CATALOG_PYTHONPATH", &LayoutVariables::catalog_pythonpath},
        F{"TOVRIN_OPS_BRIDGE_PYTHONPATH", &LayoutVariables::ops_bridge_pythonpath},
    };
  }
};

class Layout {
 public:
  // From HOME, TOVRIN_HOME, TOVRIN_PROFILE, TOVRIN_AGENT_DIR,
  // OMBREL_TOVRIN_RUNTIME_DIR, OMBREL_TOVRIN_EXECUTABLE, PYTHONPATH,
  // TOVRIN_MODEL_CATALOG_PYTHONPATH and TOVRIN_OPS_BRIDGE_PYTHONPATH as
  // start-up read them. Fails only when no home directory can be found.
  static core::Result<Layout> resolve(const LayoutVariables& vars);

  // HOME when valid UTF-8 (even empty), else the user database's entry.
  const std::string& home() const { return home_; }
  // HOME when valid UTF-8, else HOME's bytes when non-empty, else home().
  const std::string& discovery_home() const { return discovery_home_; }
  // The platform root: an absolute TOVRIN_HOME, or <root> when it names
  // <root>/profiles/<name>; else <home>/.tovrin.
  const std::string& root() const { return root_; }
  // The folder whose profiles the gateways list: TOVRIN_HOME when its last
  // component is ".tovrin", or <x>/.tovrin when it names
  // <x>/.tovrin/<any>/<name>; else <home>/.tovrin.
  const std::string& profiles_root() const { return profiles_root_; }
  // TOVRIN_HOME when set and valid UTF-8 (even empty), unchanged; else
  // <discovery home>/.tovrin.
  const std::string& agent_home() const { return agent_home_; }
  // TOVRIN_HOME trimmed when set, valid UTF-8 and not blank; else
  // <discovery home>/.tovrin.
  const std::string& agent_home_trimmed() const { return agent_home_trimmed_; }
  // <home>/.tovrin: where the session listings look for each profile's
  // database and transcripts.
  std::string home_root() const;
  // <home root>/skills: the skills the platform installs for the default
  // agent, and the only folder whose skills the operator may browse and edit.
  // Neither created nor checked.
  std::string skills_dir() const;
  // <home>/.tovrin/agent_avatars.json, the agents' chosen avatars.
  std::string agent_avatars() const;

  // "kivo" gives the root and no profile; any other name
  // <root>/profiles/<name> and the name. Names are not checked here.
  std::pair<std::string, std::optional<std::string>> profile_home(std::string_view agent_id) const;
  // <home root>/sessions for "default", else <home root>/profiles/<profile>/sessions.
  std::string profile_sessions_dir(std::string_view profile) const;

  // profile_home() for a name that passes the agent identifier rule (or
  // "kivo"); none for any other name ("../x", the empty name), which must
  // never become a folder: stored agent ids come from the platform unchanged.
  std::optional<std::string> checked_profile_home(std::string_view agent_id) const;

  // The home of a profile by its name ("default" is the root), below the
  // platform root.
  ProfileHome profile(std::string_view profile_name) const { return ProfileHome::named(root_, profile_name); }

  // A profile home's database and transcript folder.
  static std::string state_db(std::string_view profile_home);
  static std::string transcripts_dir(std::string_view profile_home);
  // An agent home's record of its latest update attempt.
  static std::string latest_update_receipt(std::string_view agent_home);

  // TOVRIN_PROFILE when set, valid UTF-8 and not blank; else TOVRIN_HOME's
  // last component when its parent is named "profiles"; else "default".
  const std::string& current_profile() const { return current_profile_; }

  // The install, its interpreter and module path below, from one look, for
  // every script run against the install (the model catalogue, the vision
  // probe, the quick workers, session deletion, the sign-in scripts).
  // Looked for on each call: the platform may be installed while the service
  // runs.
  InstallRuntime install_runtime() const;

  // The install our scripts run against: TOVRIN_AGENT_DIR (trimmed,
  // unchecked), else the first of <agent home>/tovrin-agent,
  // <root of a profile agent home>/tovrin-agent and
  // <discovery home>/.tovrin/tovrin-agent that holds tovrin_cli/models.py.
  std::optional<std::string> install_dir() const;
  // Where install_dir() looks without TOVRIN_AGENT_DIR, in its order and
  // without repeats: what start-up names when it finds no install.
  std::vector<std::string> install_places() const;
  // The install's venv/bin/python or .venv/bin/python, else those of
  // <agent home>/tovrin-agent, else "python3".
  std::string interpreter(const std::optional<std::string>& install) const;
  // TOVRIN_MODEL_CATALOG_PYTHONPATH when not blank; else the install and
  // PYTHONPATH's entries joined with ':'; none when there is nothing to join
  // or the install's path holds a ':'.
  std::optional<std::string> module_path(const std::optional<std::string>& install) const;

  // The ops bridge's install: TOVRIN_AGENT_DIR (trimmed, unchecked), else
  // <agent home>/tovrin-agent or <discovery home>/.tovrin/tovrin-agent when it
  // holds both tovrin_cli/__init__.py and tools/__init__.py.
  std::optional<std::string> ops_bridge_dir() const;
  // TOVRIN_OPS_BRIDGE_PYTHONPATH when not blank, else the bridge's install.
  std::optional<std::string> ops_bridge_module_path() const;
  // The bridge's install, interpreter(install) and module path, from one
  // look on each call.
  InstallRuntime ops_bridge_runtime() const;
  std::string ops_bridge_interpreter() const { return ops_bridge_runtime().interpreter; }

  // The runtime the approval probe asks: OMBREL_TOVRIN_RUNTIME_DIR when set
  // and valid UTF-8, else <home>/.tovrin/tovrin-agent; its interpreter is
  // venv/bin/python there and nowhere else. Both fixed at start-up; the
  // probe itself checks that the interpreter is there.
  const std::string& approval_runtime_dir() const { return approval_runtime_dir_; }
  const std::string& approval_interpreter() const { return approval_interpreter_; }

  // skills_hub_interpreter_in(home()), fixed at start-up.
  const std::string& skills_hub_interpreter() const { return skills_hub_interpreter_; }

  // OMBREL_TOVRIN_EXECUTABLE (trimmed) when not blank; else the first of
  // /usr/local/bin, /usr/bin, <home>/.local/bin and <home>/.cargo/bin that
  // has a `tovrin`; else "tovrin", found on PATH.
  std::string executable() const;
  // The same, with `home` in place of the user's home for the two folders
  // below it (a terminal looks below the profile's home).
  std::string executable_for_home(std::string_view home) const;

  // <root>/.ombrel-scripts, where the embedded scripts are written.
  std::string scripts_dir() const;
  // <root>/.ombrel-voice and the quick worker's script in it.
  std::string quick_worker_dir() const;
  std::string quick_worker_script() const;

 private:
  Layout() = default;

  // The bridge's module path for the install `dir` one look found.
  std::optional<std::string> ops_bridge_module_path_with(const std::optional<std::string>& dir) const;

  std::string home_;
  std::string discovery_home_;
  std::string root_;
  std::string profiles_root_;
  std::string agent_home_;
  std::string agent_home_trimmed_;
  std::string current_profile_;
  std::string approval_runtime_dir_;
  std::string approval_interpreter_;
  std::string skills_hub_interpreter_;
  std::optional<std::string> agent_dir_;
  std::optional<std::string> executable_;
  std::optional<std::string> pythonpath_;
  std::optional<std::string> catalog_pythonpath_;
  std::optional<std::string> ops_bridge_pythonpath_;
};

}  // namespace ombrel::tovrin
