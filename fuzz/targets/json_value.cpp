// The JSON pull reader building free-form values (sorted and document-order
// members) and the writer: whatever reads must write, read back to the same
// value and write to the same text again.

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "json/codec.hpp"
#include "json/writer.hpp"

OMBREL_FUZZ_TARGET {
  using namespace ombrel;
  const std::string_view text = fuzz::as_text(data, size);

  if (auto value = json::parse(text)) {
    for (auto layout : {json::Layout::compact, json::Layout::pretty}) {
      const std::string written = json::dump(*value, layout);
      auto again = json::parse(written);
      FUZZ_CHECK(again.has_value());
      FUZZ_CHECK(*again == *value);
      FUZZ_CHECK(json::dump(*again, layout) == written);
    }
  }

  if (auto ordered = json::parse_ordered(text)) {
    const std::string written = json::dump(*ordered);
    auto again = json::parse_ordered(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(json::dump(*again) == written);
    // Both forms accept the same texts.
    FUZZ_CHECK(json::parse(text).has_value());
  } else {
    FUZZ_CHECK(!json::parse(text).has_value());
  }
  return 0;
}
