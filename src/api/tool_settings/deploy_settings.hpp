#pragma once

// The deploy routes' settings, read once at start-up. Start-up refuses to
// run with the switch on, so in the running service they are off; the token,
// the status file and the guards are read all the same.

#include <memory>
#include <string>

#include "approvals/approvers.hpp"
#include "auth/config/config.hpp"
#include "core/env/env_lookup.hpp"
#include "fleet/deploy/deploy.hpp"

namespace ombrel::api {

// OMBREL_DEPLOY_ENDPOINT_ENABLED, OMBREL_DEPLOY_TOKEN and
// OMBREL_DEPLOY_STATUS_FILE from `env`; the status file defaults into
// `data_dir`; the public URL comes from `auth`.
fleet::DeploySettings read_deploy_settings(const core::EnvLookup& env, const std::string& data_dir,
                                           std::shared_ptr<const auth::AuthConfig> auth,
                                           approvals::ApproverPolicy approvers);

}  // namespace ombrel::api
