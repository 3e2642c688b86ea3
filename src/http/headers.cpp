#include "http/headers.hpp"

#include <algorithm>

namespace ombrel::http {

namespace {
constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }
}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : entries_) {
    if (iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : entries_) {
    if (iequals(n, name)) out.emplace_back(v);
  }
  return out;
}

void Headers::set(std::string name, std::string value) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return iequals(e.first, name); });
  if (it == entries_.end()) {
    entries_.emplace_back(std::move(name), std::move(value));
    return;
  }
  it->second = std::move(value);
  // Drop any later lines of the same name so exactly one remains.
  auto rest = std::remove_if(it + 1, entries_.end(), [&](const Entry& e) { return iequals(e.first, it->first); });
  entries_.erase(rest, entries_.end());
}

void Headers::add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }

std::size_t Headers::remove(std::string_view name) {
  auto rest = std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return iequals(e.first, name); });
  auto n = static_cast<std::size_t>(entries_.end() - rest);
  entries_.erase(rest, entries_.end());
  return n;
}

}  // namespace ombrel::http
