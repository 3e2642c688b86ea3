#pragma once

// The deploy routes' settings: POST /api/deploy/ombrel starts the
// privileged deploy helper (a script run through sudo) and GET
// /api/deploy/ombrel/status reports the status file the helper writes
// (fleet/deploy_routes.hpp). Both are off unless
// OMBREL_DEPLOY_ENDPOINT_ENABLED says otherwise, and start-up refuses to run
// with that switch on, so the running service always gives the off answers;
// the on branch is reached through DeploySettings.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "approvals/approvers.hpp"
#include "auth/config/config.hpp"

namespace ombrel::fleet {

// Where the helper and the source checkout it deploys are installed.
inline constexpr std::string_view kDeployRepoPath = "/srv/ombrel";
inline constexpr std::string_view kDeployScriptPath = "/usr/local/libexec/ombrel/deploy-ombrel.sh";
inline constexpr std::string_view kSudoPath = "/usr/bin/sudo";
inline constexpr std::size_t kDeployStatusMaxBytes = 65536;
inline constexpr std::string_view kDeployTokenHeader = "x-ombrel-deploy-token";

// The one reading of OMBREL_DEPLOY_ENDPOINT_ENABLED (its raw value): off when
// unset, or when, trimmed and ASCII lower-cased, it is empty, "0", "no",
// "off" or "false"; every other value is on, one that is not UTF-8 too.
bool deploy_endpoint_enabled(const std::optional<std::string>& raw);

// OMBREL_DEPLOY_STATUS_FILE (its raw value) when set and valid UTF-8, as
// given; otherwise deploy-status.json in `data_dir`.
std::string deploy_status_file_path(const std::optional<std::string>& raw, std::string_view data_dir);

// The deploy token as the check compares it: trimmed; nothing when unset,
// not UTF-8 or blank (and then no request passes).
std::optional<std::string> deploy_token_setting(const std::optional<std::string>& raw);

struct DeploySettings {
  bool enabled = false;
  std::optional<std::string> token;
  std::string status_file;
  // The deployed service's public address (the authentication
  // configuration's public URL), the default record's url.
  std::string public_url;
  // What the deploy command runs; the constants above in the service.
  std::string sudo_path = std::string(kSudoPath);
  std::string script_path = std::string(kDeployScriptPath);
  std::string repo_path = std::string(kDeployRepoPath);
  // The origin check's allowed origins and who may deploy: those of the
  // running service. Required for the deploy route once enabled.
  std::shared_ptr<const auth::AuthConfig> auth;
  approvals::ApproverPolicy approvers;
};

}  // namespace ombrel::fleet
