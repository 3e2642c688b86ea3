// Creating, changing and deleting jobs through the routes, with the
// platform stand-in completing the job file after each change.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "core/time/clock.hpp"
#include "cron/jobs/changes.hpp"
#include "cron/listing.hpp"
#include "cron/notepad.hpp"
#include "cron/refresh.hpp"
#include "cron/route_errors.hpp"
#include "cron/runs/run_now.hpp"
#include "cron/routes.hpp"
#include "cron/service.hpp"
#include "http/routing/router.hpp"
#include "json/codec.hpp"
#include "records/auth/auth_session.hpp"
#include "store/app_store.hpp"
#include "store/service.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "tovrin/layout.hpp"
#include "support/service_context.hpp"
#include "store/store_writes.hpp"
#include "support/store_service.hpp"

namespace {

namespace cron = ombrel::cron;
namespace ft = ombrel::test::fake_tovrin;
namespace rec = ombrel::records;
namespace http = ombrel::http;
using Json = nlohmann::json;

std::string ch_read(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A platform home, a store and the job routes on a router of their own.
struct ChPlatform {
  explicit ChPlatform(const Json& spec = Json::object(), double scale = 1.0)
      : fake(spec),
        store(ombrel::store::make_store_handle(ombrel::store::AppStore{})),
        service(std::make_shared<cron::CronService>(
            ombrel::test::make_store_service(store, (fake.home().home / "store.json").string()),
            fake.home().home.string(), ombrel::test::service_context_on(clock), scale)) {
    cron::register_cron_routes(router, service);
  }

  http::Reply send(const std::string& method, const std::string& target, const std::string& body = {}) {
    http::Request request(method, target);
    if (!body.empty()) request.headers.set("content-type", "application/json");
    request.body = body;
    return ombrel::test::run_sync(router.handle(request));
  }
  Json job_file() const { return Json::parse(ch_read(job_path())); }
  std::filesystem::path job_path() const { return fake.home().tovrin_home / "cron/jobs.json"; }
  void put_job(rec::CronJob job) {
    ombrel::test::run_sync([](ombrel::store::StoreHandle s, rec::CronJob j) -> boost::asio::awaitable<void> {
      auto locked = co_await s->write(ombrel::store::StoreWriteKey{});
      locked->cron_jobs.insert_or_assign(j.id, std::move(j));
    }(store, std::move(job)));
  }
  std::optional<rec::CronJob> stored(const std::string& id) {
    auto found = ombrel::test::run_sync(cron::find_cron_job(store, id));
    if (!found) return std::nullopt;
    return *found;
  }

  ft::FakeTovrin fake;
  ombrel::core::ManualClock clock;
  ombrel::store::StoreHandle store;
  std::shared_ptr<cron::CronService> service;
  http::Router router;
};

Json ch_error(const http::Reply& reply) { return Json::parse(reply.buffered_body()).value("error", Json()); }

TEST(CronRefresh, NormalisesTheRootFileThroughThePlatform) {
  ChPlatform p;
  const std::string home = p.fake.home().home.string();
  ASSERT_TRUE(ombrel::test::run_sync(cron::refresh_cron_next_runs(ombrel::tovrin::cron_interpreter_in(home), home)));
  EXPECT_FALSE(std::filesystem::exists(p.job_path())) << "no job file, nothing created";

  std::filesystem::create_directories(p.job_path().parent_path());
  std::ofstream(p.job_path()) << Json{{"jobs", Json::parse(R"([
      {"id": "s", "schedule": "0 9 * * *"},
      {"id": "off", "enabled": false, "schedule": {"expr": "0 1 * * *", "display": "nightly"}},
      {"id": "held", "enabled": true, "state": "paused", "schedule": {"kind": "cron", "expr": "0 2 * * *"}},
      {"id": "due", "schedule": {"kind": "cron", "expr": "0 3 * * *"}, "next_run_at": "2031-05-05T00:00:00+00:00"}
    ])")},
                                     {"kept", true}}
                                        .dump();
  ASSERT_TRUE(ombrel::test::run_sync(cron::refresh_cron_next_runs(ombrel::tovrin::cron_interpreter_in(home), home)));
  Json doc = p.job_file();
  EXPECT_EQ(doc["kept"], true);
  const Json& s = doc["jobs"][0];
  EXPECT_EQ(s["schedule"], (Json{{"kind", "cron"}, {"expr", "0 9 * * *"}, {"display", "0 9 * * *"}}));
  EXPECT_EQ(s["schedule_display"], "0 9 * * *");
  EXPECT_EQ(s["state"], "scheduled");
  EXPECT_EQ(s["repeat"], (Json{{"times", nullptr}, {"completed", 0}}));
  EXPECT_EQ(s["next_run_at"], "2030-01-01T09:00:00+00:00");
  const Json& off = doc["jobs"][1];
  EXPECT_EQ(off["schedule"]["display"], "nightly");
  EXPECT_EQ(off["state"], "paused");
  EXPECT_FALSE(off.contains("next_run_at"));
  EXPECT_FALSE(doc["jobs"][2].contains("next_run_at")) << "a paused job gets no next run";
  EXPECT_EQ(doc["jobs"][3]["next_run_at"], "2031-05-05T00:00:00+00:00");
  auto next_runs = ft::module_calls(p.fake.home(), "cron.jobs", "compute_next_run");
  ASSERT_EQ(next_runs.size(), 1u);
  EXPECT_EQ(next_runs[0]["args"], (Json::array({s["schedule"], nullptr})));

  ASSERT_TRUE(ombrel::test::run_sync(cron::refresh_cron_next_runs(ombrel::tovrin::cron_interpreter_in(home), home)));
  EXPECT_EQ(ft::module_calls(p.fake.home(), "cron.jobs", "save_jobs").size(), 1u)
      << "a file that needs no change is not written again";
}

TEST(CronRefresh, Failures) {
  {
    ChPlatform none(Json{{"install", "no_interpreter"}});
    const std::string none_home = none.fake.home().home.string();
    auto failed = ombrel::test::run_sync(cron::refresh_cron_next_runs(ombrel::tovrin::cron_interpreter_in(none_home), none_home));
    ASSERT_FALSE(failed);
    EXPECT_EQ(ombrel::cron::kCronErrors.status(failed.error().code), 500);
    EXPECT_EQ(failed.error().message, "Failed to normalize cron file: No such file or directory (os error 2)");
  }
  ChPlatform p;
  const std::string home = p.fake.home().home.string();
  std::filesystem::create_directories(p.job_path().parent_path());
  std::ofstream(p.job_path()) << R"({"jobs": [{"id": "a", "schedule": "0 9 * * *"}]})";
  ft::add_rule(p.fake.home(), {{"id", "raise"},
                               {"surface", "module"},
                               {"match", {{"module", "cron.jobs"}, {"function", "compute_next_run"}}},
                               {"do", {{"raise", {{"type", "ValueError"}, {"message", "no such schedule"}}}}},
                               {"times", 1}});
  auto raised = ombrel::test::run_sync(cron::refresh_cron_next_runs(ombrel::tovrin::cron_interpreter_in(home), home));
  ASSERT_FALSE(raised);
  EXPECT_TRUE(raised.error().message.starts_with("Cron normalization failed: Traceback")) << raised.error().message;
  EXPECT_NE(raised.error().message.find("ValueError: no such schedule"), std::string::npos);

  // A hang is killed at the deadline, scaled here to 1.2 seconds.
  ft::add_rule(p.fake.home(), {{"id", "hang"}, {"surface", "interp"}, {"match", {{"mode", "c"}}}, {"do", {{"hang", true}}}});
  auto hung = ombrel::test::run_sync(cron::refresh_cron_next_runs(ombrel::tovrin::cron_interpreter_in(home), home, 0.02));
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().message, "Failed to normalize cron file: timed out after 60 seconds");
}

// Each row: a create body and the refusal it gets ("" when it passes).
struct ChValidationCase {
  const char* body;
  const char* message;
};

TEST(CronValidation, CreateBodies) {
  ombrel::test::TempDir home;
  home.write("work/keep", "");
  home.write("plain.txt", "");
  const std::string h = home.str();
  const std::string base = R"("name": "n", "schedule": "0 9 * * *")";
  const std::string cmd = base + R"(, "command": "go")";
  const std::string long_id(65, 'a');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {base, "Agent cron jobs require a non-empty command or prompt"},
      {base + R"(, "command": "   ")", "Agent cron jobs require a non-empty command or prompt"},
      {base + R"(, "no_agent": true)", "Script-only cron jobs require a script path"},
      {base + R"(, "no_agent": true, "script": "a.sh", "monitor_url": "https://x")",
       "monitor_script/monitor_url cannot be combined with no_agent"},
      {base + R"(, "no_agent": true, "script": " a.sh ")", ""},
      {cmd + R"(, "monitor_script": "m.sh", "monitor_url": "https://x")",
       "monitor_script and monitor_url are mutually exclusive"},
      {cmd + R"(, "monitor_script": "m.sh", "monitor_url": "   ")", ""},
      {cmd + R"(, "script": "/abs.sh")", "Cron script must be a relative path under the Tovrin scripts directory"},
      {cmd + R"(, "script": "../up.sh")", "Cron script must be a relative path under the Tovrin scripts directory"},
      {cmd + R"(, "script": "a/../b.sh")", "Cron script must be a relative path under the Tovrin scripts directory"},
      {cmd + R"(, "script": "./a.sh")", ""},
      {cmd + R"(, "script": "sub//a.sh")", ""},
      {cmd + R"(, "monitor_script": "x/..")",
       "Cron monitor script must be a relative path under the Tovrin scripts directory"},
      {cmd + R"(, "monitor_url": "ftp://x")", "Cron monitor URL must use http or https"},
      {cmd + R"(, "monitor_url": "HTTPS://x")", "Cron monitor URL must use http or https"},
      {cmd + R"(, "monitor_url": "http:/")", "Cron monitor URL must use http or https"},
      {cmd + R"(, "monitor_url": " https://x ")", ""},
      {cmd + R"(, "workdir": "~/work")", ""},
      {cmd + R"(, "workdir": "work")", "Cron job workdir must be an absolute path to an existing directory"},
      {cmd + R"(, "workdir": "~/plain.txt")", "Cron job workdir must be an absolute path to an existing directory"},
      {cmd + R"(, "workdir": "~/missing")", "Cron job workdir must be an absolute path to an existing directory"},
      {cmd + R"(, "workdir": "  ")", ""},
      {cmd + R"(, "agent_id": "ops_2")", ""},
      {cmd + R"(, "agent_id": "-ops")", "Invalid agent profile identifier"},
      {cmd + R"(, "agent_id": "a.b")", "Invalid agent profile identifier"},
      {cmd + R"(, "profile": "")", "Invalid agent profile identifier"},
      {cmd + R"(, "profile": ")" + long_id + R"(")", "Invalid agent profile identifier"},
  };
  for (const auto& [body, message] : cases) {
    SCOPED_TRACE(body);
    auto payload = ombrel::json::from_text<cron::CreateCronJobPayload>("{" + body + "}");
    ASSERT_TRUE(payload) << payload.error().text();
    rec::CronJob job = cron::build_created_cron_job(*payload, h, {});
    auto valid = cron::validate_cron_job(job, h);
    EXPECT_EQ(valid ? std::string() : valid.error().message, message);
    if (!valid) EXPECT_EQ(ombrel::cron::kCronErrors.status(valid.error().code), 400);
  }
}

TEST(CronValidation, CreatedRecord) {
  auto payload = ombrel::json::from_text<cron::CreateCronJobPayload>(R"({"name": " n ", "schedule": "s",
      "command": "  go  ", "agent_id": "ops", "enabled": null, "script": " a.sh ", "monitor_url": " https://x ",
      "context_from": [" a", "a", "", "b "], "workdir": " ~/w ", "undeclared": 1})");
  ASSERT_TRUE(payload) << payload.error().text();
  rec::CronJob job = cron::build_created_cron_job(*payload, "/home/u", {});
  EXPECT_EQ(job.id.size(), 36u);
  EXPECT_EQ(job.name, " n ");
  EXPECT_EQ(job.command, "go");
  EXPECT_EQ(job.profile, "ops");
  EXPECT_TRUE(job.enabled);
  EXPECT_EQ(job.session_target, "main");
  EXPECT_EQ(job.script, "a.sh");
  EXPECT_EQ(job.monitor_url, "https://x");
  EXPECT_EQ(job.context_from, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(job.workdir, "/home/u/w");
  EXPECT_EQ(cron::normalize_cron_workdir(std::string("~/"), "/home/u"), "/home/u/");
  EXPECT_EQ(cron::normalize_cron_workdir(std::string("~//abs"), "/home/u"), "/abs");
  EXPECT_EQ(cron::normalize_cron_workdir(std::string(" ~ "), "/home/u"), "~");
}

rec::CronJob ch_job(const std::string& id, std::string_view source = rec::kCronSourceOmbrel) {
  rec::CronJob job;
  job.id = id;
  job.name = "Job " + id;
  job.schedule = "0 9 * * *";
  job.command = "run " + id;
  job.enabled = true;
  job.source = std::string(source);
  job.read_only = source == rec::kCronSourceTovrinProfile;
  return job;
}

TEST(CronChanges, CreateAndUpdateReachTheJobFile) {
  ChPlatform p;
  http::Reply refused = p.send("POST", "/api/cron-jobs", R"({"name": "n", "schedule": "0 9 * * *"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(ch_error(refused), "Agent cron jobs require a non-empty command or prompt");

  http::Reply created = p.send("POST", "/api/cron-jobs", R"({"name": "n", "schedule": "0 9 * * *", "command": " hi "})");
  ASSERT_EQ(created.status, 200) << created.buffered_body();
  Json job = Json::parse(created.buffered_body());
  const std::string id = job["id"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(job["command"], "hi");
  EXPECT_EQ(job["source"], "ombrel");
  EXPECT_TRUE(job["next_run"].is_null());
  EXPECT_EQ(job["notepad"]["entries"], Json::array());
  Json entry = p.job_file()["jobs"][0];
  EXPECT_EQ(entry["prompt"], "hi");
  EXPECT_EQ(entry["next_run_at"], "2030-01-01T09:00:00+00:00") << "the platform filled in the next run";

  http::Reply array_form = p.send("POST", "/api/cron-jobs", R"(["by array", "0 1 * * *", "cmd"])");
  ASSERT_EQ(array_form.status, 200) << array_form.buffered_body();
  EXPECT_EQ(Json::parse(array_form.buffered_body())["name"], "by array");

  // PATCH {} rewrites the file and moves updated_at.
  p.clock.set_wall(p.clock.wall_now() + std::chrono::seconds(60));
  http::Reply touched = p.send("PATCH", "/api/cron-jobs/" + id, "{}");
  ASSERT_EQ(touched.status, 200) << touched.buffered_body();
  EXPECT_EQ(Json::parse(touched.buffered_body())["updated_at"], "2023-11-14T22:14:20Z");
  EXPECT_EQ(p.job_file()["updated_at"], "2023-11-14T22:14:20+00:00");

  // A schedule change reaches the file, its next run computed anew, and the
  // next listing.
  http::Reply moved = p.send("PATCH", "/api/cron-jobs/" + id, R"({"schedule": "30 7 * * *", "model": "m"})");
  ASSERT_EQ(moved.status, 200) << moved.buffered_body();
  auto next_runs = ft::module_calls(p.fake.home(), "cron.jobs", "compute_next_run");
  ASSERT_FALSE(next_runs.empty());
  EXPECT_EQ(next_runs.back()["args"][0]["expr"], "30 7 * * *");
  Json listed = Json::parse(p.send("GET", "/api/cron-jobs").buffered_body());
  ASSERT_EQ(listed.size(), 2u);
  for (const Json& row : listed) {
    if (row["id"] != id) continue;
    EXPECT_EQ(row["schedule"], "30 7 * * *");
    EXPECT_EQ(row["model"], "m");
    EXPECT_EQ(row["source"], "tovrin-default") << "read back from the root job file";
  }

  // Set fields are not cleared by null or absence; a blank script clears it.
  ASSERT_EQ(p.send("PATCH", "/api/cron-jobs/" + id, R"({"script": "a.sh"})").status, 200);
  ASSERT_EQ(p.send("PATCH", "/api/cron-jobs/" + id, R"({"model": null})").status, 200);
  EXPECT_EQ(p.stored(id)->model, "m");
  ASSERT_EQ(p.send("PATCH", "/api/cron-jobs/" + id, R"({"script": " "})").status, 200);
  EXPECT_FALSE(p.stored(id)->script.has_value());
  http::Reply bad_agent = p.send("PATCH", "/api/cron-jobs/" + id, R"({"agent_id": ""})");
  EXPECT_EQ(bad_agent.status, 400);
  EXPECT_EQ(ch_error(bad_agent), "Invalid agent profile identifier");
}

TEST(CronChanges, RefusalsAndAFailedWrite) {
  ChPlatform p;
  rec::CronJob ops = ch_job("o1", rec::kCronSourceTovrinProfile);
  ops.profile = "ops";
  p.put_job(ops);
  rec::CronJob locked = ch_job("ro");
  locked.read_only = true;
  p.put_job(locked);
  p.put_job(ch_job("mine"));

  struct {
    const char* method;
    const char* target;
    int status;
    const char* message;
  } cases[] = {
      {"PATCH", "/api/cron-jobs/nope", 404, "Cron job not found: nope"},
      {"DELETE", "/api/cron-jobs/x", 404, "Cron job not found: x"},
      {"PATCH", "/api/cron-jobs/o1", 409, "Cron job o1 is read-only because it belongs to Tovrin profile ops"},
      {"DELETE", "/api/cron-jobs/o1", 409, "Cron job o1 is read-only because it belongs to Tovrin profile ops"},
      {"DELETE", "/api/cron-jobs/ro", 409, "Cron job ro is read-only because it belongs to Tovrin profile named profile"},
      {"POST", "/api/cron-jobs/nope/run", 404, "Cron job not found: nope"},
      {"POST", "/api/cron-jobs/o1/run", 409, "Cron job o1 is read-only because it belongs to Tovrin profile ops"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    http::Reply reply = p.send(c.method, c.target, std::string(c.method) == "PATCH" ? "{}" : "");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(ch_error(reply), c.message);
  }
  EXPECT_FALSE(std::filesystem::exists(p.job_path())) << "no refusal wrote the file";

  // A job file that does not read refuses the write; the change stays in the store.
  std::filesystem::create_directories(p.job_path().parent_path());
  std::ofstream(p.job_path()) << "{ not json";
  http::Reply failed = p.send("PATCH", "/api/cron-jobs/mine", R"({"name": "renamed"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(ch_error(failed).get<std::string>().starts_with(
      "Failed to write cron jobs file: existing job file could not be read: "));
  EXPECT_EQ(p.stored("mine")->name, "renamed");
  EXPECT_EQ(ch_read(p.job_path()), "{ not json");
}

TEST(CronChanges, DeleteRemovesTheJobAndItsRunsButNotItsNotepad) {
  ChPlatform p;
  p.put_job(ch_job("a"));
  p.put_job(ch_job("b"));
  ombrel::test::run_sync([](ombrel::store::StoreHandle s) -> boost::asio::awaitable<void> {
    auto locked = co_await s->write(ombrel::store::StoreWriteKey{});
    for (const char* job : {"a", "b", "a"}) {
      rec::CronJobRun run;
      run.id = std::string("run-") + job + std::to_string(locked->cron_runs.size());
      run.job_id = job;
      locked->cron_runs.push_back(run);
    }
  }(p.store));
  const std::string notepad = (p.fake.home().tovrin_home / "cron/notepad.db").string();
  ASSERT_TRUE(cron::upsert_cron_notepad_entry(notepad, "a", "k", "v", ombrel::core::real_clock()));
  ASSERT_EQ(p.send("PATCH", "/api/cron-jobs/a", "{}").status, 200);
  ASSERT_EQ(p.job_file()["jobs"].size(), 2u);

  http::Reply deleted = p.send("DELETE", "/api/cron-jobs/a");
  EXPECT_EQ(deleted.status, 204);
  EXPECT_TRUE(deleted.buffered_body().empty());
  EXPECT_FALSE(p.stored("a"));
  Json jobs = p.job_file()["jobs"];
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["id"], "b");
  std::vector<std::string> runs = ombrel::test::run_sync(
      [](ombrel::store::StoreHandle s) -> boost::asio::awaitable<std::vector<std::string>> {
        auto locked = co_await s->read();
        std::vector<std::string> ids;
        for (const auto& run : locked->cron_runs) ids.push_back(run.id);
        co_return ids;
      }(p.store));
  EXPECT_EQ(runs, (std::vector<std::string>{"run-b1"}));
  auto pad = cron::list_cron_notepad(notepad, "a", true);
  ASSERT_TRUE(pad);
  EXPECT_EQ(pad->entries.size(), 1u) << "the notepad stays";
}

TEST(CronChanges, DeleteWithAFileForTheAgentHome) {
  ombrel::test::TempDir home;
  home.write(".tovrin", "not a folder");
  auto store = ombrel::store::make_store_handle(ombrel::store::AppStore{});
  auto service = std::make_shared<cron::CronService>(
      ombrel::test::make_store_service(store, home.str() + "/store.json"), home.str(),
      ombrel::test::service_context_on(ombrel::core::real_clock()));
  http::Router router;
  cron::register_cron_routes(router, service);
  ombrel::test::run_sync([](ombrel::store::StoreHandle s) -> boost::asio::awaitable<void> {
    auto locked = co_await s->write(ombrel::store::StoreWriteKey{});
    locked->cron_jobs["a"] = ch_job("a");
  }(store));
  http::Request request("DELETE", "/api/cron-jobs/a");
  http::Reply reply = ombrel::test::run_sync(router.handle(request));
  EXPECT_EQ(reply.status, 500);
  EXPECT_TRUE(ch_error(reply).get<std::string>().starts_with("Failed to create cron dir: ")) << reply.buffered_body();
  EXPECT_FALSE(ombrel::test::run_sync(cron::find_cron_job(store, "a"))) << "the job has left the store";
}

TEST(CronChanges, StoreReadersDoNotWaitForTheRefresh) {
  ChPlatform p;
  p.put_job(ch_job("a"));
  const std::filesystem::path release = p.fake.home().home / "release";
  ft::add_rule(p.fake.home(), {{"id", "slow"},
                               {"surface", "interp"},
                               {"match", {{"mode", "c"}}},
                               {"do", {{"wait_file", {{"path", release.string()}}}}},
                               {"times", 1}});
  auto patch = std::async(std::launch::async, [&p] { return p.send("PATCH", "/api/cron-jobs/a", R"({"name": "x"})"); });
  ASSERT_TRUE(ft::wait_for_call(p.fake.home(), [](const Json& call) { return call.value("surface", "") == "interp"; },
                                std::chrono::seconds(30)));
  auto reader = std::async(std::launch::async, [&p] { return p.stored("a"); });
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(reader.get()->name, "x") << "the change is in the store while the refresh runs";
  EXPECT_NE(patch.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the refresh is still running";
  std::ofstream(release) << "go";
  EXPECT_EQ(patch.get().status, 200);
}

TEST(CronRunNow, RunThenTickWithThePlatformsEnvironment) {
  ombrel::test::ScopedEnv env;
  env.set("OMBREL_SESSION_SECRET", "service-secret-value");
  ChPlatform p;
  p.put_job(ch_job("job-1"));
  http::Reply ran = p.send("POST", "/api/cron-jobs/job-1/run");
  EXPECT_EQ(ran.status, 202);
  EXPECT_TRUE(ran.buffered_body().empty());
  EXPECT_FALSE(ran.headers.contains("content-type"));
  auto calls = ft::read_calls(p.fake.home(), "interp", "call");
  ASSERT_EQ(calls.size(), 2u);
  const std::string python = (p.fake.home().install / "venv/bin/python").string();
  EXPECT_EQ(calls[0]["argv"], (Json{python, "-m", "tovrin_cli.main", "cron", "run", "job-1"}));
  EXPECT_EQ(calls[1]["argv"], (Json{python, "-m", "tovrin_cli.main", "cron", "tick"}));
  for (const Json& call : calls) {
    EXPECT_EQ(call["env"]["HOME"], p.fake.home().home.string());
    EXPECT_EQ(call["env"]["TOVRIN_HOME"], p.fake.home().tovrin_home.string());
    EXPECT_FALSE(call["env"].contains("OMBREL_SESSION_SECRET"));
  }
  EXPECT_TRUE(std::filesystem::exists(p.fake.home().tovrin_home / "cron/output/job-1/.runs.jsonl"));
  EXPECT_TRUE(std::filesystem::exists(p.fake.home().tovrin_home / "cron/.ticks.jsonl"));
}

TEST(CronRunNow, Failures) {
  struct {
    const char* what;
    Json rule;
    int status;
    const char* message;
    std::size_t commands;
  } cases[] = {
      {"the run fails", {{"argv_contains", "run"}}, 502, "Cron trigger failed: queued? no\nbusy", 1},
      {"the tick fails", {{"argv_contains", "tick"}}, 502, "Cron tick failed: queued? no\nbusy", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ChPlatform p;
    p.put_job(ch_job("j"));
    ft::add_rule(p.fake.home(), {{"id", "fail"},
                                 {"surface", "interp"},
                                 {"match", c.rule},
                                 {"do", {{"stdout", "queued? no\n"}, {"stderr", "busy"}, {"exit", 3}}}});
    http::Reply reply = p.send("POST", "/api/cron-jobs/j/run");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(ch_error(reply), c.message);
    EXPECT_EQ(ft::read_calls(p.fake.home(), "interp", "call").size(), c.commands);
  }
  ChPlatform none(Json{{"install", "no_interpreter"}});
  none.put_job(ch_job("j"));
  none.put_job(ch_job("-j"));
  http::Reply missing = none.send("POST", "/api/cron-jobs/j/run");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(ch_error(missing), "Failed to trigger cron job: No such file or directory (os error 2)");
  http::Reply option = none.send("POST", "/api/cron-jobs/-j/run");
  EXPECT_EQ(option.status, 400);
  EXPECT_EQ(ch_error(option), "Invalid cron job id");
}

TEST(CronRunNow, OwnerBrokerVariant) {
  struct {
    const char* what;
    Json effect;
    int status;
    const char* message;
  } cases[] = {
      {"taken", Json::object(), 202, ""},
      {"an unclean exit", {{"stdout", "why"}, {"exit", 1}}, 502, "Cron enqueue failed"},
      {"output past 64 KiB", {{"stdout", {{"bytes", 65537}}}}, 502, "Cron enqueue unavailable"},
      {"a hang", {{"hang", true}}, 504, "Cron enqueue timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ChPlatform p;
    p.put_job(ch_job("j"));
    if (!c.effect.empty()) {
      ft::add_rule(p.fake.home(), {{"id", "r"}, {"surface", "interp"}, {"match", {{"mode", "m"}}}, {"do", c.effect}});
    }
    ombrel::test::ContextThread thread;
    auto pending = boost::asio::co_spawn(thread.io(), cron::run_cron_job_now_bounded(*p.service, "j"),
                                         boost::asio::use_future);
    // The deadline runs on the service's clock: only the hang meets it, once
    // the run waits on it and the clock is moved past it.
    if (c.status == 504) {
      ASSERT_TRUE(ombrel::test::wait_until([&] { return p.clock.sleeper_count() > 0; }));
      p.clock.advance(std::chrono::hours(1));
    }
    auto ran = pending.get();
    EXPECT_EQ(ran ? 202 : ombrel::cron::kCronErrors.status(ran.error().code), c.status);
    if (c.status != 202 && !ran) EXPECT_EQ(ran.error().message, c.message);
    // No tick follows; a hang may end before the interpreter logged its start.
    auto calls = ft::read_calls(p.fake.home(), "interp", "call");
    if (c.status != 504) ASSERT_EQ(calls.size(), 1u);
    for (const Json& call : calls) EXPECT_EQ(call["argv"].back(), "j");
  }
  ChPlatform p;
  http::Request relayed("POST", "/api/cron-jobs/nope/run");
  relayed.insert_extension(rec::BrokerActor{"broker:user", nullptr});
  http::Reply unknown = ombrel::test::run_sync(p.router.handle(relayed));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(ch_error(unknown), "Cron job not found");
  ChPlatform none(Json{{"install", "no_interpreter"}});
  none.put_job(ch_job("j"));
  auto unavailable = ombrel::test::run_sync(cron::run_cron_job_now_bounded(*none.service, "j"));
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(ombrel::cron::kCronErrors.status(unavailable.error().code), 503);
  EXPECT_EQ(unavailable.error().message, "Native Tovrin interpreter is unavailable");
}

}  // namespace
