#include "admin/pages/admin_page_routes.hpp"

#include <string>
#include <vector>

#include "admin/admin_actions.hpp"
#include "admin/pages/admin_overview.hpp"
#include "admin/pages/admin_status.hpp"
#include "admin/cli/cli_parity.hpp"
#include "admin/route_errors.hpp"
#include "auth/guard/guards.hpp"
#include "core/text/text.hpp"
#include "http/json_payload.hpp"
#include "http/routing/route_binder.hpp"
#include "json/codec.hpp"
#include "records/administration.hpp"

namespace ombrel::admin {

namespace asio = boost::asio;

namespace {

using Handler = asio::awaitable<http::Reply> (*)(AdminPagesState&, http::Request&);

// Keeps the state alive for as long as the request runs.
asio::awaitable<http::Reply> call(std::shared_ptr<AdminPagesState> state, Handler handler, http::Request& request) {
  co_return co_await handler(*state, request);
}

constexpr std::uint64_t kBackupLimit = 60;
constexpr std::uint64_t kRunLimit = 180;
constexpr std::uint64_t kPinArchiveLimit = 60;
constexpr std::uint64_t kLiveProbesLimit = 60;
constexpr std::string_view kLiveProbesPhrase = "RUN LIVE PROBES";

http::Reply record_reply(const auto& record) { return http::json_reply(json::to_text(record)); }

asio::awaitable<http::Reply> run_curator_action(AdminPagesState& state, http::Request& request) {
  auto body = http::read_json_payload<records::TovrinCuratorActionRequest>(request);
  if (!body) co_return std::move(body.error());
  if (auto same = auth::require_same_origin(state.service().auth_config(), request.headers, kAdminRequestLabel);
      !same) {
    co_return kAdminErrors.reply(same.error());
  }
  const std::string action(core::trim(body->action));
  if (action != "backup" && action != "run" && action != "pin" && action != "archive") {
    co_return http::error_response(400, "unsupported curator action");
  }
  const std::string skill(body->skill ? core::trim(*body->skill) : std::string_view());
  if (action == "pin" || action == "archive") {
    if (skill.empty()) co_return http::error_response(400, "skill is required for this curator action");
    if (auto checked = check_curator_skill_name(skill); !checked) co_return kAdminErrors.reply(checked.error());
  }
  if (auto confirmed = check_curator_confirmation(action, skill, body->confirmation); !confirmed) {
    co_return kAdminErrors.reply(confirmed.error());
  }

  auto held = co_await state.change_gate().lock();
  const CliTiming timing = state.timing();
  CuratorActionReply reply;
  auto backup = co_await run_fixed_command({"curator", "backup"}, kBackupLimit, timing);
  if (action == "backup") {
    reply.ok = backup.ok;
    reply.result = std::move(backup);
    reply.safety_note = std::string(kCuratorDoneNote);
    co_return record_reply(reply);
  }
  if (!backup.ok) {
    reply.backup = std::move(backup);
    reply.result.command = "tovrin curator " + action;
    reply.result.stderr_text = "curator action skipped because the pre-action backup failed";
    reply.safety_note = std::string(kCuratorSkippedNote);
    co_return record_reply(reply);
  }
  std::vector<std::string> args = {"curator", action};
  if (action != "run") args.push_back(skill);
  reply.result = co_await run_fixed_command(std::move(args), action == "run" ? kRunLimit : kPinArchiveLimit, timing);
  reply.ok = reply.result.ok;
  reply.backup = std::move(backup);
  reply.safety_note = std::string(kCuratorDoneNote);
  co_return record_reply(reply);
}

asio::awaitable<http::Reply> run_admin_operation_action(AdminPagesState& state, http::Request& request) {
  auto body = http::read_json_payload<records::TovrinAdminOperationActionRequest>(request);
  if (!body) co_return std::move(body.error());
  if (auto same = auth::require_same_origin(state.service().auth_config(), request.headers, kAdminRequestLabel);
      !same) {
    co_return kAdminErrors.reply(same.error());
  }
  if (core::trim(body->action) != "live-probes") {
    co_return http::error_response(400, "unsupported admin operation action");
  }
  if (!body->confirmation || core::trim(*body->confirmation) != kLiveProbesPhrase) {
    co_return http::error_response(400, "confirmation required: type `RUN LIVE PROBES`");
  }
  auto held = co_await state.change_gate().lock();
  AdminOperationActionReply reply;
  reply.result = co_await run_fixed_command({"doctor", "--live"}, kLiveProbesLimit, state.timing());
  reply.ok = reply.result.ok;
  reply.safety_note = std::string(kLiveProbesNote);
  co_return record_reply(reply);
}

}  // namespace

void register_admin_page_routes(http::Router& router, std::shared_ptr<AdminPagesState> state) {
  const auto bind = http::route_binder(state, &call);
  router.get("/api/tovrin/admin-status", bind(&get_agent_admin_status));
  router.get("/api/tovrin/admin", bind(&get_agent_admin_overview));
  router.get("/api/admin/cli-parity", bind(&get_cli_parity_inventory));
  router.post("/api/tovrin/curator/action", bind(&run_curator_action));
  router.post("/api/tovrin/admin/operation-action", bind(&run_admin_operation_action));
}

}  // namespace ombrel::admin
