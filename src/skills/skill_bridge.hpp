#pragma once

// The platform's own answer to "which skills does this profile have": a
// short script of ours, run with the platform's interpreter and modules, so
// the platform's resolution rules apply unchanged. Run by tovrin::run_script
// (5 seconds, 1 MiB per stream: more is no answer); its child gets a cleared
// environment of five variables, so no secret of the service reaches it.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time/clock.hpp"
#include "core/error.hpp"
#include "core/service_context.hpp"
#include "json/codec.hpp"
#include "store/service.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::skills {

struct EffectiveSkillSummary {
  std::string name;
  std::string description;
  std::string category;
  // "project", "local", another provenance label, "external", "plugin" or
  // "unknown".
  std::string source;
  std::string profile;
  std::uint64_t precedence = 0;
  // "available", "ambiguous" or "unavailable".
  std::string availability;
};

inline constexpr std::chrono::seconds kSkillBridgeTimeout{5};
inline constexpr std::size_t kSkillBridgeOutputLimit = 1'048'576;

inline constexpr std::string_view kSelectedProfileUnavailable = "Selected profile is unavailable";
inline constexpr std::string_view kProfileCwdUnavailable = "Native profile CWD is unavailable";
inline constexpr std::string_view kInterpreterUnavailable = "Native Tovrin interpreter is unavailable";
inline constexpr std::string_view kResolverUnavailable = "Native skill resolver unavailable";
inline constexpr std::string_view kResolverInvalidContract = "Native skill resolver returned an invalid contract";

// The platform's interpreter for the skills bridge
// (tovrin::skills_interpreter_in); 503 when there is none.
core::Result<std::string> resolve_skill_bridge_python(std::string_view home);

// The working folder configured as `terminal.cwd` in <profile_home>/config.yaml:
// an absolute path ("~/" expands to `home`) naming an existing folder; none
// otherwise (a relative value is never resolved). Blocks on file reads.
std::optional<std::string> configured_skill_cwd(std::string_view profile_home, std::string_view home);

// The script's standard output as its list: one JSON array (white space
// around it allowed) of objects holding each of the seven keys exactly once
// with their types; other keys are ignored. Anything else is 502.
core::Result<std::vector<EffectiveSkillSummary>> read_skill_bridge_output(std::string_view output);

struct SkillBridge {
  store::StoreServicePtr store;
  std::shared_ptr<const tovrin::Layout> layout;
  // OMBREL_TEST_DURATION_SCALE: shortens the 5-second bound.
  double duration_scale = 1.0;
  // The bound's clock; required.
  core::Clock* clock = nullptr;
  // Where the profile's files are prepared; required.
  core::BlockingPool* pool = nullptr;
};

// The effective skills of `agent_id` (none: the default agent) in the order
// the platform lists them. 400 for a name that is no agent identifier, 404
// for an agent the store does not know (checked before any file is touched)
// or a missing profile folder, 503/502/504 when the script cannot answer.
boost::asio::awaitable<core::Result<std::vector<EffectiveSkillSummary>>> run_skill_surface_bridge(
    std::optional<std::string> agent_id, const SkillBridge& bridge);

}  // namespace ombrel::skills

OMBREL_JSON_DECLARE_CODEC(ombrel::skills::EffectiveSkillSummary);
