// The job listing: the store's copy of the platform's jobs kept in step with
// every job file, and the reply built from the store with notepad sizes.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/time/clock.hpp"
#include "cron/jobs/job_file.hpp"
#include "cron/listing.hpp"
#include "cron/notepad.hpp"
#include "cron/route_errors.hpp"
#include "cron/service.hpp"
#include "store/app_store.hpp"
#include "store/service.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"
#include "support/service_context.hpp"
#include "store/store_writes.hpp"
#include "support/store_service.hpp"

namespace {

namespace cron = ombrel::cron;
namespace rec = ombrel::records;
using Json = nlohmann::json;
using ombrel::test::TempDir;

Json job_json(const std::string& id, Json extra = Json::object()) {
  Json job = {{"id", id}, {"name", "Job " + id}, {"prompt", "do " + id}, {"schedule", {{"expr", "0 9 * * *"}}}};
  job.update(extra);
  return job;
}

void write_jobs(const TempDir& home, const std::string& relative_dir, const Json& jobs) {
  home.write(".tovrin/" + relative_dir + "/jobs.json", Json{{"jobs", jobs}, {"updated_at", "x"}}.dump(2));
}

rec::CronJob stored(const std::string& id, std::string_view source) {
  rec::CronJob job;
  job.id = id;
  job.source = std::string(source);
  return job;
}

struct ListingHome {
  TempDir home;
  ombrel::core::ManualClock clock;
  std::string agent_home = home.str() + "/.tovrin";

