#include "fleet/updates/evidence_timestamp.hpp"

#include <cstddef>

namespace ombrel::fleet {

namespace {

bool digits_at(std::string_view text, std::size_t at, std::size_t count) {
  if (text.size() < at + count) return false;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// The shape alone; the ranges are the date-time reader's to check.
bool has_strict_shape(std::string_view text) {
  if (!digits_at(text, 0, 4) || text.size() < 20) return false;
  if (text[4] != '-' || !digits_at(text, 5, 2) || text[7] != '-' || !digits_at(text, 8, 2)) return false;
  if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return false;
  if (!digits_at(text, 11, 2) || text[13] != ':' || !digits_at(text, 14, 2) || text[16] != ':' ||
      !digits_at(text, 17, 2)) {
    return false;
  }
  std::size_t at = 19;
  if (text[at] == '.') {
    const std::size_t first = ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == first) return false;
  }
  const std::string_view zone = text.substr(at);
  if (zone == "Z") return true;
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits_at(zone, 1, 2) && zone[3] == ':' &&
         digits_at(zone, 4, 2);
}

}  // namespace

std::optional<core::DateTime> parse_evidence_timestamp(std::string_view text) {
  if (!has_strict_shape(text)) return std::nullopt;
  auto parsed = core::parse_rfc3339(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

bool is_evidence_timestamp(std::string_view text) { return parse_evidence_timestamp(text).has_value(); }

}  // namespace ombrel::fleet
