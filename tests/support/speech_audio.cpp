#include "support/speech_audio.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "core/text/encoding.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace ombrel::test {

namespace {

constexpr const char* kEspeak = "/usr/bin/espeak-ng";
constexpr const char* kSox = "/usr/bin/sox";

void run_tool(const std::string& program, const std::vector<std::string>& args) {
  ChildProcess child(program, args, {{"PATH", "/usr/bin:/bin"}, {"HOME", "/tmp"}});
  auto status = child.wait(std::chrono::seconds(60));
  if (!status || status->code != 0) {
    throw std::runtime_error(program + " failed: " + child.err());
  }
}

std::string read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

std::optional<std::string> speech_tools_missing() {
  for (const char* tool : {kEspeak, kSox}) {
    if (::access(tool, X_OK) != 0) {
      return std::string(tool) + " is missing; scripts/install-deps installs espeak-ng and sox";
    }
  }
  return std::nullopt;
}

std::string spoken_pcm(const std::string& sentence) {
  TempDir dir;
  const auto wav = dir.path() / "speech.wav";
  const auto raw = dir.path() / "speech.pcm";
  run_tool(kEspeak, {"-w", wav.string(), sentence});
  run_tool(kSox, {wav.string(), "-r", std::to_string(kSpeechSampleRate), "-c", "1", "-b", "16", "-e", "signed-integer",
                  "-L", "-t", "raw", raw.string()});
  std::string pcm = read_file_bytes(raw);
  if (pcm.size() < kSpeechChunkBytes || pcm.find_first_not_of('\0') == std::string::npos) {
    throw std::runtime_error("espeak-ng and sox made no sound for: " + sentence);
  }
  return pcm;
}

std::vector<std::string> base64_chunks(std::string_view pcm, std::size_t chunk_bytes) {
  std::vector<std::string> chunks;
  for (std::size_t at = 0; at < pcm.size(); at += chunk_bytes) {
    chunks.push_back(core::base64_encode(pcm.substr(at, chunk_bytes)));
  }
  return chunks;
}

}  // namespace ombrel::test
