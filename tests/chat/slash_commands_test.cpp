// Slash commands: parsing, classification, the service's own answers and
// refusals, the recorded messages and the session effects.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/send/slash_commands.hpp"
#include "chat/route_errors.hpp"
#include "core/time/time.hpp"
#include "store/app_store.hpp"

namespace {

namespace chat = ombrel::chat;
namespace json = ombrel::json;
namespace records = ombrel::records;
using chat::ChatScope;

const std::vector<chat::SkillCatalogEntry> kCatalog = {{"code-review", {}, "", ChatScope::skill}};

ombrel::core::DateTime at(const char* text) { return *ombrel::core::parse_rfc3339(text); }

TEST(ParseSlashCommand, WhatIsACommand) {
  for (const char* text : {"/", "/ word", "//comment", "/usr/bin/env", "hello /new", "", "   "}) {
    EXPECT_FALSE(chat::parse_slash_command(text)) << text;
  }
  struct Case {
    const char* text;
    const char* name;
    const char* command;
    const char* args;
  };
  const Case cases[] = {
      {"  /NEW   My  Project  ", "new", "new", "My  Project"},
      {"/reset", "reset", "new", ""},
      {"/q", "q", "quit", ""},
      {"/exit now", "exit", "quit", "now"},
      {"/Fork", "fork", "branch", ""},
      {"/tasks", "tasks", "agents", ""},
      {"/provider x", "provider", "model", "x"},
      {"/title\tA\nB", "title", "title", "A\nB"},
      {"/\u00c9t\u00e9", "\u00c9t\u00e9", "\u00c9t\u00e9", ""},
  };
  for (const auto& c : cases) {
    const auto parsed = chat::parse_slash_command(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->name, c.name) << c.text;
    EXPECT_EQ(parsed->command, c.command) << c.text;
    EXPECT_EQ(parsed->args, c.args) << c.text;
  }
}

TEST(ClassifySlashCommand, Table) {
  const std::pair<const char*, ChatScope> cases[] = {
      {"/new", ChatScope::native},           {"/reset", ChatScope::native},
      {"/title x", ChatScope::native},       {"/voice", ChatScope::native},
      {"/exit", ChatScope::unsupported},     {"/q", ChatScope::unsupported},
      {"/quit", ChatScope::unsupported},     {"/pet", ChatScope::unsupported},
      {"/paste", ChatScope::unsupported},    {"/status", ChatScope::passthrough},
      {"/stop", ChatScope::native},          {"/undo", ChatScope::passthrough},
      {"/rollback", ChatScope::passthrough}, {"/fork", ChatScope::passthrough},
      {"/tasks", ChatScope::passthrough},    {"/Code_Review", ChatScope::skill},
      {"/nobody-knows", ChatScope::unsupported},
  };
  for (const auto& [text, scope] : cases) {
    EXPECT_EQ(chat::classify_slash_command(*chat::parse_slash_command(text), kCatalog), scope) << text;
  }
}

TEST(AnswerNativeSlashCommand, RepliesAndStateChanges) {
  struct Case {
    const char* text;
    const char* json;
  };
  const Case cases[] = {
      {"  /NEW My Project ",
       R"({"command":"new","raw_name":"new","scope":"native","content_message":"Started a fresh Ombrel chat: My Project","state_changes":{"session_action":"new","session_name":"My Project","source_session_id":"s1"}})"},
      {"/reset",
       R"({"command":"new","raw_name":"reset","scope":"native","content_message":"Started a fresh Ombrel chat: New chat","state_changes":{"session_action":"new","session_name":"New chat","source_session_id":"s1"}})"},
      {"/title  Plans ",
       R"({"command":"title","raw_name":"title","scope":"native","content_message":"Renamed this Ombrel chat: Plans","state_changes":{"session_action":"rename","session_id":"s1","session_name":"Plans"}})"},
      {"/stop now",
       R"({"command":"stop","raw_name":"stop","scope":"native","content_message":"No agent turn is running in this Ombrel chat.","state_changes":{"session_action":"stop","session_id":"s1"}})"},
      {"/voice",
       R"({"command":"voice","raw_name":"voice","scope":"native","content_message":"Voice Mode is available in Ombrel: open the Voice screen for browser STT controls and configured TTS provider status. Chat dictation is available from the microphone button when the browser supports SpeechRecognition.","state_changes":{"audit":"Ombrel /voice status command","session_action":"voice_status","session_id":"s1","stt":"browser_speech_recognition_when_available","tts_status_endpoint":"/api/voice/tts/providers"}})"},
  };
  for (const auto& c : cases) {
    const auto outcome = chat::answer_native_slash_command(c.text, "s1", kCatalog);
    ASSERT_TRUE(outcome) << c.text;
    EXPECT_EQ(json::to_text(*outcome), c.json) << c.text;
  }
  const std::pair<const char*, const char*> errors[] = {
      {"hello", "Not a slash command"},
      {"/status", "/status is not a Ombrel native command"},
      {"/title", "Usage: /title <new chat title>"},
      {"/title    ", "Usage: /title <new chat title>"},
  };
  for (const auto& [text, message] : errors) {
    const auto outcome = chat::answer_native_slash_command(text, "s1", kCatalog);
    ASSERT_FALSE(outcome) << text;
    EXPECT_EQ(chat::kChatErrors.status(outcome.error().code), 400);
    EXPECT_EQ(outcome.error().message, message);
  }
}

TEST(ExplainCliOnlyCommand, FallbackTexts) {
  const std::string general = "Use the Tovrin CLI for CLI-only commands, or try /help for commands Tovrin can handle here.";
  const std::pair<const char*, std::string> cases[] = {
      {"/exit", general},
      {"/q", general},
      {"/pet", general},
      {"/whatever", general},
      {"/paste",
       "Use the Ombrel paperclip/plus button, drag-and-drop, or paste directly into the composer. Ombrel saves "
       "attachments to disk and passes file paths to Tovrin instead of putting base64 on argv."},
      {"/browser",
       "Browser connection is CLI-only here for safety because it can expose live pages and credentials. CLI "
       "fallback: open Tovrin in a terminal and use /browser after reviewing the target page and profile."},
  };
  for (const auto& [text, fallback] : cases) {
    const auto outcome = chat::explain_cli_only_command(text, "s1", kCatalog);
    ASSERT_TRUE(outcome) << text;
    const auto parsed = chat::parse_slash_command(text);
    EXPECT_EQ(outcome->scope, ChatScope::unsupported);
    EXPECT_EQ(outcome->raw_name, parsed->name);
    EXPECT_EQ(outcome->content_message, "The " + std::string(text) + " command is not supported in Ombrel chat. " + fallback);
    EXPECT_EQ(outcome->state_changes,
              json::Value({{"audit", "Ombrel blocked CLI-only slash command before agent spawn"},
                           {"cli_fallback", fallback},
                           {"command", parsed->command},
                           {"raw_name", parsed->name},
                           {"session_action", "unsupported"},
                           {"session_id", "s1"}}));
  }
  for (const char* text : {"/new", "/status", "/code-review", "plain"}) {
    EXPECT_FALSE(chat::explain_cli_only_command(text, "s1", kCatalog)) << text;
  }
}

TEST(SlashCommandMessages, UserAndAgentMessages) {
  chat::SlashCommandRequest request{"s1", std::vector<records::ChatImageAttachment>{{"a", "f.png", "image/png", "", {}}},
                                    "client-1"};
  const auto now = at("2026-03-01T08:15:30Z");
  const auto user = chat::slash_command_user_message(request, "/reset", now);
  EXPECT_EQ(user.role, records::MessageRole::user);
  EXPECT_EQ(user.session_id, "s1");
  EXPECT_EQ(user.content, "/reset");
  EXPECT_EQ(user.execution_details, "Ombrel slash command");
  EXPECT_EQ(user.client_message_id, "client-1");
  ASSERT_TRUE(user.attachments);
  EXPECT_EQ(user.attachments->size(), 1u);
  EXPECT_EQ(user.created_at, now);
  EXPECT_EQ(user.id.size(), 36u);

  const auto outcome = *chat::answer_native_slash_command("/reset", "s1", kCatalog);
  const auto agent = chat::slash_command_agent_message("s1", outcome.content_message, outcome, now);
  EXPECT_EQ(agent.role, records::MessageRole::assistant);
  EXPECT_EQ(agent.content, "Started a fresh Ombrel chat: New chat");
  EXPECT_EQ(agent.execution_details, "Ombrel slash command: /reset (Native)");
  EXPECT_FALSE(agent.client_message_id);
  EXPECT_FALSE(agent.attachments);
  EXPECT_NE(agent.id, user.id);
}

TEST(ApplySlashCommandEffect, NewCreatesASessionAndTitleRenames) {
  ombrel::store::AppStore store;
  records::Session old;
  old.id = "s1";
  old.name = "Old";
  old.agent_id = "kivo";
  old.updated_at = at("2026-01-01T00:00:00Z");
  store.sessions.emplace("s1", old);
  const auto now = at("2026-03-01T08:15:30Z");

  auto title = *chat::answer_native_slash_command("/title Plans", "s1", kCatalog);
  chat::apply_slash_command_effect(store, title, "s1", "kivo", now);
  EXPECT_EQ(store.sessions.at("s1").name, "Plans");
  EXPECT_EQ(store.sessions.at("s1").updated_at, now);

  auto fresh = *chat::answer_native_slash_command("/new Next", "s1", kCatalog);
  chat::apply_slash_command_effect(store, fresh, "s1", "ops", now);
  ASSERT_EQ(store.sessions.size(), 2u);
  const std::string id = fresh.state_changes->at("new_session_id").get<std::string>();
  const auto& created = store.sessions.at(id);
  EXPECT_EQ(created.name, "Next");
  EXPECT_EQ(created.agent_id, "ops");
  EXPECT_EQ(created.source, "ombrel");
  EXPECT_EQ(created.message_count, 0u);
  EXPECT_FALSE(created.tovrin_session_id);
  EXPECT_EQ(fresh.state_changes->at("new_session"),
            json::Value({{"id", id},
                         {"name", "Next"},
                         {"agent_id", "ops"},
                         {"created_at", "2026-03-01T08:15:30Z"},
                         {"updated_at", "2026-03-01T08:15:30Z"},
                         {"message_count", 0},
                         {"archived", false},
                         {"tovrin_session_id", nullptr},
                         {"source", "ombrel"},
                         {"automation", false},
                         {"automation_origin", false},
                         {"mixed_automation", false},
                         {"pinned", false}}));
  EXPECT_TRUE(store.messages.empty());

  // Voice changes nothing in the store.
  auto voice = *chat::answer_native_slash_command("/voice", "s1", kCatalog);
  chat::apply_slash_command_effect(store, voice, "s1", "kivo", now);
  EXPECT_EQ(store.sessions.size(), 2u);
}

}  // namespace
