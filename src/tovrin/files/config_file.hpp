#pragma once

// The one place that rewrites a profile's model route (model.provider,
// model.default and the fallback chain) in the platform's config.yaml, and
// the careful replacement every rewrite of a platform configuration file
// goes through: a time-stamped backup beside the file that is never
// overwritten, an atomic replacement that keeps the file's mode, and a
// read-back that restores the previous contents when the file does not hold
// what was written. The agent editor, the model defaults of the agent
// administration and the MCP configuration editor share these.
//
// Rendering is pure. Writing is blocking file work: run it on the blocking
// pool, never while holding the store lock.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time/clock.hpp"
#include "core/error.hpp"
#include "records/platform/agents.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::core {
class FileSystem;
}

namespace ombrel::tovrin {

// Every failure of this module is a text for the caller to answer with.
template <class T>
using RouteWriteResult = std::expected<T, std::string>;

// Provider and model trimmed; a model written as "<vendor>/<model>" for the
// providers "openai" and "openai-codex" loses the vendor prefix when the
// vendor is meta, openai, google, anthropic or openrouter.
std::string normalize_route_model(std::string_view provider, std::string_view model);

// The complete pairs of the text's fallback_providers (provider and model
// both non-blank strings), unchanged and in file order. A text that does not
// parse, or holds no such sequence, has none.
std::vector<records::ModelDefaultPair> existing_fallback_pairs(std::string_view config_text);

// The new config text: model.provider and model.default set (trimmed) and
// fallback_providers rewritten as the last key, holding `fallbacks` (trimmed)
// followed, when `fallbacks` is not empty, by the old items that match none
// of them. An empty list writes an empty chain. Other keys keep their order
// and values; comments and formatting are not kept.
RouteWriteResult<std::string> render_profile_model_route(std::string_view config_text,
                                                         const records::ModelDefaultPair& route,
                                                         const std::vector<records::ModelDefaultPair>& fallbacks);

// The same for a route change that does not name the chain: the old chain is
// written back whole, in its order, its complete pairs trimmed and every
// other item unchanged.
RouteWriteResult<std::string> render_profile_model_route_keeping_chain(std::string_view config_text,
                                                                       const records::ModelDefaultPair& route);

// "~/<rest>" for a path inside `home`, else the whole path (invalid UTF-8
// replaced by U+FFFD).
std::string display_home_relative_path(const std::filesystem::path& path, std::string_view home);

// "<file name>.bak-om-model-defaults-<UTC %Y%m%d%H%M%S%9f>" beside `path`.
std::filesystem::path config_backup_path(const std::filesystem::path& path,
                                         std::chrono::system_clock::time_point now);

// Reads a file back after it was replaced.
using ConfigReader = std::function<core::Result<std::string>(const std::filesystem::path&)>;

struct ConfigWriteOptions {
  // Where "~/" points in the backup's display path (the layout's home).
  std::string home;
  // Names the backup by its wall time.
  const core::Clock& clock;
  // Where the backup is created.
  core::FileSystem& files;
  // The read-back; the file module's capped read when empty.
  ConfigReader read_back = {};
};

// Replaces `path` with `text`. Returns the backup's display path, or none
// when there was no file before. Failure texts: "create parent dir failed: ",
// "backup failed: ", "temp write failed: ", "atomic rename failed: ",
// "verification failed; rollback failed: " (each with the error), and
// "write verification failed; previous config restored". The backup stays
// after any failure past its creation. Writers of one path are serialised.
RouteWriteResult<std::optional<std::string>> write_profile_config_with_backup(const std::filesystem::path& path,
                                                                             std::string_view text,
                                                                             const ConfigWriteOptions& options);

// A rendering's result written to `path`: a failure is passed on unchanged.
using ConfigApplyStep =
    std::function<RouteWriteResult<std::optional<std::string>>(RouteWriteResult<std::string> rendered)>;
ConfigApplyStep model_defaults_apply_step(std::filesystem::path path, ConfigWriteOptions options);

inline constexpr std::string_view kModelDefaultsBulkWriteNote =
    "Bulk writes preserve cron provider/model fields, create timestamped .bak-om-model-defaults-* backups beside "
    "config.yaml, and use temp-file rename writes; no browser-supplied command is executed.";
inline constexpr std::string_view kModelDefaultsSchemaNote =
    "Profiles use config.yaml model.provider/model.default; cron primaries use jobs.json provider/model, while "
    "Tovrin scheduler/provider failure handling reads the shared top-level config.yaml fallback_providers[] chain.";
inline std::string_view model_defaults_bulk_write_note() { return kModelDefaultsBulkWriteNote; }
inline std::string_view model_defaults_schema_note() { return kModelDefaultsSchemaNote; }

struct ProfileRouteUpdate {
  std::string message;
  std::optional<std::string> backup;  // display path
};

// Rewrites the route in the profile's config.yaml ("kivo": the root's).
// `fallbacks` none keeps the profile's chain. A missing or unreadable file
// counts as empty.
RouteWriteResult<ProfileRouteUpdate> update_profile_model_route(
    const tovrin::Layout& layout, std::string_view agent_id, std::string_view provider, std::string_view model,
    const std::optional<std::vector<records::ModelDefaultPair>>& fallbacks, const core::Clock& clock,
    core::FileSystem& files, const ConfigReader& read_back = {});

// The lock that serialises every writer of one platform file in this
// process (config.yaml, SOUL.md, agent_avatars.json), shared with the agent
// administration. Hold it for the whole read-modify-write; the same thread
// may take it again (the writer does).
std::unique_lock<std::recursive_mutex> lock_platform_file(const std::filesystem::path& path);

// The mode a newly created file gets: 0666 less the process umask.
mode_t default_new_file_mode();

// The mode of the file at `path` when it is one, else default_new_file_mode().
mode_t file_mode_or_default(const std::filesystem::path& path);

}  // namespace ombrel::tovrin
