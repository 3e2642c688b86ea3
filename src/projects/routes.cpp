#include "projects/routes.hpp"

#include <chrono>
#include <expected>
#include <optional>
#include <utility>

#include "core/runtime/blocking.hpp"
#include "core/text/text.hpp"
#include "core/time/time.hpp"
#include "http/client/client.hpp"
#include "http/error_status.hpp"
#include "http/url/query.hpp"
#include "http/url/query_records.hpp"
#include "http/routing/route_binder.hpp"
#include "json/codec.hpp"
#include "projects/rpc.hpp"
#include "projects/service.hpp"
#include "tovrin/gateways/gateways.hpp"

namespace ombrel::projects {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::seconds kProbeBound{10};
constexpr std::size_t kMaxGeneratedAtChars = 64;
constexpr std::string_view kStaleMessage = "Live Projects data is unavailable; showing the last bounded snapshot.";

// A failure, and whether it came before the rows (resolution, probe or
// exchange: those fall back to the snapshot).
struct LiveFailure {
  ProjectsFailure kind;
  bool before_rows = true;
};

std::string_view failure_message(ProjectsFailure kind) {
  switch (kind) {
    case ProjectsFailure::unsupported:
      return "This Tovrin runtime does not support the read-only Projects RPC contract.";
    case ProjectsFailure::unreachable:
      return "The selected Tovrin gateway could not be reached.";
    case ProjectsFailure::permission_denied:
      return "The selected Tovrin gateway denied read-only Projects access.";
    case ProjectsFailure::malformed:
      return "Tovrin returned a Projects response that Ombrel could not safely read.";
    case ProjectsFailure::oversized:
      return "Tovrin returned a Projects response larger than the read-only safety bounds.";
  }
  return "";
}

std::string text_snippet(std::string_view text, std::string_view fallback) {
  const nlohmann::json value = std::string(text);
  return redact_display_snippet(&value, fallback);
}

core::Clock::Duration scaled(std::chrono::seconds bound, double scale) {
  const double factor = scale > 0.0 && scale <= 1.0 ? scale : 1.0;
  return std::chrono::duration_cast<core::Clock::Duration>(std::chrono::duration<double>(bound) * factor);
}

std::string generated_at_now(const core::Clock& clock) {
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now());
  const std::string text = core::format_time_text(core::DateTime::from_time_point(now));
  return std::string(core::truncate_scalars(text, kMaxGeneratedAtChars));
}

// The gateway asked: its entry with the base URL resolved, without trailing
// "/"; unsupported when it is unknown or has no URL, unreachable for SSH.
std::expected<tovrin::FleetGateway, ProjectsFailure> resolve_gateway(const ProjectsSettings& settings,
                                                                     const tovrin::GatewayRegistry& registry,
                                                                     const std::string& gateway_id) {
  for (const tovrin::FleetGateway& gateway : registry.gateways) {
    if (gateway.id != gateway_id) continue;
    tovrin::FleetGateway out = gateway;
    switch (gateway.kind) {
      case records::GatewayKind::ssh:
        return std::unexpected(ProjectsFailure::unreachable);
      case records::GatewayKind::local:
        out.url = settings.local_dashboard_url;
        break;
      case records::GatewayKind::remote:
      case records::GatewayKind::cloud:
        if (!out.url) return std::unexpected(ProjectsFailure::unsupported);
        break;
    }
    while (out.url->ends_with('/')) out.url->pop_back();
    return out;
  }
  return std::unexpected(ProjectsFailure::unsupported);
}

// GET <base>/api/status?profile=...: the head only, no redirects, bounded.
asio::awaitable<std::optional<ProjectsFailure>> probe_status(const ProjectsSettings& settings,
                                                             const std::string& base_url,
                                                             const std::string& profile_name) {
  http::ClientRequest request;
  request.url = base_url + "/api/status?profile=" + http::form_urlencode(profile_name);
  http::ClientOptions options;
  const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(scaled(kProbeBound, settings.duration_scale));
  options.connect_timeout = bound;
  options.total_timeout = bound;
  options.stop_after_head = true;
  options.follow_redirects = false;
  options.ca_file = settings.ca_file;
  auto response = co_await http::fetch_detailed(std::move(request), std::move(options));
  if (!response) co_return ProjectsFailure::unreachable;
  const long status = response->status;
  if (status == 401 || status == 403) co_return ProjectsFailure::permission_denied;
  if (status == 404) co_return ProjectsFailure::unsupported;
  if (status >= 200 && status <= 299) co_return std::nullopt;
  co_return ProjectsFailure::unreachable;
}

asio::awaitable<std::expected<ProjectRows, LiveFailure>> live_rows(const ProjectsService& service,
                                                                  const records::GatewayProfileRef& ref) {
  const ProjectsSettings& settings = service.settings();
  // The registry is read afresh at each request, on the blocking pool.
  const tovrin::GatewayRegistry registry = co_await core::blocking(
      service.blocking(), [path = settings.registry_path] { return tovrin::load_gateway_registry(path); });
  auto gateway = resolve_gateway(settings, registry, ref.gateway_id);
  if (!gateway) co_return std::unexpected(LiveFailure{gateway.error()});
  if (auto refused = co_await probe_status(settings, *gateway->url, ref.profile_name)) {
    co_return std::unexpected(LiveFailure{*refused});
  }
  ProjectsRpcOptions options;
  options.base_url = *gateway->url;
  options.profile = ref.profile_name;
  options.token = tovrin::resolve_gateway_rpc_token(settings.tokens, gateway->id,
                                                    gateway->kind != records::GatewayKind::local);
  options.ca_file = settings.ca_file;
  options.proxy = settings.proxy;
  options.budget = scaled(kRpcBudget, settings.duration_scale);
  options.on_token_withheld = [&service, id = gateway->id] { service.note_token_withheld(id); };
  auto data = co_await fetch_projects_rpc_data(std::move(options), service.clock());
  if (!data) co_return std::unexpected(LiveFailure{data.error()});
  auto rows = build_project_rows(data->list, data->tree, data->sessions, ref.gateway_id, ref.profile_name);
  if (!rows) co_return std::unexpected(LiveFailure{rows.error(), false});
  co_return std::move(*rows);
}

