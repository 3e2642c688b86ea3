#include "chat/send/slash_commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/crypto/crypto.hpp"
#include "core/text/text.hpp"
#include "json/record.hpp"
#include "store/app_store.hpp"

template <>
struct ombrel::json::Record<ombrel::chat::SlashCommandOutcome> {
  using T = ombrel::chat::SlashCommandOutcome;
  static constexpr std::string_view name = "SlashCommandOutcome";
  static constexpr FieldInfo fields[] = {
      field<&T::command>("command"),
      field<&T::raw_name>("raw_name"),
      field<&T::scope>("scope"),
      field<&T::content_message>("content_message"),
      field<&T::state_changes>("state_changes"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::chat::SlashCommandOutcome);

namespace ombrel::chat {

namespace {

constexpr std::string_view kVoiceReply =
    "Voice Mode is available in Ombrel: open the Voice screen for browser STT controls and configured TTS provider "
    "status. Chat dictation is available from the microphone button when the browser supports SpeechRecognition.";
constexpr std::string_view kPasteFallback =
    "Use the Ombrel paperclip/plus button, drag-and-drop, or paste directly into the composer. Ombrel saves "
    "attachments to disk and passes file paths to Tovrin instead of putting base64 on argv.";
constexpr std::string_view kBrowserFallback =
    "Browser connection is CLI-only here for safety because it can expose live pages and credentials. CLI "
    "fallback: open Tovrin in a terminal and use /browser after reviewing the target page and profile.";
constexpr std::string_view kGeneralFallback =
    "Use the Tovrin CLI for CLI-only commands, or try /help for commands Tovrin can handle here.";

std::string canonical_command(const std::string& name) {
  if (name == "q" || name == "exit") return "quit";
  if (name == "fork") return "branch";
  if (name == "reset") return "new";
  if (name == "tasks") return "agents";
  if (name == "provider") return "model";
  return name;
}

}  // namespace

std::optional<ParsedSlashCommand> parse_slash_command(std::string_view text) {
  text = core::trim(text);
  if (text.empty() || text.front() != '/' || text.starts_with("//")) return std::nullopt;
  const std::size_t word_end = core::find_white_space(text, 1);
  if (word_end == 1) return std::nullopt;
  std::string name = core::ascii_lower(text.substr(1, word_end - 1));
  if (name.find('/') != std::string::npos) return std::nullopt;
  ParsedSlashCommand parsed;
  parsed.command = canonical_command(name);
  parsed.name = std::move(name);
  if (word_end < text.size()) {
    const std::size_t after = word_end + core::utf8_decode_at(text, word_end).length;
    parsed.args = std::string(core::trim(text.substr(after)));
  }
  return parsed;
}

ChatScope classify_slash_command(const ParsedSlashCommand& parsed, const std::vector<SkillCatalogEntry>& catalog) {
  if (is_native_command(parsed.command)) return ChatScope::native;
  if (is_unsupported_command(parsed.command) || is_unsupported_command(parsed.name)) return ChatScope::unsupported;
  if (is_passthrough_command(parsed.command) || is_passthrough_command(parsed.name)) return ChatScope::passthrough;
  const std::string skill = normalize_skill_name(parsed.name);
  for (const auto& entry : catalog) {
    if (entry.name == skill) return ChatScope::skill;
  }
  return ChatScope::unsupported;
}

core::Result<SlashCommandOutcome> answer_native_slash_command(std::string_view text, std::string_view session_id,
                                                              const std::vector<SkillCatalogEntry>& catalog) {
  const auto parsed = parse_slash_command(text);
  if (!parsed) return std::unexpected(core::Error{"Not a slash command", core::ErrorCode::invalid_input});
  if (classify_slash_command(*parsed, catalog) != ChatScope::native) {
    return std::unexpected(
        core::Error{fmt::format("/{} is not a Ombrel native command", parsed->name), core::ErrorCode::invalid_input});
  }
  SlashCommandOutcome outcome;
  outcome.command = parsed->command;
  outcome.raw_name = parsed->name;
  outcome.scope = ChatScope::native;
  json::Value& changes = outcome.state_changes;
  if (parsed->command == "new") {
    const std::string name = parsed->args.empty() ? std::string(kNewChatName) : parsed->args;
    outcome.content_message = fmt::format("Started a fresh Ombrel chat: {}", name);
    changes["session_action"] = "new";
    changes["session_name"] = name;
    changes["source_session_id"] = session_id;
  } else if (parsed->command == "stop") {
    outcome.content_message = std::string(kNothingToStopReply);
    changes["session_action"] = "stop";
    changes["session_id"] = session_id;
  } else if (parsed->command == "title") {
    if (parsed->args.empty()) {
      return std::unexpected(core::Error{"Usage: /title <new chat title>", core::ErrorCode::invalid_input});
    }
    outcome.content_message = fmt::format("Renamed this Ombrel chat: {}", parsed->args);
    changes["session_action"] = "rename";
    changes["session_id"] = session_id;
    changes["session_name"] = parsed->args;
  } else {
    outcome.content_message = std::string(kVoiceReply);
    changes["audit"] = "Ombrel /voice status command";
    changes["session_action"] = "voice_status";
    changes["session_id"] = session_id;
    changes["stt"] = "browser_speech_recognition_when_available";
    changes["tts_status_endpoint"] = "/api/voice/tts/providers";
  }
  return outcome;
}

std::optional<SlashCommandOutcome> explain_cli_only_command(std::string_view text, std::string_view session_id,
                                                            const std::vector<SkillCatalogEntry>& catalog) {
  const auto parsed = parse_slash_command(text);
  if (!parsed || classify_slash_command(*parsed, catalog) != ChatScope::unsupported) return std::nullopt;
  const std::string_view fallback = parsed->command == "paste"     ? kPasteFallback
                                    : parsed->command == "browser" ? kBrowserFallback
                                                                   : kGeneralFallback;
  SlashCommandOutcome outcome;
  outcome.command = parsed->command;
  outcome.raw_name = parsed->name;
  outcome.scope = ChatScope::unsupported;
  outcome.content_message = fmt::format("The /{} command is not supported in Ombrel chat. {}", parsed->name, fallback);
  json::Value& changes = outcome.state_changes;
  changes["audit"] = "Ombrel blocked CLI-only slash command before agent spawn";
  changes["cli_fallback"] = fallback;
  changes["command"] = parsed->command;
  changes["raw_name"] = parsed->name;
  changes["session_action"] = "unsupported";
  changes["session_id"] = session_id;
  return outcome;
}

records::Message slash_command_user_message(const SlashCommandRequest& request, std::string_view text,
                                            core::DateTime now) {
  records::Message m;
  m.id = core::uuid_v4();
  m.session_id = request.session_id;
  m.role = records::MessageRole::user;
  m.content = std::string(text);
  m.created_at = now;
  m.execution_details = "Ombrel slash command";
  m.attachments = request.attachments;
  m.client_message_id = request.client_message_id;
  return m;
}

records::Message slash_command_agent_message(std::string_view session_id, std::string_view reply,
                                             const SlashCommandOutcome& outcome, core::DateTime now) {
  records::Message m;
  m.id = core::uuid_v4();
  m.session_id = std::string(session_id);
  m.role = records::MessageRole::assistant;
  m.content = std::string(reply);
  m.created_at = now;
  m.execution_details =
      fmt::format("Ombrel slash command: /{} ({})", outcome.raw_name, chat_scope_variant_name(outcome.scope));
  return m;
}

void apply_slash_command_effect(store::AppStore& store, SlashCommandOutcome& outcome, std::string_view session_id,
                                std::string_view agent_id, core::DateTime now) {
  json::Value& changes = outcome.state_changes;
  if (outcome.command == "title") {
    const auto name = changes.find("session_name");
    const auto session = store.sessions.find(std::string(session_id));
    if (name != changes.end() && name->is_string() && session != store.sessions.end()) {
      session->second.name = name->get<std::string>();
      session->second.updated_at = now;
    }
    return;
  }
  if (outcome.command != "new") return;
  const auto given = changes.find("session_name");
  records::Session session;
  session.id = core::uuid_v4();
  session.name = given != changes.end() && given->is_string() ? given->get<std::string>() : std::string(kNewChatName);
  session.agent_id = std::string(agent_id);
  session.created_at = now;
  session.updated_at = now;
  session.source = "ombrel";
  const std::string stamp = core::format_rfc3339(now);
  changes["new_session_id"] = session.id;
  changes["new_session"] = json::Value{
      {"id", session.id},
      {"name", session.name},
      {"agent_id", session.agent_id},
      {"created_at", stamp},
      {"updated_at", stamp},
      {"message_count", 0},
      {"archived", false},
      {"tovrin_session_id", nullptr},
      {"source", "ombrel"},
      {"automation", false},
      {"automation_origin", false},
      {"mixed_automation", false},
      {"pinned", false},
  };
  store.sessions.emplace(session.id, std::move(session));
}

}  // namespace ombrel::chat
