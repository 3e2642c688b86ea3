#pragma once

// Which native session, provider and model a chat turn runs with, and the
// turns refused before anything starts: a Bot Chat session's first send, a
// model the agent's catalogue does not offer, and Quick Conversations on a
// Codex app-server runtime. Also what the run takes from the launch context
// the send path registered (reasoning effort, the context text) and the
// agent's label for the supervision's messages. The same rules hold for both
// transports.

#include <cstdint>
#include <ctime>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "chat/send/send_context.hpp"
#include "core/time/clock.hpp"
#include "core/service_context.hpp"
#include "records/work/chat.hpp"
#include "runs/launch/launch_records.hpp"
#include "store/handle.hpp"
#include "tovrin/model_route.hpp"

namespace ombrel::chat {

// What the send path registered for a run: provider, model, reasoning
// (reasoning_level), the context text (location_note) and the Quick
// Conversations flag, which the launch does not read.
using LaunchContext = VoiceLaunchSettings;

inline constexpr std::string_view kBotChatRegistryFeature = "tovrin.bot-chat.hidden-registry.v1";
inline constexpr std::string_view kQuickConversationsCodexRuntimeMessage =
    "Quick Conversations is unavailable for the configured Codex app-server runtime. Turn off Quick Conversations to "
    "send in normal mode.";

// The trimmed display name, else the trimmed agent id, with its first
// character upper-cased (full mapping: "ß" gives "SS"); "Agent" when both
// are blank.
std::string agent_display_label(const std::optional<std::string>& display_name, std::string_view agent_id);

// The session's source begins with "voice-coordinator:".
bool as_voice_coordinator_session(const records::Session& session);

// None when `flag` is set and `reference` is present and equal byte for byte.
std::optional<std::string> drop_if_equal(std::optional<std::string> text, bool flag,
                                         const std::optional<std::string>& reference);

// The requested id, trimmed, when the profile still holds that native
// session; none for a blank id, and none with a "[chat-stale-resume]" line
// to `diag` for a missing one. Reads the platform's files: run it on the
// blocking pool.
std::optional<std::string> resolve_stale_resume_session(std::string_view agent_id, std::string_view profile_home,
                                                        const std::optional<std::string>& requested,
                                                        const core::DiagOutput& diag);

struct SessionRouteOverrides {
  std::optional<std::string> provider_override;
  std::optional<std::string> model_override;
  // The hidden Bot Chat session's first send, which the platform cannot
  // carry yet.
  bool bot_chat_first_send = false;
  friend bool operator==(const SessionRouteOverrides&, const SessionRouteOverrides&) = default;
};

SessionRouteOverrides session_route_overrides(const records::Session& session,
                                              const std::optional<std::string>& resume_session_id);
// The found session's overrides, else none and no Bot Chat flag.
SessionRouteOverrides merge_route_overrides(std::optional<SessionRouteOverrides> found);

// Per field: the requested value when not blank (trimmed), else the resumed
// native session's billing in the profile's state.db, else the profile's
// config.yaml. Reads the platform's files: run it on the blocking pool. An
// oversized config.yaml is said on `diag`.
tovrin::ModelRoute resolve_launch_route(const tovrin::Layout& layout, const std::optional<std::string>& requested_provider,
                                const std::optional<std::string>& requested_model, std::string_view agent_id,
                                const std::optional<std::string>& resume_session_id, const core::DiagOutput& diag);

// model.api_mode, model.openai_runtime and model.provider of a config.yaml
// text; each empty when missing or not a string, all empty when the text is
// not YAML.
struct RuntimeRouteConfig {
  std::string api_mode;
  std::string openai_runtime;
  std::string provider;
};
RuntimeRouteConfig parse_runtime_route_config(std::string_view config_yaml);
// The same from <profile home>/config.yaml; an unreadable file counts as empty
// (an oversized one said on `diag`).
RuntimeRouteConfig read_runtime_route_config(std::string_view profile_home, const core::DiagOutput& diag);

// Whether a Quick Conversations send must be refused on this runtime.
bool classify_runtime_route(std::string_view api_mode, std::string_view openai_runtime,
                            std::string_view config_provider, std::string_view route_provider);

// None without a context; "low" when it names no reasoning; none for
// "profile"; else its reasoning.
std::optional<std::string> launch_reasoning_effort(const std::optional<LaunchContext>& context);

// None without a context; else "Current date and time: {local date}. {text}".
std::optional<std::string> launch_context_text(const std::optional<LaunchContext>& context, std::time_t now);

// Checks the pair against the agent's model catalogue (400 when refused).
using ModelSelectionCheck = std::function<boost::asio::awaitable<std::expected<void, runs::ChatLaunchError>>(
    std::string agent_id, std::string provider, std::string model)>;

// The agent's model catalogue, run afresh under `layout` with the script's
// `timeout` (its file work on `pool`, its lines on `diag`), and the pair
// checked against it.
ModelSelectionCheck catalog_model_selection_check(core::BlockingPool& pool, const core::DiagOutput& diag,
                                                  std::shared_ptr<const tovrin::Layout> layout,
                                                  std::chrono::steady_clock::duration timeout);

struct LaunchRouteRequest {
  // Where the platform's files are; required.
  std::shared_ptr<const tovrin::Layout> layout;
  std::string agent_id;
  // The checked profile home of the agent.
  std::string profile_home;
  std::optional<std::string> run_id;
  std::optional<std::string> session_id;
  std::optional<std::string> resume_session_id;
  bool quick_conversations = false;
  // May be empty (no stored session is consulted).
  store::StoreHandle store;
  // The voice launch settings recorded for the run, if any.
  std::optional<LaunchContext> context;
  // Dates the launch context's text; required.
  const core::Clock* clock = nullptr;
  // Where the file reads run and the checks' lines go; required.
  core::BlockingPool* pool = nullptr;
  const core::DiagOutput* diag = nullptr;
};

struct LaunchRoutePlan {
  std::optional<LaunchContext> context;
  bool voice_coordinator = false;
  std::optional<std::string> resume_session_id;
  std::optional<std::string> requested_provider;
  std::optional<std::string> requested_model;
  tovrin::ModelRoute route;
  // From the launch context; the service hand-off leaves the effort out for
  // a Quick Conversations send.
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> context_text;
};

// The launch's route and runtime checks in their order: launch context,
// voice-coordinator rule, stale resume, session overrides, requested route,
// Bot Chat gate (503), catalogue check without a context route (400), the
// resolved route and, for Quick Conversations, the runtime check (400). The
// store is read-locked twice, only around each lookup; file reads run on the
// blocking pool.
boost::asio::awaitable<std::expected<LaunchRoutePlan, runs::ChatLaunchError>> check_launch_route(
    LaunchRouteRequest request, ModelSelectionCheck check_selection);

}  // namespace ombrel::chat
