// What a chat child leaves in its agent.log and its reasoning event file.
// The input is the file's text; its first byte also chooses where the file
// is cut while it grows. Beyond "no crash" it checks that
// - following the file while it grows reads the same lines as reading it
//   once whole, each valid UTF-8 without a line feed;
// - a reasoning delta comes out printable, valid UTF-8, within its preview
//   bound, and never with a credential planted in it;
// - the number readers agree with a plain decimal reading.

#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "chat/texts/agent_log.hpp"
#include "core/files/fs.hpp"
#include "core/text/text.hpp"
#include "fuzz_check.hpp"
#include "tovrin/native_text.hpp"

namespace {

using namespace ombrel;

constexpr std::string_view kSessionId = "20260101_120000_abcdef";
constexpr std::string_view kRunId = "run-1";

// The followed file, removed when the process ends.
struct ScratchFile {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("ombrel-fuzz-agent-log-" + std::to_string(::getpid()));
  ~ScratchFile() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

const std::filesystem::path& scratch_file() {
  static const ScratchFile file;
  return file.path;
}

void write_file(const std::filesystem::path& path, std::string_view bytes, bool append) {
  std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> follow(std::string_view text, std::size_t step) {
  const auto& path = scratch_file();
  write_file(path, {}, false);
  chat::LogFollower follower = chat::start_agent_log_tail(path);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size(); at += step) {
    write_file(path, text.substr(at, step), true);
    for (auto& line : chat::read_new_log_lines(follower, core::file_system())) lines.push_back(std::move(line));
  }
  for (auto& line : chat::read_new_log_lines(follower, core::file_system())) lines.push_back(std::move(line));
  return lines;
}

std::optional<std::uint64_t> plain_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void check_delta(const std::optional<json::Value>& detail) {
  if (!detail) return;
  const std::string& message = (*detail)["message"].get_ref<const std::string&>();
  FUZZ_CHECK(core::is_valid_utf8(message));
  FUZZ_CHECK(!message.empty());
  FUZZ_CHECK(core::count_scalars(message) <= 1200 + core::count_scalars(tovrin::kPreviewTruncationSuffix));
  for (std::size_t i = 0; i < message.size();) {
    const auto step = core::utf8_decode_at(message, i);
    FUZZ_CHECK(step.scalar >= 0x20 && !(step.scalar >= 0x7F && step.scalar <= 0x9F));
    i += step.length;
  }
}

}  // namespace

OMBREL_FUZZ_TARGET {
  const std::string_view text = fuzz::as_text(data, size);
  if (size > 65536) return 0;

  const std::vector<std::string> whole = follow(text, std::max<std::size_t>(size, 1));
  const std::size_t step = size == 0 ? 1 : 1 + static_cast<unsigned char>(text[0]) % 17;
  FUZZ_CHECK(follow(text, step) == whole);
  for (const std::string& line : whole) {
    FUZZ_CHECK(core::is_valid_utf8(line));
    FUZZ_CHECK(line.find('\n') == std::string::npos);
  }

  for (const std::string& line : whole) {
    for (const json::Value& fact : chat::parse_agent_log_line(line, kSessionId)) {
      FUZZ_CHECK(fact.is_object() && fact["kind"].is_string() && fact["message"].is_string());
    }
    check_delta(chat::parse_reasoning_event(line, kRunId));
    FUZZ_CHECK(chat::parse_unsigned_decimal(line) == plain_decimal(line));
    if (auto n = chat::api_call_number(line)) {
      const auto at = line.find("API call #") + 10;
      const std::string_view rest = std::string_view(line).substr(at);
      FUZZ_CHECK(n == plain_decimal(core::trim(rest.substr(0, rest.find(':')))));
    }
    (void)chat::latency_ms(line);
    (void)chat::is_native_session_id(line);
  }

  const std::string token = fuzz::planted_token(text);
  const std::string planted = "Authorization: Bearer " + token + " " + std::string(text);
  // Nothing comes out of a delta that names a raw provider structure.
  if (const auto detail = chat::reasoning_delta_detail(planted, chat::kPluginReasoningSource)) {
    check_delta(detail);
    FUZZ_CHECK((*detail)["message"].get_ref<const std::string&>().find(token) == std::string::npos);
  }
  return 0;
}
