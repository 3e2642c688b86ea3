// Replies and outputs of the agent platform's helpers read by the service:
// the MCP OAuth gateway's status replies, a cron run's output and history
// times, the profile list of the command line, the platform's version, the
// skills bridge's list, and MCP imports (a document or a deep link). The
// first byte of the input picks the reader, the rest is its text. Beyond
// "no crash" it checks that what reads (with names the service takes) writes
// back as the same value, and
// that a refused skills list is a 502.

#include <string>
#include <string_view>

#include "cron/runs/run_history.hpp"
#include "fuzz_check.hpp"
#include "http/error_status.hpp"
#include "json/writer.hpp"
#include "mcp/oauth/oauth_routes.hpp"
#include "mcp/changes/plans.hpp"
#include "mcp/catalogs/source_gate.hpp"
#include "skills/skill_bridge.hpp"
#include "tovrin/agents/profile_admin.hpp"

namespace {

using namespace ombrel;

void oauth_status(std::string_view text) {
  (void)mcp::parse_status_envelope(text);
  if (const auto status = mcp::parse_mcp_oauth_flow_status(text)) {
    FUZZ_CHECK(mcp::parse_mcp_oauth_flow_status(mcp::mcp_oauth_flow_status_text(*status)) == status);
  }
}

void cron_output(std::string_view text) {
  (void)cron::summarize_cron_run_output(text);
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t nl = std::min(text.find('\n', at), text.size());
    (void)cron::parse_cron_status_line(text.substr(at, nl - at));
    at = nl + 1;
  }
  for (bool t_only : {false, true}) {
    if (const auto time = cron::parse_naive_time(text, t_only)) {
      const std::string written = cron::format_naive_time(*time);
      const auto again = cron::parse_naive_time(written, t_only);
      FUZZ_CHECK(again.has_value());
      FUZZ_CHECK(cron::format_naive_time(*again) == written);
    }
  }
}

void version(std::string_view text) {
  const auto v = mcp::parse_tovrin_version(text);
  if (!v) return;
  const auto again = mcp::parse_tovrin_version(std::to_string(v->major) + "." + std::to_string(v->minor) + "." +
                                               std::to_string(v->patch));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->major == v->major && again->minor == v->minor && again->patch == v->patch);
}

void skills_list(std::string_view text) {
  const auto list = skills::read_skill_bridge_output(text);
  if (!list) FUZZ_CHECK(http::common_error_statuses.status(list.error().code) == 502);
}

bool same(const mcp::ImportDocument& a, const mcp::ImportDocument& b) {
  return a.operation == b.operation && a.server_name == b.server_name && a.gateway_id == b.gateway_id &&
         a.profile_name == b.profile_name;
}

void imports(std::string_view text) {
  for (const auto& doc : {mcp::read_import_document(text), mcp::read_mcp_deep_link(text)}) {
    // Names are checked after either reading; only names that pass are
    // ever used.
    if (!doc || !mcp::is_mcp_import_name(doc->server_name) || !mcp::is_mcp_import_name(doc->gateway_id) ||
        !mcp::is_mcp_import_name(doc->profile_name)) {
      continue;
    }
    std::string written = "{\"operation\":";
    json::append_quoted(written, mcp::mcp_operation_name(doc->operation));
    written += ",\"server_name\":";
    json::append_quoted(written, doc->server_name);
    written += ",\"gateway_id\":";
    json::append_quoted(written, doc->gateway_id);
    written += ",\"profile_name\":";
    json::append_quoted(written, doc->profile_name);
    written += '}';
    const auto again = mcp::read_import_document(written);
    FUZZ_CHECK(again.has_value() && same(*again, *doc));
  }
}

}  // namespace

OMBREL_FUZZ_TARGET {
  if (size == 0) return 0;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      oauth_status(text);
      break;
    case 1:
      cron_output(text);
      break;
    case 2:
      (void)tovrin::parse_profile_list_output(text);
      break;
    case 3:
      version(text);
      break;
    case 4:
      skills_list(text);
      break;
    default:
      imports(text);
      break;
  }
  return 0;
}
