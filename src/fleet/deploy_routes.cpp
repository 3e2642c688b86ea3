#include "fleet/deploy_routes.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>

#include "auth/guard/guards.hpp"
#include "core/crypto/crypto.hpp"
#include "core/files/fs.hpp"
#include "core/process/spawn.hpp"
#include "core/text/text.hpp"
#include "fleet/deploy/deploy_helpers.hpp"
#include "fleet/route_errors.hpp"
#include "json/codec.hpp"
#include "records/auth/auth_session.hpp"
#include "records/fleet.hpp"

namespace ombrel::fleet {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kStatusUnavailable = "Deploy status is unavailable";
constexpr std::string_view kDeployDisabled = "Ombrel deploy endpoint is disabled by OMBREL_DEPLOY_ENDPOINT_ENABLED";
constexpr std::string_view kDeployLabel = "Deploy request";
constexpr std::string_view kTokenRefused = "Deploy request token is missing or invalid";
constexpr std::string_view kAccepted =
    R"({"ok":true,"status":"accepted","message":"Ombrel deploy requested via the privileged deploy helper",)"
    R"("service":"ombrel-deploy-helper"})";

bool is_token_header_text(std::string_view text) {
  for (unsigned char c : text) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

bool token_matches(const DeploySettings& settings, const http::Request& request) {
  if (!settings.token) return false;
  const std::optional<std::string_view> given = request.headers.get(kDeployTokenHeader);
  if (!given || !is_token_header_text(*given)) return false;
  return core::constant_time_equals(core::trim(*given), *settings.token);
}

// The status file as one read sees it: its text when it is a regular file of
// at most kDeployStatusMaxBytes in UTF-8, else nothing.
std::optional<std::string> read_status_text(const std::string& path) {
  auto text = core::read_file(path, kDeployStatusMaxBytes);
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

core::process::Command deploy_command(const DeploySettings& settings) {
  core::process::Command command(settings.sudo_path);
  command.arg("-n").arg("--").arg("/bin/bash").arg(settings.script_path);
  // Nothing of the service's own descriptors: its input and the output its
  // lines go out on (unredacted otherwise) stay with the service.
  command.stdin_mode = core::process::StdinMode::kNull;
  command.stdout_mode = core::process::OutputMode::kNull;
  command.stderr_mode = core::process::OutputMode::kNull;
  return command;
}

}  // namespace

asio::awaitable<http::Reply> get_ombrel_deploy_status(const DeploySettings& settings, core::BlockingPool& pool) {
  if (!settings.enabled) co_return http::error_response(404, kStatusUnavailable);
  // One read: the record and whether the helper's service is active come
  // from the same text.
  const std::optional<std::string> text =
      co_await core::blocking(pool, [path = settings.status_file] { return read_status_text(path); });
  records::DeployOmbrelStatus status;
  if (text) {
    auto read = json::from_text<records::DeployOmbrelStatus>(*text);
    if (!read) {
      co_return http::error_response(
          502, "Deploy status file is not valid JSON at " + settings.status_file + ": " + read.error().text());
    }
    status = std::move(*read);
    status.service_active = status.status == "active";
  } else {
    status = records::deploy_status_placeholder(settings.repo_path, settings.public_url);
  }
  co_return http::json_reply(json::to_text(status));
}

asio::awaitable<http::Reply> start_ombrel_deploy(const DeploySettings& settings, DeployHelperWaiter& helpers,
                                                http::Request& request) {
  if (!settings.enabled || !settings.auth) co_return http::error_response(403, kDeployDisabled);
  if (auto same = auth::require_same_origin(*settings.auth, request.headers, kDeployLabel); !same) {
    co_return kFleetErrors.reply(same.error());
  }
  if (!token_matches(settings, request)) co_return http::error_response(403, kTokenRefused);
  const records::AuthSession* session = request.extension<records::AuthSession>();
  if (session == nullptr) co_return http::error_response(403, approvals::kApproverRoleRequired);
  if (auto approver = approvals::require_approval_approver(settings.approvers, *session); !approver) {
    co_return kFleetErrors.reply(approver.error());
  }
  auto child = core::process::spawn(deploy_command(settings));
  if (!child) co_return http::error_response(500, "Failed to start Ombrel deploy helper: " + child.error().message);
  helpers.adopt(co_await asio::this_coro::executor, std::move(*child));
  co_return http::json_reply(std::string(kAccepted), 202);
}

}  // namespace ombrel::fleet
