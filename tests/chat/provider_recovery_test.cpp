// What provider recovery reads before a retry: the route failure of a run
// whose session pins its route, and the native session's final answer; the
// claim of a run whose retry is due.

#include "chat/recovery/provider_recovery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "store/app_store.hpp"
#include "store/store_fixture.hpp"
#include "support/layout.hpp"
#include "support/async.hpp"
#include "support/chat_service.hpp"
#include "support/fake_tovrin.hpp"
#include "support/platform_snapshot.hpp"
#include "support/scoped_env.hpp"
#include "store/store_writes.hpp"
#include "support/store_service.hpp"

namespace {

namespace chat = ombrel::chat;
namespace records = ombrel::records;
using Json = nlohmann::json;
using ombrel::test::ScopedEnv;
using ombrel::test::fake_tovrin::FakeTovrin;

records::ChatRunEvent route_error(std::string provider, std::string model) {
  records::ChatRunEvent event;
  event.run_id = "r";
  event.type = "detail";
  event.payload = {{"kind", "model_request_error"}, {"provider", provider}, {"model", model}, {"http_status", 404}};
  return event;
}

std::string route_failure_text(const ombrel::store::AppStore& store, const records::ChatRun& run,
                               std::string_view answer) {
  const auto failure = chat::route_failure_for_run(store, run, answer);
  if (!failure) return "none";
  EXPECT_EQ(failure->code, ombrel::core::ErrorCode::upstream);
  return failure->message;
}

TEST(RouteFailureForRun, NeedsThePinnedRouteAndStoredEvents) {
  ombrel::store::AppStore store;
  records::Session session;
  session.id = "s";
  session.provider_override = "p";
  session.model_override = "m";
  store.sessions["s"] = session;
  store.chat_run_events["r"] = {route_error("p", "m")};
  records::ChatRun run;
  run.run_id = "r";
  run.ombrel_session_id = "s";

  const std::string rejected = "Selected route p/m was rejected: HTTP 404 (model not found). ";
  EXPECT_TRUE(route_failure_text(store, run, "an answer").starts_with(rejected + "No verified answer"));
  // The caller's text decides how the rejection reads.
  EXPECT_TRUE(route_failure_text(store, run, "Your request was not processed. Send it again if you still want me to "
                                             "carry it out.")
                  .starts_with(rejected + "The fallback chain also failed"));

  store.chat_run_events["r"] = {route_error("p", "other")};
  EXPECT_EQ(route_failure_text(store, run, ""), "none");  // another route failed, not the session's
  store.chat_run_events["r"] = {route_error("p", "m")};

  store.sessions["s"].model_override.reset();
  EXPECT_EQ(route_failure_text(store, run, ""), "none");
  store.sessions["s"].model_override = "m";
  store.sessions["s"].provider_override.reset();
  EXPECT_EQ(route_failure_text(store, run, ""), "none");
  store.sessions["s"].provider_override = "p";

  store.chat_run_events["r"].clear();
  EXPECT_EQ(route_failure_text(store, run, ""), "none");
  store.chat_run_events.erase("r");
  EXPECT_EQ(route_failure_text(store, run, ""), "none");
  store.chat_run_events["r"] = {route_error("p", "m")};
  run.ombrel_session_id = "missing";
  EXPECT_EQ(route_failure_text(store, run, ""), "none");
}

constexpr const char* kPrimary = "20250101_120000_a1b2c3";
constexpr const char* kRequested = "20250101_110000_d4e5f6";
constexpr std::int64_t kStart = 1700000000;

Json row(const std::string& session, const std::string& content, std::int64_t timestamp) {
  return {{"session_id", session}, {"role", "assistant"}, {"content", content}, {"timestamp", timestamp}};
}

Json home_with_rows(Json rows) { return {{"state_db", {{"preset", "full"}, {"messages", std::move(rows)}}}}; }

records::ChatRun run_started_at(std::int64_t seconds) {
  records::ChatRun run;
  run.started_at.seconds = std::chrono::sys_seconds(std::chrono::seconds(seconds));
  return run;
}

std::string answer_of(std::string_view agent, const records::ChatRun& run, std::string_view session) {
  const auto answer = chat::native_final_answer_for_run(ombrel::test::layout_from_environment(), agent, run, session, ombrel::core::process_diag_output());
  return answer ? answer->content : "none";
}

TEST(NativeFinalAnswerForRun, ProfileHomeSessionsAndStart) {
  FakeTovrin fake(Json{
      {"root", home_with_rows(Json::array({row(kPrimary, "root answer", kStart + 5), row(kRequested, "in 1969", -10)}))},
      {"profiles",
       {{"work", home_with_rows(Json::array({row(kPrimary, "work answer", kStart + 5),
                                        row(kRequested, "requested answer", kStart + 9)}))}}},
  });
  ScopedEnv env;
  env.set("HOME", fake.home().home.string()).unset("TOVRIN_HOME");
  const auto before = ombrel::test::platform_snapshot(fake.home().tovrin_home);

  auto run = run_started_at(kStart);
  EXPECT_EQ(answer_of("kivo", run, kPrimary), "root answer");  // the root, not profiles/kivo
  EXPECT_EQ(answer_of("work", run, kPrimary), "work answer");
  // The given session comes before the one the run asked for.
  run.native_session_id_requested = kRequested;
  EXPECT_EQ(answer_of("work", run, kPrimary), "work answer");
  EXPECT_EQ(answer_of("work", run, "20250101_000000_000000"), "requested answer");
  run.native_session_id_requested.reset();

  // Answers older than the run's start are the previous turn's.
  EXPECT_EQ(answer_of("work", run_started_at(kStart + 6), kPrimary), "none");
  EXPECT_EQ(answer_of("work", run_started_at(-86400), kPrimary), "work answer");
  EXPECT_EQ(answer_of("kivo", run_started_at(-86400), kRequested), "none");  // a start before 1970 counts as 1970

  // A name that is no agent identifier names no folder, even one that exists.
  EXPECT_EQ(answer_of("../profiles/work", run, kPrimary), "none");
  EXPECT_EQ(answer_of("", run, kPrimary), "none");
  EXPECT_EQ(answer_of("absent", run, kPrimary), "none");

  EXPECT_EQ(ombrel::test::platform_snapshot(fake.home().tovrin_home), before);
}

records::ChatRun recovering(std::string id, std::string phase) {
  records::ChatRun run;
  run.run_id = std::move(id);
  run.ombrel_session_id = "s";
  run.status = records::ChatRunStatus::recovering_provider;
  run.phase = std::move(phase);
  run.next_provider_recovery_at = ombrel::test::at(kStart + 60);
  return run;
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(MarkProviderRetrying, ClaimsScheduledAndInterruptedRetriesOnly) {
  ombrel::test::StoreEnv env;
  {
    auto store = ombrel::test::run_sync(env.service->store()->write(store::StoreWriteKey{}));
    store->chat_runs["due"] = recovering("due", "provider_retry_scheduled");
    store->chat_runs["other-phase"] = recovering("other-phase", "provider_failed");
    auto done = recovering("done", "provider_retry_scheduled");
    done.status = records::ChatRunStatus::completed;
    store->chat_runs["done"] = done;
  }
  for (const char* id : {"other-phase", "done", "unknown"}) {
    EXPECT_FALSE(ombrel::test::run_sync(chat::mark_provider_retrying(*ombrel::test::make_chat_service(env.service), id,
                                                                     ombrel::core::real_clock(),
                                                                     ombrel::core::process_diag_output())))
        << id;
  }
  EXPECT_FALSE(std::filesystem::exists(env.store_path)) << "a refused claim saves nothing";

  for (std::size_t claim = 1; claim <= 2; ++claim) {  // a retrying run may be claimed again
    const auto copy = ombrel::test::run_sync(chat::mark_provider_retrying(*ombrel::test::make_chat_service(env.service),
                                                                          "due", ombrel::core::real_clock(),
                                                                          ombrel::core::process_diag_output()));
    ASSERT_TRUE(copy) << claim;
    EXPECT_EQ(copy->phase, "provider_retrying");
    EXPECT_EQ(copy->status, records::ChatRunStatus::recovering_provider);
    EXPECT_FALSE(copy->next_provider_recovery_at);
    auto store = ombrel::test::run_sync(env.service->store()->read());
    EXPECT_EQ(store->chat_runs.at("due").phase, "provider_retrying");
    const auto& events = store->chat_run_events.at("due");
    ASSERT_EQ(events.size(), claim);
    EXPECT_EQ(events.back().type, "run_state");
    EXPECT_EQ(events.back().payload->at("phase"), "provider_retrying");
    EXPECT_FALSE(events.back().payload->contains("next_provider_recovery_at"));
    EXPECT_EQ(store->chat_runs.at("other-phase").phase, "provider_failed");
    EXPECT_FALSE(store->chat_run_events.contains("other-phase") || store->chat_run_events.contains("done"));
  }
  const auto saved = Json::parse(file_text(env.store_path));
  EXPECT_EQ(saved.at("chat_runs").at("due").at("phase"), "provider_retrying");
  EXPECT_FALSE(saved.at("chat_runs").at("due").contains("next_provider_recovery_at"));
}

TEST(MarkProviderRetrying, AFailedSaveIsReportedAndTheClaimStands) {
  ombrel::test::StoreEnv env;
  {
    auto store = ombrel::test::run_sync(env.service->store()->write(store::StoreWriteKey{}));
    store->chat_runs["due"] = recovering("due", "provider_retry_scheduled");
  }
  std::ofstream(env.dir.path() / "blocker") << "x";
  auto broken = ombrel::test::make_store_service(env.service->store(),
                                                              (env.dir.path() / "blocker" / "store.json").string());
  testing::internal::CaptureStderr();
  const auto copy = ombrel::test::run_sync(chat::mark_provider_retrying(*ombrel::test::make_chat_service(broken), "due",
                                                                        ombrel::core::real_clock(),
                                                                        ombrel::core::process_diag_output()));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(copy);
  EXPECT_NE(err.find("[chat-provider-recovery] failed to persist retrying state for run 'due': "), std::string::npos)
      << err;
  auto store = ombrel::test::run_sync(env.service->store()->read());
  EXPECT_EQ(store->chat_runs.at("due").phase, "provider_retrying");
}

}  // namespace
