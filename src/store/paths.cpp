#include "store/paths.hpp"

#include <vector>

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

}  // namespace

std::optional<std::string_view> path_parent(std::string_view path) {
  auto comps = components_of(path);
  if (comps.empty()) return std::nullopt;
  std::string_view head = path.substr(0, comps.back().begin);
  while (!head.empty() && head.back() == '/') head.remove_suffix(1);
  if (head.empty() && !path.empty() && path.front() == '/') return path.substr(0, 1);
  return head;
}

std::optional<std::string_view> path_last_component(std::string_view path) {
  auto comps = components_of(path);
  if (comps.empty()) return std::nullopt;
  return comps.back().text;
}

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

}  // namespace ombrel::store
