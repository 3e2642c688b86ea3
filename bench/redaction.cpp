// Text redaction and the JSON reply boundary.
//
//   redact_text on 100 B, 4 KiB and 1 MiB of text, without secrets and with a
//   few (bytes/s), and the boundary's rewrite of a 1 KiB and a 10 MiB JSON
//   reply (time per reply, peak heap while rewriting), and the display
//   sanitiser's pass over a notes listing (20 notes, ~100 short strings).

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "core/crypto/crypto.hpp"
#include "core/time/time.hpp"
#include "redaction/boundary.hpp"
#include "redaction/json_redaction.hpp"
#include "redaction/registry.hpp"
#include "tasks/notes.hpp"

// Heap accounting for the peak-memory figure: every allocation of this
// binary goes through these.
namespace {
std::atomic<std::int64_t> g_heap_now{0};
std::atomic<std::int64_t> g_heap_peak{0};

void note_alloc(void* p) {
  if (p == nullptr) return;
  const auto n = static_cast<std::int64_t>(malloc_usable_size(p));
  const std::int64_t now = g_heap_now.fetch_add(n, std::memory_order_relaxed) + n;
  std::int64_t peak = g_heap_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
void note_free(void* p) {
  if (p != nullptr) g_heap_now.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  note_free(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using nlohmann::json;
using ombrel::redaction::PathPolicy;

// Ordinary prose: words, numbers and punctuation, no secrets, no paths.
std::string clean_text(std::size_t size) {
  static const char* kWords[] = {"the",   "agent",  "finished", "task",   "and",    "reported", "status",
                                 "ok",    "while",  "reading",  "files",  "from",   "project",  "notes,",
                                 "then",  "wrote",  "summary.", "Next",   "step:",  "review",   "changes",
                                 "12",    "items",  "(done)",   "pending", "queue",  "é",        "über"};
  std::mt19937 rng(1);
  std::string out;
  out.reserve(size + 16);
  while (out.size() < size) {
    out += kWords[rng() % (sizeof kWords / sizeof *kWords)];
    out += ' ';
  }
  out.resize(size);
  return out;
}

std::string text_with_secrets(std::size_t size) {
  std::string text = clean_text(size);
  const char* secrets[] = {" Authorization: Bearer abcdef123456 ", " password=hunter2 ",
                           " ghp_A1b2C3d4E5f6G7h8I9j0K1l2 "};
  const std::size_t count = size < 1000 ? 1 : 3;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string s = secrets[i];
    const std::size_t at = (size / (count + 1)) * (i + 1);
    text.replace(std::min(at, size - s.size()), s.size(), s);
  }
  return text;
}

void BM_RedactTextClean(benchmark::State& state) {
  const std::string text = clean_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto out = ombrel::redaction::redact_text(text, PathPolicy::Basename, true);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RedactTextClean)->Arg(100)->Arg(4096)->Arg(1 << 20);

void BM_RedactTextSecrets(benchmark::State& state) {
  const std::string text = text_with_secrets(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto out = ombrel::redaction::redact_text(text, PathPolicy::Basename, true);
    if (out.matches == 0) state.SkipWithError("no secret found");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RedactTextSecrets)->Arg(100)->Arg(4096)->Arg(1 << 20);

// A reply shaped like the service's lists: records with ids, timestamps,
// states and free text.
json task_record(std::size_t i) {
  return json{
      {"id", "task-" + std::to_string(i)},
      {"title", "Review the changes in project notes " + std::to_string(i)},
      {"status", i % 3 == 0 ? "running" : "done"},
      {"created_at", "2024-05-01T10:00:00.123Z"},
      {"updated_at", "2024-05-01T10:05:00Z"},
      {"agent_id", "agent-7"},
      {"priority", 2},
      {"progress", 0.5},
      {"tags", {"review", "notes"}},
      {"summary", "The agent finished the task and wrote a summary."},
  };
}

std::string reply_of_size(std::size_t target) {
  json list = json::array();
  std::size_t i = 0;
  while (list.dump().size() < target) {
    // Grow in chunks so building the 10 MiB reply stays quick.
    const std::size_t step = std::max<std::size_t>(1, (target - list.dump().size()) / 400);
    for (std::size_t k = 0; k < step; ++k) list.push_back(task_record(i++));
  }
  return json{{"tasks", list}, {"count", i}}.dump();
}

void BM_BoundaryRewrite(benchmark::State& state) {
  const std::string body = reply_of_size(static_cast<std::size_t>(state.range(0)));
  std::int64_t peak = 0;
  for (auto _ : state) {
    const std::int64_t base = g_heap_now.load();
    g_heap_peak.store(base);
    auto out = ombrel::redaction::rewrite_json_reply_body(body);
    if (!out) state.SkipWithError("rewrite failed");
    benchmark::DoNotOptimize(out);
    peak = std::max(peak, g_heap_peak.load() - base);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
}
BENCHMARK(BM_BoundaryRewrite)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BoundaryRewrite)->Arg(10 << 20)->Unit(benchmark::kMillisecond);

// The small JSON reply that bench/redaction_http.sh loads through the
// server (bench_http_server's /bench/summary): the boundary's cost per
// request on its own.
void BM_BoundarySmallReply(benchmark::State& state) {
  const std::string body =
      R"({"agents":[{"id":"a1","name":"research","runs":12,"status":"idle"},)"
      R"({"id":"a2","name":"triage","runs":3,"status":"running"}],)"
      R"("gateway":{"healthy":true,"url":"http://127.0.0.1:8642"},"pending_approvals":0,)"
      R"("updated_at":"2026-12-14T12:00:00Z","version":"0.4.1"})";
  for (auto _ : state) {
    auto out = ombrel::redaction::rewrite_json_reply_body(body);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_BoundarySmallReply)->Unit(benchmark::kMicrosecond);

// The same result by way of a value tree (parse, sanitise, write), which is
// what the one-pass rewrite replaces; kept for comparison.
void BM_BoundaryValueRoute(benchmark::State& state) {
  const std::string body = reply_of_size(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto v = ombrel::redaction::parse_json_text(body);
    ombrel::redaction::sanitize_json_for_display_in_place(*v);
    auto out = ombrel::redaction::write_compact_json(*v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_BoundaryValueRoute)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BoundaryValueRoute)->Arg(10 << 20)->Unit(benchmark::kMillisecond);

// GET /api/notes as the notes routes write it: 20 notes of a title and a
// short text, each with a uuid and two timestamps. Relayed replies pass the
// sanitiser on both instances, so its cost per reply counts twice there.
std::string notes_listing(std::size_t count) {
  ombrel::records::NoteMap notes;
  const auto start = std::chrono::sys_days{std::chrono::year{2026} / 12 / 17} + std::chrono::hours{5};
  for (std::size_t i = 0; i < count; ++i) {
    ombrel::records::Note note;
    note.id = ombrel::core::uuid_v4();
    note.title = "bench note " + std::to_string(i);
    note.content = "what the bench wrote into note " + std::to_string(i);
    note.created_at = ombrel::core::DateTime::from_time_point(start + std::chrono::milliseconds(40'123 + 997 * i));
    note.updated_at = note.created_at;
    notes.insert_or_assign(note.id, std::move(note));
  }
  return ombrel::tasks::notes_listing_text(notes);
}

void BM_DisplaySanitiseNotes(benchmark::State& state) {
  const std::string body = notes_listing(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto out = ombrel::redaction::sanitize_json_text_for_display(body);
    if (!out) state.SkipWithError("sanitise failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_DisplaySanitiseNotes)->Arg(20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
