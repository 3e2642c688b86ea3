// Binding a chat session to its native session and folding the imported copy
// of that session into it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/time/time.hpp"
#include "sessions/session_identity.hpp"
#include "store/app_store.hpp"

namespace {

namespace records = ombrel::records;
namespace sessions = ombrel::sessions;
using ombrel::core::DateTime;
using records::ChatRunStatus;
using records::MessageRole;

constexpr const char* kChat = "6f1c2d3e-4a5b-4c6d-8e7f-901234567890";
constexpr const char* kNative = "20250101_abc";
constexpr const char* kDup = "native:work:20250101_abc";

DateTime at(const char* text) { return *ombrel::core::parse_rfc3339(text); }

records::Session chat_session() {
  records::Session s;
  s.id = kChat;
  s.name = "Plans";
  s.agent_id = "work";
  s.source = "ombrel";
  s.created_at = at("2025-01-02T00:00:00Z");
  s.updated_at = at("2025-01-02T10:00:00Z");
  s.last_message_at = at("2025-01-02T09:00:00Z");
  s.last_message_role = "assistant";
  s.last_message_preview = "chat preview";
  s.actual_model = "chat-model";
  return s;
}

records::Session duplicate() {
  records::Session s;
  s.id = kDup;
  s.name = "Imported";
  s.agent_id = "work";
  s.source = "native-tovrin";
  s.tovrin_session_id = kNative;
  s.created_at = at("2025-01-01T00:00:00Z");
  s.updated_at = at("2025-01-01T12:00:00Z");
  s.last_message_at = at("2025-01-03T08:00:00Z");
  s.last_message_role = "user";
  s.archived = true;
  s.native_path = "/x/session_20250101_abc.json";
  s.actual_model = "dup-model";
  s.provider_override = "dup-provider";
  s.model_switched_at = at("2025-01-01T05:00:00Z");
  return s;
}

records::Message message(const char* id, const char* session, const char* created, const char* content) {
  records::Message m;
  m.id = id;
  m.session_id = session;
  m.role = MessageRole::user;
  m.created_at = at(created);
  m.content = content;
  return m;
}

records::ChatRun run(const char* id, const char* session, ChatRunStatus status) {
  records::ChatRun r;
  r.run_id = id;
  r.ombrel_session_id = session;
  r.status = status;
  return r;
}

struct Fixture {
  Fixture() {
    store.sessions.emplace(kChat, chat_session());
    store.sessions.emplace(kDup, duplicate());
    store.messages[kChat] = {message("m2", kChat, "2025-01-02T09:00:00Z", "chat copy"),
                             message("m3", kChat, "2025-01-01T06:00:00Z", "same time")};
    store.messages[kDup] = {message("m1", kDup, "2025-01-01T01:00:00Z", "first"),
                            message("m2", kDup, "2025-01-02T09:00:00Z", "dup copy"),
                            message("m0", kDup, "2025-01-01T06:00:00Z", "same time, smaller id")};
    store.chat_runs.emplace("r1", run("r1", kDup, ChatRunStatus::completed));
  }
  bool reconcile(const std::string& session = kChat, const std::string& native = kNative) {
    return sessions::reconcile_session_identity(
        store, session, native, [this](ombrel::store::AppStore&, const std::string& id) { refreshed.push_back(id); });
  }
  ombrel::store::AppStore store;
  std::vector<std::string> refreshed;
};

std::vector<std::string> ids_and_sessions(const std::vector<records::Message>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.id + "@" + m.session_id + ":" + m.content);
  return out;
}

