#include "voice/voice_settings.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "json/record.hpp"

namespace ombrel::voice {

namespace {

constexpr std::array<std::string_view, 9> kOpenAiVoices = {"sol",   "cove",  "vale",   "maple",  "ember",
                                                           "arbor", "spruce", "breeze", "juniper"};
constexpr std::array<std::string_view, 28> kXaiVoices = {
    "altair", "ara",   "atlas", "aurora", "carina", "castor", "celeste", "cosmo", "eve",    "helios",
    "helix",  "iris",  "kepler", "leo",   "liora",  "lumen",  "luna",    "lux",   "naksh",  "orion",
    "perseus", "rex",  "rigel", "sal",    "sirius", "ursa",   "zagan",   "zenith"};
constexpr std::array<std::string_view, 30> kGeminiVoices = {
    "Zephyr",   "Puck",      "Charon",     "Kore",        "Fenrir",  "Leda",          "Orus",
    "Aoede",    "Callirrhoe", "Autonoe",   "Enceladus",   "Iapetus", "Umbriel",       "Algieba",
    "Despina",  "Erinome",   "Algenib",    "Rasalgethi",  "Laomedeia", "Achernar",    "Alnilam",
    "Schedar",  "Gacrux",    "Pulcherrima", "Achird",     "Zubenelgenubi", "Vindemiatrix", "Sadachbia",
    "Sadaltager", "Sulafat"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_plain_identifier(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.' || c == '/' || c == ':' || c == '@' || c == '_';
  });
}

constexpr std::array<std::string_view, 6> kReasoningLevels = {"profile", "none", "minimal", "low", "medium", "high"};

}  // namespace

std::string_view voice_provider_name(VoiceProvider provider) {
  switch (provider) {
    case VoiceProvider::openai:
      return "openai";
    case VoiceProvider::xai:
      return "xai";
    case VoiceProvider::gemini:
      return "gemini";
  }
  return "openai";
}

std::optional<VoiceProvider> classify_voice_id(std::string_view voice_id) {
  if (listed(kOpenAiVoices, voice_id)) return VoiceProvider::openai;
  const auto colon = voice_id.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view prefix = voice_id.substr(0, colon);
  const std::string_view name = voice_id.substr(colon + 1);
  if (prefix == "xai" && listed(kXaiVoices, name)) return VoiceProvider::xai;
  if (prefix == "gemini" && listed(kGeminiVoices, name)) return VoiceProvider::gemini;
  return std::nullopt;
}

std::expected<VoiceWork, std::string> parse_voice_work(const json::Value& value) {
  auto work = json::from_value<VoiceWork>(value);
  if (!work) return std::unexpected(std::move(work.error().message));
  return std::move(*work);
}

std::expected<void, std::string> validate_voice_work(const VoiceWork& work) {
  if (work.provider.has_value() != work.model.has_value()) return std::unexpected(std::string(kVoiceWorkPairMessage));
  if (work.provider && (!is_plain_identifier(*work.provider) || !is_plain_identifier(*work.model))) {
    return std::unexpected(std::string(kVoiceWorkIdentifierMessage));
  }
  if (work.reasoning && !listed(kReasoningLevels, *work.reasoning)) {
    return std::unexpected(std::string(kVoiceWorkReasoningMessage));
  }
  return {};
}

std::optional<VoiceWork> agent_voice_work(const records::AgentStatus& agent) {
  if (!agent.metadata) return std::nullopt;
  const json::Value& metadata = *agent.metadata;
  if (!metadata.is_object()) return std::nullopt;
  auto member = metadata.find("voice_work");
  if (member == metadata.end()) return std::nullopt;
  auto work = parse_voice_work(*member);
  if (!work || !validate_voice_work(*work)) return std::nullopt;
  return std::move(*work);
}

}  // namespace ombrel::voice

template <>
struct ombrel::json::Record<ombrel::voice::VoiceWork> {
  using T = ombrel::voice::VoiceWork;
  static constexpr std::string_view name = "VoiceWork";
  static constexpr FieldInfo fields[] = {
      field<&T::provider>("provider").or_default(),
      field<&T::model>("model").or_default(),
      field<&T::reasoning>("reasoning").or_default(),
      field<&T::quick>("quick").or_default(),
  };
  static constexpr bool deny_unknown_fields = true;
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::voice::VoiceWork);
