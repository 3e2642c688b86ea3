#include "plugins/doctor/doctor_command.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <system_error>

#include "tovrin/files/doctor_places.hpp"

namespace ombrel::plugins {

namespace fs = std::filesystem;

namespace {

// The path and its ancestors, nearest first.
std::vector<fs::path> self_and_ancestors(const fs::path& path) {
  std::vector<fs::path> out;
  for (fs::path at = path; !at.empty();) {
    out.push_back(at);
    fs::path parent = at.parent_path();
    if (parent == at) break;
    at = std::move(parent);
  }
  return out;
}

bool is_regular_followed(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool all_digits(const std::string& name) {
  return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

std::string agent_runtime_dir(std::string_view executable) {
  const fs::path exe{std::string(executable)};
  const auto chain = self_and_ancestors(exe);
  for (const auto& at : chain) {
    if (at.filename() == tovrin::kAgentRuntimeFolderName) return at.string();
  }
  for (const auto& at : chain) {
    if (is_regular_followed(at / "pyvenv.cfg")) return at.string();
  }
  const fs::path parent = exe.parent_path();
  return parent.empty() ? exe.string() : parent.string();
}

std::uint64_t doctor_process_limit(std::string_view proc_root) {
  const fs::path root{std::string(proc_root)};
  struct stat self {};
  if (::stat((root / "self").c_str(), &self) != 0) return kFallbackProcessLimit;
  std::error_code ec;
  fs::directory_iterator listing(root, ec);
  if (ec) return kFallbackProcessLimit;
  std::uint64_t tasks = 0;
  for (const fs::directory_iterator end; listing != end; listing.increment(ec)) {
    if (ec) break;
    const fs::path entry = listing->path();
    if (!all_digits(entry.filename().string())) continue;
    struct stat owner {};
    if (::lstat(entry.c_str(), &owner) != 0 || owner.st_uid != self.st_uid) continue;
    std::error_code task_ec;
    fs::directory_iterator task(entry / "task", task_ec);
    if (task_ec) continue;
    for (const fs::directory_iterator task_end; task != task_end; task.increment(task_ec)) {
      ++tasks;
      if (task_ec) break;
    }
  }
  if (tasks == 0) tasks = 1;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return tasks > kMax - 32 ? kMax : tasks + 32;
}

std::vector<std::string> probe_agent_runtime(std::string_view executable, std::string_view plugin_input_dir,
                                             std::string_view profile_config_generation,
                                             std::string_view proc_root) {
  const std::string exe(executable);
  const std::string runtime = agent_runtime_dir(executable);
  return {"prlimit",
          "--cpu=5",
          "--as=536870912",
          "--nproc=" + std::to_string(doctor_process_limit(proc_root)),
          "--fsize=1048576",
          "--nofile=64",
          "--",
          "bwrap",
          "--unshare-all",
          "--unshare-net",
          "--new-session",
          "--die-with-parent",
          "--clearenv",
          // The fresh /tmp comes before the binds: bwrap mounts in argument
          // order, so a /tmp mounted later would hide a runtime, executable
          // or plugin copy that lies under /tmp.
          "--tmpfs", "/tmp",
          "--ro-bind", "/usr", "/usr",
          "--ro-bind", "/bin", "/bin",
          "--ro-bind", "/lib", "/lib",
          "--ro-bind-try", "/lib64", "/lib64",
          "--ro-bind", runtime, runtime,
          "--ro-bind", exe, exe,
          "--ro-bind", std::string(plugin_input_dir), "/doctor/plugins",
          "--proc", "/proc",
          "--dev", "/dev",
          "--dir", "/doctor/home",
          "--setenv", "HOME", "/doctor/home",
          "--setenv", "PATH", "/usr/bin:/bin",
          "--setenv", "TOVRIN_PLUGIN_DOCTOR_SCHEMA", "1",
          "--setenv", "TOVRIN_PLUGIN_DOCTOR_PROFILE_GENERATION", std::string(profile_config_generation),
          "--",
          exe,
          "plugins",
          "doctor",
          "--json",
          "--schema-version",
          "1",
          "--plugin-root",
          "/doctor/plugins"};
}

}  // namespace ombrel::plugins
