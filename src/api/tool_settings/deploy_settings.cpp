#include "api/tool_settings/deploy_settings.hpp"

#include <utility>

namespace ombrel::api {

fleet::DeploySettings read_deploy_settings(const core::EnvLookup& env, const std::string& data_dir,
                                           std::shared_ptr<const auth::AuthConfig> auth,
                                           approvals::ApproverPolicy approvers) {
  fleet::DeploySettings settings;
  settings.enabled = fleet::deploy_endpoint_enabled(env("OMBREL_DEPLOY_ENDPOINT_ENABLED"));
  settings.token = fleet::deploy_token_setting(env("OMBREL_DEPLOY_TOKEN"));
  settings.status_file = fleet::deploy_status_file_path(env("OMBREL_DEPLOY_STATUS_FILE"), data_dir);
  if (auth) settings.public_url = auth->public_url;
  settings.auth = std::move(auth);
  settings.approvers = std::move(approvers);
  return settings;
}

}  // namespace ombrel::api
