// The texts made from a chat child's output once it has ended, and the
// readers that take them apart again: the failure text quoting both streams
// (child_exit_result, read by parse_child_diagnostics and parse_exit_code),
// the provider and model lines, the output's tail, the first failure line,
// a "session_id:" line and the no-final-answer details. The input's first
// byte is the exit code, then the user's message up to the first line feed
// (none when empty), then standard output up to the first byte 0x01, then
// standard error. Beyond "no crash" it checks that
// - the failure text reads back as the exit code and the two streams as
//   they were quoted, and a credential planted in either stream is not in it;
// - a provider or model value is not blank, one line and at most 160
//   characters; the tail is the text's last 4000 characters;
// - the first failure line is one non-blank line of at most 180 characters;
// - a session id read from a line is one the chat may resume, and the
//   no-final-answer details are JSON.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "chat/texts/failure_summary.hpp"
#include "chat/texts/child_texts.hpp"
#include "core/text/text.hpp"
#include "fuzz_check.hpp"
#include "http/error_status.hpp"
#include "json/codec.hpp"
#include "tovrin/native/native_messages.hpp"
#include "tovrin/state/session_refs.hpp"

namespace {

using namespace ombrel;

void failure_text(int code, std::string_view out, std::string_view err, const std::optional<std::string>& message,
                  std::string_view input) {
  const std::string secret = fuzz::planted_token(input);
  const std::string planted_out = std::string(out) + "\npassword=" + secret + "\n";
  const std::string planted_err = std::string(err) + "\npassword=" + secret + "\n";
  const auto result = chat::child_exit_result(false, true, code, planted_out, planted_err, message);
  FUZZ_CHECK(!result.has_value());
  FUZZ_CHECK(http::common_error_statuses.status(result.error().code) == 502);
  const std::string& text = result.error().message;
  FUZZ_CHECK(text.find(secret) == std::string::npos);
  FUZZ_CHECK(chat::parse_exit_code(text) == std::to_string(code));
  const auto streams = chat::parse_child_diagnostics(text);
  FUZZ_CHECK(streams.has_value());
  FUZZ_CHECK(streams->stdout_text == tovrin::sanitize_native_text(chat::redact_child_output(planted_out, message)));
  FUZZ_CHECK(streams->stderr_text == tovrin::sanitize_native_text(planted_err));

  const auto abnormal = chat::child_exit_result(false, false, code, out, err, message);
  FUZZ_CHECK(!abnormal.has_value());
  FUZZ_CHECK(chat::parse_exit_code(abnormal.error().message) == "?");
}

void route_values(std::string_view output) {
  const auto route = chat::read_route_model_line(output);
  for (const auto* value : {&route.provider, &route.model}) {
    if (!*value) continue;
    const std::string& v = **value;
    FUZZ_CHECK(!core::trim(v).empty());
    FUZZ_CHECK(v.find('\n') == std::string::npos);
    FUZZ_CHECK(core::count_scalars(v) <= chat::kRouteValueChars);
  }
}

void tail(std::string_view text) {
  if (!core::is_valid_utf8(text)) return;
  const std::string t = chat::tail_chars(text);
  FUZZ_CHECK(text.ends_with(t));
  FUZZ_CHECK(core::count_scalars(t) == std::min(core::count_scalars(text), chat::kTailChars));
}

void summary_lines(std::string_view output) {
  const std::string line = chat::first_failure_line(output);
  FUZZ_CHECK(!core::trim(line).empty());
  FUZZ_CHECK(line.find('\n') == std::string::npos);
  FUZZ_CHECK(core::count_scalars(line) <= chat::kFailureLineChars);
  for (std::size_t start = 0; start <= output.size();) {
    const auto end = output.find('\n', start);
    const auto id = chat::parse_session_id_line(output.substr(start, end == std::string_view::npos ? end : end - start));
    if (id) FUZZ_CHECK(tovrin::is_chat_session_id(*id));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

void no_final_answer(std::string_view out, std::string_view err, const std::optional<std::string>& message) {
  const auto text = chat::format_no_final_answer("agent", "session-1", "native-1", message, "/home/op/.tovrin", out,
                                                 err, message);
  FUZZ_CHECK(text.message == chat::kNoFinalAnswerMessage);
  FUZZ_CHECK(json::parse(text.details).has_value());
}

}  // namespace

OMBREL_FUZZ_TARGET {
  if (size == 0) return 0;
  const std::string_view input = fuzz::as_text(data, size);
  const int code = static_cast<int>(data[0]) - 128;
  const auto [first, rest] = fuzz::split_first_line(input.substr(1));
  const std::optional<std::string> message = first.empty() ? std::nullopt : std::optional<std::string>(first);
  const auto cut = rest.find('\x01');
  const std::string_view out = rest.substr(0, cut);
  const std::string_view err = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);

  failure_text(code, out, err, message, input);
  route_values(rest);
  tail(rest);
  summary_lines(rest);
  no_final_answer(out, err, message);
  return 0;
}
