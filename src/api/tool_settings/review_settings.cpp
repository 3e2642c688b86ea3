#include "api/tool_settings/review_settings.hpp"

#include <chrono>

#include "api/settings/http_settings.hpp"

namespace ombrel::api {

review::ReviewSettings read_review_settings(const core::EnvLookup& env, double duration_scale) {
  review::ReviewSettings settings;
  settings.tokens = core::read_env_fields<review::GithubTokenVariables>(env);
  settings.ca_file = read_tls_ca_file(env);
  settings.fetch_limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double, std::milli>(12'000.0 * duration_scale));
  return settings;
}

}  // namespace ombrel::api
