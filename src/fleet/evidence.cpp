#include "fleet/evidence.hpp"

#include <cstddef>

namespace ombrel::fleet {

namespace {

bool digits_at(std::string_view text, std::size_t pos, std::size_t count) {
  if (pos + count > text.size()) return false;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// The shape alone: "YYYY-MM-DD" sep "hh:mm:ss" [.d+] ("Z" | ±"hh:mm").
bool has_evidence_shape(std::string_view t) {
  if (!digits_at(t, 0, 4) || t.size() < 20 || t[4] != '-' || !digits_at(t, 5, 2) || t[7] != '-' ||
      !digits_at(t, 8, 2)) {
    return false;
  }
  if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return false;
  if (!digits_at(t, 11, 2) || t[13] != ':' || !digits_at(t, 14, 2) || t[16] != ':' || !digits_at(t, 17, 2)) {
    return false;
  }
  std::size_t pos = 19;
  if (pos < t.size() && t[pos] == '.') {
    const std::size_t start = ++pos;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') ++pos;
    if (pos == start) return false;
  }
  const std::string_view zone = t.substr(pos);
  if (zone == "Z") return true;
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits_at(zone, 1, 2) && zone[3] == ':' &&
         digits_at(zone, 4, 2);
}

}  // namespace

std::optional<core::DateTime> parse_evidence_timestamp(std::string_view text) {
  if (!has_evidence_shape(text)) return std::nullopt;
  auto parsed = core::parse_rfc3339(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

bool is_evidence_timestamp(std::string_view text) { return parse_evidence_timestamp(text).has_value(); }

}  // namespace ombrel::fleet
