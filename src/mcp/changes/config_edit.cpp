#include "mcp/changes/config_edit.hpp"

#include "tovrin/files/config_file.hpp"
#include "core/crypto/crypto.hpp"
#include "core/files/fs.hpp"
#include "core/text/text.hpp"
#include "json/yaml.hpp"
#include "tovrin/layout.hpp"
#include "tovrin/files/yaml_values.hpp"

#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <vector>

namespace ombrel::mcp {

namespace {

namespace fs = std::filesystem;
using json::YamlRef;
using json::YamlValue;
using records::McpOperation;
using records::McpTransportType;

// A config.yaml larger than this is not one the platform wrote; the write
// bound refuses anything near it anyway.
constexpr std::size_t kMaxMcpConfigReadBytes = std::size_t{16} << 20;

core::Error refuse(core::ErrorCode code, std::string_view message) { return {std::string(message), code}; }

// A scalar the platform reads as the string `want`: a plain one only when
// the core schema makes it a string, tags looked through.
bool is_string_equal(const YamlValue* node, std::string_view want) {
  if (node == nullptr || !node->is_scalar() || node->text != want) return false;
  return tovrin::yaml_string(node->scalar_node()).has_value();
}

bool stdio_matches(const YamlValue& entry, const records::McpEntryTransport& catalog) {
  if (!catalog.command || catalog.command->empty() || catalog.url) return false;
  if (!is_string_equal(entry.find("command"), *catalog.command) || entry.find("url") != nullptr) return false;
  const YamlValue* args = entry.find("args");
  if (args == nullptr || !args->is_sequence() || args->items.size() != catalog.args.size()) return false;
  for (std::size_t i = 0; i < catalog.args.size(); ++i) {
    if (!is_string_equal(args->items[i].get(), catalog.args[i])) return false;
  }
  return true;
}

bool http_matches(const YamlValue& entry, const records::McpEntryTransport& catalog) {
  if (!catalog.url || catalog.url->empty() || catalog.command || !catalog.args.empty()) return false;
  return is_string_equal(entry.find("url"), *catalog.url) && entry.find("command") == nullptr &&
         entry.find("args") == nullptr;
}

bool transport_matches(const YamlValue& entry, const records::McpEntryTransport& catalog) {
  switch (catalog.type) {
    case McpTransportType::stdio:
      return stdio_matches(entry, catalog);
    case McpTransportType::http:
      return http_matches(entry, catalog);
    case McpTransportType::unknown:
      break;
  }
  return false;
}

YamlRef plain_bool(bool value) {
  auto node = std::make_shared<YamlValue>();
  node->tag = "?";
  node->text = value ? "true" : "false";
  return node;
}

core::Result<YamlRef> install_entry(const records::McpEntryTransport& catalog) {
  auto entry = std::make_shared<YamlValue>(*json::yaml_empty_mapping());
  json::yaml_set(*entry, "enabled", plain_bool(true));
  switch (catalog.type) {
    case McpTransportType::stdio: {
      if (!catalog.command)
        return std::unexpected(refuse(core::ErrorCode::conflict, "Approved MCP stdio transport is incomplete"));
      json::yaml_set(*entry, "command", json::yaml_string_value(*catalog.command));
      std::vector<YamlRef> args;
      for (const auto& arg : catalog.args) args.push_back(json::yaml_string_value(arg));
      json::yaml_set(*entry, "args", json::yaml_sequence(std::move(args)));
      return entry;
    }
    case McpTransportType::http:
      if (!catalog.url)
        return std::unexpected(refuse(core::ErrorCode::conflict, "Approved MCP HTTP transport is incomplete"));
      json::yaml_set(*entry, "url", json::yaml_string_value(*catalog.url));
      return entry;
    case McpTransportType::unknown:
      break;
  }
  return std::unexpected(refuse(core::ErrorCode::conflict, "Approved MCP transport is unsupported"));
}

// The edited copy of `servers`; nodes the edit does not change stay shared.
core::Result<YamlRef> edit_servers(const YamlValue& servers, McpOperation operation, std::string_view server_name,
                                   const records::McpEntryTransport& catalog) {
  auto edited = std::make_shared<YamlValue>(servers);
  const YamlValue* current = servers.find(server_name);
  if (operation == McpOperation::install) {
    if (current != nullptr)
      return std::unexpected(refuse(core::ErrorCode::conflict, "MCP server is already installed"));
    auto entry = install_entry(catalog);
    if (!entry) return std::unexpected(std::move(entry.error()));
    json::yaml_set(*edited, server_name, std::move(*entry));
    return edited;
  }
  if (current == nullptr || !current->is_mapping()) {
    return std::unexpected(
        refuse(core::ErrorCode::not_found, "MCP server must already be installed from the approved catalog"));
  }
  if (!transport_matches(*current, catalog)) {
    return std::unexpected(refuse(core::ErrorCode::conflict,
                                  "Configured MCP server transport does not exactly match the approved catalog"));
  }
  auto entry = std::make_shared<YamlValue>(*current);
  json::yaml_set(*entry, "enabled", plain_bool(operation == McpOperation::enable));
  json::yaml_set(*edited, server_name, std::move(entry));
  return edited;
}

std::string_view result_word(McpOperation operation) {
  switch (operation) {
    case McpOperation::enable:
      return "enabled";
    case McpOperation::disable:
      return "disabled";
    case McpOperation::install:
    case McpOperation::reauth:
      break;
  }
  return "installed";
}

// The exclusive advisory lock on config.yaml.lock, held while the object
// lives (closing the descriptor releases it).
core::Result<core::UniqueFd> lock_config_file(const fs::path& path, McpFileLockTiming timing, core::Clock& clock) {
  const auto unavailable = refuse(core::ErrorCode::unavailable, "MCP configuration shared lock is unavailable");
  auto fd = core::open_regular_file(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd) return std::unexpected(unavailable);
  const auto deadline = clock.mono_now() + timing.wait;
  while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || clock.mono_now() >= deadline) return std::unexpected(unavailable);
    clock.block_for(timing.retry);
  }
  return std::move(*fd);
}

