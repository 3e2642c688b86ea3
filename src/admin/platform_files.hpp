#pragma once

// The platform files the admin views read at every request, as parsed, each
// kept for as long as its file stays the same (core/files/file_cache.hpp): every
// profile's config.yaml as the profile list shows it, the root config.yaml's
// model route and the scheduler's jobs.json counts. Every lookup still asks
// the file system, so what a file holds now is what the reply shows. Owned
// by the admin service.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "admin/model_defaults/model_defaults.hpp"
#include "core/time/clock.hpp"
#include "core/files/file_cache.hpp"

namespace ombrel::admin {

// What a profile's config.yaml says to the profile list.
struct ProfileConfigFacts {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  // The host of model.base_url (or the invalid-endpoint text) when it is set.
  std::optional<std::string> route_endpoint;
};

// The largest config.yaml and jobs.json read: larger counts as unreadable.
inline constexpr std::size_t kAdminFileReadCap = std::size_t{16} << 20;

// None for a text that is not UTF-8.
std::optional<ProfileConfigFacts> parse_profile_config_facts(std::string_view bytes);

class AdminFileCache {
 public:
  // Up to `max_entries` files of each kind.
  explicit AdminFileCache(const core::Clock& clock, std::size_t max_entries = 1024);

  // None (in `value`) when unreadable or not UTF-8.
  core::ParsedFileCache<ProfileConfigFacts>::Found profile_config(const std::string& path) {
    return profile_configs_.get(path);
  }
  // None when unreadable, not UTF-8, or naming no complete primary.
  std::shared_ptr<const ConfigModelDefaults> root_route(const std::string& path) { return root_routes_.get(path).value; }
  // None when unreadable.
  std::shared_ptr<const CronJobCounts> cron_counts(const std::string& path) { return cron_counts_.get(path).value; }

 private:
  core::ParsedFileCache<ProfileConfigFacts> profile_configs_;
  core::ParsedFileCache<ConfigModelDefaults> root_routes_;
  core::ParsedFileCache<CronJobCounts> cron_counts_;
};

}  // namespace ombrel::admin
