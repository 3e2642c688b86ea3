#pragma once

// The command center's one change to a profile's config.yaml: install an
// approved server under `mcp_servers`, or switch an installed one whose
// transport still matches the approved catalogue exactly. The edit is pure
// text-in, text-out through the service's one YAML writer; the write holds
// the process-wide writer lock, the platform's advisory lock on
// config.yaml.lock and the per-path writer lock of every other config.yaml
// writer in this process, and replaces the file atomically.
//
// Blocking file work: run apply_mcp_config_change on the blocking pool.

#include "core/time/clock.hpp"
#include "core/error.hpp"
#include "records/platform/mcp.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel::mcp {

inline constexpr std::size_t kMaxMcpConfigWriteBytes = 262'144;

struct McpProfileFiles {
  std::filesystem::path config;
  std::filesystem::path lock;
  // Carries a fresh random UUID per call.
  std::filesystem::path temp;
};

// The agent home itself for "default", else <agent home>/profiles/<name>.
McpProfileFiles mcp_profile_files(const std::filesystem::path& agent_home, std::string_view profile_name);

// The new config.yaml text for `operation` on `server_name`, with the
// catalogue's `transport`; an error reply when the edit is refused. Every
// value the edit does not touch is written as it was read.
core::Result<std::string> edit_mcp_config_text(std::string_view text, records::McpOperation operation,
                                               std::string_view server_name,
                                               const records::McpEntryTransport& transport);

// Serialises every write of the action route, with a broken mark like the
// plan store's.
class McpConfigWriter {
 public:
  class Section {
   public:
    Section(Section&&) noexcept = default;
    ~Section();

   private:
    friend class McpConfigWriter;
    explicit Section(McpConfigWriter& writer);
    McpConfigWriter* writer_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  // None while the writer is marked broken.
  std::optional<Section> lock();

 private:
  std::mutex mutex_;
  bool broken_ = false;
};

// How long the advisory lock is waited for: tried every `retry` until `wait`
// has passed.
struct McpFileLockTiming {
  std::chrono::milliseconds wait{10'000};
  std::chrono::milliseconds retry{50};
};

// Locks (waiting on `clock`), reads, edits and replaces the profile's
// config.yaml; the result word ("installed", "enabled", "disabled") or the error reply.
core::Result<std::string> apply_mcp_config_change(McpConfigWriter& writer, const std::filesystem::path& agent_home,
                                                  std::string_view profile_name, records::McpOperation operation,
                                                  std::string_view server_name,
                                                  const records::McpEntryTransport& transport, McpFileLockTiming timing,
                                                  core::Clock& clock);

}  // namespace ombrel::mcp
