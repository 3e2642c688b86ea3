#include "admin/admin_actions.hpp"

#include <algorithm>
#include <vector>

#include "core/text/text.hpp"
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

namespace {

std::string curator_phrase(std::string_view action, std::string_view skill) {
  if (action == "run") return "RUN CURATOR";
  if (action == "pin") return "PIN " + std::string(skill);
  return "ARCHIVE " + std::string(skill);
}

bool skill_char_allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '@' || c == '_';
}

}  // namespace

core::Result<void> check_curator_skill_name(std::string_view skill) {
  const bool refused = skill.front() == '-' || skill == "." || (skill.size() > 1 && skill.find("..") != skill.npos) ||
                       skill.find_first_of("/\\") != skill.npos || skill.size() > 128 ||
                       !std::all_of(skill.begin(), skill.end(), skill_char_allowed);
  if (refused) return std::unexpected(core::Error{"invalid skill name", core::ErrorCode::invalid_input});
  return {};
}

core::Result<void> check_curator_confirmation(std::string_view action, std::string_view skill,
                                              const std::optional<std::string>& confirmation) {
  if (action == "backup") return {};
  const std::string phrase = curator_phrase(action, skill);
  if (confirmation && core::trim(*confirmation) == phrase) return {};
  return std::unexpected(core::Error{"confirmation required: type `" + phrase + "`", core::ErrorCode::invalid_input});
}

}  // namespace ombrel::admin
