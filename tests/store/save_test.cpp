#include "store/persist/save.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/text/encoding.hpp"
#include "core/files/fs.hpp"
#include "store/app_store.hpp"
#include "store/logs/run_events.hpp"
#include "store/store_writes.hpp"
#include "store_fixture.hpp"
#include "support/faulty_file_system.hpp"
#include "support/scoped_file_system.hpp"

namespace store = ombrel::store;
namespace records = ombrel::records;
namespace fs = std::filesystem;
using ombrel::test::StoreEnv;
using ombrel::test::at;
using ombrel::test::attachment;
using ombrel::test::chat_run;
using ombrel::test::file_exists;
using ombrel::test::lines_of;
using ombrel::test::message_with;
using ombrel::test::mode_of;
using ombrel::test::run_event;
using ombrel::test::slurp;
using ombrel::test::unique_id;

namespace {

std::string png_data_url(const std::string& bytes) { return "data:image/png;base64," + ombrel::core::base64_encode(bytes); }

store::AppStore reload(const StoreEnv& env) {
  auto got = store::deserialize_app_store(slurp(env.store_path));
  EXPECT_TRUE(got) << got.error().text();
  return got ? std::move(*got) : store::AppStore{};
}

std::vector<std::string> saved_entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(SaveStore, RunEventsGoToTheLogOnceAndNeverIntoTheFile) {
  StoreEnv env;
  const std::string run = unique_id("save");
  store::AppStore s;
  s.chat_runs[run] = chat_run(run, records::ChatRunStatus::running, at(1'700'000'000));
  s.chat_run_events[run] = {run_event(run, 1), run_event(run, 2), run_event(run, 3)};

  testing::internal::CaptureStderr();
  ASSERT_TRUE(store::save_store(*env.service, s));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[chat-run-events] synced 3 run event(s) to the durable log\n");
  EXPECT_EQ(lines_of(slurp(store::run_events_log_path(env.store_path, run))).size(), 3u);
  EXPECT_EQ(slurp(env.store_path).find("chat_run_events"), std::string::npos);

  testing::internal::CaptureStderr();
  ASSERT_TRUE(store::save_store(*env.service, s));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(lines_of(slurp(store::run_events_log_path(env.store_path, run))).size(), 3u);
}

TEST(SaveStore, AttachmentIdsThatCleanUpAlikeGetFilesOfTheirOwn) {
  StoreEnv env;
  store::AppStore s;
  s.messages["s1"] = {message_with("m1", {attachment("a/b", "image/png", png_data_url("one")),
                                          attachment("a:b", "image/png", png_data_url("two")),
                                          attachment("a_b", "image/png", png_data_url("three"))}),
                      // The same id again in another message, with other data.
                      message_with("m2", {attachment("a/b", "image/png", png_data_url("four"))})};
  ASSERT_TRUE(store::save_store(*env.service, s));

  const std::string dir = store::attachment_dir(env.store_path);
  auto saved = reload(env);
  std::vector<std::string> names;
  std::vector<std::string> contents;
  for (const auto& m : saved.messages.at("s1")) {
    for (const auto& a : *m.attachments) {
      ASSERT_TRUE(a.stored_path.has_value()) << a.id;
      EXPECT_EQ(a.data_url, "") << a.id;
      EXPECT_TRUE(a.stored_path->starts_with("a_b-")) << *a.stored_path;
      EXPECT_TRUE(a.stored_path->ends_with(".png")) << *a.stored_path;
      names.push_back(*a.stored_path);
      contents.push_back(slurp(dir + "/" + *a.stored_path));
    }
  }
  EXPECT_EQ(contents, (std::vector<std::string>{"one", "two", "three", "four"}));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end()) << "four attachments, four files";
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir + "/" + names[0]), 0600u);

  // Saved again (the live store still holds the data inline and no stored
  // path), each reuses its own file: nothing new is written.
  const auto before = saved_entries(dir);
  ASSERT_TRUE(store::save_store(*env.service, s));
  EXPECT_EQ(saved_entries(dir), before);
}

TEST(SaveStore, AttachmentFileExtensions) {
  struct Case {
    const char* type;
    const char* filename;
    const char* suffix;
  };
  const Case cases[] = {
      {"image/jpeg", "x.png", ".jpg"},     {"image/jpg", "x", ".jpg"},
      {"application/json", "x", ".json"},  {"text/markdown", "x", ".md"},
      {"Image/PNG", "photo.PNG", ".PNG"},  {"x/unknown", "notes.final.MD", ".MD"},
      {"x/unknown", "archive.tar-gz", ".bin"}, {"x/unknown", "a.abcdefghijklm", ".bin"},
      {"x/unknown", "a.abcdefghijkl", ".abcdefghijkl"}, {"x/unknown", "noext", ".bin"},
      {"x/unknown", "trailing.", "."},
  };
  for (const Case& c : cases) {
    const std::string name = store::attachment_file_name(attachment("id-1", c.type, "data:,", c.filename));
    EXPECT_TRUE(name.starts_with("id-1-")) << name;
    EXPECT_TRUE(name.ends_with(c.suffix)) << c.type << " " << c.filename << " -> " << name;
    EXPECT_EQ(name.size(), std::string("id-1-").size() + 16 + std::string(c.suffix).size()) << name;
  }
}