// Steps under the advisory lock: read, edit, bound, replace.
core::Result<void> rewrite_config(const McpProfileFiles& files, McpOperation operation, std::string_view server_name,
                                  const records::McpEntryTransport& catalog) {
  auto text = core::read_file(files.config, kMaxMcpConfigReadBytes);
  if (!text || !core::is_valid_utf8(*text)) {
    return std::unexpected(refuse(core::ErrorCode::unsupported, "MCP configuration is unavailable for this profile"));
  }
  auto edited = edit_mcp_config_text(*text, operation, server_name, catalog);
  if (!edited) return std::unexpected(std::move(edited.error()));
  struct stat st {};
  if (::stat(files.config.c_str(), &st) != 0) {
    return std::unexpected(refuse(core::ErrorCode::unspecified, "Could not inspect MCP configuration permissions"));
  }
  core::AtomicWriteOptions options;
  options.mode = st.st_mode & 07777;
  options.temp_name = files.temp.filename().string();
  if (!core::write_file_atomic(files.config, *edited, options)) {
    return std::unexpected(refuse(core::ErrorCode::unspecified, "Could not persist MCP configuration safely"));
  }
  return {};
}

}  // namespace

McpProfileFiles mcp_profile_files(const fs::path& agent_home, std::string_view profile_name) {
  const auto home = tovrin::ProfileHome::named(agent_home.string(), profile_name);
  return {home.config_yaml(), home.config_lock(), home.config_temp(core::uuid_v4())};
}

core::Result<std::string> edit_mcp_config_text(std::string_view text, McpOperation operation,
                                               std::string_view server_name,
                                               const records::McpEntryTransport& transport) {
  auto document = json::read_strict_yaml(text);
  if (!document || !(*document)->is_mapping())
    return std::unexpected(refuse(core::ErrorCode::conflict, "MCP configuration is malformed"));
  YamlValue root = **document;
  const YamlValue* servers = root.find("mcp_servers");
  YamlRef empty;
  if (servers == nullptr) {
    empty = json::yaml_empty_mapping();
    servers = empty.get();
  }
  if (!servers->is_mapping())
    return std::unexpected(refuse(core::ErrorCode::conflict, "MCP server configuration is malformed"));
  auto edited = edit_servers(*servers, operation, server_name, transport);
  if (!edited) return std::unexpected(std::move(edited.error()));
  json::yaml_set(root, "mcp_servers", std::move(*edited));
  auto out = json::write_yaml(root);
  if (!out) return std::unexpected(refuse(core::ErrorCode::unspecified, "Could not encode MCP configuration"));
  if (out->size() > kMaxMcpConfigWriteBytes) {
    return std::unexpected(refuse(core::ErrorCode::too_large, "MCP configuration exceeds the bounded write limit"));
  }
  return std::move(*out);
}

McpConfigWriter::Section::Section(McpConfigWriter& writer)
    : writer_(&writer), lock_(writer.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}

McpConfigWriter::Section::~Section() {
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) writer_->broken_ = true;
}

std::optional<McpConfigWriter::Section> McpConfigWriter::lock() {
  Section section(*this);
  if (broken_) return std::nullopt;
  return section;
}

core::Result<std::string> apply_mcp_config_change(McpConfigWriter& writer, const fs::path& agent_home,
                                                  std::string_view profile_name, McpOperation operation,
                                                  std::string_view server_name,
                                                  const records::McpEntryTransport& transport, McpFileLockTiming timing,
                                                  core::Clock& clock) {
  auto section = writer.lock();
  if (!section) return std::unexpected(refuse(core::ErrorCode::unavailable, "MCP configuration writer unavailable"));
  const auto files = mcp_profile_files(agent_home, profile_name);
  auto file_lock = lock_config_file(files.lock, timing, clock);
  if (!file_lock) return std::unexpected(std::move(file_lock.error()));
  // The other writers of config.yaml in this process (agent editor, model
  // defaults) take only this lock; holding it from the read to the rename
  // keeps their change and ours from overwriting each other.
  auto path_lock = tovrin::lock_platform_file(files.config);
  auto written = rewrite_config(files, operation, server_name, transport);
  if (!written) return std::unexpected(std::move(written.error()));
  return std::string(result_word(operation));
}

}  // namespace ombrel::mcp
