#pragma once

// The process's one collector of structured events. It keeps only the
// refused-start events of the ChatGPT voice start (target "voice_broker",
// level WARN, message "voice session unavailable") and only when every
// field holds one of the known codes and the request id is a UUID; each
// kept event becomes one line "voice_broker stage=.. elapsed_bucket=..
// request_id=..[ ack_category=..]". Everything else, from any module or
// library, is dropped, so no free text ever reaches these lines.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/events.hpp"

namespace ombrel::core {
class DiagOutput;
}

namespace ombrel::voice {

inline constexpr std::string_view kVoiceBrokerTarget = "voice_broker";
inline constexpr std::string_view kVoiceSessionUnavailable = "voice session unavailable";

class VoiceDiagnosticsLayer : public core::EventCollector {
 public:
  // Receives each kept line, without its line feed, while the layer's
  // writer mutex is held. A writer that throws leaves the layer broken
  // (nothing is written any more), as a writer left half-way cannot be
  // trusted with a next line.
  using Writer = std::function<void(std::string_view line)>;

  explicit VoiceDiagnosticsLayer(Writer writer);

  void collect(const core::Event& event) override;

  // The line an event becomes, or nothing when the event is not kept.
  static std::optional<std::string> line_for(const core::Event& event);

 private:
  std::mutex mutex_;
  bool broken_ = false;
  Writer writer_;
};

// The layer as the server installs it: its lines go to `diag` (the
// process's diagnostic writer), which outlives it.
std::shared_ptr<core::EventCollector> voice_diagnostics_layer(const core::DiagOutput& diag);

}  // namespace ombrel::voice
