#include "tovrin/kanban_runtime.hpp"

#include "core/crypto/crypto.hpp"
#include "core/files/fs.hpp"
#include "core/text/text.hpp"
#include "json/codec.hpp"
#include "store/paths.hpp"
#include "tovrin/layout.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace ombrel::tovrin {

namespace {

using store::join_path;

// Nothing larger is a runtime selection.
constexpr std::size_t kSelectionReadLimit = 1024 * 1024;

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

std::optional<std::string> canonical(const std::string& path) {
  if (path.empty()) return std::nullopt;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

bool is_regular_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool entry_exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Both paths canonical (absolute): whether `inner` is `outer` or below it.
bool contains(const std::string& outer, const std::string& inner) {
  auto a = split_path_components(outer);
  auto b = split_path_components(inner);
  if (b.size() < a.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

bool is_hex_name(std::string_view name) {
  if (name.size() != 32) return false;
  for (char c : name) {
    bool digit = c >= '0' && c <= '9';
    bool lower = c >= 'a' && c <= 'f';
    bool upper = c >= 'A' && c <= 'F';
    if (!digit && !lower && !upper) return false;
  }
  return true;
}

bool is_normal(std::string_view component) { return component != "/" && component != "." && component != ".."; }

// A file the service may run: its own, or root's that nobody else may change.
bool trusted_target(const struct stat& st, uid_t euid) {
  return st.st_uid == euid || (st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0);
}

constexpr std::string_view kForeignOwner = "selected PM interpreter is owned by another user";

std::expected<std::string, std::string> check_managed_ownership(const std::string& root,
                                                                      const std::string& canonical_gen,
                                                                      const std::string& interp, uid_t euid) {
  struct stat st{};
  for (const std::string* folder : {&root, &canonical_gen}) {
    if (::stat(folder->c_str(), &st) != 0) return refuse("PM runtime metadata missing");
    if (st.st_uid != euid) return refuse(std::string(kForeignOwner));
  }
  if (::lstat(interp.c_str(), &st) != 0) return refuse("PM Python entry missing");
  if (st.st_uid != euid) return refuse(std::string(kForeignOwner));
  if (::stat(interp.c_str(), &st) != 0) return refuse("PM Python target missing");
  if (!trusted_target(st, euid)) return refuse("selected PM interpreter has untrusted base ownership");
  return interp;
}

std::expected<std::string, std::string> read_generation(const std::string& runtime) {
  auto text = core::read_file(join_path(runtime, "selected.json"), kSelectionReadLimit);
  if (!text) return refuse("selected Tovrin PM runtime is unreadable");
  auto document = json::parse(core::utf8_lossy(*text));
  if (!document) return refuse("selected Tovrin PM runtime is malformed");
  if (!document->is_object()) return refuse("selected Tovrin PM runtime has no generation");
  auto generation = document->find("generation");
  if (generation == document->end() || !generation->is_string()) {
    return refuse("selected Tovrin PM runtime has no generation");
  }
  return generation->get<std::string>();
}

std::expected<std::string, std::string> managed_python(const std::string& home, const std::string& runtime,
                                                             uid_t euid) {
  auto installs = canonical(join_path(home, "installs"));
  if (!installs) return refuse("Tovrin installs directory missing");
  auto root = canonical(runtime);
  if (!root) return refuse("PM runtime directory missing");
  if (!contains(*installs, *root)) return refuse("selected PM runtime escapes Tovrin installs");
  auto generation = read_generation(runtime);
  if (!generation) return std::unexpected(std::move(generation.error()));
  if (!is_runtime_generation(*generation)) return refuse("selected Tovrin PM generation escapes managed runtime");
  const std::string gen = join_path(runtime, *generation);
  // The runtime may have been switched since it was first resolved.
  root = canonical(runtime);
  if (!root) return refuse("PM runtime directory missing");
  auto canonical_gen = canonical(gen);
  if (!canonical_gen) return refuse("selected PM generation missing");
  if (!contains(*root, *canonical_gen)) return refuse("selected PM generation escapes managed runtime");
  const std::string interp = join_path(gen, "bin/python");
  if (!is_regular_file(interp)) return refuse("selected PM Python interpreter missing");
  return check_managed_ownership(*root, *canonical_gen, interp, euid);
}

std::expected<std::string, std::string> fallback_python(const std::string& home,
                                                              const std::optional<std::string>& dir, uid_t euid) {
  std::vector<std::string> candidates;
  if (dir) {
    for (auto& candidate : install_interpreters(*dir)) candidates.push_back(std::move(candidate));
  }
  for (auto& candidate : install_interpreters(install_dir_in(home))) candidates.push_back(std::move(candidate));
  for (const auto& candidate : candidates) {
    struct stat target{};
    if (::stat(candidate.c_str(), &target) != 0) continue;
    // Anyone who could write this entry or what it leads to could run code
    // as the service on the next request.
    struct stat entry{};
    if (::lstat(candidate.c_str(), &entry) != 0) continue;
    const bool entry_trusted = S_ISLNK(entry.st_mode) ? (entry.st_uid == euid || entry.st_uid == 0)
                                                      : trusted_target(entry, euid);
    if (!entry_trusted || !trusted_target(target, euid)) return refuse("Tovrin bridge Python has untrusted ownership");
    return candidate;
  }
  return refuse("Tovrin bridge Python runtime missing");
}

}  // namespace

core::Result<std::string> resolve_bridge_agent_home(const KanbanPlaces& places) { return places.agent_home; }

std::optional<std::string> kanban_agent_dir(const KanbanPlaces& places) {
  if (places.agent_dir) return places.agent_dir;
  auto holds_module = [](const std::string& candidate) {
    return is_regular_file(join_path(candidate, "tovrin_cli/kanban_db.py"));
  };
  if (places.agent_home) {
    std::string candidate = install_dir_in(*places.agent_home);
    if (holds_module(candidate)) return candidate;
  }
  if (places.home) {
    std::string candidate = install_dir_in(platform_root_in(*places.home));
    if (holds_module(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string kanban_bridge_pythonpath(const KanbanPlaces& places) {
  if (places.pythonpath) return *places.pythonpath;
  return kanban_agent_dir(places).value_or(std::string());
}

std::expected<std::string, std::string> kanban_bridge_interpreter(const KanbanPlaces& places) {
  return kanban_bridge_interpreter(places, ::geteuid());
}

std::expected<std::string, std::string> kanban_bridge_interpreter(const KanbanPlaces& places, uid_t euid) {
  auto home = resolve_bridge_agent_home(places);
  if (!home) return refuse(home.error().message);
  const auto dir = kanban_agent_dir(places);
  if (dir) {
    if (auto install = canonical(*dir)) {
      const std::string runtime =
          join_path(join_path(join_path(*home, "installs"), kanban_install_key(core::utf8_lossy(*install))),
                    "pm-runtime");
      // Once a managed runtime is there, it alone is trusted.
      if (entry_exists(runtime)) return managed_python(*home, runtime, euid);
    }
  }
  return fallback_python(*home, dir, euid);
}

std::string kanban_install_key(std::string_view canonical_install) {
  return core::sha256_hex(canonical_install).substr(0, 16);
}

std::vector<std::string_view> split_path_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  if (!path.empty() && path.front() == '/') out.push_back(path.substr(0, 1));
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    if (i >= path.size()) break;
    const std::size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    std::string_view part = path.substr(start, i - start);
    if (part == "." && start != 0) continue;
    out.push_back(part);
  }
  return out;
}

bool is_runtime_generation(std::string_view generation) {
  if (!core::is_valid_utf8(generation)) return false;
  auto parts = split_path_components(generation);
  return parts.size() == 2 && parts[0] == "generations" && is_normal(parts[1]) && is_hex_name(parts[1]);
}

}  // namespace ombrel::tovrin
