#include "http/headers.hpp"

#include <algorithm>

namespace ombrel::http {

namespace {
constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// Every byte is looked at, without an early exit, so the loop compiles to a
// few vector compares.
bool holds_line_break_or_nul(std::string_view text) {
  bool found = false;
  for (char c : text) found |= (c == '\r') | (c == '\n') | (c == '\0');
  return found;
}

bool line_needs_cleaning(std::string_view name, std::string_view value) {
  return holds_line_break_or_nul(name) || holds_line_break_or_nul(value);
}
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
  if (line_needs_cleaning(name, value)) may_hold_line_breaks_ = true;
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

void Headers::add(std::string name, std::string value) {
  if (line_needs_cleaning(name, value)) may_hold_line_breaks_ = true;
  entries_.emplace_back(std::move(name), std::move(value));
}

std::size_t Headers::remove(std::string_view name) {
  auto rest = std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return iequals(e.first, name); });
  auto n = static_cast<std::size_t>(entries_.end() - rest);
  entries_.erase(rest, entries_.end());
  return n;
}

}  // namespace ombrel::http