TEST(ReconcileSessionIdentity, MergesTheImportedCopy) {
  Fixture f;
  ASSERT_TRUE(f.reconcile());
  EXPECT_FALSE(f.store.sessions.contains(kDup));
  EXPECT_FALSE(f.store.messages.contains(kDup));
  const std::string c = kChat;
  EXPECT_EQ(ids_and_sessions(f.store.messages.at(kChat)),
            (std::vector<std::string>{"m1@" + c + ":first", "m0@" + c + ":same time, smaller id",
                                      "m3@" + c + ":same time", "m2@" + c + ":chat copy"}));
  const records::Session& s = f.store.sessions.at(kChat);
  EXPECT_EQ(s.message_count, 4u);
  EXPECT_EQ(s.created_at, at("2025-01-01T00:00:00Z"));
  EXPECT_EQ(s.updated_at, at("2025-01-02T10:00:00Z"));
  EXPECT_TRUE(s.archived);
  EXPECT_FALSE(s.pinned);
  EXPECT_EQ(s.native_path, "/x/session_20250101_abc.json");
  EXPECT_EQ(s.actual_model, "chat-model");  // the chat session's value wins
  EXPECT_EQ(s.model_switched_at, at("2025-01-01T05:00:00Z"));
  // The copy's last message is newer: all three fields come over, even an absent preview.
  EXPECT_EQ(s.last_message_at, at("2025-01-03T08:00:00Z"));
  EXPECT_EQ(s.last_message_role, "user");
  EXPECT_EQ(s.last_message_preview, std::nullopt);
  // Never copied from the duplicate.
  EXPECT_EQ(s.name, "Plans");
  EXPECT_EQ(s.provider_override, std::nullopt);
  EXPECT_EQ(s.tovrin_session_id, kNative);
  EXPECT_EQ(s.source, "ombrel");
  EXPECT_EQ(f.store.chat_runs.at("r1").ombrel_session_id, kChat);
  EXPECT_EQ(f.refreshed, std::vector<std::string>{kChat});
}

TEST(ReconcileSessionIdentity, BindsWithoutMergingWhenTheCopyIsNotRepairable) {
  struct Case {
    const char* name;
    void (*change)(Fixture&);
  } cases[] = {
      {"copy without a native id", [](Fixture& f) { f.store.sessions.at(kDup).tovrin_session_id.reset(); }},
      {"copy of another native id", [](Fixture& f) { f.store.sessions.at(kDup).tovrin_session_id = "other"; }},
      {"copy under another profile", [](Fixture& f) { f.store.sessions.at(kDup).profile = "night"; }},
      {"copy from automation", [](Fixture& f) { f.store.sessions.at(kDup).automation_origin = true; }},
      {"copy of another source", [](Fixture& f) { f.store.sessions.at(kDup).source = "telegram"; }},
      {"copy stored under another id", [](Fixture& f) { f.store.sessions.at(kDup).id = "native:work:x"; }},
      {"unfinished run of the copy", [](Fixture& f) { f.store.chat_runs.at("r1").status = ChatRunStatus::recovering_provider; }},
      {"unfinished run of the chat", [](Fixture& f) { f.store.chat_runs.emplace("r2", run("r2", kChat, ChatRunStatus::queued)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.change(f);
    ASSERT_TRUE(f.reconcile());
    EXPECT_TRUE(f.store.sessions.contains(kDup));
    EXPECT_EQ(f.store.messages.at(kChat).size(), 2u);
    EXPECT_EQ(f.store.sessions.at(kChat).tovrin_session_id, kNative);
    EXPECT_FALSE(f.store.sessions.at(kChat).archived);
    EXPECT_TRUE(f.refreshed.empty());
  }
}

TEST(ReconcileSessionIdentity, ChatSessionsThatCannotBeCanonical) {
  struct Case {
    const char* name;
    void (*change)(Fixture&);
  } cases[] = {
      {"imported session", [](Fixture& f) { f.store.sessions.at(kChat).source = "native-tovrin"; }},
      {"no source", [](Fixture& f) { f.store.sessions.at(kChat).source.reset(); }},
      {"mixed automation", [](Fixture& f) { f.store.sessions.at(kChat).mixed_automation = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.change(f);
    const auto before = f.store.sessions.at(kChat).tovrin_session_id;
    EXPECT_FALSE(f.reconcile());
    EXPECT_EQ(f.store.sessions.at(kChat).tovrin_session_id, before);
    EXPECT_TRUE(f.store.sessions.contains(kDup));
  }
  Fixture f;
  EXPECT_FALSE(f.reconcile("missing"));
  EXPECT_FALSE(f.reconcile(kDup, kNative));  // an id that is no UUID
  EXPECT_EQ(f.store.sessions.at(kDup).source, "native-tovrin");
}

TEST(ReconcileSessionIdentity, SameBindingWithoutCopyChangesNothing) {
  Fixture f;
  f.store.sessions.erase(kDup);
  f.store.sessions.at(kChat).tovrin_session_id = kNative;
  const std::string before = ombrel::json::to_text(f.store.sessions.at(kChat));
  EXPECT_TRUE(f.reconcile());
  EXPECT_EQ(ombrel::json::to_text(f.store.sessions.at(kChat)), before);
}

}  // namespace
