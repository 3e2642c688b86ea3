#include "store/paths.hpp"

#include "core/env.hpp"
#include "core/text.hpp"

#include <cstdlib>
#include <optional>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace ombrel::store {

namespace {

struct Component {
  std::string_view text;
  std::size_t begin;  // offset in the original path
};

std::vector<Component> components_of(std::string_view path) {
  std::vector<Component> out;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    if (i >= path.size()) break;
    std::size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    std::string_view part = path.substr(start, i - start);
    // "." is dropped except as the very first component of a relative path.
    if (part == "." && !(start == 0)) continue;
    out.push_back({part, start});
  }
  return out;
}

bool has_root(std::string_view path) { return !path.empty() && path.front() == '/'; }

// The path without its last component, as a slice of the original text;
// none for "/" and the empty path.
std::optional<std::string_view> parent_of(std::string_view path) {
  auto comps = components_of(path);
  if (comps.empty()) return std::nullopt;
  std::string_view head = path.substr(0, comps.back().begin);
  while (!head.empty() && head.back() == '/') head.remove_suffix(1);
  if (head.empty() && has_root(path)) return path.substr(0, 1);
  return head;
}

std::optional<std::string_view> last_component(std::string_view path) {
  auto comps = components_of(path);
  if (comps.empty()) return std::nullopt;
  return comps.back().text;
}

}  // namespace

std::string join_path(std::string_view base, std::string_view name) {
  if (base.empty()) return std::string(name);
  std::string out(base);
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  for (const auto& c : components_of(path)) out.push_back(c.text);
  return out;
}

std::string home_dir() {
  if (auto home = core::env_text("HOME")) return *home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry{};
  struct passwd* found = nullptr;
  while (true) {
    int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    break;
  }
  if (found == nullptr || found->pw_dir == nullptr) {
    throw FatalPathError{"a home directory is required for Tovrin Ombrel"};
  }
  return std::string(found->pw_dir);
}

std::string resolve_agent_root() {
  if (auto value = core::env_raw("TOVRIN_HOME"); value && !value->empty() && value->front() == '/') {
    auto parent = parent_of(*value);
    std::optional<std::string_view> grandparent;
    if (parent) grandparent = parent_of(*parent);
    if (parent && grandparent && last_component(*parent) == std::string_view("profiles")) {
      return std::string(*grandparent);
    }
    return *value;
  }
  return join_path(home_dir(), ".tovrin");
}

std::string resolve_agent_home_dir() {
  if (auto value = core::env_text("TOVRIN_HOME")) {
    if (last_component(*value) == std::string_view(".tovrin")) return *value;
    auto parent = parent_of(*value);
    std::optional<std::string_view> grandparent;
    if (parent) grandparent = parent_of(*parent);
    if (parent && grandparent && last_component(*grandparent) == std::string_view(".tovrin")) {
      return std::string(*grandparent);
    }
  }
  return join_path(home_dir(), ".tovrin");
}

std::string data_dir(std::string_view home) {
  if (auto value = core::env_raw("OMBREL_DATA_DIR")) {
    if (!value->empty() && value->front() == '/') return *value;
    throw FatalPathError{"OMBREL_DATA_DIR must be an absolute path"};
  }
  return join_path(join_path(home, ".tovrin"), "ombrel");
}

std::string store_json_path() { return join_path(data_dir(home_dir()), "store.json"); }

std::string dist_dir() {
  if (auto value = core::env_raw("OMBREL_DIST_DIR")) return *value;
  return join_path(join_path(join_path(home_dir(), "repos"), "tovrin-ombrel"), "dist");
}

std::string skills_dir() { return join_path(join_path(home_dir(), ".tovrin"), "skills"); }

}  // namespace ombrel::store
