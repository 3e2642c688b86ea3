#include "mcp/changes/plans.hpp"

#include "core/crypto/crypto.hpp"
#include "core/time/time.hpp"
#include "http/url/percent.hpp"
#include "http/url/whatwg_url.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <exception>

template <>
struct ombrel::json::Record<ombrel::mcp::McpPlan> {
  using T = ombrel::mcp::McpPlan;
  static constexpr std::string_view name = "McpPlan";
  static constexpr FieldInfo fields[] = {
      field<&T::schema_version>("schema_version"),
      field<&T::plan_id>("plan_id"),
      field<&T::effective_context>("effective_context"),
      field<&T::operation>("operation"),
      field<&T::server_name>("server_name"),
      field<&T::source_kind>("source_kind"),
      field<&T::summary>("summary"),
      field<&T::warnings>("warnings"),
      field<&T::requires_confirmation>("requires_confirmation"),
      field<&T::expires_at>("expires_at"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::mcp::McpPlan);

namespace ombrel::mcp {

namespace {

using records::McpOperation;

constexpr std::array<McpOperation, 4> kOperations = {McpOperation::install, McpOperation::enable,
                                                      McpOperation::disable, McpOperation::reauth};

std::optional<McpOperation> operation_named(std::string_view name) {
  for (auto op : kOperations) {
    if (mcp_operation_name(op) == name) return op;
  }
  return std::nullopt;
}

std::string_view summary_word(McpOperation op) {
  switch (op) {
    case McpOperation::enable:
      return "Enable";
    case McpOperation::disable:
      return "Disable";
    case McpOperation::reauth:
      return "Reauth";
    case McpOperation::install:
      break;
  }
  return "Install";
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Index of the import field a key names, in the array form's order.
constexpr std::array<std::string_view, 4> kImportKeys = {"operation", "server_name", "gateway_id", "profile_name"};

bool set_import_field(ImportDocument& doc, std::size_t index, std::string value) {
  switch (index) {
    case 0: {
      auto op = operation_named(value);
      if (!op) return false;
      doc.operation = *op;
      return true;
    }
    case 1:
      doc.server_name = std::move(value);
      return true;
    case 2:
      doc.gateway_id = std::move(value);
      return true;
    default:
      doc.profile_name = std::move(value);
      return true;
  }
}

// Throws the reader's failure on bad JSON; false on a well-formed document
// of the wrong shape.
bool read_import_object(json::Reader& r, ImportDocument& doc) {
  std::array<bool, 4> seen{};
  r.enter_object();
  std::string key;
  for (bool first = true; r.next_member(first); first = false) {
    r.read_string(key);
    r.read_colon();
    std::size_t index = 0;
    while (index < kImportKeys.size() && kImportKeys[index] != key) ++index;
    if (index == kImportKeys.size() || seen[index] || r.peek() != '"') return false;
    seen[index] = true;
    std::string value;
    r.read_string(value);
    if (!set_import_field(doc, index, std::move(value))) return false;
  }
  r.leave_object();
  for (bool s : seen) {
    if (!s) return false;
  }
  return true;
}

bool read_import_array(json::Reader& r, ImportDocument& doc) {
  r.enter_array();
  std::size_t index = 0;
  for (bool first = true; r.next_element(first); first = false) {
    if (index == kImportKeys.size() || r.peek() != '"') return false;
    std::string value;
    r.read_string(value);
    if (!set_import_field(doc, index++, std::move(value))) return false;
  }
  r.leave_array();
  return index == kImportKeys.size();
}

std::string_view trim_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// The three query keys of a deep link, each once, nothing else.
bool read_deep_link_query(std::string_view query, ImportDocument& doc) {
  std::array<bool, 3> seen{};
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string key = http::form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : http::form_decode(pair.substr(eq + 1));
    std::size_t index = 0;
    if (key == "gateway_id") {
      doc.gateway_id = std::move(value);
    } else if (key == "profile_name") {
      index = 1;
      doc.profile_name = std::move(value);
    } else if (key == "server_name") {
      index = 2;
      doc.server_name = std::move(value);
    } else {
      return false;
    }
    if (seen[index]) return false;
    seen[index] = true;
  }
  return seen[0] && seen[1] && seen[2];
}

}  // namespace

core::Error mcp_command_error(McpCommandError kind) {
  switch (kind) {
    case McpCommandError::malformed:
      break;
    case McpCommandError::oversized:
      return {"MCP import exceeds the bounded input limit", core::ErrorCode::too_large};
    case McpCommandError::scope_mismatch:
      return {"MCP plan scope does not match the selected gateway and profile", core::ErrorCode::conflict};
    case McpCommandError::plan_missing:
    case McpCommandError::plan_expired:
      return {"MCP confirmation plan is missing, expired, or already used", core::ErrorCode::conflict};
    case McpCommandError::cancelled:
      return {"MCP action was cancelled; no change was made", core::ErrorCode::conflict};
  }
  return {"MCP deep link or import is malformed", core::ErrorCode::invalid_input};
}

std::string_view mcp_operation_name(McpOperation op) {
  switch (op) {
    case McpOperation::enable:
      return "enable";
    case McpOperation::disable:
      return "disable";
    case McpOperation::reauth:
      return "reauth";
    case McpOperation::install:
      break;
  }
  return "install";
}

std::optional<ImportDocument> read_import_document(std::string_view text) {
  ImportDocument doc;
  try {
    json::Reader r(text);
    const int first = r.peek();
    bool ok = false;
    if (first == '{') ok = read_import_object(r, doc);
    if (first == '[') ok = read_import_array(r, doc);
    if (!ok) return std::nullopt;
    r.finish();
  } catch (...) {
    return std::nullopt;
  }
  return doc;
}

std::optional<ImportDocument> read_mcp_deep_link(std::string_view text) {
  const auto url = http::parse_whatwg_url(text);
  if (!url || url->scheme != "tovrin" || url->has_credentials() || url->fragment) return std::nullopt;
  if (!url->host || url->host->kind != http::UrlHostKind::kOpaque || url->host->name != "mcp") return std::nullopt;
  if (url->has_opaque_path) return std::nullopt;
  const std::string path = url->pathname();
  const auto op = operation_named(trim_slashes(path));
  if (!op) return std::nullopt;
  ImportDocument doc;
  doc.operation = *op;
  if (!read_deep_link_query(url->query.value_or(""), doc)) return std::nullopt;
  return doc;
}

bool is_mcp_import_name(std::string_view text) {
  if (text.empty() || text.size() > 64 || !is_ascii_alnum(text.front())) return false;
  for (char c : text) {
    if (!is_ascii_alnum(c) && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

McpPlanStore::Section::Section(McpPlanStore& store)
    : store_(&store), lock_(store.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}

McpPlanStore::Section::~Section() {
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) store_->broken_ = true;
}

void McpPlanStore::Section::insert(StoredMcpPlan plan) {
  auto id = plan.plan.plan_id;
  store_->plans_.insert_or_assign(std::move(id), std::move(plan));
}

std::optional<StoredMcpPlan> McpPlanStore::Section::take(const std::string& plan_id) {
  auto it = store_->plans_.find(plan_id);
  if (it == store_->plans_.end()) return std::nullopt;
  StoredMcpPlan out = std::move(it->second);
  store_->plans_.erase(it);
  return out;
}

void McpPlanStore::Section::prune(core::Clock::MonoTime now) {
  std::erase_if(store_->plans_, [now](const auto& entry) { return entry.second.expires <= now; });
}

std::size_t McpPlanStore::Section::size() const { return store_->plans_.size(); }

std::optional<McpPlanStore::Section> McpPlanStore::lock() {
  Section section(*this);
  if (broken_) return std::nullopt;
  return section;
}

core::Result<McpPlan> make_mcp_plan(McpPlanStore& store, const records::McpPlanRequest& request,
                                    const records::GatewayProfileRef& scope, const core::Clock& clock,
                                    core::Clock::Duration life) {
  auto section = store.lock();
  if (!section)
    return std::unexpected(core::Error{std::string(kMcpPlanServiceUnavailable), core::ErrorCode::unavailable});
  if (request.content.size() > kMaxMcpImportBytes) return std::unexpected(mcp_command_error(McpCommandError::oversized));
  std::optional<ImportDocument> doc;
  if (request.source_kind == "import") doc = read_import_document(request.content);
  if (request.source_kind == "deep_link") doc = read_mcp_deep_link(request.content);
  if (!doc || !is_mcp_import_name(doc->gateway_id) || !is_mcp_import_name(doc->profile_name) ||
      !is_mcp_import_name(doc->server_name)) {
    return std::unexpected(mcp_command_error(McpCommandError::malformed));
  }
  if (doc->gateway_id != scope.gateway_id || doc->profile_name != scope.profile_name) {
    return std::unexpected(mcp_command_error(McpCommandError::scope_mismatch));
  }
  const auto mono_now = clock.mono_now();
  section->prune(mono_now);
  if (section->size() >= kMaxStoredMcpPlans) {
    return std::unexpected(core::Error{std::string(kMcpPlanServiceUnavailable), core::ErrorCode::unavailable});
  }
  McpPlan plan;
  plan.schema_version = "ombrel.mcp.command-center.v2";
  plan.plan_id = core::uuid_v4();
  plan.effective_context = scope;
  plan.operation = doc->operation;
  plan.server_name = std::move(doc->server_name);
  plan.source_kind = request.source_kind;
  plan.summary = std::string(summary_word(doc->operation)) + " the selected MCP server for " + scope.gateway_id +
                 "/" + scope.profile_name;
  plan.warnings = {std::string(kMcpPlanWarning)};
  plan.requires_confirmation = true;
  const auto expiry_wall = std::chrono::time_point_cast<std::chrono::nanoseconds>(
      clock.wall_now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(life));
  plan.expires_at = core::format_time_text(core::DateTime::from_time_point(expiry_wall));
  section->insert({plan, mono_now + life});
  return plan;
}

}  // namespace ombrel::mcp
