#pragma once

// Screen cards of a voice call. The profile's quick worker writes free-form
// JSON; build_quick_card keeps only the known kinds and keys, cleans and
// bounds every text and count, checks numbers, colours, icons and links,
// and falls back to a plain summary card (or none) when the kind's own
// content is unusable. Every object it builds keeps its keys in byte order.

#include <optional>
#include <string>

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

// The card of a worker's "card" value (JSON null when it sent none), or
// nothing when the value makes no usable card. Never fails.
std::optional<nlohmann::json> build_quick_card(const nlohmann::json& value);

// A number shown on a card: a JSON number, or a text holding a decimal
// number; |x| < 10,000 before rounding; rounded to one decimal (half away
// from zero) and always a float (21 gives 21.0).
std::optional<nlohmann::json> card_number(const nlohmann::json& value);

// The element readers: one array element in, the cleaned element or nothing
// out (a non-object element is nothing).
std::optional<nlohmann::json> read_card_item(const nlohmann::json& element);
std::optional<nlohmann::json> read_card_fact(const nlohmann::json& element);
std::optional<nlohmann::json> read_card_team(const nlohmann::json& element);
std::optional<nlohmann::json> read_card_day(const nlohmann::json& element);
// An absolute http or https link without user name or password, at most
// 600 bytes once trimmed, in its normalised form; the title falls back to
// the link's host.
std::optional<nlohmann::json> read_card_source(const nlohmann::json& element);

}  // namespace ombrel::voice
