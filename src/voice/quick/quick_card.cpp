#include "voice/quick/quick_card.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/text/text.hpp"
#include "http/url/whatwg_url.hpp"
#include "json/error.hpp"
#include "json/reader.hpp"
#include "voice/voice_places.hpp"

namespace ombrel::voice {

namespace {

using Json = nlohmann::json;
using Object = Json::object_t;
using json::Reader;

constexpr std::array<std::string_view, 9> kIconWords = {"sun",  "partly", "cloud", "rain", "storm",
                                                        "snow", "fog",    "wind",  "night"};
constexpr double kCardNumberBound = 10000.0;
constexpr std::uint64_t kScoreBound = 10000;

// What the card keeps of an object or array member, read in place in the
// same pass: `read` stands at the opening byte `opens` and consumes the
// whole container. Nothing when it is unusable.
struct Content {
  char opens = '\0';
  std::optional<Json> (*read)(Reader&) = nullptr;
};

// The members a reader looks for in one kind of object, and for each the
// content read in place, if any.
template <std::size_t N>
struct Shape {
  std::array<std::string_view, N> names;
  std::array<Content, N> contents{};
};

// One member of a worker's object as the text holds it. Scalars are decoded
// where they stand (a string without escapes stays a view into the text);
// an object or array is read into its content in the same pass, or skipped
// (still checked) when the card takes nothing from it. A card takes a small
// part of what the worker wrote, so nothing else is ever allocated.
struct Field {
  enum class Type : std::uint8_t { missing, other, boolean, number, string, object, array };
  Type type = Type::missing;
  bool flag = false;
  json::Number number;
  // A string's content: into the text, or into `buffer` when it held escapes.
  std::string_view text;
  std::string buffer;
  std::optional<Json> content;

