#pragma once

// Whether a provider and model, as an agent profile would use them, accept
// images. The agent platform's own interpreter answers through a short
// embedded script; nothing is cached, every call asks again.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "tovrin/layout.hpp"

namespace ombrel::voice {

class QuickWorkers;

inline constexpr std::chrono::seconds kVisionProbeLimit{10};

// True only when the script ends with exit code 0 and prints exactly "yes"
// (after trimming). Provider and model must be plain route identifiers, or
// nothing runs. A script still running after `limit` is killed. Never fails:
// every failure is false, without a log line. `layout` is required.
boost::asio::awaitable<bool> check_model_supports_vision(
    std::shared_ptr<const tovrin::Layout> layout, std::string profile_name, std::string provider, std::string model,
    std::chrono::steady_clock::duration limit = kVisionProbeLimit);

// The same, asking the profile's quick worker first when one is registered
// and has announced itself: a boolean "sees" in its reply within
// kQuickSeesImagesLimit decides; anything else falls through to the script.
// No worker is started here.
boost::asio::awaitable<bool> check_model_supports_vision(
    std::shared_ptr<QuickWorkers> workers, std::shared_ptr<const tovrin::Layout> layout, std::string profile_name,
    std::string provider, std::string model, std::chrono::steady_clock::duration limit = kVisionProbeLimit);

}  // namespace ombrel::voice
