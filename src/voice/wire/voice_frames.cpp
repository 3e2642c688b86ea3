#include "voice/wire/voice_frames.hpp"

#include <array>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/text/encoding.hpp"
#include "json/body.hpp"
#include "json/record.hpp"
#include "voice/vision/jpeg_size.hpp"
#include "voice/session/session_guard.hpp"

template <>
struct ombrel::json::Record<ombrel::voice::ScreenFrame> {
  using T = ombrel::voice::ScreenFrame;
  static constexpr std::string_view name = "ScreenFrame";
  static constexpr FieldInfo fields[] = {
      field<&T::data_url>("data_url"),
      field<&T::width>("width"),
      field<&T::height>("height"),
      field<&T::age_ms>("age_ms"),
      field<&T::source>("source").or_default(),
  };
  static constexpr bool deny_unknown_fields = true;
};

template <>
struct ombrel::json::Record<ombrel::voice::ScreenUpdate> {
  using T = ombrel::voice::ScreenUpdate;
  static constexpr std::string_view name = "ScreenUpdate";
  static constexpr FieldInfo fields[] = {
      field<&T::sequence>("sequence"),
      field<&T::frame>("frame").or_default(),
      field<&T::still>("still").or_default(),
  };
  static constexpr bool deny_unknown_fields = true;
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::voice::ScreenFrame);
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::voice::ScreenUpdate);

namespace ombrel::voice {

namespace asio = boost::asio;

namespace {

constexpr std::array<std::string_view, 3> kFrameSources{"photo", "screen", "camera"};

VoiceFrameError invalid_frame() { return {400, "Invalid or stale screen frame"}; }

bool side_in_range(std::uint32_t side) { return side >= 1 && side <= kMaxScreenFrameSide; }

bool known_source(const std::optional<std::string>& source) {
  if (!source) return true;
  for (std::string_view known : kFrameSources) {
    if (*source == known) return true;
  }
  return false;
}

}  // namespace

std::optional<VoiceFrameError> check_screen_frame(const ScreenFrame& frame) {
  if (frame.age_ms > kMaxScreenFrameAgeMs || !known_source(frame.source) || !side_in_range(frame.width) ||
      !side_in_range(frame.height) || frame.data_url.size() > kMaxScreenDataUrlBytes) {
    return invalid_frame();
  }
  if (!frame.data_url.starts_with(kJpegDataUrlPrefix)) return VoiceFrameError{400, "Screen frame must be JPEG"};
  auto image = core::base64_decode(std::string_view(frame.data_url).substr(kJpegDataUrlPrefix.size()));
  if (!image) return VoiceFrameError{400, "Invalid screen image"};
  auto size = read_jpeg_size(*image);
  if (!size || size->width != frame.width || size->height != frame.height) {
    return VoiceFrameError{400, "Screen image dimensions do not match"};
  }
  return std::nullopt;
}

CheckedScreenUpdate check_screen_update(ScreenUpdate update) {
  CheckedScreenUpdate checked{std::move(update), std::nullopt};
  if (checked.update.frame) checked.frame_error = check_screen_frame(*checked.update.frame);
  return checked;
}

std::expected<bool, VoiceFrameError> store_voice_frame(VoiceFrames& frames, CheckedScreenUpdate checked,
                                                       core::Clock::MonoTime now) {
  ScreenUpdate& update = checked.update;
  if (update.sequence == 0 || update.sequence <= frames.frame_sequence) {
    return std::unexpected(VoiceFrameError{409, "Stale screen update"});
  }
  if (!update.frame) {
    frames.frame_sequence = update.sequence;
    if (update.still) {
      frames.photo_frame.reset();
      return false;
    }
    const bool was_live = frames.live_frame.has_value();
    frames.live_frame.reset();
    return was_live;
  }
  if (checked.frame_error) return std::unexpected(std::move(*checked.frame_error));

  ScreenFrame& frame = *update.frame;
  StoredVoiceFrame stored{std::move(frame.data_url), std::move(frame.source), frame.age_ms, frame.width,
                          frame.height, now};
  frames.frame_sequence = update.sequence;
  if (update.still) {
    frames.photo_frame = std::move(stored);
    return false;
  }
  stored.captured_at = now - std::chrono::milliseconds(stored.age_ms);
  const bool was_live = frames.live_frame.has_value();
  frames.live_frame = std::move(stored);
  return !was_live;
}

asio::awaitable<http::Reply> post_voice_screen_frame(const std::shared_ptr<VoiceBrokerState>& state,
                                                     http::Request& request) {
  const records::AuthSession* caller = request.extension<records::AuthSession>();
  if (caller == nullptr) co_return http::text_reply(500, "Missing request extension: AuthSession");
  const std::string id(request.param("id").value_or(""));
  auto session = co_await guard_voice_session(*state, *caller, id);
  if (!session) co_return http::empty_reply(session.error());
  VoiceSession& call = **session;

  auto body = http::read_body(request);
  if (!body) co_return std::move(body.error());
  auto update = json::read_json_body<ScreenUpdate>(request.headers.get("content-type"), *body);
  if (!update) co_return http::empty_reply(400);
  if (!live_voice_enabled(call, voice_gate_open(*state))) co_return http::error_response(410, "Voice session has ended");

  // The image is decoded and measured before the lock: the lock only
  // orders the sequence check and the store.
  CheckedScreenUpdate checked = check_screen_update(std::move(*update));
  const bool carries_frame = checked.update.frame.has_value();
  std::expected<bool, VoiceFrameError> stored;
  {
    std::lock_guard lock(call.frame_lock);
    stored = store_voice_frame(call.frames, std::move(checked), state->clock().mono_now());
  }
  if (!stored) co_return http::error_response(stored.error().status, stored.error().message);
  if (*stored) {
    nlohmann::json event = nlohmann::json::object();
    event["active"] = carries_frame;
    event["type"] = "screen_state";
    co_await push_voice_event(call, std::move(event));
  }
  co_return http::empty_reply(204);
}

}  // namespace ombrel::voice
