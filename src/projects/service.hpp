#pragma once

// The projects observability service: the read-only picture of one
// profile's projects on one gateway, asked of the gateway's agent service at
// each request, with the last good picture of each gateway and profile kept
// in memory to answer as stale when the gateway cannot answer.
//
// Its settings are read once at start-up (a process's environment cannot
// change from outside, so the dashboard URL and tokens read at start are
// those of every request); the gateway registry is read afresh each time.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/service_context.hpp"
#include "http/websocket/provider_ws.hpp"
#include "http/routing/route_sets.hpp"
#include "projects/rows.hpp"
#include "tovrin/gateways/gateways.hpp"

namespace ombrel::projects {

struct ProjectsSettings {
  // The desktop app's connections.json, as start-up located it.
  std::optional<std::string> registry_path;
  // The local gateway's base URL (resolve_local_dashboard_url).
  std::string local_dashboard_url{tovrin::kDefaultLocalDashboardUrl};
  tovrin::GatewayTokens tokens;
  // The way a WebSocket to a gateway goes (the status probe's libcurl reads
  // the same variables itself).
  http::ProxySettings proxy;
  std::optional<std::string> ca_file;
  // OMBREL_TEST_DURATION_SCALE: shortens the probe's and the exchange's bounds.
  double duration_scale = 1.0;
};

class ProjectsService : public std::enable_shared_from_this<ProjectsService> {
 public:
  ProjectsService(const core::ServiceContext& context, ProjectsSettings settings);

  void register_routes(http::RouteSets& routes) const;

  const ProjectsSettings& settings() const { return settings_; }
  core::Clock& clock() const { return context_.clock; }
  core::BlockingPool& blocking() const { return context_.blocking; }

  // A copy of the last ready or empty reply for `key` (gateway id, NUL,
  // profile name), if any.
  std::optional<ProjectsObservabilityReply> snapshot(const std::string& key) const;
  void keep_snapshot(const std::string& key, const ProjectsObservabilityReply& reply) const;

  // The one warning line per gateway id that its token was withheld from a
  // plain ws URL.
  void note_token_withheld(const std::string& gateway_id) const;

 private:
  core::ServiceContext context_;
  ProjectsSettings settings_;
  mutable std::mutex snapshots_mutex_;
  mutable std::map<std::string, ProjectsObservabilityReply> snapshots_;
  mutable std::mutex warned_mutex_;
  mutable std::set<std::string> warned_;
};

}  // namespace ombrel::projects
