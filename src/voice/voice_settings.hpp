#pragma once

// An agent's voice settings: the live voice it speaks with (whose id also
// names the realtime provider) and the settings of the work a call starts
// on its behalf ("voice_work" in the agent's metadata). Pure functions, no
// state.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/codec.hpp"
#include "records/platform/agents.hpp"

namespace ombrel::voice {

enum class VoiceProvider : std::uint8_t { openai, xai, gemini };

// "openai", "xai" or "gemini".
std::string_view voice_provider_name(VoiceProvider provider);

// The provider a voice id belongs to: a bare openai voice name, or "xai:" /
// "gemini:" followed by one of that provider's names. Compared exactly (case
// and blanks count); none for anything else.
std::optional<VoiceProvider> classify_voice_id(std::string_view voice_id);

struct VoiceWork {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> reasoning;
  std::optional<bool> quick;
  // Never read from JSON: the voice run start adds where the call is held.
  std::optional<std::string> location_note;

  friend bool operator==(const VoiceWork&, const VoiceWork&) = default;
};

// An object of the four members (each may be null or missing; no other
// member), or an array of them in order; the JSON reader's error otherwise.
// Nothing is trimmed.
std::expected<VoiceWork, std::string> parse_voice_work(const json::Value& value);

inline constexpr std::string_view kVoiceWorkPairMessage = "voice_work needs both a provider and a model, or neither";
inline constexpr std::string_view kVoiceWorkIdentifierMessage = "voice_work provider and model must be plain identifiers";
inline constexpr std::string_view kVoiceWorkReasoningMessage =
    "voice_work reasoning must be profile, none, minimal, low, medium or high";

// Provider and model both or neither, each 1 to 128 bytes of ASCII letters,
// digits and "+-./:@_"; reasoning one of profile, none, minimal, low,
// medium, high. A refusal is a 400 with the returned message.
std::expected<void, std::string> validate_voice_work(const VoiceWork& work);

// The agent's metadata "voice_work" when it reads and validates; else none.
std::optional<VoiceWork> agent_voice_work(const records::AgentStatus& agent);

}  // namespace ombrel::voice

OMBREL_JSON_DECLARE_CODEC(ombrel::voice::VoiceWork);
