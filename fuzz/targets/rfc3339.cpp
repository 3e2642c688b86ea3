// The RFC 3339 reader and the two writers: a date-time that reads writes in
// its forms (UTC and at an offset), and each reads back to the same instant.

#include "core/time.hpp"
#include "fuzz_check.hpp"

OMBREL_FUZZ_TARGET {
  using namespace ombrel;
  const std::string_view text = fuzz::as_text(data, size);
  auto time = core::parse_rfc3339(text);
  if (!time) {
    FUZZ_CHECK(!core::date_time_error_message(time.error()).empty());
    return 0;
  }
  for (const std::string& written : {core::format_rfc3339(*time), core::format_time_text(*time),
                                     core::format_time_text(*time, std::chrono::minutes(-(5 * 60 + 30)))}) {
    auto again = core::parse_rfc3339(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *time);
  }
  return 0;
}
