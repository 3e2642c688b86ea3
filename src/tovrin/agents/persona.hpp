#pragma once

// Persona files (SOUL.md) are written by hand and sometimes hold keys,
// tokens or passwords. Before a persona is stored in an agent's metadata
// every recognised secret becomes "[REDACTED]" and every private-key block
// one "[REDACTED PRIVATE KEY BLOCK]" line. The masking is line-oriented and
// self-contained; it does not use the redaction registry.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ombrel::tovrin {

// Byte offsets into one line, on character boundaries.
struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

std::string mask_soul_text(std::string_view text);

// One line (without its ending) with its secrets replaced.
std::string mask_soul_line(std::string_view line);

// Value spans of secret assignments ("api key: ...", "password=..."), in
// the order of their separators.
std::vector<Span> find_secret_assignments(std::string_view line);
std::optional<Span> secret_value_span(std::string_view line, std::size_t position);
std::optional<Span> authorization_value_span(std::string_view line, std::size_t position, bool exact_key);
// Maximal runs of ASCII letters, digits and "+-./=_".
std::vector<Span> split_token_spans(std::string_view line);
// The credentials that follow a "bearer" or "basic" token, except those
// already inside `covered`.
std::vector<Span> next_auth_scheme_token(std::string_view line, const std::vector<Span>& tokens,
                                         const std::vector<Span>& covered);
bool looks_like_jwt(std::string_view token);

// Stored metadata with "soul_md" replaced by {"content": masked SOUL.md,
// "filename": "SOUL.md"} when `soul_text` (the file as read) is given;
// metadata that is not an object is dropped. None when no key remains.
std::optional<nlohmann::json> refresh_agent_metadata_with(std::optional<nlohmann::json> stored,
                                                          const std::optional<std::string>& masked_soul);
// The two halves of the above: the "soul_md" member made from the masked
// text (none without one), then the stored metadata with it put in place.
std::optional<nlohmann::json> soul_md_metadata_member(const std::optional<std::string>& masked_soul);
std::optional<nlohmann::json> refresh_agent_metadata_member(std::optional<nlohmann::json> stored,
                                                            std::optional<nlohmann::json> soul_md);
// The same reading <profile_dir>/SOUL.md (unreadable: no "soul_md").
std::optional<nlohmann::json> refresh_agent_metadata(std::optional<nlohmann::json> stored,
                                                     std::string_view profile_dir);

// The largest profile SOUL.md read. Persona files have no size rule of
// their own; this only keeps a runaway file from being read into memory
// whole.
inline constexpr std::size_t kSoulReadLimit = 64 * 1024 * 1024;

// SOUL.md as UTF-8 text; none when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_soul_md(std::string_view dir);

}  // namespace ombrel::tovrin
