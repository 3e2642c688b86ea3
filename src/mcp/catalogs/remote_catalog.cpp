#include "mcp/catalogs/remote_catalog.hpp"

#include "core/text/text.hpp"
#include "json/record.hpp"
#include "mcp/catalogs/source_gate.hpp"

template <>
struct ombrel::json::Record<ombrel::mcp::CatalogEnvironment> {
  using T = ombrel::mcp::CatalogEnvironment;
  static constexpr std::string_view name = "CatalogEnvironment";
  static constexpr FieldInfo fields[] = {
      field<&T::name>("name"),
      field<&T::prompt>("prompt").or_default(),
      field<&T::required>("required").or_default(),
  };
};
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::mcp::CatalogEnvironment);

// The optional texts without a default must be there in the array form
// (null allowed); default_enabled reads null as absent, an empty list.
template <>
struct ombrel::json::Record<ombrel::mcp::RemoteCatalogEntry> {
  using T = ombrel::mcp::RemoteCatalogEntry;
  static constexpr std::string_view name = "RemoteCatalogEntry";
  static constexpr FieldInfo fields[] = {
      field<&T::name>("name"),
      field<&T::description>("description"),
      field<&T::source>("source").or_default(),
      field<&T::transport>("transport"),
      field<&T::required_env>("required_env").or_default(),
      field<&T::auth_type>("auth_type"),
      field<&T::command>("command"),
      field<&T::args>("args").or_default(),
      field<&T::url>("url"),
      field<&T::install_url>("install_url"),
      field<&T::install_ref>("install_ref"),
      field<&T::bootstrap>("bootstrap").or_default(),
      field<&T::default_enabled>("default_enabled").or_default(),
      field<&T::needs_install>("needs_install").or_default(),
      field<&T::installed>("installed").or_default(),
      field<&T::enabled>("enabled").or_default(),
  };
};
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::mcp::RemoteCatalogEntry);

template <>
struct ombrel::json::Record<ombrel::mcp::RemoteCatalogDiagnostic> {
  using T = ombrel::mcp::RemoteCatalogDiagnostic;
  static constexpr std::string_view name = "RemoteCatalogDiagnostic";
  static constexpr FieldInfo fields[] = {
      field<&T::name>("name"),
      field<&T::kind>("kind"),
      field<&T::message>("message"),
  };
};
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::mcp::RemoteCatalogDiagnostic);

template <>
struct ombrel::json::Record<ombrel::mcp::RemoteCatalogPayload> {
  using T = ombrel::mcp::RemoteCatalogPayload;
  static constexpr std::string_view name = "RemoteCatalogPayload";
  static constexpr FieldInfo fields[] = {
      field<&T::entries>("entries").or_default(),
      field<&T::diagnostics>("diagnostics").or_default(),
  };
};
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::mcp::RemoteCatalogPayload);

template <>
struct ombrel::json::Record<ombrel::mcp::TovrinMcpHealthPayload> {
  using T = ombrel::mcp::TovrinMcpHealthPayload;
  static constexpr std::string_view name = "TovrinMcpHealthPayload";
  static constexpr FieldInfo fields[] = {
      field<&T::version>("version"),
  };
};
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::mcp::TovrinMcpHealthPayload);

