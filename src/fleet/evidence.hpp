#pragma once

// What the fleet accepts as a time stamp inside evidence a gateway or the
// agent home hands us (update receipts and plans, host pressure documents).
// Stricter than the service's own reader: the date, "T" (or "t" or one
// blank), the time with an optional fraction, then "Z" or a "+hh:mm" /
// "-hh:mm" offset right after it; nothing else before or after. The fields
// must also name a real instant, so 2024-02-30 is no time stamp.

#include <optional>
#include <string_view>

#include "core/time.hpp"

namespace ombrel::fleet {

std::optional<core::DateTime> parse_evidence_timestamp(std::string_view text);
bool is_evidence_timestamp(std::string_view text);

}  // namespace ombrel::fleet
