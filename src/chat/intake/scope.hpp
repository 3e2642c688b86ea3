#pragma once

// The kinds of chat messages and the command names the chat knows: commands
// the service answers itself, commands only the agent's terminal can carry
// out, and the agent's own commands that pass through as ordinary messages.

#include <array>
#include <cstdint>
#include <string_view>

#include "json/codec.hpp"

namespace ombrel::chat {

enum class ChatScope : std::uint8_t { text, native, passthrough, unsupported, skill };

// "Text", "Native", ...: the form used inside message texts.
std::string_view chat_scope_variant_name(ChatScope scope);

inline constexpr std::array<std::string_view, 4> kNativeCommands = {"new", "stop", "title", "voice"};

inline constexpr std::array<std::string_view, 17> UNSUPPORTED_COMMANDS = {
    "battery", "browser", "busy",  "clear",  "copy", "focus",  "hatch",     "indicator", "journey",
    "paste",   "pet",     "quit",  "redraw", "sb",   "skin",   "statusbar", "wake",
};

// "stop" is not among them: the service stops the chat's turn itself.
inline constexpr std::array<std::string_view, 83> PASSTHROUGH_COMMANDS = {
    "agents",      "approvals",  "approve",       "background", "blueprint",    "branch",     "bundles",
    "checkpoints", "codex-runtime", "commands",   "compress",   "config",       "context",    "cron",
    "curator",     "debug",      "deny",          "diff",       "egress",       "exit",       "export",
    "fast",        "footer",     "fork",          "gateway",    "goal",         "gquota",     "handoff",
    "help",        "history",    "image",         "import",     "init",         "insights",   "kanban",
    "learn",       "loop",       "memory",        "moa",        "model",        "pause",      "personality",
    "platform",    "platforms",  "plugins",       "profile",    "prompt",       "provider",   "q",
    "queue",       "reasoning",  "reload",        "reload-mcp", "reload-skills", "restart",   "resume",
    "retry",       "rollback",   "save",          "sessions",   "sethome",      "skill",      "skills",
    "snapshot",    "start",      "status",        "steer",      "subgoal",      "subscription",
    "suggestions", "tasks",      "timestamps",    "topic",      "tools",        "toolsets",   "topup",
    "undo",        "update",     "usage",         "verbose",    "version",      "whoami",     "yolo",
};

bool is_native_command(std::string_view command);
bool is_unsupported_command(std::string_view command);
bool is_passthrough_command(std::string_view command);

}  // namespace ombrel::chat

template <>
struct ombrel::json::Choice<ombrel::chat::ChatScope> {
  using E = ombrel::chat::ChatScope;
  static constexpr Spelling<E> spellings[] = {
      {E::text, "text"},
      {E::native, "native"},
      {E::passthrough, "passthrough"},
      {E::unsupported, "unsupported"},
      {E::skill, "skill"},
  };
};
