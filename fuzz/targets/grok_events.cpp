// The xAI event codec over a call's worth of frames, one a line: "C" then a
// client frame, "S" then an xAI frame. Nothing crashes; whatever is produced
// is one compact JSON object with its keys in byte order and a type the
// codec allows in that direction; xAI's error texts never pass; the call's
// state stays within its limits.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "json/codec.hpp"
#include "json/writer.hpp"
#include "core/time/clock.hpp"
#include "voice/grok/grok_codec.hpp"

namespace {

using ombrel::voice::GrokDecodeKind;

nlohmann::json produced(const std::string& text) {
  auto value = ombrel::json::parse(text);
  FUZZ_CHECK(value.has_value());
  FUZZ_CHECK(value->is_object());
  FUZZ_CHECK(ombrel::json::dump(*value) == text);
  FUZZ_CHECK(value->contains("type") && value->at("type").is_string());
  return std::move(*value);
}

void check_client_event(const std::string& text) {
  const auto event = produced(text);
  const auto& type = event.at("type").get_ref<const std::string&>();
  FUZZ_CHECK(type == "input_audio_buffer.append" || type == "conversation.item.create" || type == "response.create" ||
             type == "response.cancel");
  if (type == "conversation.item.create" && event.at("item").contains("role")) {
    FUZZ_CHECK(event.at("item").at("role") == "user");
  }
}

void check_server_event(const std::string& text) {
  const auto event = produced(text);
  if (event.at("type") == "error") {
    FUZZ_CHECK(event.at("error").at("message") == std::string(ombrel::voice::kGrokErrorMessage));
    FUZZ_CHECK(event.size() == 2 && event.at("error").size() == 1);
  }
}

}  // namespace

OMBREL_FUZZ_TARGET {
  using namespace ombrel;
  core::ManualClock clock;
  voice::GrokCodecState state(clock);
  std::string_view input = fuzz::as_text(data, size);
  while (!input.empty()) {
    const auto end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    if (line.empty()) continue;
    const char side = line.front();
    line.remove_prefix(1);
    if (side == 'C') {
      if (auto event = voice::encode_grok_client_event(state, line)) check_client_event(*event);
    } else if (side == 'S') {
      auto decoded = voice::decode_grok_server_event(state, line);
      if (decoded.kind == GrokDecodeKind::forward) {
        check_server_event(decoded.text);
      } else {
        FUZZ_CHECK(decoded.text.empty());
      }
    }
    FUZZ_CHECK(state.pending_calls.size() <= voice::kGrokMaxPendingCalls);
    FUZZ_CHECK(state.text_budget <= voice::kGrokTextBudget);
    FUZZ_CHECK(state.response_creates_total <= voice::kGrokMaxResponseCreates);
  }
  return 0;
}
