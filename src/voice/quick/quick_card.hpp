#pragma once

// Screen cards of a voice call. The profile's quick worker writes free-form
// JSON; build_quick_card reads the card straight from the worker's text,
// keeps only the known kinds and keys, cleans and bounds every text and
// count, checks numbers, colours, icons and links, and falls back to a plain
// summary card (or none) when the kind's own content is unusable. Every
// object it builds keeps its keys in byte order.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ombrel::voice {

// Counts and byte limits of a card.
inline constexpr std::size_t kCardTitleBytes = 90;
inline constexpr std::size_t kCardSubtitleBytes = 120;
inline constexpr std::size_t kCardSummaryBytes = 420;
inline constexpr std::size_t kCardMaxItems = 8;
inline constexpr std::size_t kCardMaxFacts = 8;
inline constexpr std::size_t kCardMaxTeams = 2;
inline constexpr std::size_t kCardMaxDays = 7;
inline constexpr std::size_t kCardMaxSources = 4;
inline constexpr std::size_t kCardSourceUrlBytes = 600;

// The card of a worker's "card" member, given as the JSON text the worker
// wrote, or nothing when the text is no JSON value (bad syntax, text that is
// not UTF-8, nesting past the reader's limit) or makes no usable card. A
// member name given twice counts with its last value. Never fails.
//
// Card numbers are JSON numbers or texts holding a decimal number, |x| <
// 10,000 before rounding, rounded to one decimal (half away from zero) and
// always written as floats (21 gives 21.0). A source link is an absolute
// http or https link without user name or password, at most 600 bytes once
// trimmed, in its normalised form; its title falls back to the link's host.
std::optional<nlohmann::json> build_quick_card(std::string_view card_text);

// A quick worker's reply with its card left as the worker wrote it, so the
// card is read once, by build_quick_card.
struct QuickReply {
  // The reply without its "card" member: an object, unless the worker sent
  // another kind of value.
  nlohmann::json value;
  // The JSON text of the "card" member (its last one), when there is one.
  std::optional<std::string> card;
};

// The reply in a worker's line, or nothing when the line is no JSON value.
std::optional<QuickReply> read_quick_reply(std::string_view line);

}  // namespace ombrel::voice
