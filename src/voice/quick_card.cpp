#include "voice/quick_card.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

#include "core/text.hpp"
#include "http/whatwg_url.hpp"
#include "voice/voice_places.hpp"

namespace ombrel::voice {

namespace {

using Json = nlohmann::json;

constexpr std::array<std::string_view, 9> kIconWords = {"sun",  "partly", "cloud", "rain", "storm",
                                                        "snow", "fog",    "wind",  "night"};
constexpr double kCardNumberBound = 10000.0;
constexpr std::uint64_t kScoreBound = 10000;

const Json& member_or_null(const Json& object, std::string_view key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// Sets `key` to the cleaned text of the worker's member when there is one.
void put_text(Json& out, const Json& in, const char* key, std::size_t max_bytes) {
  if (auto text = clean_card_text(member_or_null(in, key), max_bytes)) out[key] = std::move(*text);
}

void put_number(Json& out, const Json& in, const char* key) {
  if (auto number = card_number(member_or_null(in, key))) out[key] = std::move(*number);
}

void put_icon(Json& out, const Json& in) {
  const Json& icon = member_or_null(in, "icon");
  if (!icon.is_string()) return;
  const auto& word = icon.get_ref<const std::string&>();
  for (std::string_view known : kIconWords) {
    if (word == known) {
      out["icon"] = word;
      return;
    }
  }
}

// Copies a text member only when it is exactly one of `allowed`.
template <std::size_t N>
void put_choice(Json& out, const Json& in, const char* key, const std::array<std::string_view, N>& allowed) {
  const Json& value = member_or_null(in, key);
  if (!value.is_string()) return;
  const auto& text = value.get_ref<const std::string&>();
  for (std::string_view choice : allowed) {
    if (text == choice) {
      out[key] = text;
      return;
    }
  }
}

// Up to `max_kept` valid elements of the worker's array, in order; invalid
// elements do not count towards the maximum.
template <class Reader>
std::optional<Json> read_card_list(const Json& value, std::size_t max_kept, Reader read) {
  if (!value.is_array()) return std::nullopt;
  Json kept = Json::array();
  for (const Json& element : value) {
    if (kept.size() >= max_kept) break;
    if (auto cleaned = read(element)) kept.push_back(std::move(*cleaned));
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

std::optional<double> number_of_text(std::string_view text) {
  text = core::trim(text);
  // from_chars takes no leading plus sign; the usual decimal forms do.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double x = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), x, std::chars_format::general);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return x;
}

std::optional<std::string> team_score(const Json& value) {
  if (auto text = clean_card_text(value, 8)) return text;
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n < kScoreBound) return std::to_string(n);
  } else if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= 0 && static_cast<std::uint64_t>(n) < kScoreBound) return std::to_string(n);
  }
  return std::nullopt;
}

std::optional<std::string> team_color(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string_view text = core::trim(value.get_ref<const std::string&>());
  if (text.size() != 7 || text.front() != '#') return std::nullopt;
  for (char c : text.substr(1)) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::nullopt;
  }
  return core::ascii_lower(text);
}

std::optional<Json> sports_content(const Json& card) {
  const Json& in = member_or_null(card, "sports");
  auto teams = read_card_list(member_or_null(in, "teams"), kCardMaxTeams, read_card_team);
  if (!teams) return std::nullopt;
  Json sports = Json::object();
  sports["teams"] = std::move(*teams);
  put_text(sports, in, "league", 40);
  put_choice(sports, in, "status", std::array<std::string_view, 3>{"live", "final", "upcoming"});
  put_text(sports, in, "when", 80);
  put_text(sports, in, "venue", 80);
  put_text(sports, in, "broadcast", 40);
  put_text(sports, in, "detail", 60);
  return sports;
}

std::optional<Json> weather_content(const Json& card) {
  const Json& in = member_or_null(card, "weather");
  Json weather = Json::object();
  put_text(weather, in, "location", 80);
  put_choice(weather, in, "unit", std::array<std::string_view, 2>{"F", "C"});
  const Json& now_in = member_or_null(in, "now");
  Json now = Json::object();
  put_number(now, now_in, "temp");
  put_text(now, now_in, "condition", 40);
  put_icon(now, now_in);
  if (!now.empty()) weather["now"] = std::move(now);
  put_number(weather, in, "high");
  put_number(weather, in, "low");
  if (auto days = read_card_list(member_or_null(in, "days"), kCardMaxDays, read_card_day)) {
    weather["days"] = std::move(*days);
  }
  if (!weather.contains("now") && !weather.contains("days")) return std::nullopt;
  return weather;
}

