#pragma once

// The xAI realtime events a relayed call lets through, in both directions.
// Nothing crosses unchanged: every client event is checked against the five
// kinds a client may send and rebuilt from its checked members; every xAI
// event is forwarded only when its type is listed, rebuilt from the members
// the client needs (never xAI's session details or error texts). Produced
// events are compact JSON with keys in byte order.
//
// Also here: the relay's per-direction size and rate meters.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/time/clock.hpp"

namespace ombrel::voice {

// The largest text frame either side may send through the relay.
inline constexpr std::size_t kGrokMaxFrame = 98'304;
inline constexpr std::size_t kGrokMaxAudioText = 65'536;
inline constexpr std::size_t kGrokMaxCallId = 128;
inline constexpr std::size_t kGrokMaxFieldText = 16'384;
inline constexpr std::size_t kGrokTextBudget = 524'288;
inline constexpr std::size_t kGrokMaxPendingCalls = 1'000;
inline constexpr std::uint64_t kGrokMaxResponseCreates = 1'000;
inline constexpr std::uint64_t kGrokResponseCreatesPerWindow = 8;
inline constexpr std::string_view kGrokErrorMessage = "Grok could not complete the voice request.";

// One call's codec state; used by that call's relay task alone.
struct GrokCodecState {
  explicit GrokCodecState(core::Clock& clock);

  core::Clock* clock;
  core::Clock::MonoTime window_start;
  // Function-call id to whether the client has answered it. Ids are never
  // removed, so each may be answered once in a call.
  std::map<std::string, bool, std::less<>> pending_calls;
  std::uint64_t response_creates_total = 0;
  std::uint64_t response_creates_in_window = 0;
  // Bytes of client text (function outputs and user texts) still accepted.
  std::size_t text_budget = kGrokTextBudget;
  // Set by xAI's "session.updated"; until then every client frame is refused.
  bool ready = false;
};

// The xAI event for one client text frame, or nothing: the frame breaks a
// rule and the call ends.
std::optional<std::string> encode_grok_client_event(GrokCodecState& state, std::string_view frame);

enum class GrokDecodeKind {
  forward,  // `text` goes to the client
  ignore,   // a type the client does not get; the call goes on
  reject,   // a protocol violation; the call ends
};

struct GrokDecoded {
  GrokDecodeKind kind = GrokDecodeKind::reject;
  std::string text;
};

GrokDecoded decode_grok_server_event(GrokCodecState& state, std::string_view frame);

// The function-call object for an xAI item, registering its call id; nothing
// when the item is not a valid function call or its id cannot be taken.
std::optional<nlohmann::json> parse_grok_function_call(GrokCodecState& state, const nlohmann::json& item);

// False for an id of the wrong length, or a new id once 1,000 are held; a
// known id is accepted as it is.
bool register_pending_call(GrokCodecState& state, std::string_view call_id);

// The answered flag of a known id; nullptr for an unknown one.
bool* find_pending_call(GrokCodecState& state, std::string_view call_id);

// True when `value` is an object holding exactly `keys` (all distinct).
bool has_exactly_keys(const nlohmann::json& value, std::initializer_list<std::string_view> keys);

// Compact JSON, object keys in byte order.
std::string event_to_text(const nlohmann::json& value);

// What one direction of a relayed call may carry. A message's counted size
// is its payload length.
struct GrokDirectionLimits {
  std::size_t max_message;
  std::uint64_t bytes_per_call;
  std::uint64_t messages_per_call;
  std::uint64_t messages_per_window;
  std::uint64_t bytes_per_window;
};

inline constexpr GrokDirectionLimits kClientToGrokLimits{98'304, 125'829'120, 100'000, 120, 2'097'152};
inline constexpr GrokDirectionLimits kGrokToClientLimits{98'304, 201'326'592, 200'000, 300, 2'097'152};

// Counts one direction against its limits in one-second windows. The first
// window starts at construction; a message arriving a whole second or more
// after the window's start opens a new one.
class GrokDirectionMeter {
 public:
  GrokDirectionMeter(GrokDirectionLimits limits, core::Clock& clock);
  // Counts a message of `size` bytes; false when it breaks a limit.
  bool admit(std::size_t size);

 private:
  GrokDirectionLimits limits_;
  core::Clock& clock_;
  core::Clock::MonoTime window_start_;
  std::uint64_t bytes_total_ = 0;
  std::uint64_t messages_total_ = 0;
  std::uint64_t bytes_in_window_ = 0;
  std::uint64_t messages_in_window_ = 0;
};

}  // namespace ombrel::voice
