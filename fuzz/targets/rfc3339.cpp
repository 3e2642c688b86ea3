// The RFC 3339 reader and the writers: a date-time that reads writes in UTC
// (both forms) and reads back to the same instant. Written at an offset, it
// reads back too unless the offset carries it out of the four-digit years,
// which only the extended form can show.

#include "core/time/time.hpp"
#include "fuzz_check.hpp"

OMBREL_FUZZ_TARGET {
  using namespace ombrel;
  const std::string_view text = fuzz::as_text(data, size);
  auto time = core::parse_rfc3339(text);
  if (!time) {
    FUZZ_CHECK(!core::date_time_error_message(time.error()).empty());
    return 0;
  }
  for (const std::string& written : {core::format_rfc3339(*time), core::format_time_text(*time)}) {
    auto again = core::parse_rfc3339(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *time);
  }
  for (int offset : {-(5 * 60 + 30), 23 * 60 + 59}) {
    const std::string written = core::format_time_text(*time, std::chrono::minutes(offset));
    if (written.starts_with('-') || written.starts_with('+')) continue;
    auto again = core::parse_rfc3339(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *time);
  }
  return 0;
}