  bool is(Type t) const { return type == t; }
};

using Type = Field::Type;

void read_field(Reader& r, Field& f, const Content& content) {
  f.content.reset();
  const int next = r.peek();
  if (content.read != nullptr && next == content.opens) {
    f.type = next == '[' ? Type::array : Type::object;
    f.content = content.read(r);
    return;
  }
  switch (next) {
    case '"':
      f.type = Type::string;
      f.text = r.read_string_view(f.buffer);
      return;
    case '{':
      f.type = Type::object;
      r.skip_value();
      return;
    case '[':
      f.type = Type::array;
      r.skip_value();
      return;
    case 't':
    case 'f':
      f.type = Type::boolean;
      f.flag = r.read_true_false();
      return;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      f.type = Type::number;
      f.number = r.read_number();
      return;
    default:
      // null, or a fault the reader reports.
      f.type = Type::other;
      r.skip_value();
  }
}

// The object ahead, each member named in the shape read into the field of
// the same place (a name given twice keeps its last value); every other
// member is skipped, though still checked.
template <std::size_t N>
void read_fields(Reader& r, const Shape<N>& shape, std::array<Field, N>& fields) {
  r.enter_object();
  std::string key_buffer;
  for (bool first = true; r.next_member(first); first = false) {
    const std::string_view key = r.read_string_view(key_buffer);
    r.read_colon();
    const auto at = std::ranges::find(shape.names, key);
    if (at == shape.names.end()) {
      r.skip_value();
    } else {
      const auto i = static_cast<std::size_t>(at - shape.names.begin());
      read_field(r, fields[i], shape.contents[i]);
    }
  }
  r.leave_object();
}

// Every object here is built in ascending key order, so each member goes in
// at the end without a search; a member out of order would still land in
// its place.
void append(Object& out, std::string_view key, Json value) {
  out.emplace_hint(out.end(), std::piecewise_construct, std::forward_as_tuple(key),
                   std::forward_as_tuple(std::move(value)));
}

Json object_of(Object members) { return Json(std::move(members)); }

std::optional<std::string> card_text(const Field& value, std::size_t max_bytes) {
  if (!value.is(Type::string)) return std::nullopt;
  return clean_card_string(value.text, max_bytes);
}

void append_text(Object& out, std::string_view key, const Field& value, std::size_t max_bytes) {
  if (auto text = card_text(value, max_bytes)) append(out, key, std::move(*text));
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

double double_of(const json::Number& n) {
  switch (n.kind) {
    case json::Number::Kind::unsigned_integer:
      return static_cast<double>(n.u);
    case json::Number::Kind::signed_integer:
      return static_cast<double>(n.i);
    case json::Number::Kind::floating:
      break;
  }
  return n.f;
}

std::optional<Json> card_number(const Field& value) {
  std::optional<double> x;
  if (value.is(Type::number)) {
    x = double_of(value.number);
  } else if (value.is(Type::string)) {
    x = number_of_text(value.text);
  }
  // NaN fails the comparison as well.
  if (!x || !(std::fabs(*x) < kCardNumberBound)) return std::nullopt;
  return Json(std::round(*x * 10.0) / 10.0);
}

void append_number(Object& out, std::string_view key, const Field& value) {
  if (auto number = card_number(value)) append(out, key, std::move(*number));
}

// Copies a text only when it is exactly one of `allowed`.
template <std::size_t N>
void append_choice(Object& out, std::string_view key, const Field& value,
                   const std::array<std::string_view, N>& allowed) {
  if (!value.is(Type::string)) return;
  if (std::ranges::find(allowed, value.text) != allowed.end()) append(out, key, std::string(value.text));
}

void append_icon(Object& out, const Field& value) { append_choice(out, "icon", value, kIconWords); }

// Up to `max_kept` valid elements of the array ahead, in order; invalid
// elements (a non-object one among them) do not count towards the maximum.
// `read` reads one object element. The elements past the maximum are
// skipped, though still checked.
template <class ReadElement>
std::optional<Json> read_card_list(Reader& r, std::size_t max_kept, ReadElement read) {
  r.enter_array();
  Json::array_t kept;
  for (bool first = true; r.next_element(first); first = false) {
    if (kept.size() >= max_kept || r.peek() != '{') {
      r.skip_value();
      continue;
    }
    if (auto cleaned = read(r)) {
      if (kept.empty()) kept.reserve(max_kept);
      kept.push_back(std::move(*cleaned));
    }
  }
  r.leave_array();
  if (kept.empty()) return std::nullopt;
  return Json(std::move(kept));
}

std::optional<std::string> team_score(const Field& value) {
  if (auto text = card_text(value, 8)) return text;
  // The reader gives every non-negative integer as unsigned.
  if (value.is(Type::number) && value.number.kind == json::Number::Kind::unsigned_integer &&
      value.number.u < kScoreBound) {
    return std::to_string(value.number.u);
  }
  return std::nullopt;
}

std::optional<std::string> team_color(const Field& value) {
  if (!value.is(Type::string)) return std::nullopt;
  const std::string_view text = core::trim(value.text);
  if (text.size() != 7 || text.front() != '#') return std::nullopt;
  for (char c : text.substr(1)) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::nullopt;
  }
  return core::ascii_lower(text);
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

// The element readers: the reader stands at an object element of the
// worker's array; the cleaned element, or nothing.

constexpr Shape<2> kItemShape{{"detail", "title"}};

std::optional<Json> read_card_item(Reader& r) {
  std::array<Field, 2> in;
  read_fields(r, kItemShape, in);
  const auto& [detail, title_in] = in;
  auto title = card_text(title_in, 90);
  if (!title) return std::nullopt;
  Object item;
  append_text(item, "detail", detail, 160);
  append(item, "title", std::move(*title));
  return object_of(std::move(item));
}

constexpr Shape<2> kFactShape{{"label", "value"}};

std::optional<Json> read_card_fact(Reader& r) {
  std::array<Field, 2> in;
  read_fields(r, kFactShape, in);
  const auto& [label_in, value_in] = in;
  auto label = card_text(label_in, 40);
  if (!label) return std::nullopt;
  auto value = card_text(value_in, 90);
  if (!value) return std::nullopt;
  Object fact;
  append(fact, "label", std::move(*label));
  append(fact, "value", std::move(*value));
  return object_of(std::move(fact));
}

constexpr Shape<6> kTeamShape{{"color", "home", "name", "record", "score", "short"}};

std::optional<Json> read_card_team(Reader& r) {
  std::array<Field, 6> in;
  read_fields(r, kTeamShape, in);
  const auto& [color, home, name_in, record, score, short_name] = in;
  auto name = card_text(name_in, 60);
  if (!name) return std::nullopt;
  Object team;
  if (auto hex = team_color(color)) append(team, "color", std::move(*hex));
  if (home.is(Type::boolean)) append(team, "home", home.flag);
  append(team, "name", std::move(*name));
  append_text(team, "record", record, 16);
  if (auto digits = team_score(score)) append(team, "score", std::move(*digits));
  append_text(team, "short", short_name, 5);
  return object_of(std::move(team));
}

constexpr Shape<5> kDayShape{{"condition", "high", "icon", "label", "low"}};

std::optional<Json> read_card_day(Reader& r) {
  std::array<Field, 5> in;
  read_fields(r, kDayShape, in);
  const auto& [condition, high, icon, label_in, low] = in;
  auto label = card_text(label_in, 16);
  if (!label) return std::nullopt;
  Object day;
  append_text(day, "condition", condition, 60);
  append_number(day, "high", high);
  append_icon(day, icon);
  append(day, "label", std::move(*label));
  append_number(day, "low", low);
  return object_of(std::move(day));
}

constexpr Shape<2> kSourceShape{{"title", "url"}};

std::optional<Json> read_card_source(Reader& r) {
  std::array<Field, 2> in;
  read_fields(r, kSourceShape, in);
  const auto& [title_in, url_in] = in;
  if (!url_in.is(Type::string)) return std::nullopt;
  const std::string_view text = core::trim(url_in.text);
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
  if (auto cleaned = card_text(title_in, 80)) {
    append(source, "title", std::move(*cleaned));
  } else {
    append(source, "title", std::move(host));
  }
  append(source, "url", std::move(href));
  return object_of(std::move(source));
}

// The lists, each read where it stands.
std::optional<Json> items_at(Reader& r) { return read_card_list(r, kCardMaxItems, read_card_item); }
std::optional<Json> facts_at(Reader& r) { return read_card_list(r, kCardMaxFacts, read_card_fact); }
std::optional<Json> teams_at(Reader& r) { return read_card_list(r, kCardMaxTeams, read_card_team); }
std::optional<Json> days_at(Reader& r) { return read_card_list(r, kCardMaxDays, read_card_day); }
std::optional<Json> sources_at(Reader& r) { return read_card_list(r, kCardMaxSources, read_card_source); }

// The worker's "sports" object; nothing without a valid team.
constexpr Shape<7> kSportsShape{{"broadcast", "detail", "league", "status", "teams", "venue", "when"},
                                {{{}, {}, {}, {}, {'[', teams_at}, {}, {}}}};

std::optional<Json> sports_at(Reader& r) {
  std::array<Field, 7> in;
  read_fields(r, kSportsShape, in);
  auto& [broadcast, detail, league, status, teams, venue, when] = in;
  if (!teams.content) return std::nullopt;
  Object sports;
  append_text(sports, "broadcast", broadcast, 40);
  append_text(sports, "detail", detail, 60);
  append_text(sports, "league", league, 40);
  append_choice(sports, "status", status, std::array<std::string_view, 3>{"live", "final", "upcoming"});
  append(sports, "teams", std::move(*teams.content));
  append_text(sports, "venue", venue, 80);
  append_text(sports, "when", when, 80);
  return object_of(std::move(sports));
}

// The worker's "now" object: nothing unless one of its three keys is valid.
constexpr Shape<3> kNowShape{{"condition", "icon", "temp"}};

std::optional<Json> now_at(Reader& r) {
  std::array<Field, 3> in;
  read_fields(r, kNowShape, in);
  const auto& [condition, icon, temp] = in;
  Object now;
  append_text(now, "condition", condition, 40);
  append_icon(now, icon);
  append_number(now, "temp", temp);
  if (now.empty()) return std::nullopt;
  return object_of(std::move(now));
}

// The worker's "weather" object; usable only with "now" or "days".
constexpr Shape<6> kWeatherShape{{"days", "high", "location", "low", "now", "unit"},
                                 {{{'[', days_at}, {}, {}, {}, {'{', now_at}, {}}}};

std::optional<Json> weather_at(Reader& r) {
  std::array<Field, 6> in;
  read_fields(r, kWeatherShape, in);
  auto& [days, high, location, low, now, unit] = in;
  if (!days.content && !now.content) return std::nullopt;
  Object weather;
  if (days.content) append(weather, "days", std::move(*days.content));
  append_number(weather, "high", high);
  append_text(weather, "location", location, 80);
  append_number(weather, "low", low);
  if (now.content) append(weather, "now", std::move(*now.content));
  append_choice(weather, "unit", unit, std::array<std::string_view, 2>{"F", "C"});
  return object_of(std::move(weather));
}

// The worker's card members the card is built from. Each kind's content is
// read where it stands, whatever the kind turns out to be (a worker sends
// the content of its own kind only, as a rule).
constexpr Shape<9> kCardShape{
    {"facts", "items", "kind", "sources", "sports", "subtitle", "summary", "title", "weather"},
    {{{'[', facts_at}, {'[', items_at}, {}, {'[', sources_at}, {'{', sports_at}, {}, {}, {}, {'{', weather_at}}}};
using CardFields = std::array<Field, 9>;

// The kind's own content and the card key it goes under; nothing when it is
// unusable (a summary card has none).
std::optional<std::pair<std::string_view, Json>> kind_content(std::string_view kind, CardFields& card) {
  auto& [facts, items, kind_in, sources, sports, subtitle, summary, title, weather] = card;
  Field* content = nullptr;
  std::string_view key;
  if (kind == "list") {
    key = "items";
    content = &items;
  } else if (kind == "facts") {
    key = "facts";
    content = &facts;
  } else if (kind == "sports") {
    key = "sports";
    content = &sports;
  } else if (kind == "weather") {
    key = "weather";
    content = &weather;
  }
  if (content == nullptr || !content->content) return std::nullopt;
  return std::pair{key, std::move(*content->content)};
}

bool known_card_kind(std::string_view kind) {
  return kind == "list" || kind == "facts" || kind == "sports" || kind == "weather" || kind == "summary";
}

// The card of the members read from a whole text the reader has checked.
std::optional<Json> card_of(CardFields& in) {
  auto& [facts, items, kind_in, sources, sports, subtitle_in, summary_in, title_in, weather] = in;
  if (!kind_in.is(Type::string) || !known_card_kind(kind_in.text)) return std::nullopt;
  std::string_view kind = kind_in.text;
  auto title = card_text(title_in, kCardTitleBytes);
  if (!title) return std::nullopt;
  auto subtitle = card_text(subtitle_in, kCardSubtitleBytes);
  auto summary = card_text(summary_in, kCardSummaryBytes);
  auto content = kind_content(kind, in);
  if (!content) {
    if (!summary) return std::nullopt;
    kind = "summary";
  }

  // The card's keys in byte order: facts, items, kind, sources, sports,
  // subtitle, summary, title, weather.
  Object card;
  if (content && content->first < "kind") append(card, content->first, std::move(content->second));
  append(card, "kind", std::string(kind));
  if (sources.content) append(card, "sources", std::move(*sources.content));
  if (content && content->first == "sports") append(card, "sports", std::move(content->second));
  if (subtitle) append(card, "subtitle", std::move(*subtitle));
  if (summary) append(card, "summary", std::move(*summary));
  append(card, "title", std::move(*title));
  if (content && content->first == "weather") append(card, "weather", std::move(content->second));
  return object_of(std::move(card));
}

// The members of a reply object: all but "card" as values, the card as the
// text it spans (a name given twice keeps its last value).
void read_reply_members(Reader& r, std::string_view line, QuickReply& reply) {
  reply.value = Json::object();
  auto& members = reply.value.get_ref<Object&>();
  r.enter_object();
  std::string key;
  for (bool first = true; r.next_member(first); first = false) {
    r.read_string(key);
    r.read_colon();
    if (key == "card") {
      const auto span = r.capture_value();
      reply.card.emplace(line.substr(span.begin, span.end - span.begin));
      continue;
    }
    auto member = members.try_emplace(members.end(), std::move(key));
    key = std::string();
    r.read_value(member->second);
  }
  r.leave_object();
}

}  // namespace

std::optional<Json> build_quick_card(std::string_view card_text) {
  try {
    Reader r(card_text);
    CardFields in;
    if (r.peek() == '{') {
      read_fields(r, kCardShape, in);
    } else {
      r.skip_value();
    }
    // A text that does not read whole as a JSON value makes no card, even
    // when the part read so far would.
    r.finish();
    return card_of(in);
  } catch (const json::detail::Failure&) {
    return std::nullopt;
  }
}

std::optional<QuickReply> read_quick_reply(std::string_view line) {
  QuickReply reply;
  try {
    Reader r(line);
    if (r.peek() == '{') {
      read_reply_members(r, line, reply);
    } else {
      r.read_value(reply.value);
    }
    r.finish();
  } catch (const json::detail::Failure&) {
    return std::nullopt;
  }
  return reply;
}

}  // namespace ombrel::voice
