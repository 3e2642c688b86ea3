// The record codec over the two records the service reads back from its own
// files: the whole store document and one line of the run-event log. A text
// that reads must write, read back, and write the same value again.

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "json/codec.hpp"
#include "records/work/runs.hpp"
#include "store/app_store.hpp"

OMBREL_FUZZ_TARGET {
  using namespace ombrel;
  const std::string_view text = fuzz::as_text(data, size);

  if (auto store = store::deserialize_app_store(text)) {
    const std::string written = store::serialize_app_store(*store);
    auto again = store::deserialize_app_store(written);
    FUZZ_CHECK(again.has_value());
    // Hash-keyed tables are written in their own order, which a second
    // read may change: the documents are compared as values.
    auto first = json::parse(written);
    auto second = json::parse(store::serialize_app_store(*again));
    FUZZ_CHECK(first.has_value() && second.has_value());
    FUZZ_CHECK(*first == *second);
  }

  if (auto event = json::from_text<records::ChatRunEvent>(text)) {
    const std::string written = json::to_text(*event);
    auto again = json::from_text<records::ChatRunEvent>(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(json::to_text(*again) == written);
    FUZZ_CHECK(json::to_value(*again) == json::to_value(*event));
  }
  return 0;
}
