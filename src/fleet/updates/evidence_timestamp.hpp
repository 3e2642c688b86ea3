#pragma once

// The time stamps the fleet reads from other programs' documents (a
// dashboard's samples, a gateway's update evidence): RFC 3339 in its plain
// form only. The date-time reader of the record codec is lenient ("UTC",
// white space around the zone, a missing colon in the offset); a document
// written by another program must use the strict form.

#include <optional>
#include <string_view>

#include "core/time/time.hpp"

namespace ombrel::fleet {

// "YYYY-MM-DD", then "T", "t" or one space, then "HH:MM:SS" with an optional
// fraction of at least one digit, then "Z" or "+hh:mm" / "-hh:mm" ending the
// text; every field in range and the day one the month has.
bool is_evidence_timestamp(std::string_view text);

// The moment such a text names, converted to UTC; nothing when the text is
// not in that form.
std::optional<core::DateTime> parse_evidence_timestamp(std::string_view text);

}  // namespace ombrel::fleet
