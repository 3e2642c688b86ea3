#include "admin/admin_actions.hpp"

#include <algorithm>
#include <vector>

#include "admin/admin_status.hpp"
#include "auth/guards.hpp"
#include "core/text.hpp"
#include "http/error_status.hpp"
#include "http/json_payload.hpp"
#include "json/record.hpp"
#include "records/administration.hpp"

namespace ombrel::json {

template <>
struct Record<admin::CuratorActionReply> {
  using T = admin::CuratorActionReply;
  static constexpr std::string_view name = "CuratorActionReply";
  static constexpr FieldInfo fields[] = {
      field<&T::ok>("ok"),
      field<&T::backup>("backup"),
      field<&T::result>("result"),
      field<&T::safety_note>("safety_note"),
  };
};

template <>
struct Record<admin::AdminOperationActionReply> {
  using T = admin::AdminOperationActionReply;
  static constexpr std::string_view name = "AdminOperationActionReply";
  static constexpr FieldInfo fields[] = {
      field<&T::ok>("ok"),
      field<&T::result>("result"),
      field<&T::safety_note>("safety_note"),
  };
};

}  // namespace ombrel::json

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::admin::CuratorActionReply);
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::admin::AdminOperationActionReply);

namespace ombrel::admin {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t kBackupLimit = 60;
constexpr std::uint64_t kRunLimit = 180;
constexpr std::uint64_t kPinArchiveLimit = 60;
constexpr std::uint64_t kLiveProbesLimit = 60;
constexpr std::string_view kLiveProbesPhrase = "RUN LIVE PROBES";

std::string curator_phrase(std::string_view action, std::string_view skill) {
  if (action == "run") return "RUN CURATOR";
  if (action == "pin") return "PIN " + std::string(skill);
  return "ARCHIVE " + std::string(skill);
}

bool skill_char_allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '@' || c == '_';
}

http::Reply record_reply(const auto& record) { return http::json_reply(json::to_text(record)); }

}  // namespace

std::expected<void, http::ApiError> check_curator_skill_name(std::string_view skill) {
  const bool refused = skill.front() == '-' || skill == "." || (skill.size() > 1 && skill.find("..") != skill.npos) ||
                       skill.find_first_of("/\\") != skill.npos || skill.size() > 128 ||
                       !std::all_of(skill.begin(), skill.end(), skill_char_allowed);
  if (refused) return std::unexpected(http::ApiError{400, "invalid skill name"});
  return {};
}

std::expected<void, http::ApiError> check_curator_confirmation(std::string_view action, std::string_view skill,
                                                               const std::optional<std::string>& confirmation) {
  if (action == "backup") return {};
  const std::string phrase = curator_phrase(action, skill);
  if (confirmation && core::trim(*confirmation) == phrase) return {};
  return std::unexpected(http::ApiError{400, "confirmation required: type `" + phrase + "`"});
}

asio::awaitable<http::Reply> run_curator_action(AdminPagesState& state, http::Request& request) {
  auto body = http::read_json_payload<records::TovrinCuratorActionRequest>(request);
  if (!body) co_return std::move(body.error());
  if (auto same = auth::require_same_origin(state.service().auth_config(), request.headers, kAdminRequestLabel);
      !same) {
    co_return http::common_error_statuses.reply(same.error());
  }
  const std::string action(core::trim(body->action));
  if (action != "backup" && action != "run" && action != "pin" && action != "archive") {
    co_return http::error_response(400, "unsupported curator action");
  }
  const std::string skill(body->skill ? core::trim(*body->skill) : std::string_view());
  if (action == "pin" || action == "archive") {
    if (skill.empty()) co_return http::error_response(400, "skill is required for this curator action");
    if (auto checked = check_curator_skill_name(skill); !checked) co_return http::error_response(checked.error());
  }
  if (auto confirmed = check_curator_confirmation(action, skill, body->confirmation); !confirmed) {
    co_return http::error_response(confirmed.error());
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
    co_return http::common_error_statuses.reply(same.error());
  }
  if (core::trim(body->action) != "live-probes") co_return http::error_response(400, "unsupported admin operation action");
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

}  // namespace ombrel::admin
