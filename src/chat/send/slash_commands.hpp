#pragma once

// Slash commands typed into a chat: parsing, sorting into the service's own
// commands, commands only the agent's terminal can carry out, and those that
// pass to the agent; the answers to the first two kinds, the two messages that
// record an answered command, and the session effects of /new and /title.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <expected>

// Holds free-form values by value: the full type, not its declaration.
#include <nlohmann/json_fwd.hpp>

#include "chat/intake/scope.hpp"
#include "chat/send/skills_catalog.hpp"
#include "core/time/time.hpp"
#include "core/error.hpp"
#include "json/codec.hpp"
#include "json/held_value.hpp"
#include "records/work/chat.hpp"

namespace ombrel::store {
struct AppStore;
}

namespace ombrel::chat {

struct ParsedSlashCommand {
  std::string name;     // as typed, ASCII-lower-cased
  std::string command;  // after the aliases
  std::string args;     // trimmed, may be empty
};

struct SlashCommandOutcome {
  std::string command;
  std::string raw_name;
  ChatScope scope = ChatScope::native;
  std::string content_message;
  json::HeldValue state_changes = json::HeldValue::object();
};

// The parts of a send request an answered command keeps on its user message.
struct SlashCommandRequest {
  std::string session_id;
  std::optional<std::vector<records::ChatImageAttachment>> attachments;
  std::optional<std::string> client_message_id;
};

inline constexpr std::string_view kNewChatName = "New chat";
// /stop's answers: it reached a turn of the chat, or found none.
inline constexpr std::string_view kStopRequestedReply = "Stopping the agent turn running in this Ombrel chat.";
inline constexpr std::string_view kNothingToStopReply = "No agent turn is running in this Ombrel chat.";

std::optional<ParsedSlashCommand> parse_slash_command(std::string_view text);

// Never `text`.
ChatScope classify_slash_command(const ParsedSlashCommand& parsed, const std::vector<SkillCatalogEntry>& catalog);

// /new, /stop, /title and /voice, against the skills catalogue. /stop
// answers as if it found no turn; the send path applies the stop and
// completes the answer.
core::Result<SlashCommandOutcome> answer_native_slash_command(std::string_view text, std::string_view session_id,
                                                              const std::vector<SkillCatalogEntry>& catalog);

// The refusal of a command only the agent's terminal carries out; none for
// any other text.
std::optional<SlashCommandOutcome> explain_cli_only_command(std::string_view text, std::string_view session_id,
                                                            const std::vector<SkillCatalogEntry>& catalog);

records::Message slash_command_user_message(const SlashCommandRequest& request, std::string_view text,
                                            core::DateTime now);
records::Message slash_command_agent_message(std::string_view session_id, std::string_view reply,
                                             const SlashCommandOutcome& outcome, core::DateTime now);

// /title renames the session, /new creates one and names it in
// `outcome.state_changes`. Call under the store's write lock.
void apply_slash_command_effect(store::AppStore& store, SlashCommandOutcome& outcome, std::string_view session_id,
                                std::string_view agent_id, core::DateTime now);

}  // namespace ombrel::chat

OMBREL_JSON_DECLARE_CODEC(ombrel::chat::SlashCommandOutcome);
