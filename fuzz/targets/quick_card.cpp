// A quick worker's card: building never crashes; a card has a known kind, a
// title and only http(s) links without credentials; every text is free of
// control characters other than the line feed; and a card built once is
// rebuilt unchanged (unless rounding carried a number to the bound, where a
// shown 10000.0 is out of bounds as input).

#include <string_view>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "fuzz_check.hpp"
#include "json/codec.hpp"
#include "voice/quick_card.hpp"

namespace {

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

}  // namespace

OMBREL_FUZZ_TARGET {
  using namespace ombrel;
  auto value = json::parse(fuzz::as_text(data, size));
  if (!value) return 0;
  const auto card = voice::build_quick_card(*value);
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
  if (!reaches_bound(*card)) {
    const auto again = voice::build_quick_card(*card);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *card);
  }
  return 0;
}
