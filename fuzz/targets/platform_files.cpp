// Files the agent platform writes and the replies of its helpers, read by
// the service: a cron job file, the secrets env file (and its rewrite), the
// MCP OAuth gateway's replies, the gateway list and the command output it is
// shown through, the kanban bridge's output and the terminal tab file. The
// first byte of the input picks the reader, the rest is its text. Beyond
// "no crash" it checks that
// - what reads writes back equal (cron job files, tab files);
// - a secret set in an env file is read back as its own key (never as part
//   of another key's value), each of its assignments in its encoded form,
//   and gone after it is removed; other keys' assignments stay as they
//   were through both;
// - a credential planted in command output is never shown;
// - a kanban failure maps to one of its statuses.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "admin/secrets/secrets_file.hpp"
#include "core/time/clock.hpp"
#include "core/text/text.hpp"
#include "cron/jobs/job_file.hpp"
#include "fuzz_check.hpp"
#include "json/codec.hpp"
#include "kanban/bridge/bridge.hpp"
#include "mcp/oauth/oauth_client.hpp"
#include "records/work/jobs.hpp"
#include "terminals/tabs/tab_store.hpp"
#include "tovrin/gateways/gateway_probe_helpers.hpp"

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

// The assignments of `key`, as the service reads the file (a line inside
// another key's multi-line value assigns nothing), each with its lines.
std::vector<admin::EnvAssignment> assignments_of(std::string_view text, std::string_view key) {
  auto all = admin::env_assignments(text);
  std::erase_if(all, [&](const auto& a) { return a.key != key; });
  return all;
}

// Every other assignment, in order, with the lines it spans.
std::vector<admin::EnvAssignment> others(std::string_view text, std::string_view key) {
  auto all = admin::env_assignments(text);
  std::erase_if(all, [&](const auto& a) { return a.key == key; });
  return all;
}

bool same_assignments(const std::vector<admin::EnvAssignment>& a, const std::vector<admin::EnvAssignment>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].key != b[i].key || a[i].lines != b[i].lines) return false;
  }
  return true;
}

void secrets_file(std::string_view input) {
  // The first line is the value to set, the rest the file (where the key may
  // be set already).
  auto [value, text] = fuzz::split_first_line(input);
  if (value.find('\r') != std::string_view::npos) return;
  const std::string with = admin::render_env_with_secret(text, kKey, value);
  const auto set = assignments_of(with, kKey);
  FUZZ_CHECK(set.size() >= 1);
  for (const auto& a : set) {
    FUZZ_CHECK(a.lines.size() == 1);
    FUZZ_CHECK(a.lines[0] == std::string(kKey) + "=" + admin::encode_env_value(value));
  }
  // Only one line is added, and only when the key had none to set.
  if (assignments_of(text, kKey).empty()) FUZZ_CHECK(set.size() == 1);
  FUZZ_CHECK(same_assignments(others(with, kKey), others(text, kKey)));
  const std::string without = admin::render_env_without_secret(with, kKey);
  FUZZ_CHECK(assignments_of(without, kKey).empty());
  // Its value is gone with it, unless the file held that text elsewhere.
  const std::string encoded = admin::encode_env_value(value);
  FUZZ_CHECK(without.find(encoded) == std::string::npos || text.find(encoded) != std::string_view::npos);
  FUZZ_CHECK(same_assignments(others(without, kKey), others(text, kKey)));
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
  const core::ManualClock clock;
  const auto file = terminals::load_terminal_tabs_file(path, clock);
  const std::string written = terminals::serialize_terminal_tabs_file(file);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << written;
  FUZZ_CHECK(terminals::serialize_terminal_tabs_file(terminals::load_terminal_tabs_file(path, clock)) == written);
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
