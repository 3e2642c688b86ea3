#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrel::http {

// ASCII case-insensitive equality, the comparison HTTP uses for header names
// and tokens.
bool iequals(std::string_view a, std::string_view b);

// An ordered list of header lines. Names compare case-insensitively; a name
// may appear more than once (vary, set-cookie), and lines keep the order in
// which they were added so that replies are written as they were built.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // First value for the name, if any.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  // Replaces every line of that name with one line.
  void set(std::string name, std::string value);
  // Adds a further line, keeping the existing ones.
  void add(std::string name, std::string value);
  // Removes every line of that name; returns how many were removed.
  std::size_t remove(std::string_view name);

  const std::vector<Entry>& entries() const { return entries_; }
  // False when no line was set with a CR, LF or NUL in its name or value:
  // writers may then copy every name and value whole. Looked for once, as
  // each line is set; a line removed later leaves it true.
  bool may_hold_line_breaks() const { return may_hold_line_breaks_; }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  void reserve(std::size_t n) { entries_.reserve(n); }

 private:
  std::vector<Entry> entries_;
  bool may_hold_line_breaks_ = false;
};

}  // namespace ombrel::http
