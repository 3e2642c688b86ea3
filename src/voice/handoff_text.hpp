#pragma once

// The small text rules of spoken hand-offs that need nothing but the call:
// which requests are refused, the word lists that recognise a repeated
// request, the activity phrase of a tool, and the provider and model that
// every message a call stores records.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voice/session/voice_session.hpp"
#include "voice/voice_settings.hpp"

namespace ombrel::voice {

inline constexpr std::size_t kHandoffTextBytes = 16000;
// A finished request is still repeatable for this many whole seconds.
inline constexpr std::chrono::seconds kHandoffRepeatWindow{14};

inline constexpr std::string_view kHandoffRefusalText =
    "Please state a normal chat request; slash commands must be typed in chat.";

// Too long, blank, or a slash command.
bool handoff_text_refused(std::string_view text);

// The text lower-cased, apostrophes (' and U+2019) removed, cut at every
// character that is neither a letter nor a digit; empty pieces dropped.
std::vector<std::string> handoff_words(std::string_view text);

// Whether `text` repeats one of `recent`'s texts while the recent hand-off
// is unfinished or finished at most 14 whole seconds before `now`: the same
// words, or from three words on a contiguous run of a recorded text's words.
bool is_repeat_handoff(std::string_view text, const RecentHandoff& recent, std::chrono::steady_clock::time_point now);

// The spoken phrase of what a tool does, by the first matching family.
std::string_view describe_tool_activity(std::string_view tool_name);

struct VoiceMessageModel {
  std::string_view provider;
  std::string_view model;
};

// Unset is a GPT-Live call, recorded as openai.
VoiceMessageModel voice_message_model(std::optional<VoiceProvider> provider);

}  // namespace ombrel::voice