namespace ombrel::mcp {

namespace {

using Code = McpInventoryWarningCode;

struct EntryRefusal {
  Code code;
  std::string_view message;
};

bool not_blank(std::string_view text) { return !core::trim(text).empty(); }

template <class T>
std::optional<T> read_bounded(std::string_view text) {
  if (!json_nesting_within(text, kMaxRemoteDocumentDepth)) return std::nullopt;
  auto read = json::from_text<T>(text);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// The install rule: no source at all, or a complete git source.
std::optional<std::optional<CatalogInstall>> install_of(const RemoteCatalogEntry& e) {
  if (!e.install_url && !e.install_ref && !e.needs_install) {
    if (!e.bootstrap.empty()) return std::nullopt;
    return std::optional<CatalogInstall>();
  }
  if (!e.install_url || !e.install_ref) return std::nullopt;
  return std::optional<CatalogInstall>(CatalogInstall{"git", *e.install_url, *e.install_ref, e.bootstrap});
}

CatalogManifest manifest_of(const RemoteCatalogEntry& e, std::optional<CatalogInstall> install) {
  CatalogManifest m;
  m.name = e.name;
  m.description = e.description;
  m.source = e.source;
  m.transport = CatalogTransport{e.transport, e.command, e.args, e.url};
  m.auth.type = e.auth_type ? *e.auth_type : (e.required_env.empty() ? "none" : "api_key");
  m.auth.env = e.required_env;
  m.tools.default_enabled = e.default_enabled.value_or(std::vector<std::string>{});
  m.install = std::move(install);
  return m;
}

std::optional<EntryRefusal> accept_entry(const RemoteCatalogEntry& e, McpCatalog& catalog, McpServerStateMap& states) {
  auto install = install_of(e);
  if (!install) return EntryRefusal{Code::malformed_catalog, kRemoteInstallMessage};
  CatalogManifest m = manifest_of(e, std::move(*install));
  if (!mcp_manifest_within_limits(m)) return EntryRefusal{Code::oversized_catalog, kRemoteLimitsMessage};
  if (!mcp_manifest_supported(m)) return EntryRefusal{Code::malformed_catalog, kRemoteUnsupportedMessage};
  if (!mcp_manifest_provenance_safe(m)) return EntryRefusal{Code::unsafe_metadata, kRemoteUnsafeMessage};
  if (catalog.contains(e.name)) return EntryRefusal{Code::malformed_catalog, kRemoteDuplicateMessage};
  states.insert_or_assign(e.name, std::pair{e.installed, e.enabled});
  catalog.emplace(e.name, std::move(m));
  return std::nullopt;
}

bool diagnostic_shown(const RemoteCatalogDiagnostic& d) {
  return d.name.size() <= 64 && not_blank(d.name) && d.kind.size() <= 32 && not_blank(d.kind) &&
         d.message.size() <= 256 && not_blank(d.message) && !looks_like_private_path(d.message) &&
         !looks_like_inline_secret(d.message);
}

}  // namespace

bool json_nesting_within(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

std::optional<RemoteCatalogPayload> read_remote_catalog_payload(std::string_view text) {
  return read_bounded<RemoteCatalogPayload>(text);
}

std::optional<TovrinMcpHealthPayload> read_tovrin_health_payload(std::string_view text) {
  return read_bounded<TovrinMcpHealthPayload>(text);
}

std::vector<std::string> project_remote_catalog_diagnostics(const std::vector<RemoteCatalogDiagnostic>& diagnostics) {
  std::vector<std::string> out;
  out.reserve(diagnostics.size());
  for (const auto& d : diagnostics) out.push_back(diagnostic_shown(d) ? d.message : std::string(kWithheldDiagnosticText));
  return out;
}

McpInventoryAnswer project_remote_mcp_catalog(const RemoteCatalogInput& in) {
  auto refuse = [&](Code code, std::string_view message) {
    return mcp_inventory_answer(mcp_inventory_failure_reply(in.context, in.version, code, std::string(message), in.now));
  };
  if (auto refused = check_mcp_catalog_source(in.context, in.version, in.source_time, in.now)) {
    return mcp_inventory_answer(std::move(*refused));
  }
  if (in.document.size() > kMaxRemoteCatalogBytes) return refuse(Code::oversized_catalog, kRemoteOversizedDocumentMessage);
  auto payload = read_remote_catalog_payload(in.document);
  if (!payload) return refuse(Code::malformed_catalog, kRemoteMalformedMessage);
  if (payload->entries.size() > kMaxRemoteCatalogEntries ||
      payload->diagnostics.size() > kMaxRemoteCatalogDiagnostics) {
    return refuse(Code::oversized_catalog, kRemoteCountsMessage);
  }
  McpCatalog catalog;
  McpServerStateMap states;
  for (const auto& entry : payload->entries) {
    if (auto refusal = accept_entry(entry, catalog, states)) return refuse(refusal->code, refusal->message);
  }
  return build_mcp_inventory_reply(in.context, in.version, records::kMcpRemoteCatalogKind, in.now, catalog, states,
                                   project_remote_catalog_diagnostics(payload->diagnostics));
}

}  // namespace ombrel::mcp
