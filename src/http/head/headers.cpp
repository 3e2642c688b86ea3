#include "http/head/headers.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace ombrel::http {

namespace {
constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;

// The bytes of `word` that are zero, as their high bits.
constexpr std::uint64_t zero_bytes(std::uint64_t word) { return (word - kEveryByte) & ~word & (kEveryByte * 0x80); }

// Every byte of `word` below 14 (CR, the highest of the three) marks its
// high bit, and a few more (bytes after one that did); the exact test runs
// only then, which header text, tabs aside, never needs.
constexpr std::uint64_t low_bytes(std::uint64_t word) { return (word - kEveryByte * 14) & ~word & (kEveryByte * 0x80); }

constexpr std::uint64_t line_break_or_nul_bytes(std::uint64_t word) {
  if (low_bytes(word) == 0) return 0;
  return zero_bytes(word) | zero_bytes(word ^ (kEveryByte * '\r')) | zero_bytes(word ^ (kEveryByte * '\n'));
}

// Eight bytes at a time (the last eight overlapping the ones before), a
// couple of instructions a byte whatever the compiler makes of a byte loop.
bool holds_line_break_or_nul(std::string_view text) {
  const char* p = text.data();
  const std::size_t n = text.size();
  if (n < 8) {
    bool found = false;
    for (std::size_t i = 0; i < n; ++i) found = found || p[i] == '\r' || p[i] == '\n' || p[i] == '\0';
    return found;
  }
  std::uint64_t found = 0;
  std::uint64_t word;
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::memcpy(&word, p + i, 8);
    found |= line_break_or_nul_bytes(word);
  }
  std::memcpy(&word, p + n - 8, 8);
  return (found | line_break_or_nul_bytes(word)) != 0;
}

// Room for the lines most replies carry, so they are not moved from one
// smaller vector to the next as they are added.
constexpr std::size_t kFirstCapacity = 8;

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
  if (entries_.capacity() == 0) entries_.reserve(kFirstCapacity);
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
  if (entries_.capacity() == 0) entries_.reserve(kFirstCapacity);
  entries_.emplace_back(std::move(name), std::move(value));
}

std::size_t Headers::remove(std::string_view name) {
  auto rest = std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return iequals(e.first, name); });
  auto n = static_cast<std::size_t>(entries_.end() - rest);
  entries_.erase(rest, entries_.end());
  return n;
}

}  // namespace ombrel::http
