#include "sessions/session_routes.hpp"

#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/runtime/blocking.hpp"
#include "core/text/text.hpp"
#include "sessions/route_errors.hpp"
#include "http/json_payload.hpp"
#include "http/url/query_records.hpp"
#include "http/routing/route_binder.hpp"
#include "json/body.hpp"
#include "sessions/listing/context_summary.hpp"
#include "sessions/discovery/discovery_routes.hpp"
#include "sessions/service.hpp"
#include "sessions/maintenance/session_deletion.hpp"
#include "sessions/listing/session_listing.hpp"
#include "sessions/maintenance/session_maintenance.hpp"
#include "sessions/listing/session_messages.hpp"
#include "sessions/listing/session_payloads.hpp"
#include "sessions/maintenance/session_title_generation.hpp"
#include "store/app_store.hpp"
#include "tovrin/files/model_catalog.hpp"
#include "tovrin/native/native_resolve.hpp"
#include "tovrin/native/native_state_db.hpp"

namespace ombrel::sessions {

namespace asio = boost::asio;
using records::Session;

namespace {

template <class T>
http::Reply record_reply(const T& value) {
  return http::json_reply(json::to_text(value));
}

constexpr std::string_view kOverridePairMessage = "Select both provider and model, or clear both overrides.";

// Absent/absent and null/null pass; two strings pass when neither is blank.
bool override_pair_ok(const PatchField<std::string>& provider, const PatchField<std::string>& model) {
  auto unset = [](const PatchField<std::string>& f) { return !f.has_value(); };
  if (provider.absent() && model.absent()) return true;
  if (provider.is_null() && model.is_null()) return true;
  if (unset(provider) || unset(model)) return false;
  return !core::trim(provider.value).empty() && !core::trim(model.value).empty();
}

// Applies a null (clear) or a string (set when different). True on a change.
bool apply_override(std::optional<std::string>& field, const PatchField<std::string>& patch) {
  if (patch.is_null()) {
    if (!field) return false;
    field.reset();
    return true;
  }
  if (patch.has_value()) {
    if (field == patch.value) return false;
    field = patch.value;
    return true;
  }
  return false;
}

nlohmann::json unavailable_catalog() {
  return nlohmann::json{{"providers", nlohmann::json::array()},
                        {"models", nlohmann::json::object()},
                        {"source", "unavailable"},
                        {"error", "model catalog command unavailable"}};
}

}  // namespace

asio::awaitable<http::Reply> list_sessions(const SessionsContext& ctx, http::Request& request) {
  auto query = http::read_query<http::SessionListQuery>(request);
  if (!query) co_return std::move(query.error());
  auto list =
      co_await list_session_records(ctx, query->agent_id, query->limit, query->include_archived.value_or(false));
  if (!list) co_return kSessionErrors.reply(list.error());
  co_return record_reply(*list);
}

asio::awaitable<http::Reply> create_session(const SessionsContext& ctx, http::Request& request) {
  auto payload = http::read_json_payload<CreateSessionPayload>(request);
  if (!payload) co_return std::move(payload.error());
  auto session = co_await create_chat_session(ctx, std::move(payload->name), std::move(payload->agent_id));
  if (!session) co_return kSessionErrors.reply(session.error());
  co_return record_reply(*session);
}

asio::awaitable<http::Reply> get_session(const SessionsContext& ctx, http::Request& request) {
  const std::string session_id(request.param("session_id").value_or(""));
  {
    auto locked = co_await ctx.store->read();
    if (auto it = locked->sessions.find(session_id); it != locked->sessions.end()) co_return record_reply(it->second);
  }
  if (tovrin::parse_native_session_id(session_id)) {
    auto record = co_await core::blocking(ctx.pool(), [session_id, layout = ctx.layout,
                                                       routes = ctx.sessions().profile_routes(), clock = ctx.clock]()
                                              -> std::optional<tovrin::NativeSessionRecord> {
      auto parsed = tovrin::parse_native_session_id(session_id);
      for (const auto& location : tovrin::list_state_db_paths_in(layout->home(), std::nullopt)) {
        if (location.profile != parsed->profile) continue;
        return tovrin::build_native_session_record(location.profile, location.agent_id, location.path, parsed->session_id,
                                           *routes, *clock);
      }
      return std::nullopt;
    });
    if (record) co_return record_reply(record->session);
  }
  co_return http::error_response(404, fmt::format("Session not found: {}", session_id));
}

asio::awaitable<http::Reply> update_session(const SessionsContext& ctx, http::Request& request) {
  const std::string session_id(request.param("session_id").value_or(""));
  auto payload = http::read_json_payload<UpdateSessionPayload>(request);
  if (!payload) co_return std::move(payload.error());
  auto ensured = co_await ensure_session_exists(ctx, session_id);
  if (!ensured) co_return kSessionErrors.reply(ensured.error());
  if (!override_pair_ok(payload->provider_override, payload->model_override)) {
    co_return http::error_response(400, kOverridePairMessage);
  }
  if (payload->provider_override.has_value()) {
    nlohmann::json catalog = unavailable_catalog();
    if (ctx.model_catalog) catalog = co_await ctx.model_catalog(ensured->agent_id);
    auto checked =
        tovrin::check_model_selection(catalog, payload->provider_override.value, payload->model_override.value);
    if (!checked) co_return kSessionErrors.reply(checked.error());
  }

  auto committed = co_await ctx.committer.commit(
      [&](store::AppStore& app) -> store::Mutated<std::optional<Session>> {
        auto it = app.sessions.find(ensured->id);
        if (it == app.sessions.end()) return store::unchanged(std::nullopt);
        Session& s = it->second;
        const core::DateTime now = ctx.now();
        if (payload->name) s.name = *payload->name;
        const bool provider_changed = apply_override(s.provider_override, payload->provider_override);
        const bool model_changed = apply_override(s.model_override, payload->model_override);
        if (provider_changed || model_changed) {
          s.model_switched_at = now;
          s.tovrin_session_id.reset();
        }
        if (payload->pinned) s.pinned = *payload->pinned;
        if (payload->archived) {
          s.archived = *payload->archived;
          ctx.sessions().invalidate_session_list_cache();
        }
        s.updated_at = now;
        return {s};
      },
      store::Durability::sync);
  if (!committed.value) {
    co_return http::error_response(404, fmt::format("Session not found: {}", ensured->id));
  }
  if (!committed.saved) co_return http::error_response(500, committed.saved.error().message);
  co_return record_reply(*committed.value);
}

asio::awaitable<http::Reply> list_session_messages(const SessionsContext& ctx, http::Request& request) {
  const std::string session_id(request.param("session_id").value_or(""));
  auto messages = co_await load_session_messages(ctx, session_id);
  if (!messages) co_return kSessionErrors.reply(messages.error());
  co_return record_reply(*messages);
}

asio::awaitable<http::Reply> prune_sessions(const SessionsContext& ctx, http::Request&) {
  auto reply = co_await run_session_maintenance(ctx, SessionMaintenanceAction::prune);
  if (!reply) co_return kSessionErrors.reply(reply.error());
  co_return record_reply(*reply);
}

asio::awaitable<http::Reply> optimize_sessions(const SessionsContext& ctx, http::Request&) {
  auto reply = co_await run_session_maintenance(ctx, SessionMaintenanceAction::optimize);
  if (!reply) co_return kSessionErrors.reply(reply.error());
  co_return record_reply(*reply);
}

asio::awaitable<http::Reply> get_session_stats(const SessionsContext& ctx, http::Request& request) {
  auto query = http::read_query<http::SessionListQuery>(request);
  if (!query) co_return std::move(query.error());
  std::vector<Session> copies;
  {
    auto locked = co_await ctx.store->read();
    FilteredSessionWalk walk(*locked, query->agent_id, query->include_archived.value_or(false));
    while (auto s = walk.next_filtered_session()) copies.push_back(std::move(*s));
  }
  co_return record_reply(count_session_stats(copies));
}

asio::awaitable<http::Reply> delete_session(const SessionsContext& ctx, http::Request& request) {
  auto deleted = co_await delete_chat_session(ctx, std::string(request.param("session_id").value_or("")));
  if (!deleted) co_return kSessionErrors.reply(deleted.error());
  co_return http::empty_reply(204);
}

asio::awaitable<http::Reply> generate_session_name(const SessionsContext& ctx, http::Request& request) {
  auto payload = http::read_json_payload<GenerateSessionNamePayload>(request);
  if (!payload) co_return std::move(payload.error());
  auto name = co_await generate_session_title(ctx, std::move(*payload));
  if (!name) co_return kSessionErrors.reply(name.error());
  co_return http::json_value_reply(nlohmann::json{{"name", std::move(*name)}});
}

asio::awaitable<http::Reply> generate_context_summary(const SessionsContext& ctx, http::Request& request) {
  std::optional<records::BrokerActor> broker_actor;
  if (const auto* actor = request.extension<records::BrokerActor>()) broker_actor = *actor;
  auto reply = co_await request_context_summary(ctx, std::string(request.param("session_id").value_or("")),
                                                std::move(broker_actor));
  if (!reply) co_return kSessionErrors.reply(reply.error());
  co_return record_reply(*reply);
}

void register_session_routes(http::Router& router, SessionsContext context) {
  auto ctx = std::make_shared<const SessionsContext>(std::move(context));
  const auto bind = http::route_binder(ctx);
  http::RouteTraits broker;
  broker.in_owner_broker_set = true;
  router.get("/api/sessions", bind(&list_sessions), broker);
  router.post("/api/sessions", bind(&create_session), broker);
  router.get("/api/sessions/stats", bind(&get_session_stats), broker);
  router.post("/api/sessions/prune", bind(&prune_sessions));
  router.post("/api/sessions/optimize", bind(&optimize_sessions));
  router.post("/api/sessions/generate-name", bind(&generate_session_name), broker);
  router.get("/api/sessions/:session_id", bind(&get_session), broker);
  router.patch("/api/sessions/:session_id", bind(&update_session), broker);
  router.del("/api/sessions/:session_id", bind(&delete_session), broker);
  router.get("/api/sessions/:session_id/messages", bind(&list_session_messages), broker);
  router.post("/api/sessions/:session_id/generate-context-summary", bind(&generate_context_summary), broker);
  router.get("/api/chat-v3/sessions", bind(&list_chat_v3_sessions), broker);
  router.get("/api/chat-v3/sessions/scan-state", bind(&get_chat_v3_scan_state), broker);
}

}  // namespace ombrel::sessions
