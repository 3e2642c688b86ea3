#pragma once

// Spoken audio made at test time: espeak-ng says a sentence and sox turns it
// into what the realtime voice providers speak, 24 kHz mono signed 16-bit
// little-endian PCM, sent in 20 ms chunks as Base64. Tests that need it skip
// when the tools are missing (scripts/install-deps installs both):
//
//   if (auto why = test::speech_tools_missing()) GTEST_SKIP() << *why;

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::test {

inline constexpr int kSpeechSampleRate = 24000;
// 20 ms of 24 kHz mono 16-bit audio.
inline constexpr std::size_t kSpeechChunkBytes = kSpeechSampleRate / 50 * 2;

// Which tool is missing and how to get it; nothing when both are there.
std::optional<std::string> speech_tools_missing();

// `sentence` spoken, as PCM in the format above. Throws when a tool fails or
// makes no sound.
std::string spoken_pcm(const std::string& sentence);

// `pcm` cut into chunks of `chunk_bytes` (the last may be shorter), each
// Base64-encoded.
std::vector<std::string> base64_chunks(std::string_view pcm, std::size_t chunk_bytes = kSpeechChunkBytes);

}  // namespace ombrel::test