  ListingHome() {
    write_jobs(home, "cron",
               Json::array({job_json("r1", {{"last_status", "error"},
                                            {"next_run_at", "2026-01-02 10:00:00+02:00"},
                                            {"profile", "p"},
                                            {"script", "check.py"},
                                            {"created_at", "2025-12-01t08:00:00.5Z"},
                                            {"monitor_state", Json::object()}}),
                            job_json("r2", {{"last_status", "Error"}, {"next_run_at", "soon"}, {"script", "missing.sh"}}),
                            job_json("dup", {{"next_run_at", "2026-01-01T00:00:00Z"}})}));
    write_jobs(home, "profiles/ops/cron",
               Json::array({job_json("dup", {{"name", "the copy"}}), job_json("o1"),
                            job_json("o2", {{"profile", "other"}, {"enabled", true}})}));
    home.write(".tovrin/profiles/notes.txt", "not a profile\n");
    home.write(".tovrin/profiles/p/scripts/check.py", "print(1)\n");
  }
  cron::CronFilesPass read() const { return cron::read_cron_job_files(agent_home, clock); }
};

TEST(CronListing, RecordsFollowTheirFiles) {
  ListingHome h;
  cron::CronFilesPass pass = h.read();
  EXPECT_TRUE(pass.complete);
  rec::CronJobMap jobs;
  cron::apply_cron_job_files(jobs, pass);
  ASSERT_EQ(jobs.size(), 5u);

  const rec::CronJob& r1 = jobs.at("r1");
  EXPECT_EQ(r1.source, "tovrin-default");
  EXPECT_FALSE(r1.read_only);
  EXPECT_EQ(r1.profile, "p");
  EXPECT_EQ(r1.agent_id, "p");
  EXPECT_EQ(r1.session_target, "main");
  EXPECT_EQ(r1.schedule, "0 9 * * *");
  EXPECT_EQ(r1.command, "do r1");
  EXPECT_EQ(r1.failure_count, 1u);
  EXPECT_EQ(r1.consecutive_errors, 1u);
  EXPECT_EQ(ombrel::core::format_rfc3339(*r1.next_run), "2026-01-02T08:00:00Z");
  EXPECT_EQ(ombrel::core::format_rfc3339(r1.created_at), "2025-12-01T08:00:00.500Z");
  EXPECT_EQ(r1.script_path, h.agent_home + "/profiles/p/scripts/check.py");
  EXPECT_EQ(r1.script_exists, true);
  ASSERT_TRUE(r1.monitor_state.has_value());

  const rec::CronJob& r2 = jobs.at("r2");
  EXPECT_EQ(r2.profile, std::nullopt);
  EXPECT_EQ(r2.agent_id, std::nullopt);
  EXPECT_EQ(r2.failure_count, 0u) << "only the exact text error counts";
  EXPECT_FALSE(r2.next_run.has_value());
  EXPECT_EQ(r2.script_path, h.agent_home + "/scripts/missing.sh");
  EXPECT_EQ(r2.script_exists, false);
  EXPECT_EQ(r2.created_at, ombrel::core::DateTime::from_time_point(h.clock.wall_now()));

  EXPECT_EQ(jobs.at("dup").name, "Job dup") << "the root file's copy wins";
  EXPECT_EQ(jobs.at("dup").source, "tovrin-default");
  const rec::CronJob& o1 = jobs.at("o1");
  EXPECT_EQ(o1.source, "tovrin-profile");
  EXPECT_TRUE(o1.read_only);
  EXPECT_EQ(o1.profile, "ops");
  EXPECT_EQ(o1.agent_id, "ops");
  EXPECT_FALSE(o1.script_path.has_value());
  EXPECT_FALSE(o1.script_exists.has_value());
  const rec::CronJob& o2 = jobs.at("o2");
  EXPECT_EQ(o2.profile, "other");
  EXPECT_EQ(o2.source, "tovrin-profile") << "the file's place decides the source";
  EXPECT_TRUE(o2.read_only);
  EXPECT_TRUE(o2.enabled);
}

TEST(CronListing, RemovalOnlyAfterACompletePass) {
  ListingHome h;
  rec::CronJobMap jobs;
  jobs.emplace("gone", stored("gone", rec::kCronSourceTovrinDefault));
  jobs.emplace("gone-profile", stored("gone-profile", rec::kCronSourceTovrinProfile));
  jobs.emplace("mine", stored("mine", rec::kCronSourceOmbrel));
  jobs.emplace("o1", stored("o1", rec::kCronSourceTovrinProfile));

  // A broken profile file: its jobs keep their old values, nothing goes.
  write_jobs(h.home, "profiles/broken/cron", Json::array({Json{{"id", "b"}, {"name", "B"}, {"schedule", "x"}}}));
  write_jobs(h.home, "profiles/ops/cron", "not a list");
  cron::apply_cron_job_files(jobs, h.read());
  EXPECT_TRUE(jobs.contains("gone"));
  EXPECT_TRUE(jobs.contains("gone-profile"));
  EXPECT_EQ(jobs.at("o1").name, "") << "the unreadable file's job keeps its stored values";
  EXPECT_EQ(jobs.at("r1").name, "Job r1") << "readable files still apply";

  std::filesystem::remove_all(h.agent_home + "/profiles/broken");
  ListingHome fresh_files;  // same layout written again in another home
  std::filesystem::remove_all(h.agent_home);
  std::filesystem::copy(fresh_files.agent_home, h.agent_home, std::filesystem::copy_options::recursive);
  cron::apply_cron_job_files(jobs, h.read());
  EXPECT_FALSE(jobs.contains("gone"));
  EXPECT_FALSE(jobs.contains("gone-profile"));
  EXPECT_TRUE(jobs.contains("mine"));
  EXPECT_EQ(jobs.at("o1").name, "Job o1");

  // The root file deleted: every root job goes, the profile's stay.
  std::filesystem::remove(h.agent_home + "/cron/jobs.json");
  cron::apply_cron_job_files(jobs, h.read());
  EXPECT_FALSE(jobs.contains("r1"));
  EXPECT_FALSE(jobs.contains("r2"));
  EXPECT_TRUE(jobs.contains("dup")) << "the profile's copy takes the id over";
  EXPECT_EQ(jobs.at("dup").source, "tovrin-profile");
  EXPECT_TRUE(jobs.contains("o2"));
  EXPECT_TRUE(jobs.contains("mine"));
}

TEST(CronListing, UnreadableOrOversizedFileBlocksRemoval) {
  ListingHome h;
  std::filesystem::create_directories(h.agent_home + "/profiles/big/cron");
  std::filesystem::resize_file(
      h.home.write(".tovrin/profiles/big/cron/jobs.json", R"({"jobs":[]})"), cron::kCronFileReadLimit + 1);
  EXPECT_FALSE(h.read().complete);
  std::filesystem::remove(h.agent_home + "/profiles/big/cron/jobs.json");
  std::filesystem::create_directories(h.agent_home + "/profiles/big/cron/jobs.json");
  EXPECT_FALSE(h.read().complete) << "a folder in the file's place cannot be read";
}

TEST(CronListing, ReplyOrderNotepadAndUpdatedAt) {
  ListingHome h;
  auto store = ombrel::store::make_store_handle(ombrel::store::AppStore{});
  cron::CronService service(ombrel::test::make_store_service(store, h.home.str() + "/store.json"),
                            h.home.str(), ombrel::test::service_context_on(h.clock));
  ASSERT_TRUE(cron::upsert_cron_notepad_entry(h.agent_home + "/cron/notepad.db", "r2", "k", "value", h.clock));
  // A job of our own, which no file lists, is listed beside the files' jobs.
  ombrel::test::run_sync([](ombrel::store::StoreHandle s) -> boost::asio::awaitable<int> {
    auto locked = co_await s->write(ombrel::store::StoreWriteKey{});
    locked->cron_jobs.emplace("mine", stored("mine", rec::kCronSourceOmbrel));
    co_return 0;
  }(store));

  auto listed = [&] {
    auto text = ombrel::test::run_sync(cron::list_cron_jobs(service));
    EXPECT_TRUE(text) << text.error().message;
    return Json::parse(text.value_or("null"));
  };
  Json first = listed();
  std::vector<std::string> order;
  for (const Json& job : first) order.push_back(job["id"]);
  // Next runs first (dup before r1), then the jobs without one by id.
  EXPECT_EQ(order, (std::vector<std::string>{"dup", "r1", "mine", "o1", "o2", "r2"}));
  const Json& r2 = first[5];
  EXPECT_EQ(r2["notepad"]["used_bytes"], 6);
  EXPECT_TRUE(r2["notepad"]["values_redacted"]);
  EXPECT_TRUE(r2["notepad"]["entries"][0]["value"].is_null());
  EXPECT_EQ(first[1]["monitor_state"], (Json{{"last_output_hash", nullptr}, {"last_changed_at", nullptr}}));
  EXPECT_EQ(first[0]["updated_at"], "2023-11-14T22:13:20Z");

  h.clock.set_wall(h.clock.wall_now() + std::chrono::seconds(90));
  Json second = listed();
  EXPECT_EQ(second.size(), first.size());
  EXPECT_EQ(second[0]["updated_at"], "2023-11-14T22:14:50Z");

  // A notepad that cannot be read fails the whole listing with its text.
  h.home.write(".tovrin/profiles/ops/cron/notepad.db", std::string(4096, 'x'));
  auto failed = ombrel::test::run_sync(cron::list_cron_jobs(service));
  ASSERT_FALSE(failed);
  EXPECT_EQ(ombrel::cron::kCronErrors.status(failed.error().code), 500);
  EXPECT_EQ(failed.error().message, "Failed to read Tovrin cron notepad: file is not a database");
  auto stored_count = [](ombrel::store::StoreHandle handle) -> boost::asio::awaitable<std::size_t> {
    auto locked = co_await handle->read();
    co_return locked->cron_jobs.size();
  };
  EXPECT_EQ(ombrel::test::run_sync(stored_count(store)), 6u) << "the synchronisation's changes stay";
}

}  // namespace
