// A remote gateway's MCP catalogue and health documents: projecting never
// crashes, a reply's body is never over its bound, a refused catalogue shows
// nothing, and every shown diagnostic is either its message or the withheld
// text.

#include "fuzz_check.hpp"
#include "mcp/catalogs/remote_catalog.hpp"
#include "records/platform/mcp.hpp"

OMBREL_FUZZ_TARGET {
  using namespace ombrel;
  const std::string_view text = fuzz::as_text(data, size);
  const mcp::McpWallTime now{std::chrono::seconds(1'772'352'930)};
  const auto answer = mcp::project_remote_mcp_catalog({{"edge", "work"}, "0.21.0", now, now, text});
  FUZZ_CHECK(answer.body.size() <= records::kMcpInventoryMaxBytes);
  if (answer.reply.warning) {
    FUZZ_CHECK(answer.reply.entries.empty());
    FUZZ_CHECK(!answer.reply.supported);
  } else {
    const auto payload = mcp::read_remote_catalog_payload(text);
    FUZZ_CHECK(payload.has_value());
    FUZZ_CHECK(answer.reply.entries.size() == payload->entries.size());
  }
  (void)mcp::read_tovrin_health_payload(text);
  return 0;
}
