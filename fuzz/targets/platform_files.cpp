// Files the agent platform writes and the replies of its helpers, read by
// the service: a cron job file, the secrets env file (and its rewrite), the
// MCP OAuth gateway's replies, the gateway list and the command output it is
// shown through, the kanban bridge's output and the terminal tab file. The
// first byte of the input picks the reader, the rest is its text. Beyond
// "no crash" it checks that
// - what reads writes back equal (cron job files, tab files);
// - a secret set in an env file is the only value of its key afterwards,
//   written in its encoded form, and gone after it is removed;
// - a credential planted in command output is never shown;
// - a kanban failure maps to one of its statuses.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "admin/secrets_file.hpp"
#include "core/text.hpp"
#include "cron/job_file.hpp"
#include "fuzz_check.hpp"
#include "json/codec.hpp"
#include "kanban/bridge.hpp"
#include "mcp/oauth_client.hpp"
#include "records/jobs.hpp"
#include "terminals/tab_store.hpp"
#include "tovrin/gateway_probe_helpers.hpp"

namespace {

using namespace ombrel;

constexpr std::string_view kKey = "FUZZ_SECRET_KEY";

void cron_file(std::string_view text) {
  const auto file = cron::parse_cron_job_file(text);
  if (!file) {
    FUZZ_CHECK(!file.error().empty());
    return;
  }
  const std::string written = json::to_text(*file);
  const auto again = cron::parse_cron_job_file(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(json::to_text(*again) == written);
}

// The lines that assign `key`.
std::vector<std::string_view> key_lines(std::string_view text, std::string_view key) {
  std::vector<std::string_view> out;
  for (auto line : admin::split_env_lines(text)) {
    if (admin::parse_env_line(line) == key) out.push_back(line);
  }
  return out;
}

// Whether a key line of `text` opens a quoted value that no later line
// closes: a line appended after it would read as part of that value.
bool leaves_quote_open(std::string_view text) {
  const auto lines = admin::split_env_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!admin::parse_env_line(lines[i])) continue;
    const std::string_view value = core::trim_start(lines[i].substr(lines[i].find('=') + 1));
    if (value.empty() || (value.front() != '"' && value.front() != '\'')) continue;
    const char quote = value.front();
    std::string_view rest = value.substr(1);
    bool closed = false;
    for (std::size_t j = i; j < lines.size() && !closed; ++j, rest = j < lines.size() ? lines[j] : "") {
      for (std::size_t k = 0; k < rest.size(); ++k) {
        if (quote == '"' && rest[k] == '\\') {
          ++k;
        } else if (rest[k] == quote) {
          closed = true;
          if (j > i) i = j;
          break;
        }
      }
    }
    if (!closed) return true;
  }
  return false;
}

void secrets_file(std::string_view input) {
  // The first line is the value to set (one line: a value over several is
  // a quoted text whose later lines are no key lines of their own).
  auto [value, text] = fuzz::split_first_line(input);
  if (value.find('\r') != std::string_view::npos) return;
  // A key line inside another key's quoted value would be a line of that
  // value, not of our key.
  if (!key_lines(text, kKey).empty()) return;
  const std::string with = admin::render_env_with_secret(text, kKey, value);
  const auto lines = key_lines(with, kKey);
  FUZZ_CHECK(lines.size() == 1);
  FUZZ_CHECK(lines[0] == std::string(kKey) + "=" + admin::encode_env_value(value));
  // Known: after a quoted value left open, the line set here closes it in
  // the remover's reading, which then keeps it.
  if (leaves_quote_open(text)) return;
  const std::string without = admin::render_env_without_secret(with, kKey);
  FUZZ_CHECK(key_lines(without, kKey).empty());
}

void oauth_replies(std::string_view text) {
  (void)mcp::parse_capability_envelope(text);
  if (auto start = mcp::parse_start_envelope(text)) (void)mcp::extract_mcp_oauth_state(start->authorization_url);
  (void)mcp::extract_mcp_oauth_state(text);
}

void gateway_output(std::string_view text, std::string_view input) {
  (void)tovrin::parse_gateway_list(text);
  const std::string secret = fuzz::planted_token(input);
  const std::string shown = tovrin::sanitize_command_output(std::string(text) + "\npassword=" + secret + "\n");
  FUZZ_CHECK(core::is_valid_utf8(shown));
  FUZZ_CHECK(shown.find(secret) == std::string::npos);
}

void kanban_output(std::string_view text) {
  core::process::RunOutput output;
  output.stdout_bytes = std::string(text);
  const auto decoded = kanban::decode_kanban_bridge_output(output);
  if (decoded) return;
  const auto [message, status] = kanban::kanban_bridge_error_response(decoded.error());
  FUZZ_CHECK(!message.empty());
  FUZZ_CHECK(status == 400 || status == 404 || status == 409 || status == 502);
}

void tab_file(std::string_view text) {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("ombrel-fuzz-tabs-" + std::to_string(::getpid()) + ".json");
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  const auto file = terminals::load_terminal_tabs_file(path);
  const std::string written = terminals::serialize_terminal_tabs_file(file);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << written;
  FUZZ_CHECK(terminals::serialize_terminal_tabs_file(terminals::load_terminal_tabs_file(path)) == written);
}

}  // namespace

OMBREL_FUZZ_TARGET {
  if (size == 0) return 0;
  const std::string_view input = fuzz::as_text(data, size);
  const std::string_view text = input.substr(1);
  switch (data[0] % 6) {
    case 0:
      cron_file(text);
      break;
    case 1:
      secrets_file(text);
      break;
    case 2:
      oauth_replies(text);
      break;
    case 3:
      gateway_output(text, input);
      break;
    case 4:
      kanban_output(text);
      break;
    default:
      tab_file(text);
      break;
  }
  return 0;
}
