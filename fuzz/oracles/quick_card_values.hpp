#pragma once

// The card builder as it was when cards were built from values read
// beforehand: the fuzz target checks that building straight from the text
// gives byte for byte the same card. Test code only; included by one target.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/text/text.hpp"
#include "http/url/whatwg_url.hpp"
#include "voice/quick/quick_card.hpp"
#include "voice/voice_places.hpp"

namespace ombrel::fuzz_oracle {
namespace {

using voice::clean_card_text;
using voice::kCardMaxDays;
using voice::kCardMaxFacts;
using voice::kCardMaxItems;
using voice::kCardMaxSources;
using voice::kCardMaxTeams;
using voice::kCardSourceUrlBytes;
using voice::kCardSubtitleBytes;
using voice::kCardSummaryBytes;
using voice::kCardTitleBytes;

std::optional<nlohmann::json> card_number(const nlohmann::json& value);
std::optional<nlohmann::json> read_card_item(const nlohmann::json& element);
std::optional<nlohmann::json> read_card_fact(const nlohmann::json& element);
std::optional<nlohmann::json> read_card_team(const nlohmann::json& element);
std::optional<nlohmann::json> read_card_day(const nlohmann::json& element);
std::optional<nlohmann::json> read_card_source(const nlohmann::json& element);

using Json = nlohmann::json;
using Object = Json::object_t;

constexpr std::array<std::string_view, 9> kIconWords = {"sun",  "partly", "cloud", "rain", "storm",
                                                        "snow", "fog",    "wind",  "night"};
constexpr double kCardNumberBound = 10000.0;
constexpr std::uint64_t kScoreBound = 10000;

const Json kNull;

int compare_keys(std::string_view a, std::string_view b) {
  // Keys mostly differ in their first byte: no library call for those.
  if (!a.empty() && !b.empty() && a.front() != b.front()) {
    return static_cast<unsigned char>(a.front()) < static_cast<unsigned char>(b.front()) ? -1 : 1;
  }
  return a.compare(b);
}

// The members of a worker's object by name (null when missing, or when the
// value is no object). Names asked in ascending byte order cost one walk
// over the object's sorted members in all; a name out of order starts the
// walk again.
class Members {
 public:
  explicit Members(const Json& value) {
    if (!value.is_object()) return;
    members_ = &value.get_ref<const Object&>();
    at_ = members_->begin();
  }

  const Json& operator[](std::string_view key) {
    if (members_ == nullptr) return kNull;
    // Every member before at_ sorts at or before the last name asked.
    if (asked_ && compare_keys(key, last_) <= 0) at_ = members_->begin();
    asked_ = true;
    last_ = key;
    for (; at_ != members_->end(); ++at_) {
      const int order = compare_keys(at_->first, key);
      if (order == 0) return (at_++)->second;
      if (order > 0) break;
    }
    return kNull;
  }

