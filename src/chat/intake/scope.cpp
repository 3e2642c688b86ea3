#include "chat/intake/scope.hpp"

#include <algorithm>

namespace ombrel::chat {

namespace {

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::string_view chat_scope_variant_name(ChatScope scope) {
  switch (scope) {
    case ChatScope::text:
      return "Text";
    case ChatScope::native:
      return "Native";
    case ChatScope::passthrough:
      return "Passthrough";
    case ChatScope::unsupported:
      return "Unsupported";
    case ChatScope::skill:
      return "Skill";
  }
  return "Text";
}

bool is_native_command(std::string_view command) { return listed(kNativeCommands, command); }
bool is_unsupported_command(std::string_view command) { return listed(UNSUPPORTED_COMMANDS, command); }
bool is_passthrough_command(std::string_view command) { return listed(PASSTHROUGH_COMMANDS, command); }

}  // namespace ombrel::chat
