#pragma once

// The command center's confirmation plans: an imported request (a small JSON
// document or a tovrin://mcp deep link) read strictly as data into the four
// values of a change, and the in-memory store that holds each plan until the
// action route consumes it. Nothing named in the imported text is run,
// fetched or opened.

#include "core/time/clock.hpp"
#include "core/error.hpp"
#include "json/codec.hpp"
#include "records/platform/mcp.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::mcp {

inline constexpr std::size_t kMaxMcpImportBytes = 32'768;
inline constexpr std::chrono::seconds kMcpPlanLife{600};
// A client looping on the plan route cannot grow the store past this.
inline constexpr std::size_t kMaxStoredMcpPlans = 4'096;
inline constexpr std::string_view kMcpPlanWarning =
    "Imported content is untrusted data. Bootstrap text and shell commands will not be executed.";
inline constexpr std::string_view kMcpPlanServiceUnavailable = "MCP plan service unavailable";

enum class McpCommandError : std::uint8_t {
  malformed,
  oversized,
  scope_mismatch,
  plan_missing,
  plan_expired,
  cancelled,
};

core::Error mcp_command_error(McpCommandError kind);

std::string_view mcp_operation_name(records::McpOperation op);

// The four values an import names.
struct ImportDocument {
  records::McpOperation operation = records::McpOperation::install;
  std::string server_name;
  std::string gateway_id;
  std::string profile_name;
};

// {"operation", "server_name", "gateway_id", "profile_name"}, each exactly
// once and nothing else, or the array of the four values in that order; only
// blanks, tabs and line breaks after it.
std::optional<ImportDocument> read_import_document(std::string_view text);

// tovrin://mcp/<operation>?gateway_id=..&profile_name=..&server_name=..,
// the three keys once each in any order and no other key, no credentials,
// no fragment.
std::optional<ImportDocument> read_mcp_deep_link(std::string_view text);

// 1 to 64 characters: an ASCII letter or digit, then letters, digits, ".",
// "-" or "_".
bool is_mcp_import_name(std::string_view text);

struct McpPlan {
  std::string schema_version;
  std::string plan_id;
  records::GatewayProfileRef effective_context;
  records::McpOperation operation = records::McpOperation::install;
  std::string server_name;
  std::string source_kind;
  std::string summary;
  std::vector<std::string> warnings;
  bool requires_confirmation = true;
  std::string expires_at;
};

struct StoredMcpPlan {
  McpPlan plan;
  core::Clock::MonoTime expires{};
};

// The process-wide plans, behind one mutex with a broken mark: a section
// left by an exception marks the store broken for good, since the map may be
// half updated, and every later use is refused.
class McpPlanStore {
 public:
  class Section {
   public:
    Section(Section&& other) noexcept = default;
    ~Section();
    // Replaces a plan with the same id.
    void insert(StoredMcpPlan plan);
    std::optional<StoredMcpPlan> take(const std::string& plan_id);
    // Drops every plan whose expiry is not later than `now`.
    void prune(core::Clock::MonoTime now);
    std::size_t size() const;

   private:
    friend class McpPlanStore;
    Section(McpPlanStore& store);
    McpPlanStore* store_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  // None while the store is marked broken.
  std::optional<Section> lock();

 private:
  std::mutex mutex_;
  bool broken_ = false;
  std::map<std::string, StoredMcpPlan> plans_;
};

// Steps after the scope check: the size bound, the reader for the source
// kind, the name rule, the scope comparison, then a new plan stored for
// `life`. `scope` holds the request's validated identifiers.
core::Result<McpPlan> make_mcp_plan(McpPlanStore& store, const records::McpPlanRequest& request,
                                    const records::GatewayProfileRef& scope, const core::Clock& clock,
                                    core::Clock::Duration life);

}  // namespace ombrel::mcp

OMBREL_JSON_DECLARE_CODEC(ombrel::mcp::McpPlan);
