#pragma once

// The scheduled-job routes and their registration.

#include <boost/asio/awaitable.hpp>

#include "cron/service.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/routing/router.hpp"

namespace ombrel::cron {

boost::asio::awaitable<http::Reply> get_cron_jobs(CronService& service, const http::Request& request);
boost::asio::awaitable<http::Reply> post_cron_job(CronService& service, const http::Request& request);
boost::asio::awaitable<http::Reply> patch_cron_job(CronService& service, const http::Request& request);
boost::asio::awaitable<http::Reply> remove_cron_job(CronService& service, const http::Request& request);
boost::asio::awaitable<http::Reply> get_cron_job_runs(CronService& service, const http::Request& request);
// A request the owner broker relays runs the bounded variant.
boost::asio::awaitable<http::Reply> post_cron_job_run(CronService& service, const http::Request& request);
boost::asio::awaitable<http::Reply> get_cron_job_notepad(CronService& service, const http::Request& request);
boost::asio::awaitable<http::Reply> set_cron_job_notepad(CronService& service, const http::Request& request);
boost::asio::awaitable<http::Reply> delete_cron_job_notepad_key(CronService& service, const http::Request& request);

// GET and POST /api/cron-jobs, PATCH and DELETE /api/cron-jobs/:job_id,
// GET /api/cron-jobs/:job_id/runs, POST /api/cron-jobs/:job_id/run and GET,
// PUT and DELETE /api/cron-jobs/:job_id/notepad, each relayed for an
// account's owner too.
void register_cron_routes(http::Router& router, CronServicePtr service);

}  // namespace ombrel::cron