ProjectsObservabilityReply ready_result(const records::GatewayProfileRef& ref, ProjectRows rows,
                                        std::string generated_at) {
  ProjectsObservabilityReply reply;
  reply.status = rows.rows.empty() ? records::ProjectsStatus::empty : records::ProjectsStatus::ready;
  reply.supported = true;
  reply.effective_context = ref;
  reply.bounds.truncated = rows.truncated;
  reply.projects = std::move(rows.rows);
  reply.generated_at = std::move(generated_at);
  return reply;
}

http::Reply document_reply(const ProjectsObservabilityReply& reply) { return http::json_reply(json::to_text(reply)); }

}  // namespace

records::ProjectsStatus failure_status(ProjectsFailure kind) {
  switch (kind) {
    case ProjectsFailure::unreachable:
      return records::ProjectsStatus::unreachable;
    case ProjectsFailure::permission_denied:
      return records::ProjectsStatus::permission_denied;
    case ProjectsFailure::unsupported:
    case ProjectsFailure::malformed:
    case ProjectsFailure::oversized:
      break;
  }
  return records::ProjectsStatus::unsupported;
}

ProjectsReasonCode failure_reason(ProjectsFailure kind) {
  switch (kind) {
    case ProjectsFailure::unsupported:
      return ProjectsReasonCode::unsupported_rpc;
    case ProjectsFailure::unreachable:
      return ProjectsReasonCode::unreachable_gateway;
    case ProjectsFailure::permission_denied:
      return ProjectsReasonCode::permission_denied;
    case ProjectsFailure::malformed:
      return ProjectsReasonCode::malformed_rpc;
    case ProjectsFailure::oversized:
      break;
  }
  return ProjectsReasonCode::oversized_rpc;
}

ProjectsObservabilityReply projects_unavailable_result(const records::GatewayProfileRef& context,
                                                       ProjectsFailure kind, std::string_view generated_at) {
  ProjectsObservabilityReply reply;
  reply.status = failure_status(kind);
  reply.supported = false;
  reply.effective_context = context;
  reply.warning = records::ProjectsWarning{failure_reason(kind), text_snippet(failure_message(kind), "Projects unavailable")};
  reply.generated_at = std::string(core::truncate_scalars(generated_at, kMaxGeneratedAtChars));
  return reply;
}

ProjectsObservabilityReply projects_stale_result(ProjectsObservabilityReply stored, ProjectsFailure kind) {
  stored.status = records::ProjectsStatus::stale;
  stored.stale = true;
  stored.stale_reason = failure_reason(kind);
  stored.warning = records::ProjectsWarning{ProjectsReasonCode::stale_source,
                                            text_snippet(kStaleMessage, "Projects snapshot is stale")};
  return stored;
}

std::string projects_snapshot_key(std::string_view gateway_id, std::string_view profile_name) {
  std::string key(gateway_id);
  key.push_back('\0');
  key += profile_name;
  return key;
}

asio::awaitable<http::Reply> get_projects_observability(std::shared_ptr<const ProjectsService> service,
                                                        http::Request& request) {
  auto query = http::read_query<http::GatewayProfileQuery>(request);
  if (!query) co_return std::move(query.error());
  if (!query->gateway_id || !query->profile_name) {
    co_return http::error_response(400, "gateway_id and profile_name are required for Projects observability");
  }
  auto gateway_id = tovrin::validate_fleet_identifier(*query->gateway_id, "gateway id");
  if (!gateway_id) co_return http::common_error_statuses.reply(gateway_id.error());
  auto profile_name = tovrin::validate_fleet_identifier(*query->profile_name, "profile name");
  if (!profile_name) co_return http::common_error_statuses.reply(profile_name.error());
  const records::GatewayProfileRef ref{std::move(*gateway_id), std::move(*profile_name)};
  std::string generated_at = generated_at_now(service->clock());
  const std::string key = projects_snapshot_key(ref.gateway_id, ref.profile_name);

  auto rows = co_await live_rows(*service, ref);
  if (rows) {
    auto reply = ready_result(ref, std::move(*rows), std::move(generated_at));
    service->keep_snapshot(key, reply);
    co_return document_reply(reply);
  }
  if (rows.error().before_rows) {
    if (auto stored = service->snapshot(key)) co_return document_reply(projects_stale_result(std::move(*stored), rows.error().kind));
  }
  co_return document_reply(projects_unavailable_result(ref, rows.error().kind, generated_at));
}

void register_projects_routes(http::Router& router, std::shared_ptr<const ProjectsService> service) {
  const auto bind = http::route_binder(std::move(service));
  router.get("/api/projects/observability", bind(&get_projects_observability));
}

}  // namespace ombrel::projects
