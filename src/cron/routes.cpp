#include "cron/routes.hpp"

#include <string>
#include <utility>

#include "core/runtime/blocking.hpp"
#include "cron/jobs/changes.hpp"
#include "cron/listing.hpp"
#include "cron/notepad.hpp"
#include "cron/route_errors.hpp"
#include "cron/runs/run_history.hpp"
#include "cron/runs/run_now.hpp"
#include "http/json_payload.hpp"
#include "http/url/query.hpp"
#include "http/routing/route_binder.hpp"
#include "json/codec.hpp"
#include "records/auth/auth_session.hpp"
#include "store/app_store.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::cron {

namespace asio = boost::asio;

namespace {

std::string job_id_of(const http::Request& request) { return std::string(request.param("job_id").value_or("")); }

http::Reply listing_reply(const core::Result<records::CronNotepadListing>& listing) {
  if (!listing) return kCronErrors.reply(listing.error());
  return http::json_reply(json::to_text(*listing));
}

http::Reply json_text_reply(core::Result<std::string> text) {
  if (!text) return kCronErrors.reply(text.error());
  return http::json_reply(std::move(*text));
}

http::Reply row_reply(const core::Result<records::CronJobRow>& row) {
  if (!row) return kCronErrors.reply(row.error());
  return http::json_reply(json::to_text(*row));
}

// The job's database, or the refusal of a profile that is no agent
// identifier.
core::Result<std::string> writable_notepad_path(const CronService& service, const records::CronJob& job) {
  auto path = cron_notepad_path(service.home(), job);
  if (!path) return core::fail(std::string(tovrin::kInvalidAgentProfileIdMessage), core::ErrorCode::invalid_input);
  return std::move(*path);
}

// Runs one change then reads the listing back, off the runtime.
template <class Change>
asio::awaitable<http::Reply> change_notepad(CronService& service, const std::string& job_id, Change change) {
  auto job = co_await find_cron_job(service.store(), job_id);
  if (!job) co_return kCronErrors.reply(job.error());
  auto path = writable_notepad_path(service, *job);
  if (!path) co_return kCronErrors.reply(path.error());
  co_return co_await core::blocking(service.pool(), [&]() -> http::Reply {
    if (auto changed = change(*path, job->id); !changed) return kCronErrors.reply(changed.error());
    return listing_reply(list_cron_notepad(*path, job->id, true));
  });
}

}  // namespace

asio::awaitable<http::Reply> get_cron_jobs(CronService& service, const http::Request&) {
  co_return json_text_reply(co_await list_cron_jobs(service));
}

asio::awaitable<http::Reply> post_cron_job(CronService& service, const http::Request& request) {
  auto body = http::read_json_payload<CreateCronJobPayload>(request);
  if (!body) co_return std::move(body.error());
  co_return row_reply(co_await create_cron_job(service, *body));
}

asio::awaitable<http::Reply> patch_cron_job(CronService& service, const http::Request& request) {
  auto body = http::read_json_payload<UpdateCronJobPayload>(request);
  if (!body) co_return std::move(body.error());
  co_return row_reply(co_await update_cron_job(service, job_id_of(request), *body));
}

asio::awaitable<http::Reply> remove_cron_job(CronService& service, const http::Request& request) {
  auto deleted = co_await delete_cron_job(service, job_id_of(request));
  if (!deleted) co_return kCronErrors.reply(deleted.error());
  co_return http::empty_reply(204);
}

asio::awaitable<http::Reply> get_cron_job_runs(CronService& service, const http::Request& request) {
  auto query = http::read_query<http::LimitQuery>(request);
  if (!query) co_return std::move(query.error());
  co_return json_text_reply(co_await list_cron_job_runs(service, job_id_of(request), std::move(*query)));
}

asio::awaitable<http::Reply> post_cron_job_run(CronService& service, const http::Request& request) {
  const bool relayed = request.extension<records::BrokerActor>() != nullptr;
  auto ran = co_await run_cron_job_now(service, job_id_of(request), relayed);
  if (!ran) co_return kCronErrors.reply(ran.error());
  co_return http::empty_reply(202);
}

asio::awaitable<http::Reply> get_cron_job_notepad(CronService& service, const http::Request& request) {
  auto job = co_await find_cron_job(service.store(), job_id_of(request));
  if (!job) co_return kCronErrors.reply(job.error());
  auto path = cron_notepad_path(service.home(), *job);
  if (!path) co_return http::json_reply(json::to_text(records::make_cron_notepad_listing({}, true)));
  co_return co_await core::blocking(service.pool(),
                                    [&]() { return listing_reply(list_cron_notepad(*path, job->id, true)); });
}

asio::awaitable<http::Reply> set_cron_job_notepad(CronService& service, const http::Request& request) {
  auto payload = http::read_json_payload<CronNotepadSetPayload>(request);
  if (!payload) co_return std::move(payload.error());
  const core::Clock& clock = service.clock();
  co_return co_await change_notepad(service, job_id_of(request), [&](const std::string& path, const std::string& id) {
    return upsert_cron_notepad_entry(path, id, payload->key, payload->value, clock);
  });
}

asio::awaitable<http::Reply> delete_cron_job_notepad_key(CronService& service, const http::Request& request) {
  auto payload = http::read_json_payload<CronNotepadDeletePayload>(request);
  if (!payload) co_return std::move(payload.error());
  co_return co_await change_notepad(service, job_id_of(request), [&](const std::string& path, const std::string& id) {
    return delete_cron_notepad_entry(path, id, payload->key);
  });
}

void register_cron_routes(http::Router& router, CronServicePtr service) {
  const auto bind = http::route_binder(service);
  http::RouteTraits relayed;
  relayed.in_owner_broker_set = true;
  router.get("/api/cron-jobs", bind(&get_cron_jobs), relayed);
  router.post("/api/cron-jobs", bind(&post_cron_job), relayed);
  router.patch("/api/cron-jobs/:job_id", bind(&patch_cron_job), relayed);
  router.del("/api/cron-jobs/:job_id", bind(&remove_cron_job), relayed);
  router.get("/api/cron-jobs/:job_id/runs", bind(&get_cron_job_runs), relayed);
  router.post("/api/cron-jobs/:job_id/run", bind(&post_cron_job_run), relayed);
  router.get("/api/cron-jobs/:job_id/notepad", bind(&get_cron_job_notepad), relayed);
  router.put("/api/cron-jobs/:job_id/notepad", bind(&set_cron_job_notepad), relayed);
  router.del("/api/cron-jobs/:job_id/notepad", bind(&delete_cron_job_notepad_key), relayed);
}

void CronService::register_routes(http::RouteSets& routes) { register_cron_routes(routes.main, shared_from_this()); }

}  // namespace ombrel::cron
