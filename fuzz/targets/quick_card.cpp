// A quick worker's card: building never crashes; the card built straight
// from the text is byte for byte the card the builder of values gave for the
// same text read into a value (none when it is no JSON value); a card has a
// known kind, a title and only http(s) links without credentials; every
// text is free of control characters other than the line feed; and a card
// built once is rebuilt unchanged (unless rounding carried a number to the
// bound, where a shown 10000.0 is out of bounds as input, or a source shows
// a title or link longer than the worker may send). Each link the
// worker sent comes out exactly as the full URL parser writes it, or not at
// all.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/text/text.hpp"
#include "fuzz_check.hpp"
#include "http/url/whatwg_url.hpp"
#include "json/codec.hpp"
#include "json/writer.hpp"
#include "oracles/quick_card_values.hpp"
#include "voice/quick/quick_card.hpp"

namespace {

// A source without a title of its own shows its link's host, whatever its
// length, and a link within 600 bytes as sent may pass them once encoded;
// built again, such a title is cut to 80 bytes and such a link dropped.
bool has_source_past_input_limits(const nlohmann::json& card) {
  const auto sources = card.find("sources");
  if (sources == card.end()) return false;
  for (const auto& source : *sources) {
    if (source.at("title").get_ref<const std::string&>().size() > 80) return true;
    if (source.at("url").get_ref<const std::string&>().size() > ombrel::voice::kCardSourceUrlBytes) return true;
  }
  return false;
}

bool reaches_bound(const nlohmann::json& value) {
  if (value.is_number_float()) return !(value.get<double>() < 10000.0 && value.get<double>() > -10000.0);
  if (!value.is_structured()) return false;
  for (const auto& member : value) {
    if (reaches_bound(member)) return true;
  }
  return false;
}

void check_texts(const nlohmann::json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    FUZZ_CHECK(ombrel::core::is_valid_utf8(text));
    for (std::size_t i = 0; i < text.size();) {
      const auto step = ombrel::core::utf8_decode_at(text, i);
      FUZZ_CHECK(!ombrel::core::is_control(step.scalar) || step.scalar == U'\n');
      i += step.length;
    }
  } else if (value.is_structured()) {
    for (const auto& member : value) check_texts(member);
  }
}

// Links already in normal form skip the parser; the outcome must not differ.
// Each link goes alone into a summary card.
void check_source_links(const nlohmann::json& card) {
  if (!card.is_object()) return;
  const auto sources = card.find("sources");
  if (sources == card.end() || !sources->is_array()) return;
  for (const auto& element : *sources) {
    if (!element.is_object()) continue;
    const auto link = element.find("url");
    if (link == element.end() || !link->is_string()) continue;
    const std::string_view text = ombrel::core::trim(link->get_ref<const std::string&>());
    const auto url = ombrel::http::parse_whatwg_url(text);
    const bool kept = text.size() <= ombrel::voice::kCardSourceUrlBytes && url &&
                      (url->scheme == "http" || url->scheme == "https") && url->host && !url->has_credentials();
    const auto alone = ombrel::voice::build_quick_card(R"({"kind":"summary","title":"T","summary":"S","sources":[)" +
                                                       ombrel::json::dump(nlohmann::json{{"url", *link}}) + "]}");
    FUZZ_CHECK(alone.has_value());
    FUZZ_CHECK(alone->contains("sources") == kept);
    if (kept) FUZZ_CHECK(alone->at("sources").at(0).at("url").get_ref<const std::string&>() == url->href());
  }
}

}  // namespace

OMBREL_FUZZ_TARGET {
  using namespace ombrel;
  const std::string_view text = fuzz::as_text(data, size);
  const auto card = voice::build_quick_card(text);
  const auto value = json::parse(text);
  const auto from_value = value ? fuzz_oracle::build_quick_card(*value) : std::nullopt;
  FUZZ_CHECK(card.has_value() == from_value.has_value());
  if (card) FUZZ_CHECK(json::dump(*card) == json::dump(*from_value));
  if (value) check_source_links(*value);
  if (!card) return 0;
  FUZZ_CHECK(card->is_object());
  const auto& kind = card->at("kind").get_ref<const std::string&>();
  FUZZ_CHECK(kind == "list" || kind == "facts" || kind == "sports" || kind == "weather" || kind == "summary");
  FUZZ_CHECK(!card->at("title").get_ref<const std::string&>().empty());
  check_texts(*card);
  if (card->contains("sources")) {
    for (const auto& source : card->at("sources")) {
      const auto& url = source.at("url").get_ref<const std::string&>();
      FUZZ_CHECK(url.starts_with("http://") || url.starts_with("https://"));
      FUZZ_CHECK(url.find('@') == std::string::npos || url.find('@') > url.find('/', 8));
    }
  }
  if (!reaches_bound(*card) && !has_source_past_input_limits(*card)) {
    const auto again = voice::build_quick_card(json::dump(*card));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *card);
  }
  return 0;
}
