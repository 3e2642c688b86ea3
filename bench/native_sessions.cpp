// Native sessions, each figure beside its reference in one run:
//   redact_secrets_in_text vs the registry's redact_text on ~1 MB of console text;
//   build_native_session_record (5,000 messages) vs stepping its two statements bare;
//   count_native_messages plus summaries (2,000 sessions x 50 messages) vs the per-session path;
//   a 20 MB transcript loaded and converted vs the codec's plain parse.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "json/codec.hpp"
#include "redaction/registry.hpp"
#include "support/fake_tovrin.hpp"
#include "tovrin/native/native_messages.hpp"
#include "tovrin/native/native_classify.hpp"
#include "tovrin/native/native_records.hpp"
#include "tovrin/native/native_resolve.hpp"
#include "tovrin/native/native_summaries.hpp"
#include "tovrin/native_text.hpp"
#include "tovrin/state/state_db.hpp"

using namespace ombrel;
using namespace ombrel::tovrin;
using Json = nlohmann::json;
using ombrel::test::fake_tovrin::FakeTovrin;

namespace {

std::string console_text() {
  std::string out;
  const char* lines[] = {"Query: summarise the build log\n", "    The build finished in 42s with 3 warnings.\n",
                         "> read_file(path=src/main.cpp, limit=200)\n", "{\"content\": \"int main() { return 0; }\"}\n",
                         "api_key=sk-live-1234567890abcdef token: abc.def password=\"hunter2\"\n",
                         "plain words about the change and its tests\n"};
  while (out.size() < 1'000'000) {
    for (const char* l : lines) out += l;
  }
  out.resize(1'000'000);
  return out;
}

void BM_RedactTextOnly(benchmark::State& state) {
  const std::string text = console_text();
  for (auto _ : state) benchmark::DoNotOptimize(redaction::redact_text(text, redaction::PathPolicy::None, true));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RedactTextOnly)->Unit(benchmark::kMillisecond);

void BM_RedactSecretsInText(benchmark::State& state) {
  const std::string text = console_text();
  for (auto _ : state) benchmark::DoNotOptimize(redact_secrets_in_text(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RedactSecretsInText)->Unit(benchmark::kMillisecond);

FakeTovrin& big_session_home() {
  static auto* t = new FakeTovrin(
      Json{{"root", {{"state_db", {{"preset", "basic"}, {"bulk", {{"sessions", 1}, {"messages", 5000}, {"seed", 3}}}}}}}});
  return *t;
}

void BM_BuildRecord5000(benchmark::State& state) {
  const std::string db = (big_session_home().home().tovrin_home / "state.db").string();
  ProfileRoutesCache routes(big_session_home().home().home.string(), ombrel::core::process_diag_output());
  for (auto _ : state) {
    auto record = build_native_session_record("default", "kivo", db, "bulk-3-000000", routes, ombrel::core::real_clock());
    if (!record) state.SkipWithError("no record");
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_BuildRecord5000)->Unit(benchmark::kMillisecond);

void BM_BareStatements5000(benchmark::State& state) {
  const std::string path = (big_session_home().home().tovrin_home / "state.db").string();
  for (auto _ : state) {
    auto db = tovrin::StateDb::open(path, tovrin::StateDb::Use::kScan);
    auto rows = query_state_db_rows(*db, "sessions", "bulk-3-000000", true);
    auto messages = query_state_db_rows(*db, "messages", "bulk-3-000000", false);
    if (!rows || !messages || messages->size() != 5000) state.SkipWithError("unexpected rows");
    benchmark::DoNotOptimize(messages);
  }
}
BENCHMARK(BM_BareStatements5000)->Unit(benchmark::kMillisecond);

FakeTovrin& many_sessions_home() {
  static auto* t = new FakeTovrin(
      Json{{"root", {{"state_db", {{"preset", "full"}, {"bulk", {{"sessions", 2000}, {"messages", 50}, {"seed", 5}}}}}}}});
  return *t;
}

std::vector<StateDbRow> session_rows(core::SqliteDb& db) {
  std::vector<StateDbRow> rows;
  auto stmt = db.prepare(R"(SELECT "id", "session_id", "source", "title", "started_at", "archived" FROM "sessions")");
  while (stmt && stmt->step().value_or(false)) {
    StateDbRow row;
    for (int i = 0; i < stmt->column_count(); ++i) row[stmt->column_name(i)] = stmt->column_value(i);
    rows.push_back(std::move(row));
  }
  return rows;
}

void BM_SummariesBatched2000(benchmark::State& state) {
  const std::string path = (many_sessions_home().home().tovrin_home / "state.db").string();
  ProfileRoutesCache routes(many_sessions_home().home().home.string(), ombrel::core::process_diag_output());
  auto db = tovrin::StateDb::open(path, tovrin::StateDb::Use::kScan);
  const auto rows = session_rows(*db);
  for (auto _ : state) {
    auto stats = count_native_messages(*db, rows);
    std::size_t built = 0;
    for (const auto& row : rows) {
      auto id = first_present_text(row, {"id"});
      auto it = stats.find(*id);
      built += build_native_session_summary("default", "kivo", path, *db, row, routes, ombrel::core::real_clock(),
                                            it == stats.end() ? nullptr : &it->second)
                   .has_value();
    }
    benchmark::DoNotOptimize(built);
  }
}
BENCHMARK(BM_SummariesBatched2000)->Unit(benchmark::kMillisecond);

void BM_SummariesPerSession2000(benchmark::State& state) {
  const std::string path = (many_sessions_home().home().tovrin_home / "state.db").string();
  ProfileRoutesCache routes(many_sessions_home().home().home.string(), ombrel::core::process_diag_output());
  auto db = tovrin::StateDb::open(path, tovrin::StateDb::Use::kScan);
  const auto rows = session_rows(*db);
  for (auto _ : state) {
    std::size_t built = 0;
    for (const auto& row : rows) built += build_native_session_summary("default", "kivo", path, *db, row, routes, ombrel::core::real_clock()).has_value();
    benchmark::DoNotOptimize(built);
  }
}
BENCHMARK(BM_SummariesPerSession2000)->Unit(benchmark::kMillisecond);

const std::string& transcript_path() {
  static const std::string path = [] {
    auto dir = std::filesystem::temp_directory_path() / "ombrel-bench-native";
    std::filesystem::create_directories(dir);
    auto file = dir / "session_big.json";
    Json messages = Json::array();
    std::size_t bytes = 0;
    for (int i = 0; bytes < 20'000'000; ++i) {
      Json m = {{"role", i % 3 == 0 ? "user" : (i % 3 == 1 ? "assistant" : "tool")},
                {"content", std::string(200, static_cast<char>('a' + i % 26)) + " " + std::to_string(i)},
                {"timestamp", 1700000000 + i}};
      if (i % 3 == 1) m["tool_calls"] = Json::array({{{"id", "c" + std::to_string(i)}, {"name", "read_file"}}});
      bytes += m.dump().size();
      messages.push_back(std::move(m));
    }
    std::ofstream(file) << Json{{"session_start", 1700000000}, {"messages", messages}}.dump();
    return file.string();
  }();
  return path;
}

void BM_TranscriptLoadConvert20MB(benchmark::State& state) {
  const std::string& path = transcript_path();
  for (auto _ : state) benchmark::DoNotOptimize(load_native_transcript_messages(path, "default", "big", ombrel::core::real_clock(), ombrel::core::process_diag_output()));
}
BENCHMARK(BM_TranscriptLoadConvert20MB)->Unit(benchmark::kMillisecond);

void BM_TranscriptPlainParse20MB(benchmark::State& state) {
  const std::string& path = transcript_path();
  for (auto _ : state) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    benchmark::DoNotOptimize(json::parse(text));
  }
}
BENCHMARK(BM_TranscriptPlainParse20MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