// The kind's own content under its key, or false when it is unusable (a
// summary card has none).
bool add_kind_content(Json& out, const std::string& kind, const Json& card) {
  std::optional<Json> content;
  if (kind == "list") {
    content = read_card_list(member_or_null(card, "items"), kCardMaxItems, read_card_item);
    if (content) out["items"] = std::move(*content);
  } else if (kind == "facts") {
    content = read_card_list(member_or_null(card, "facts"), kCardMaxFacts, read_card_fact);
    if (content) out["facts"] = std::move(*content);
  } else if (kind == "sports") {
    content = sports_content(card);
    if (content) out["sports"] = std::move(*content);
  } else if (kind == "weather") {
    content = weather_content(card);
    if (content) out["weather"] = std::move(*content);
  }
  return content.has_value();
}

bool known_card_kind(const std::string& kind) {
  return kind == "list" || kind == "facts" || kind == "sports" || kind == "weather" || kind == "summary";
}

}  // namespace

std::optional<Json> card_number(const Json& value) {
  std::optional<double> x;
  if (value.is_number()) {
    x = value.get<double>();
  } else if (value.is_string()) {
    x = number_of_text(value.get_ref<const std::string&>());
  }
  // NaN fails the comparison as well.
  if (!x || !(std::fabs(*x) < kCardNumberBound)) return std::nullopt;
  return Json(std::round(*x * 10.0) / 10.0);
}

std::optional<Json> read_card_item(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  auto title = clean_card_text(member_or_null(element, "title"), 90);
  if (!title) return std::nullopt;
  Json item = {{"title", std::move(*title)}};
  put_text(item, element, "detail", 160);
  return item;
}

std::optional<Json> read_card_fact(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  auto label = clean_card_text(member_or_null(element, "label"), 40);
  auto value = clean_card_text(member_or_null(element, "value"), 90);
  if (!label || !value) return std::nullopt;
  return Json{{"label", std::move(*label)}, {"value", std::move(*value)}};
}

std::optional<Json> read_card_team(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  auto name = clean_card_text(member_or_null(element, "name"), 60);
  if (!name) return std::nullopt;
  Json team = {{"name", std::move(*name)}};
  put_text(team, element, "short", 5);
  if (auto score = team_score(member_or_null(element, "score"))) team["score"] = std::move(*score);
  put_text(team, element, "record", 16);
  if (const Json& home = member_or_null(element, "home"); home.is_boolean()) team["home"] = home;
  if (auto color = team_color(member_or_null(element, "color"))) team["color"] = std::move(*color);
  return team;
}

std::optional<Json> read_card_day(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  auto label = clean_card_text(member_or_null(element, "label"), 16);
  if (!label) return std::nullopt;
  Json day = {{"label", std::move(*label)}};
  put_number(day, element, "high");
  put_number(day, element, "low");
  put_text(day, element, "condition", 60);
  put_icon(day, element);
  return day;
}

std::optional<Json> read_card_source(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  const Json& url_value = member_or_null(element, "url");
  if (!url_value.is_string()) return std::nullopt;
  const std::string_view text = core::trim(url_value.get_ref<const std::string&>());
  if (text.size() > kCardSourceUrlBytes) return std::nullopt;
  const auto url = http::parse_whatwg_url(text);
  if (!url || (url->scheme != "http" && url->scheme != "https") || !url->host) return std::nullopt;
  // A link shown to the client never carries credentials.
  if (url->has_credentials()) return std::nullopt;
  std::string title;
  if (auto cleaned = clean_card_text(member_or_null(element, "title"), 80)) {
    title = std::move(*cleaned);
  } else {
    title = url->hostname();
  }
  return Json{{"title", std::move(title)}, {"url", url->href()}};
}

std::optional<Json> build_quick_card(const Json& value) {
  const Json& kind_value = member_or_null(value, "kind");
  if (!kind_value.is_string() || !known_card_kind(kind_value.get_ref<const std::string&>())) return std::nullopt;
  std::string kind = kind_value.get<std::string>();
  auto title = clean_card_text(member_or_null(value, "title"), kCardTitleBytes);
  if (!title) return std::nullopt;
  Json card = Json::object();
  card["title"] = std::move(*title);
  put_text(card, value, "subtitle", kCardSubtitleBytes);
  put_text(card, value, "summary", kCardSummaryBytes);
  if (!add_kind_content(card, kind, value)) {
    if (!card.contains("summary")) return std::nullopt;
    kind = "summary";
  }
  card["kind"] = std::move(kind);
  if (auto sources = read_card_list(member_or_null(value, "sources"), kCardMaxSources, read_card_source)) {
    card["sources"] = std::move(*sources);
  }
  return card;
}

}  // namespace ombrel::voice
