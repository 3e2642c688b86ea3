#pragma once

// Steering: user messages sent to a run that is still working. When the
// run's turn has an answer, the driver claims what is pending for it and asks
// the agent, in a follow-up turn, to revise that answer with them.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/work/chat.hpp"
#include "runs/events/run_events.hpp"

namespace ombrel::store {
struct AppStore;
}

namespace ombrel::chat {

inline constexpr std::string_view kSteeringPromptOpening =
    "Additional user steering arrived while you were working. Treat it as guidance for the same active run. Do not "
    "restart the task; revise or continue your answer so it incorporates this steering before producing the final "
    "response.\n\nSteering messages:\n";

// Claims, for `run_id`, the session's steering messages that are pending for
// it (in stored order) and returns copies of them. The caller holds the
// store's write lock and saves. When nothing is pending the run leaves the
// live-run registry under the same registry lock, so steering stored after
// this answer is refused by the steering route rather than left unclaimed.
std::vector<records::Message> apply_steering(store::AppStore& store, runs::LiveRunRegistry& live_runs,
                                             std::string_view session_id, std::string_view run_id);

// Ends the run's steering when its follow-ups are over (the last pass ran,
// or a follow-up failed): the run leaves the live-run registry, so the
// steering route refuses what comes later as for a run that takes none, and
// whatever was stored for it since its last claim is released to the chat's
// next run, as a failed follow-up's messages are. The caller holds the
// store's write lock and saves. Returns how many were released.
std::size_t close_steering(store::AppStore& store, runs::LiveRunRegistry& live_runs, std::string_view session_id,
                           std::string_view run_id);

// The follow-up prompt: the fixed opening, the numbered steering texts, and
// the draft answer when it is not blank.
std::string compose_steering_prompt(std::string_view draft_answer, std::span<const records::Message> steering);

}  // namespace ombrel::chat
