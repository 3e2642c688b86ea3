// The session listing, each figure beside its reference in one run, over a
// store of 2,000 sessions (1,000 of the service's own, 1,000 native mirrors of
// which 500 are backed by a 200-message transcript file):
//   the write-locked repair section of a rebuild vs a whole cold rebuild;
//   a cold rebuild vs the same store without transcript-backed sessions;
//   a cache hit vs copying the listed records (bare, and in a coroutine driven alike);
//   merging 5,000 native with 1,000 stored messages vs converting the 5,000.

#include <benchmark/benchmark.h>

#include <cstdlib>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "sessions/service.hpp"
#include "sessions/listing/session_listing.hpp"
#include "support/async.hpp"
#include "support/store_committer.hpp"
#include "support/temp_dir.hpp"
#include "tovrin/native/native_messages.hpp"
#include "tovrin/native/native_resolve.hpp"
#include "support/layout.hpp"
#include "support/service_context.hpp"

using namespace ombrel;
using namespace ombrel::sessions;
using namespace ombrel::tovrin;
using Json = nlohmann::json;
using records::Message;
using records::MessageRole;
using records::Session;

namespace {

core::DateTime at(std::int64_t s) {
  return core::DateTime::from_time_point(std::chrono::sys_seconds(std::chrono::seconds(s)));
}

Message message(const std::string& session_id, std::string content, core::DateTime created) {
  Message m;
  m.id = session_id + "-1";
  m.session_id = session_id;
  m.content = std::move(content);
  m.created_at = created;
  return m;
}

Json transcript(std::size_t messages) {
  Json list = Json::array();
  for (std::size_t i = 0; i < messages; ++i) {
    list.push_back({{"role", i % 2 ? "assistant" : "user"},
                    {"content", "message number " + std::to_string(i) + " about the quarterly report"},
                    {"timestamp", 1700000000 + static_cast<std::int64_t>(i)}});
  }
  return Json{{"session_id", "t"}, {"messages", std::move(list)}};
}

struct Home {
  Home() {
    const std::string text = transcript(200).dump();
    for (int i = 0; i < 500; ++i) dir.write(".tovrin/sessions/session_t" + std::to_string(i) + ".json", text);
    ::setenv("HOME", dir.str().c_str(), 1);
  }
  std::string transcript_path(int i) const { return dir.str() + "/.tovrin/sessions/session_t" + std::to_string(i) + ".json"; }
  test::TempDir dir;
};

Home& home() {
  static auto* h = new Home();
  return *h;
}

store::AppStore make_store(bool transcript_backed) {
  store::AppStore app = store::default_app_store();
  for (int i = 0; i < 1000; ++i) {
    Session s;
    s.id = "own-" + std::to_string(10000 + i);
    s.name = "Chat " + std::to_string(i);
    s.agent_id = "kivo";
    s.created_at = s.updated_at = at(1700000000 + i);
    s.source = "ombrel";
    app.messages[s.id] = {message(s.id, "hello", at(1700000000 + i))};
    s.message_count = 1;
    s.last_message_at = at(1700000000 + i);
    s.last_message_role = "user";
    s.last_message_preview = "hello";
    app.sessions[s.id] = std::move(s);
  }
  for (int i = 0; i < 1000; ++i) {
    Session s;
    s.id = "native:default:t" + std::to_string(i);
    s.name = "Native " + std::to_string(i);
    s.agent_id = "kivo";
    s.created_at = s.updated_at = at(1690000000 + i);
    s.source = "native-tovrin";
    s.tovrin_session_id = "t" + std::to_string(i);
    if (i < 500) {
      if (transcript_backed) s.native_path = home().transcript_path(i);
    } else {
      app.messages[s.id] = {message(s.id, "native hello", at(1690000000 + i))};
    }
    app.sessions[s.id] = std::move(s);
  }
  return app;
}

// A fresh sessions service per run; its background refresh runs on `io`
// whenever a listing drives it.
struct Listing {
  explicit Listing(bool transcript_backed) {
    ctx.store = store::make_store_handle(make_store(transcript_backed));
    ctx.committer = test::handle_committer(ctx.store);
    test::use_sessions_service(
        ctx, std::make_shared<SessionsService>(ctx.store, ctx.committer, test::sessions_config_from_environment(),
                                                          ombrel::test::service_context_on(core::real_clock())));
    ctx.service->start(io.get_executor());
  }
  std::vector<Session> list() {
    auto result = test::run_sync(io, list_session_records(ctx, std::nullopt, 100, false));
    return std::move(result.value());
  }
  SessionsContext ctx;
  boost::asio::io_context io;
};

void cold_rebuild(benchmark::State& state, bool transcript_backed) {
  home();
  Listing listing(transcript_backed);
  listing.list();  // the metadata sweep and the transcript checks have run once
  for (auto _ : state) {
    listing.ctx.service->invalidate_session_list_cache();
    benchmark::DoNotOptimize(listing.list());
  }
}

void BM_ColdRebuild(benchmark::State& state) { cold_rebuild(state, true); }
BENCHMARK(BM_ColdRebuild)->Unit(benchmark::kMillisecond);

void BM_ColdRebuildWithoutTranscripts(benchmark::State& state) { cold_rebuild(state, false); }
BENCHMARK(BM_ColdRebuildWithoutTranscripts)->Unit(benchmark::kMillisecond);

// What a rebuild does under the store's write lock.
void BM_WriteLockedSection(benchmark::State& state) {
  home();
  store::AppStore app = make_store(true);
  MetadataRepairCursor cursor;
  while (!repair_session_metadata_batch(app, cursor).complete) {
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(repair_placeholder_session_names(app));
    benchmark::DoNotOptimize(repair_session_metadata_batch(app, cursor));
    benchmark::DoNotOptimize(select_refresh_candidates(app));
  }
}
BENCHMARK(BM_WriteLockedSection)->Unit(benchmark::kMillisecond);

void BM_CacheHit(benchmark::State& state) {
  home();
  Listing listing(true);
  listing.list();
  for (auto _ : state) benchmark::DoNotOptimize(listing.list());
}
BENCHMARK(BM_CacheHit)->Unit(benchmark::kMicrosecond);

void BM_CopyListedRecords(benchmark::State& state) {
  home();
  Listing listing(true);
  const std::vector<Session> listed = listing.list();
  for (auto _ : state) {
    std::vector<Session> copy = listed;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyListedRecords)->Unit(benchmark::kMicrosecond);

// The same copy made in a coroutine driven the way the listing is driven
// here, so the harness's cost is on both sides.
boost::asio::awaitable<std::vector<Session>> copy_in_coroutine(const std::vector<Session>& listed) { co_return listed; }

void BM_CopyListedRecordsDriven(benchmark::State& state) {
  home();
  Listing listing(true);
  const std::vector<Session> listed = listing.list();
  for (auto _ : state) benchmark::DoNotOptimize(test::run_sync(listing.io, copy_in_coroutine(listed)));
}
BENCHMARK(BM_CopyListedRecordsDriven)->Unit(benchmark::kMicrosecond);

const NativeDoc& big_transcript() {
  static const NativeDoc doc = NativeDoc::parse(transcript(5000).dump());
  return doc;
}

void BM_ConvertNative5000(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(convert_native_messages(big_transcript(), "native:default:t", at(1700000000)));
  }
}
BENCHMARK(BM_ConvertNative5000)->Unit(benchmark::kMillisecond);

void BM_MergeNative5000Stored1000(benchmark::State& state) {
  const auto native = convert_native_messages(big_transcript(), "native:default:t", at(1700000000));
  std::vector<Message> stored;
  for (std::size_t i = 0; i < 1000; ++i) {
    Message m = native[i * 5];
    m.id = "stored-" + std::to_string(i);
    m.created_at = at(1700000000 + static_cast<std::int64_t>(i * 5) + 30);
    m.execution_details = "details";
    stored.push_back(std::move(m));
  }
  // The view hands the resolved list over; the copy for each round is not timed.
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Message> resolved = native;
    state.ResumeTiming();
    benchmark::DoNotOptimize(merge_native_and_stored_messages(std::move(resolved), stored));
  }
}
BENCHMARK(BM_MergeNative5000Stored1000)->Unit(benchmark::kMillisecond);

}  // namespace


namespace {
void BM_LookupOnly(benchmark::State& state) {
  home();
  Listing listing(true);
  listing.list();
  SessionListKey key{std::nullopt, 100, false};
  for (auto _ : state) benchmark::DoNotOptimize(listing.ctx.service->list_cache().lookup(key, core::real_clock().mono_now()));
}
BENCHMARK(BM_LookupOnly)->Unit(benchmark::kMicrosecond);
}
BENCHMARK_MAIN();
