#pragma once

// Points this test process at a stand-in platform home: its whole
// environment map set, and every variable it does not name that would steer
// discovery elsewhere unset. Restored when the object goes.

#include <string>

#include "support/fake_tovrin.hpp"
#include "support/scoped_env.hpp"

namespace ombrel::test {

class PlatformEnv {
 public:
  explicit PlatformEnv(const fake_tovrin::Env& env) {
    for (const char* name :
         {"TOVRIN_HOME", "TOVRIN_PROFILE", "TOVRIN_AGENT_DIR", "TOVRIN_OPS_BRIDGE_PYTHONPATH",
          "TOVRIN_MODEL_CATALOG_PYTHONPATH", "TOVRIN_PROFILE_API_URL", "TOVRIN_DASHBOARD_URL",
          "OMBREL_TOVRIN_DASHBOARD_URL", "TOVRIN_BUNDLED_PLUGINS", "http_proxy", "https_proxy", "HTTP_PROXY",
          "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "PYTHONPATH"}) {
      env_.unset(name);
    }
    for (const auto& [name, value] : env) env_.set(name, value);
  }
  ScopedEnv& env() { return env_; }

 private:
  ScopedEnv env_;
};

}  // namespace ombrel::test
