#pragma once

// Whether a provider and model, as an agent profile would use them, accept
// images. The profile's ready quick worker answers, or else the agent
// platform's own interpreter through a short embedded script; nothing is
// cached, every call asks again. Chat launches and quick answers both ask
// through this one probe.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "tovrin/layout.hpp"

namespace ombrel::core {
class BlockingPool;
}

namespace ombrel::voice {

class QuickWorkers;

inline constexpr std::chrono::seconds kVisionProbeLimit{10};

// Asks the profile's quick worker first when one is registered and has
// announced itself (`workers` may be null: then none is): a boolean "sees"
// in its reply within kQuickSeesImagesLimit decides, and no worker is
// started here. Otherwise the embedded script decides: true only when it ends
// with exit code 0 and prints exactly "yes" (after trimming); a script still
// running after `limit` is killed. Provider and model must be plain route
// identifiers, or nothing is asked and nothing runs. Never fails: every
// failure is false, without a log line. `layout` is required; the script's
// file work runs on `pool`.
boost::asio::awaitable<bool> check_model_supports_vision(
    core::BlockingPool& pool, std::shared_ptr<QuickWorkers> workers, std::shared_ptr<const tovrin::Layout> layout,
    std::string profile_name, std::string provider, std::string model,
    std::chrono::steady_clock::duration limit = kVisionProbeLimit);

}  // namespace ombrel::voice