TEST(SaveStore, AttachmentsThatCannotBeStored) {
  StoreEnv env;
  auto plain = attachment("plain", "image/png", "data:image/png,not-base64");
  auto bad = attachment("bad", "image/png", "data:image/png;base64,@@@");
  auto web = attachment("web", "image/png", "https://example.invalid/x.png");
  auto no_id = attachment("", "image/png", png_data_url("x"));
  store::AppStore s;
  s.messages["s1"] = {message_with("m1", {plain, bad, web, no_id})};

  testing::internal::CaptureStderr();
  ASSERT_TRUE(store::save_store(*env.service, s));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[chat-attachments] outcome=degraded class=base64_decode_failed id=plain\n"), std::string::npos);
  EXPECT_NE(err.find("[chat-attachments] outcome=degraded class=base64_decode_failed id=bad\n"), std::string::npos);

  const auto saved = *reload(env).messages.at("s1")[0].attachments;
  EXPECT_EQ(saved[0].data_url, plain.data_url) << "undecodable data stays inline";
  EXPECT_FALSE(saved[0].stored_path.has_value());
  EXPECT_EQ(saved[1].data_url, bad.data_url);
  EXPECT_EQ(saved[2].data_url, "") << "not a data URL at all: dropped";
  EXPECT_EQ(saved[2].stored_path, store::attachment_file_name(web));
  EXPECT_EQ(saved[3].data_url, "");
  EXPECT_FALSE(saved[3].stored_path.has_value());
  EXPECT_FALSE(file_exists(store::attachment_dir(env.store_path))) << "no file was written for any of them";
}

TEST(SaveStore, UnusableStoredPathsAreQueuedAgain) {
  StoreEnv env;
  std::vector<records::ChatImageAttachment> list;
  for (const char* stored : {"..", "a/b.png", "a\\b.png", ""}) {
    auto a = attachment(unique_id("q"), "image/png", png_data_url("d"));
    a.stored_path = stored;
    list.push_back(a);
  }
  auto good = attachment("good", "image/png", png_data_url("d"));
  good.stored_path = store::attachment_file_name(good);
  list.push_back(good);
  fs::create_directories(store::attachment_dir(env.store_path));
  env.dir.write("data/chat-attachments/" + *good.stored_path, "d");
  store::AppStore s;
  s.messages["s1"] = {message_with("m1", list)};

  // The snapshot runs under the store lock and does not look at the disk:
  // the good file is found there by the save, which remembers it.
  const auto snap = store::snapshot_store(s, env.service->file(), env.registry(), env.service->attachment_files());
  ASSERT_EQ(snap.pending_attachments.size(), 5u);
  for (const auto& a : *snap.store.messages.at("s1")[0].attachments) EXPECT_EQ(a.data_url, "");
  EXPECT_FALSE(s.messages.at("s1")[0].attachments->front().data_url.empty()) << "the live store keeps its data";
  ASSERT_TRUE(store::save_store(*env.service, s));
  const auto again = store::snapshot_store(s, env.service->file(), env.registry(), env.service->attachment_files());
  EXPECT_EQ(again.pending_attachments.size(), 4u);
}

