// Notes and the activity audit, in one run:
//
//   BM_AuditVsPlainRead      GET /api/activity-audit's handler over a 100 MB
//                            activity log (and a small authentication log),
//                            default limit, against a plain sequential read
//                            (64 KiB reads) of the same log; also the growth
//                            of the process's peak resident memory in one call
//   BM_ListNotesVsSerialize  GET /api/notes's handler over 10,000 notes
//                            against writing the same notes (a vector) as the
//                            JSON array
//
// Each reports the subject's and the reference's median time and their ratio.
// The log lives under $TMPDIR (or /tmp); it is read from the page cache
// after the first run.
//
// Run: build/bench/bench_notes_audit

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common.hpp"
#include "core/runtime/blocking.hpp"
#include "core/crypto/crypto.hpp"
#include "core/files/fs.hpp"
#include "http/request.hpp"
#include "json/codec.hpp"
#include "store/app_store.hpp"
#include "core/service_context.hpp"
#include "store/service.hpp"
#include "tasks/activity/activity_audit.hpp"
#include "tasks/notes.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ombrel;

constexpr std::size_t kLogBytes = 100 * 1000 * 1000;
constexpr std::size_t kNotes = 10'000;

using bench::PairTimes;
using bench::time_ms;

struct AuditFixture {
  std::string home = bench::temp_folder("ombrel-bench-audit");
  fs::path log = fs::path(home) / "logs" / "om-activity.log";

  AuditFixture() {
    fs::create_directories(log.parent_path());
    std::ofstream out(log, std::ios::binary);
    std::size_t written = 0;
    for (std::uint64_t i = 0; written < kLogBytes; ++i) {
      char line[320];
      const int n = std::snprintf(line, sizeof line,
                                  R"({"ts":"2026-03-01T10:%02llu:%02lluZ","source":"o-m","actor":"operator@x.example",)"
                                  R"("action":"settings.update","target":"ombrel-config","outcome":"success",)"
                                  R"("detail":{"method":"PATCH","request_id":"req-%llu","status":200}})"
                                  "\n",
                                  static_cast<unsigned long long>((i / 60) % 60), static_cast<unsigned long long>(i % 60),
                                  static_cast<unsigned long long>(i));
      out.write(line, n);
      written += static_cast<std::size_t>(n);
    }
    std::ofstream(fs::path(home) / "logs" / "dashboard-auth.log")
        << R"({"ts":"2026-03-01T10:00:00Z","event":"login_success","email":"op@x.example"})" << "\n";
  }
  ~AuditFixture() {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
};

AuditFixture& audit_fixture() {
  static AuditFixture f;
  return f;
}

std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::stoull(line.substr(std::string(field).size()));
  }
  return 0;
}

std::size_t plain_read(const fs::path& path, std::vector<char>& buffer) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::size_t bytes = 0;
  for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) bytes += static_cast<std::size_t>(n);
  ::close(fd);
  return bytes;
}

void BM_AuditVsPlainRead(benchmark::State& state) {
  const auto& f = audit_fixture();
  bench::IoThread io;
  auto request = std::make_shared<http::Request>("GET", "/api/activity-audit");
  std::vector<char> buffer(64 * 1024);
  // Peak resident memory of one call, from a reset high-water mark.
  if (std::FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", refs);
    std::fclose(refs);
  }
  const std::uint64_t before = status_kib("VmRSS:");
  (void)io.run(tasks::get_activity_audit(f.home, *request, ombrel::core::default_blocking_pool(), ombrel::core::file_system()));
  state.counters["peak_rss_growth_KiB"] = static_cast<double>(status_kib("VmHWM:") - before);
  PairTimes times;
  for (auto _ : state) {
    times.subject_ms.push_back(time_ms([&] {
      http::Reply reply = io.run(tasks::get_activity_audit(f.home, *request, ombrel::core::default_blocking_pool(), ombrel::core::file_system()));
      benchmark::DoNotOptimize(reply);
    }));
    times.reference_ms.push_back(time_ms([&] { benchmark::DoNotOptimize(plain_read(f.log, buffer)); }));
  }
  times.report(state);
}

std::vector<records::Note> bench_notes() {
  std::vector<records::Note> notes;
  for (std::size_t i = 0; i < kNotes; ++i) {
    records::Note n;
    n.id = core::uuid_v4();
    n.title = "Note number " + std::to_string(i);
    n.content = std::string(240, 'c') + " with \"quotes\" and a line\nbreak";
    if (i % 3 == 0) n.agent_id = "kivo";
    n.created_at.seconds = std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000 + i));
    n.created_at.nanos = static_cast<std::uint32_t>(i * 7919 % 1'000'000'000);
    n.updated_at = n.created_at;
    n.pinned = i % 10 == 0;
    n.tags = {"alpha", "beta"};
    notes.push_back(std::move(n));
  }
  return notes;
}

void BM_ListNotesVsSerialize(benchmark::State& state) {
  const auto notes = bench_notes();
  store::AppStore app;
  for (const auto& note : notes) app.notes.emplace(note.id, note);
  const std::string folder = bench::temp_folder("ombrel-bench-notes");
  tasks::NotesContext ctx{std::make_shared<store::StoreService>(core::real_service_context(nullptr, 1), store::make_store_handle(std::move(app)),
                                                                folder + "/store.json")};
  bench::IoThread io;
  PairTimes times;
  for (auto _ : state) {
    times.subject_ms.push_back(time_ms([&] {
      http::Reply reply = io.run(tasks::list_notes(ctx));
      benchmark::DoNotOptimize(reply);
    }));
    times.reference_ms.push_back(time_ms([&] {
      std::string text = json::to_text(notes);
      benchmark::DoNotOptimize(text);
    }));
  }
  times.report(state);
  std::error_code ec;
  fs::remove_all(folder, ec);
}

BENCHMARK(BM_AuditVsPlainRead)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_ListNotesVsSerialize)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
