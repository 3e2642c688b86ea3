#pragma once

// Listings of stored records that a reply must carry whatever the store
// holds. The reply boundary refuses a JSON body over its limit with a 500,
// so a table grown past it (or holding records stored before their texts
// were bounded) would make its listing unreadable for good. Such a listing
// is cut instead: it keeps its order up to the last record that fits and
// ends with the marker as a string element, so a reader sees that records
// are left out.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "json/codec.hpp"
#include "redaction/boundary.hpp"

namespace ombrel::tasks {

inline constexpr std::string_view kListingLimitMarker = "[LISTING LIMIT EXCEEDED]";

// The JSON array of `records` in the given order, cut before the first
// record that would take it past `limit` bytes; a cut array ends with
// kListingLimitMarker. Room for the marker is always kept, so the result is
// never longer than `limit` (for any limit above the marker's own size).
template <class Record>
std::string bounded_listing_text(const std::vector<const Record*>& records,
                                 std::size_t limit = redaction::kBoundaryBodyLimit) {
  // A separating comma, the marker in quotes and the closing bracket.
  const std::size_t room = kListingLimitMarker.size() + 4;
  std::string text = "[";
  for (const Record* record : records) {
    const std::size_t mark = text.size();
    if (mark > 1) text.push_back(',');
    json::append_text(text, *record);
    if (text.size() + room <= limit) continue;
    text.resize(mark);
    if (mark > 1) text.push_back(',');
    text.push_back('"');
    text.append(kListingLimitMarker);
    text.push_back('"');
    break;
  }
  text.push_back(']');
  return text;
}

}  // namespace ombrel::tasks
