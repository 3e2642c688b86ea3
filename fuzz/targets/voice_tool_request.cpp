// The voice tool socket's requests: the socket's line reader over the input
// as it arrives in pieces (the first byte sets the piece sizes), then each
// whole line read as an Action, checked and answered with a refusal. Beyond
// "no crash" it checks that
// - the lines handed out are the input's, cut after each newline, whatever
//   the pieces, up to the first line longer than the limit, where reading
//   stops;
// - a line that reads writes back (as the eight keys) as the same Action,
//   and one the reader refuses or the check refuses says why with a
//   non-empty text, the check's one of its fixed texts;
// - a refusal's reply is false, names the request and fits the message
//   bound.

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "calls/tools/voice_tool_lines.hpp"
#include "fuzz_check.hpp"
#include "http/error_status.hpp"
#include "json/codec.hpp"
#include "json/writer.hpp"
#include "voice/wire/voice_tool_protocol.hpp"

namespace {

using namespace ombrel;

std::string written_text(const nlohmann::json& value) {
  std::string text;
  json::Writer(text).value(value);
  return text;
}

bool is_check_refusal(std::string_view text) {
  static const std::set<std::string, std::less<>> kTexts = {
      std::string(voice::kUnknownVoiceOperation), std::string(voice::kInvalidVoiceContent),
      "An explicit session and agent are required", "A message is required",
      "Steering requires the exact run id", "Create requires an agent and a name"};
  return kTexts.contains(text);
}

// The whole lines as the socket reads them; `too_long` when reading stopped
// at a line over the limit.
std::vector<std::string> read_lines(std::string_view input, std::size_t piece, bool& too_long) {
  calls::VoiceToolLineReader reader;
  std::vector<std::string> lines;
  std::string line;
  too_long = false;
  while (true) {
    if (reader.empty()) {
      if (input.empty()) break;
      const auto space = reader.space();
      const std::size_t n = std::min({piece, space.size(), input.size()});
      std::memcpy(space.data(), input.data(), n);
      reader.filled(n);
      input.remove_prefix(n);
    }
    if (!reader.take(line)) {
      too_long = true;
      break;
    }
    if (line.back() != '\n') continue;
    lines.push_back(std::move(line));
    line.clear();
  }
  return lines;
}

void check_line(const std::string& line) {
  const auto action = voice::decode_voice_tool_request(line);
  if (!action) {
    FUZZ_CHECK(!action.error().empty());
    return;
  }
  const std::string written = written_text(voice::voice_tool_request_json(*action));
  const auto again = voice::decode_voice_tool_request(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(written_text(voice::voice_tool_request_json(*again)) == written);

  const auto checked = voice::validate_voice_tool_request(*action);
  if (checked) return;
  FUZZ_CHECK(http::common_error_statuses.status(checked.error().code) == 400);
  FUZZ_CHECK(is_check_refusal(checked.error().message));
  const auto reply = voice::voice_action_reply(action->request_id, std::unexpected(checked.error()));
  FUZZ_CHECK(reply.at("ok") == false);
  FUZZ_CHECK(reply.at("request_id") == action->request_id);
  FUZZ_CHECK(reply.at("error").get<std::string>().size() <= voice::kVoiceToolMessageMax);
}

}  // namespace

OMBREL_FUZZ_TARGET {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] * 64;
  const std::string_view input = fuzz::as_text(data + 1, size - 1);

  bool too_long = false;
  const auto lines = read_lines(input, piece, too_long);
  // The same cut as a plain split at each newline.
  std::size_t at = 0;
  for (const auto& line : lines) {
    const std::size_t nl = input.find('\n', at);
    FUZZ_CHECK(nl != std::string_view::npos);
    FUZZ_CHECK(line == input.substr(at, nl + 1 - at));
    FUZZ_CHECK(line.size() <= voice::kVoiceToolRequestLineMax);
    at = nl + 1;
  }
  const std::size_t next = input.find('\n', at);
  const std::size_t rest = (next == std::string_view::npos ? input.size() : next + 1) - at;
  FUZZ_CHECK(too_long == (rest > voice::kVoiceToolRequestLineMax));

  for (const auto& line : lines) check_line(line);
  return 0;
}