 private:
  const Object* members_ = nullptr;
  Object::const_iterator at_;
  std::string_view last_;
  bool asked_ = false;
};

// Every object here is built in ascending key order, so each member goes in
// at the end without a search; a member out of order would still land in
// its place.
void append(Object& out, std::string_view key, Json value) {
  out.emplace_hint(out.end(), std::piecewise_construct, std::forward_as_tuple(key),
                   std::forward_as_tuple(std::move(value)));
}

Json object_of(Object members) { return Json(std::move(members)); }

void append_text(Object& out, std::string_view key, const Json& value, std::size_t max_bytes) {
  if (auto text = clean_card_text(value, max_bytes)) append(out, key, std::move(*text));
}

void append_number(Object& out, std::string_view key, const Json& value) {
  if (auto number = card_number(value)) append(out, key, std::move(*number));
}

// Copies a text only when it is exactly one of `allowed`.
template <std::size_t N>
void append_choice(Object& out, std::string_view key, const Json& value,
                   const std::array<std::string_view, N>& allowed) {
  if (!value.is_string()) return;
  const auto& text = value.get_ref<const std::string&>();
  if (std::ranges::find(allowed, std::string_view(text)) != allowed.end()) append(out, key, text);
}

void append_icon(Object& out, const Json& value) { append_choice(out, "icon", value, kIconWords); }

// Up to `max_kept` valid elements of the worker's array, in order; invalid
// elements do not count towards the maximum.
template <class Reader>
std::optional<Json> read_card_list(const Json& value, std::size_t max_kept, Reader read) {
  if (!value.is_array()) return std::nullopt;
  const auto& elements = value.get_ref<const Json::array_t&>();
  Json::array_t kept;
  kept.reserve(std::min(max_kept, elements.size()));
  for (const Json& element : elements) {
    if (kept.size() >= max_kept) break;
    if (auto cleaned = read(element)) kept.push_back(std::move(*cleaned));
  }
  if (kept.empty()) return std::nullopt;
  return Json(std::move(kept));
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

// The worker's "sports" object (a missing one counts as empty); nothing
// without a valid team.
std::optional<Json> sports_content(const Json& value) {
  Members in(value);
  const Json& broadcast = in["broadcast"];
  const Json& detail = in["detail"];
  const Json& league = in["league"];
  const Json& status = in["status"];
  const Json& teams_in = in["teams"];
  const Json& venue = in["venue"];
  const Json& when = in["when"];
  auto teams = read_card_list(teams_in, kCardMaxTeams, read_card_team);
  if (!teams) return std::nullopt;
  Object sports;
  append_text(sports, "broadcast", broadcast, 40);
  append_text(sports, "detail", detail, 60);
  append_text(sports, "league", league, 40);
  append_choice(sports, "status", status, std::array<std::string_view, 3>{"live", "final", "upcoming"});
  append(sports, "teams", std::move(*teams));
  append_text(sports, "venue", venue, 80);
  append_text(sports, "when", when, 80);
  return object_of(std::move(sports));
}

// The worker's "now" object: nothing unless one of its three keys is valid.
std::optional<Json> weather_now(const Json& value) {
  Members in(value);
  const Json& condition = in["condition"];
  const Json& icon = in["icon"];
  const Json& temp = in["temp"];
  Object now;
  append_text(now, "condition", condition, 40);
  append_icon(now, icon);
  append_number(now, "temp", temp);
  if (now.empty()) return std::nullopt;
  return object_of(std::move(now));
}

// The worker's "weather" object (a missing one counts as empty); usable
// only with "now" or "days".
std::optional<Json> weather_content(const Json& value) {
  Members in(value);
  const Json& days_in = in["days"];
  const Json& high = in["high"];
  const Json& location = in["location"];
  const Json& low = in["low"];
  const Json& now_in = in["now"];
  const Json& unit = in["unit"];
  auto days = read_card_list(days_in, kCardMaxDays, read_card_day);
  auto now = weather_now(now_in);
  if (!days && !now) return std::nullopt;
  Object weather;
  if (days) append(weather, "days", std::move(*days));
  append_number(weather, "high", high);
  append_text(weather, "location", location, 80);
  append_number(weather, "low", low);
  if (now) append(weather, "now", std::move(*now));
  append_choice(weather, "unit", unit, std::array<std::string_view, 2>{"F", "C"});
  return object_of(std::move(weather));
}

// The worker's card members the card is built from.
struct CardInput {
  const Json& facts;
  const Json& items;
  const Json& kind;
  const Json& sources;
  const Json& sports;
  const Json& subtitle;
  const Json& summary;
  const Json& title;
  const Json& weather;
};

// The kind's own content and the card key it goes under; nothing when it is
// unusable (a summary card has none).
std::optional<std::pair<std::string_view, Json>> kind_content(std::string_view kind, const CardInput& card) {
  std::optional<Json> content;
  std::string_view key;
  if (kind == "list") {
    key = "items";
    content = read_card_list(card.items, kCardMaxItems, read_card_item);
  } else if (kind == "facts") {
    key = "facts";
    content = read_card_list(card.facts, kCardMaxFacts, read_card_fact);
  } else if (kind == "sports") {
    key = "sports";
    content = sports_content(card.sports);
  } else if (kind == "weather") {
    key = "weather";
    content = weather_content(card.weather);
  }
  if (!content) return std::nullopt;
  return std::pair{key, std::move(*content)};
}

bool known_card_kind(std::string_view kind) {
  return kind == "list" || kind == "facts" || kind == "sports" || kind == "weather" || kind == "summary";
}

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Bytes a URL keeps as written in its path, query or fragment; '%' only
// outside the path, where it could spell a dot segment.
bool keeps_url_byte(char c, bool in_path) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '@': case '/':
      return true;
    case '%': case '?':
      return !in_path;
    default:
      return false;
  }
}

// A host the URL parser leaves as written: lower-case ASCII labels, none
// empty, none an "xn--" label, the last starting with a letter (so never an
// IPv4 address).
bool is_plain_host(std::string_view host) {
  if (host.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    const std::string_view label = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
    if (label.empty() || label.starts_with("xn--")) return false;
    for (char c : label) {
      if (!is_lower_alnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return label.front() >= 'a' && label.front() <= 'z';
    start = dot + 1;
  }
}

struct PlainUrl {
  std::string href;
  std::string host;
};

// Most links a worker sends are already in their normalised form: a
// lower-case "http" or "https" scheme and host, no credentials or port,
// and a path without dot segments or bytes to encode. Those are their own
// serialisation (a missing path becomes "/"); anything else goes through the
// full parser.
std::optional<PlainUrl> plain_http_url(std::string_view text) {
  std::size_t at = 0;
  if (text.starts_with("https://")) {
    at = 8;
  } else if (text.starts_with("http://")) {
    at = 7;
  } else {
    return std::nullopt;
  }
  const std::size_t host_end = std::min(text.find_first_of("/?#", at), text.size());
  const std::string_view host = text.substr(at, host_end - at);
  if (!is_plain_host(host)) return std::nullopt;
  const std::size_t path_end = std::min(text.find_first_of("?#", host_end), text.size());
  const std::string_view path = text.substr(host_end, path_end - host_end);
  for (char c : path) {
    if (!keeps_url_byte(c, true)) return std::nullopt;
  }
  // Segment by segment: "." and ".." would be removed.
  for (std::size_t i = 0; i < path.size();) {
    const std::size_t next = std::min(path.find('/', i + 1), path.size());
    const std::string_view segment = path.substr(i + 1, next - i - 1);
    if (segment == "." || segment == "..") return std::nullopt;
    i = next;
  }
  // The query or fragment after its '?' or '#'; a query followed by a
  // fragment takes the full parser.
  const std::string_view rest = text.substr(path_end);
  for (std::size_t i = 1; i < rest.size(); ++i) {
    if (!keeps_url_byte(rest[i], false)) return std::nullopt;
  }
  PlainUrl out{std::string(text.substr(0, host_end)), std::string(host)};
  out.href.append(path.empty() ? std::string_view("/") : path);
  out.href.append(rest);
  return out;
}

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
  Members in(element);
  const Json& detail = in["detail"];
  auto title = clean_card_text(in["title"], 90);
  if (!title) return std::nullopt;
  Object item;
  append_text(item, "detail", detail, 160);
  append(item, "title", std::move(*title));
  return object_of(std::move(item));
}

std::optional<Json> read_card_fact(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  Members in(element);
  auto label = clean_card_text(in["label"], 40);
  if (!label) return std::nullopt;
  auto value = clean_card_text(in["value"], 90);
  if (!value) return std::nullopt;
  Object fact;
  append(fact, "label", std::move(*label));
  append(fact, "value", std::move(*value));
  return object_of(std::move(fact));
}

std::optional<Json> read_card_team(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  Members in(element);
  const Json& color = in["color"];
  const Json& home = in["home"];
  auto name = clean_card_text(in["name"], 60);
  if (!name) return std::nullopt;
  const Json& record = in["record"];
  const Json& score = in["score"];
  const Json& short_name = in["short"];
  Object team;
  if (auto hex = team_color(color)) append(team, "color", std::move(*hex));
  if (home.is_boolean()) append(team, "home", home);
  append(team, "name", std::move(*name));
  append_text(team, "record", record, 16);
  if (auto digits = team_score(score)) append(team, "score", std::move(*digits));
  append_text(team, "short", short_name, 5);
  return object_of(std::move(team));
}

std::optional<Json> read_card_day(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  Members in(element);
  const Json& condition = in["condition"];
  const Json& high = in["high"];
  const Json& icon = in["icon"];
  auto label = clean_card_text(in["label"], 16);
  if (!label) return std::nullopt;
  const Json& low = in["low"];
  Object day;
  append_text(day, "condition", condition, 60);
  append_number(day, "high", high);
  append_icon(day, icon);
  append(day, "label", std::move(*label));
  append_number(day, "low", low);
  return object_of(std::move(day));
}

std::optional<Json> read_card_source(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  Members in(element);
  const Json& title_value = in["title"];
  const Json& url_value = in["url"];
  if (!url_value.is_string()) return std::nullopt;
  const std::string_view text = core::trim(url_value.get_ref<const std::string&>());
  if (text.size() > kCardSourceUrlBytes) return std::nullopt;
  std::string href;
  std::string host;
  if (auto plain = plain_http_url(text)) {
    href = std::move(plain->href);
    host = std::move(plain->host);
  } else {
    const auto url = http::parse_whatwg_url(text);
    if (!url || (url->scheme != "http" && url->scheme != "https") || !url->host) return std::nullopt;
    // A link shown to the client never carries credentials.
    if (url->has_credentials()) return std::nullopt;
    href = url->href();
    host = url->hostname();
  }
  Object source;
  if (auto cleaned = clean_card_text(title_value, 80)) {
    append(source, "title", std::move(*cleaned));
  } else {
    append(source, "title", std::move(host));
  }
  append(source, "url", std::move(href));
  return object_of(std::move(source));
}

std::optional<Json> build_quick_card(const Json& value) {
  Members in(value);
  const Json& facts = in["facts"];
  const Json& items = in["items"];
  const Json& kind_value = in["kind"];
  const CardInput input{facts,          items,       kind_value,  in["sources"], in["sports"],
                        in["subtitle"], in["summary"], in["title"], in["weather"]};
  if (!kind_value.is_string() || !known_card_kind(kind_value.get_ref<const std::string&>())) return std::nullopt;
  std::string_view kind = kind_value.get_ref<const std::string&>();
  auto title = clean_card_text(input.title, kCardTitleBytes);
  if (!title) return std::nullopt;
  auto subtitle = clean_card_text(input.subtitle, kCardSubtitleBytes);
  auto summary = clean_card_text(input.summary, kCardSummaryBytes);
  auto content = kind_content(kind, input);
  if (!content) {
    if (!summary) return std::nullopt;
    kind = "summary";
  }
  auto sources = read_card_list(input.sources, kCardMaxSources, read_card_source);

  // The card's keys in byte order: facts, items, kind, sources, sports,
  // subtitle, summary, title, weather.
  Object card;
  if (content && content->first < "kind") append(card, content->first, std::move(content->second));
  append(card, "kind", std::string(kind));
  if (sources) append(card, "sources", std::move(*sources));
  if (content && content->first == "sports") append(card, "sports", std::move(content->second));
  if (subtitle) append(card, "subtitle", std::move(*subtitle));
  if (summary) append(card, "summary", std::move(*summary));
  append(card, "title", std::move(*title));
  if (content && content->first == "weather") append(card, "weather", std::move(content->second));
  return object_of(std::move(card));
}

}  // namespace
}  // namespace ombrel::fuzz_oracle