TEST(SaveStore, FreeTextIsRedactedInTheFileOnly) {
  StoreEnv env;
  store::AppStore s;
  auto run = chat_run("r", records::ChatRunStatus::failed_visible, at(1'700'000'000));
  run.error_summary = "upstream said Bearer abcdefghij";
  run.provider_recovery_reason = "sk-abcdefgh1234";
  s.chat_runs["r"] = run;
  records::Activity a;
  a.id = "1";
  a.agent_id = "kivo";
  a.message = "token Bearer abcdefghij";
  a.details = ombrel::json::parse(R"({"k":["Bearer abcdefghij"]})").value();
  a.timestamp = at(1'700'000'000);
  s.activities.push_back(a);
  records::CronJobRun cr;
  cr.id = "c";
  cr.job_id = "j";
  cr.started_at = at(1'700'000'000);
  cr.output = "Bearer abcdefghij";
  s.cron_runs.push_back(cr);
  s.messages["s"] = {message_with("m", {})};
  s.messages["s"].edit()[0].reasoning = "thinking";

  ASSERT_TRUE(store::save_store(*env.service, s));
  const std::string file = slurp(env.store_path);
  EXPECT_EQ(file.find("abcdefghij"), std::string::npos) << file;
  EXPECT_EQ(file.find("sk-abcdefgh1234"), std::string::npos);
  EXPECT_EQ(file.find("thinking"), std::string::npos) << "reasoning is never written";
  EXPECT_EQ(s.chat_runs.at("r").error_summary, "upstream said Bearer abcdefghij");
  EXPECT_EQ(s.activities[0].message, "token Bearer abcdefghij");
}

namespace {

records::Message text_message(const std::string& id, const std::string& session) {
  records::Message m = message_with(id, {});
  m.attachments.reset();
  m.session_id = session;
  m.content = "text of " + id;
  return m;
}

// The changes a store's writers make to message lists, one of each.
void change_every_list(store::AppStore& s, int round) {
  const std::string tag = std::to_string(round);
  s.messages["plain"].push_back(text_message("added-" + tag, "plain"));
  s.messages["plain"].edit()[0].content = "edited " + tag;
  s.messages["pics"].edit()[0].attachments->front().data_url.clear();
  s.messages["gone"].clear();
  s.messages.erase("gone");
  s.messages["new-" + tag] = std::vector<records::Message>{text_message("n", "new-" + tag)};
}

}  // namespace

TEST(SaveStore, ASnapshotSharesListsAndKeepsWhatItCopiedWhileTheStoreChanges) {
  StoreEnv env;
  store::AppStore s;
  s.messages["plain"] = {text_message("p1", "plain"), text_message("p2", "plain")};
  s.messages["pics"] = {message_with("m1", {attachment("a1", "image/png", png_data_url("d"))})};
  s.messages["gone"] = {text_message("g1", "gone")};

  auto snap = store::snapshot_store(s, env.service->file(), env.registry(), env.service->attachment_files());
  EXPECT_TRUE(snap.store.messages.at("plain").shares_with(s.messages.at("plain")));
  EXPECT_FALSE(snap.store.messages.at("pics").shares_with(s.messages.at("pics")))
      << "a list with inline data is copied without it";
  EXPECT_EQ(snap.store.messages.at("pics")[0].attachments->front().data_url, "");
  const std::string copied = store::serialize_app_store(snap.store);

  change_every_list(s, 1);
  EXPECT_EQ(store::serialize_app_store(snap.store), copied);
  EXPECT_EQ(s.messages.at("plain").size(), 3u);
  EXPECT_EQ(s.messages.at("plain")[0].content, "edited 1");
  EXPECT_EQ(snap.store.messages.at("plain")[0].content, "text of p1");

  // The file holds each list as the plain array it always was.
  ASSERT_TRUE(store::save_store(*env.service, s));
  std::unordered_map<std::string, std::vector<records::Message>> plain{{"plain", s.messages.at("plain").items()}};
  const std::string array = ombrel::json::to_text(plain.at("plain"));
  EXPECT_NE(slurp(env.store_path).find("\"plain\":" + array), std::string::npos) << slurp(env.store_path);
  EXPECT_EQ(ombrel::json::to_text(reload(env).messages.at("plain")), array);
}

TEST(SaveStore, ASnapshotIsWrittenOnOneThreadWhileTheStoreChangesOnAnother) {
  StoreEnv env;
  store::AppStore s;
  for (int i = 0; i < 8; ++i) s.messages["plain"].push_back(text_message("p" + std::to_string(i), "plain"));
  s.messages["pics"] = {message_with("m1", {attachment("a1", "image/png", png_data_url("d"))})};
  for (int round = 0; round < 50; ++round) {
    s.messages["gone"] = {text_message("g", "gone")};
    auto snap = store::snapshot_store(s, env.service->file(), env.registry(), env.service->attachment_files());
    const std::string copied = store::serialize_app_store(snap.store);
    std::string written;
    std::thread writer([&] {
      for (int i = 0; i < 4; ++i) written = store::serialize_app_store(snap.store);
    });
    change_every_list(s, round);
    writer.join();
    ASSERT_EQ(written, copied) << "round " << round;
  }
}

TEST(WriteStore, FolderIsCreatedPrivateAndFailuresLeaveTheOldFile) {
  StoreEnv env;
  ombrel::test::ScopedUmask open_umask(0);
  ASSERT_TRUE(store::save_store(*env.service, store::AppStore{}));
  EXPECT_EQ(mode_of(env.data), 0700u);
  EXPECT_EQ(mode_of(env.store_path), 0600u);

  // A file where the folder should be.
  const std::string blocked = (env.dir.path() / "file").string();
  env.dir.write("file", "x");
  store::StoreFile blocked_file(blocked + "/store.json");
  auto r = blocked_file.write("{}", blocked_file.next_generation());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to create store dir: File exists (os error 17)")
      << r.error().message;

  // A failed rename keeps the target and removes its temporary file.
  const std::string target = (env.dir.path() / "busy" / "store.json").string();
  fs::create_directories(target + "/inside");
  store::StoreFile busy_file(target);
  r = busy_file.write("{}", busy_file.next_generation());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Failed to replace store: ")) << r.error().message;
  EXPECT_EQ(saved_entries((env.dir.path() / "busy").string()), std::vector<std::string>{"store.json"});
}

TEST(WriteStore, FaultTableLeavesTheOldOrTheNewWholeFileAndSaysWhich) {
  using ombrel::test::FsFault;
  using ombrel::test::FsOp;
  struct Case {
    std::string name;
    FsFault fault;
    // The message's start, or "" for a save that succeeds.
    std::string message;
    bool new_state;
  };
  const Case cases[] = {
      {"temp create", {FsOp::open, 2, EACCES}, "Failed to create temp store: Permission denied (os error 13)", false},
      {"disk full", {FsOp::write, 1, ENOSPC}, "Failed to write temp store: No space left on device (os error 28)",
       false},
      {"short write then I/O error", {FsOp::write, 1, EIO, true},
       "Failed to write temp store: Input/output error (os error 5)", false},
      {"flush", {FsOp::flush, 1, EIO}, "Failed to sync temp store: Input/output error (os error 5)", false},
      {"rename", {FsOp::rename, 1, EXDEV}, "Failed to replace store: Invalid cross-device link (os error 18)", false},
      // The new file is in place; a folder that cannot be flushed is not the
      // save's failure.
      {"folder flush", {FsOp::folder_flush, 1, EIO}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreEnv env;
    store::AppStore s;
    s.config.theme = std::string(3000, 'o');
    ASSERT_TRUE(store::save_store(*env.service, s));
    const std::string old_file = slurp(env.store_path);
    s.config.theme = std::string(7000, 'n');

    ombrel::test::FaultyFileSystem faulty;
    faulty.add(c.fault);
    ombrel::core::Result<void> r;
    {
      ombrel::test::ScopedFileSystem seam(faulty);
      r = store::save_store(*env.service, s);
    }
    EXPECT_TRUE(faulty.all_fired());
    if (c.message.empty()) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.message);
      EXPECT_EQ(r.error().errno_value, c.fault.error);
    }
    EXPECT_EQ(reload(env).config.theme, c.new_state ? s.config.theme : std::string(3000, 'o'));
    if (!c.new_state) EXPECT_EQ(slurp(env.store_path), old_file);
    EXPECT_EQ(saved_entries(env.data), std::vector<std::string>{"store.json"}) << "no temporary file is left";
  }
}

TEST(WriteStore, AnOlderSnapshotNeverReplacesANewerSave) {
  StoreEnv env;
  store::AppStore s;
  s.config.theme = "old";
  // The background write copied the store first...
  auto older = store::snapshot_store(s, env.service->file(), env.registry(), env.service->attachment_files());
  // ...then a handler changed it and saved synchronously.
  s.config.theme = "new";
  ASSERT_TRUE(store::save_store(*env.service, s));
  // The background write finishing last must not bring "old" back.
  auto serialized = store::serialize_store(std::move(older), env.registry(), env.service->attachment_files());
  ASSERT_TRUE(serialized);
  ASSERT_TRUE(store::write_serialized_store(*serialized));
  EXPECT_EQ(reload(env).config.theme, "new");
}

TEST(WriteStore, ConcurrentWritersLeaveTheNewestWholeFile) {
  StoreEnv env;
  fs::create_directories(env.data);
  constexpr int kThreads = 8;
  constexpr int kWrites = 40;
  std::atomic<std::uint64_t> newest{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        store::StoreFile& file = *env.service->file();
        const std::uint64_t gen = file.next_generation();
        store::AppStore s;
        s.config.theme = "gen-" + std::to_string(gen);
        s.config.default_agent_id = std::string(1000 + 100 * t, 'x');
        ASSERT_TRUE(file.write(store::serialize_app_store(s), gen));
        std::uint64_t seen = newest.load();
        while (gen > seen && !newest.compare_exchange_weak(seen, gen)) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(reload(env).config.theme, "gen-" + std::to_string(newest.load()));
  EXPECT_EQ(saved_entries(env.data), std::vector<std::string>{"store.json"}) << "no temporary file is left";
}
