#pragma once

// The latest screen, camera or photo frame of a call:
//   POST /api/collection/voice/sessions/:id/screen
// The call keeps one live frame and one photo (as their data URLs), which a
// spoken request handed to the agent may attach, and announces on its event
// ring when live sharing starts or stops.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/time/clock.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "json/codec.hpp"
#include "voice/broker/broker_state.hpp"
#include "voice/session/voice_session.hpp"

namespace ombrel::voice {

inline constexpr std::size_t kMaxScreenDataUrlBytes = 700'000;
inline constexpr std::uint64_t kMaxScreenFrameAgeMs = 8000;
inline constexpr std::uint32_t kMaxScreenFrameSide = 1280;
inline constexpr std::string_view kJpegDataUrlPrefix = "data:image/jpeg;base64,";

struct ScreenFrame {
  std::string data_url;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t age_ms = 0;
  // "screen", "camera" or "photo".
  std::optional<std::string> source;
};

struct ScreenUpdate {
  std::uint64_t sequence = 0;
  std::optional<ScreenFrame> frame;
  // A single photo rather than a frame of the live stream.
  bool still = false;
};

struct VoiceFrameError {
  std::uint16_t status = 400;
  std::string message;
  friend bool operator==(const VoiceFrameError&, const VoiceFrameError&) = default;
};

// An update whose frame was checked (bounds, JPEG prefix, Base64, stated size
// against the image) before the frame lock: the decoded image is gone, only
// the verdict is kept.
struct CheckedScreenUpdate {
  ScreenUpdate update;
  std::optional<VoiceFrameError> frame_error;
};

// The frame checks in their order; the first that fails decides.
std::optional<VoiceFrameError> check_screen_frame(const ScreenFrame& frame);
CheckedScreenUpdate check_screen_update(ScreenUpdate update);

// Applies a checked update to the call's frames; call with the frame lock
// held. A stale sequence (0 or not above the last accepted) is refused
// first, then the frame's own verdict; a refused update changes nothing.
// True when live sharing started or stopped.
std::expected<bool, VoiceFrameError> store_voice_frame(VoiceFrames& frames, CheckedScreenUpdate checked,
                                                       core::Clock::MonoTime now);

boost::asio::awaitable<http::Reply> post_voice_screen_frame(const std::shared_ptr<VoiceBrokerState>& state,
                                                            http::Request& request);

}  // namespace ombrel::voice

OMBREL_JSON_DECLARE_CODEC(ombrel::voice::ScreenFrame);
OMBREL_JSON_DECLARE_CODEC(ombrel::voice::ScreenUpdate);
