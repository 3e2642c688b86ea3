#pragma once

// GET /api/projects/observability: one "ombrel.projects.v1" document for a
// gateway and profile, always 200 but for a bad query. Live data when the
// gateway answers; otherwise its last good document marked stale, or one
// saying why projects are unavailable.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/routing/router.hpp"
#include "projects/failure.hpp"
#include "projects/rows.hpp"

namespace ombrel::projects {

class ProjectsService;

// The status, reason code and message a failure kind is shown with.
records::ProjectsStatus failure_status(ProjectsFailure kind);
ProjectsReasonCode failure_reason(ProjectsFailure kind);

// The document of a request that got neither live data nor a snapshot.
ProjectsObservabilityReply projects_unavailable_result(const records::GatewayProfileRef& context,
                                                       ProjectsFailure kind, std::string_view generated_at);

// The stored document as the stale answer to a failure.
ProjectsObservabilityReply projects_stale_result(ProjectsObservabilityReply stored, ProjectsFailure kind);

// The snapshot key of a gateway and profile: the two joined by one NUL.
std::string projects_snapshot_key(std::string_view gateway_id, std::string_view profile_name);

boost::asio::awaitable<http::Reply> get_projects_observability(std::shared_ptr<const ProjectsService> service,
                                                               http::Request& request);

void register_projects_routes(http::Router& router, std::shared_ptr<const ProjectsService> service);

}  // namespace ombrel::projects
