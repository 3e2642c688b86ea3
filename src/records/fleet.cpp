#include "records/fleet.hpp"

#include <utility>

namespace ombrel::records {

DeployOmbrelStatus deploy_status_placeholder(std::string repo, std::string url) {
  DeployOmbrelStatus s;
  s.status = "unknown";
  s.phase = "idle";
  s.message = "No deploy status has been written yet";
  s.latest_log = "No deploy status has been written yet";
  s.repo = std::move(repo);
  s.service = "ombrel-deploy-helper";
  s.url = std::move(url);
  s.service_active = false;
  return s;
}

}  // namespace ombrel::records
