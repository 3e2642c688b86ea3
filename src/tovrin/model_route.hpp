#pragma once

// Which provider and model a chat run uses. The agent platform records the
// model and billing provider it actually used per native session (state.db),
// the profile's config.yaml names a default, and a chat session can carry an
// override; routes combine them field by field. Also the two pieces of the
// model catalogue that come from a profile's configuration: the fallback
// catalogue and the annotation of a profile that sends its requests to an
// endpoint of its own.
//
// Everything here reads the platform's files afresh, never writes and never
// fails: what cannot be read counts as absent. The database is opened
// read-only with a 5 s busy timeout, so callers on the asynchronous runtime
// run these on the blocking pool, and never while holding the store lock.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tovrin/layout.hpp"

namespace ombrel::core {
class DiagOutput;
}

namespace ombrel::tovrin {

// 1 to 128 bytes of ASCII letters, digits and "+-./:@_": the provider and
// model names the launch may pass on to the agent platform.
bool is_valid_route_identifier(std::string_view text);

// Both texts trimmed and never blank: a blank value is absent.
struct ModelRoute {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  friend bool operator==(const ModelRoute&, const ModelRoute&) = default;
};

// model.provider and model.default of the profile's config.yaml (line scan);
// an oversized file is said on `diag`.
ModelRoute read_profile_config_route(const Layout& layout, std::string_view profile, const core::DiagOutput& diag);

// The billing provider (or the provider its base URL names) and the model of
// one native session, from <profile home>/state.db.
ModelRoute read_native_session_billing(std::string_view profile_home, const std::optional<std::string>& session_id);

// Per field: the native session's billing, else the given value, else the
// profile's configuration (read as read_profile_config_route reads it).
ModelRoute resolve_session_model_route(const Layout& layout, const std::optional<std::string>& provider,
                                       const std::optional<std::string>& model, std::string_view profile,
                                       const std::optional<std::string>& session_id, const core::DiagOutput& diag);

// The catalogue offered when the platform's own cannot be had: the
// configured provider with its default model, or nothing ("unavailable").
// An oversized config.yaml is said on `diag`.
nlohmann::json read_profile_model_config(const Layout& layout, const std::optional<std::string>& profile,
                                         std::string_view error, const core::DiagOutput& diag);

inline constexpr std::string_view kRouteConfigUnreadable =
    "Profile config could not be read; model route cannot be verified.";
inline constexpr std::string_view kRouteConfigInvalidYaml =
    "Profile config is invalid YAML; model route cannot be verified.";
inline constexpr std::string_view kRouteInvalidEndpoint = "configured endpoint (invalid URL)";

// Adds "route" {"endpoint", "override": true, "provider"} to the catalogue
// when the profile's model.base_url names an endpoint, or "source" and
// "error" when its configuration cannot be checked; leaves it unchanged for
// a profile without configuration or without a base URL.
void read_profile_model_route(const Layout& layout, nlohmann::json& catalogue, std::string_view profile);

}  // namespace ombrel::tovrin
