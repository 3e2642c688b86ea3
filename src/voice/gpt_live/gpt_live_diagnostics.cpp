#include "voice/gpt_live/gpt_live_diagnostics.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "core/crypto/crypto.hpp"
#include "core/service_context.hpp"

namespace ombrel::voice {

namespace {

constexpr std::array<std::string_view, 12> kStages = {
    "gate",          "backend_config",     "initial_account",  "pre_start_recheck",
    "start_spawn",   "start_initialize",   "start_account",    "start_thread",
    "start_realtime_ack", "start_sdp",     "start_account_recheck", "post_start_recheck"};
constexpr std::array<std::string_view, 5> kBuckets = {"lt_1s", "1_5s", "5_15s", "15_45s", "ge_45s"};
constexpr std::array<std::string_view, 9> kAckCategories = {"eof",         "timeout",      "malformed",
                                                            "ack_false",   "unexpected",   "send_failed",
                                                            "ack_missing", "unclassified", "upstream_error"};
constexpr std::string_view kAckStage = "start_realtime_ack";

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, const std::optional<std::string>& value) {
  return value && std::find(list.begin(), list.end(), *value) != list.end();
}

// What visiting an event's fields leaves behind; a field seen twice keeps
// its last value.
struct FieldRecord {
  std::optional<std::string> stage;
  std::optional<std::string> elapsed_bucket;
  std::optional<std::string> request_id;
  std::optional<std::string> ack_category;
  std::optional<std::string> message;
  bool unexpected = false;

  void visit(std::string_view name, const std::string& value, core::EventValueKind kind) {
    if (kind == core::EventValueKind::kText) {
      if (name == "stage") {
        stage = value;
      } else if (name == "elapsed_bucket") {
        elapsed_bucket = value;
      } else if (name == "ack_category") {
        ack_category = value;
      } else if (name == "message") {
        message = value;
      } else {
        unexpected = true;
      }
      return;
    }
    if (name == "message") {
      message = value;
    } else if (name == "request_id") {
      request_id = value;
    } else {
      unexpected = true;
    }
  }
};

}  // namespace

VoiceDiagnosticsLayer::VoiceDiagnosticsLayer(Writer writer) : writer_(std::move(writer)) {}

std::optional<std::string> VoiceDiagnosticsLayer::line_for(const core::Event& event) {
  if (event.target != kVoiceBrokerTarget || event.level != core::EventLevel::kWarn) return std::nullopt;
  FieldRecord record;
  record.message = event.message;
  for (std::size_t i = 0; i < event.fields.size(); ++i) {
    record.visit(event.fields[i].first, event.fields[i].second, event.kind(i));
  }
  if (record.unexpected || record.message != kVoiceSessionUnavailable) return std::nullopt;
  if (!record.stage || !record.elapsed_bucket || !record.request_id) return std::nullopt;
  if (!listed(kStages, record.stage) || !listed(kBuckets, record.elapsed_bucket)) return std::nullopt;
  if (!core::is_uuid_text(*record.request_id)) return std::nullopt;
  std::string line = "voice_broker stage=" + *record.stage + " elapsed_bucket=" + *record.elapsed_bucket +
                     " request_id=" + *record.request_id;
  if (*record.stage == kAckStage) {
    if (!listed(kAckCategories, record.ack_category)) return std::nullopt;
    line += " ack_category=" + *record.ack_category;
  } else if (record.ack_category) {
    return std::nullopt;
  }
  return line;
}

void VoiceDiagnosticsLayer::collect(const core::Event& event) {
  const auto line = line_for(event);
  if (!line) return;
  std::lock_guard lock(mutex_);
  if (broken_) return;
  try {
    writer_(*line);
  } catch (...) {
    broken_ = true;
  }
}

std::shared_ptr<core::EventCollector> voice_diagnostics_layer(const core::DiagOutput& diag) {
  return std::make_shared<VoiceDiagnosticsLayer>([&diag](std::string_view line) { diag.line(line); });
}

}  // namespace ombrel::voice
