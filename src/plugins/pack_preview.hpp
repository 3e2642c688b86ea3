#pragma once

// The plugin pack preview: an offered pack (an HTTPS address or uploaded
// content) is only classified. The installed platform prints packs as rich
// text or YAML alone, which this service will not parse into a browser
// contract, so the preview is a fixed "not supported" answer: nothing is
// fetched, read, unpacked or run.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/codec.hpp"
#include "plugins/control.hpp"

namespace ombrel::plugins {

inline constexpr std::size_t kMaxPackSourceBytes = 2'048;
inline constexpr std::size_t kMaxPackContentBytes = 1'048'576;
inline constexpr std::string_view kPackInputTooLarge = "plugin pack preview input exceeds the read-only size limit";
inline constexpr std::string_view kPackProvideSource = "Provide an HTTPS pack URL or uploaded pack content.";
inline constexpr std::string_view kPackHttpsOnly =
    "Only HTTPS URLs or uploads are accepted; local paths and other URL schemes are forbidden.";
inline constexpr std::string_view kPackNoStructuredOutput =
    "Installed Tovrin exposes only Rich/YAML pack output; Ombrel will not parse prose or YAML into a browser "
    "contract.";
inline constexpr std::string_view kPackNothingChanged =
    "No files, config, consent, dependencies, skills, or plugins were changed.";
inline constexpr std::string_view kPackPreviewUnavailable =
    "Pack preview stays unavailable until Tovrin exposes schema-versioned JSON.";

// Body of POST /api/plugins/pack/preview; `content` may be null.
struct PluginPackPreviewRequest {
  std::string source;
  std::optional<std::string> content;
};

struct PluginPackPreviewReply {
  std::string schema_version{kPluginsSchemaVersion};
  std::string generated_at;
  bool read_only = true;
  bool supported = false;
  std::string source_kind;
  std::optional<std::string> resolved_repo;  // always null
  std::optional<std::string> subdir;         // always null
  std::optional<std::string> exact_sha;      // always null
  std::vector<std::string> capabilities;     // always empty
  nlohmann::json config_seed = {{"state", "withheld_until_structured_runtime_contract"}};
  std::vector<std::string> dependencies;  // always empty
  std::vector<std::string> validation_errors;
  std::vector<std::string> limitations{std::string(kPackNothingChanged), std::string(kPackPreviewUnavailable)};
};

// Whether the trimmed source or the content is over its byte limit.
bool pack_input_too_large(std::string_view trimmed_source, const std::optional<std::string>& content);

// The preview of an offered pack (size already checked); generated_at is the
// caller's.
PluginPackPreviewReply classify_plugin_pack(std::string_view trimmed_source, const std::optional<std::string>& content);

}  // namespace ombrel::plugins

OMBREL_JSON_DECLARE_CODEC(ombrel::plugins::PluginPackPreviewRequest);
OMBREL_JSON_DECLARE_CODEC(ombrel::plugins::PluginPackPreviewReply);
