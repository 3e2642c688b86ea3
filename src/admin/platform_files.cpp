#include "admin/platform_files.hpp"

#include "core/text/text.hpp"

namespace ombrel::admin {

namespace {

std::optional<ConfigModelDefaults> parse_root_route(std::string_view bytes) {
  if (!core::is_valid_utf8(bytes)) return std::nullopt;
  return read_config_model_defaults(bytes);
}

std::optional<CronJobCounts> parse_cron_counts(std::string_view bytes) { return count_cron_job_overrides(bytes); }

}  // namespace

AdminFileCache::AdminFileCache(const core::Clock& clock, std::size_t max_entries)
    : profile_configs_(clock, {kAdminFileReadCap, max_entries}, &parse_profile_config_facts),
      root_routes_(clock, {kAdminFileReadCap, max_entries}, &parse_root_route),
      cron_counts_(clock, {kAdminFileReadCap, max_entries}, &parse_cron_counts) {}

}  // namespace ombrel::admin
