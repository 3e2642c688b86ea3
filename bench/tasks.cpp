// The task list and the attachment add, each beside the plain work it cannot
// do with less.
//
//   BM_PlainParseWrite     a canned bridge reply of 2,000 task views: parse
//                          the JSON text and write it back compact. The floor.
//   BM_TaskListReply       the same text as GET /api/tasks handles it once the
//                          child has ended: the parse, every view read as a
//                          Task, the sort, and the compact write of the reply.
//   BM_BridgeDecode        for scale, the runner's decode of the same output
//                          (parse and display sanitiser), shared by every
//                          bridge route.
//   BM_AtomicWrite         write_file_atomic of a manifest holding six 8 MB
//                          images. The floor.
//   BM_AttachmentAdd       POST /api/kanban/tasks/:id/attachments with an
//                          8 MB image to a manifest already holding five:
//                          body read, checks, manifest read and parse, append,
//                          pretty write, atomic replace. The five-image
//                          manifest is put back between iterations, untimed.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/files/fs.hpp"
#include "core/runtime/blocking.hpp"
#include "core/process/run.hpp"
#include "http/routing/router.hpp"
#include "json/codec.hpp"
#include "json/writer.hpp"
#include "kanban/attachment_routes.hpp"
#include "kanban/attachments.hpp"
#include "kanban/bridge/bridge.hpp"
#include "support/async.hpp"
#include "tasks/task_routes.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string list_reply_text() {
  Json views = Json::array();
  for (int i = 0; i < 2000; ++i) {
    const std::string id = "t_" + std::to_string(100000 + i);
    views.push_back({{"id", id},
                     {"title", "Task number " + std::to_string(i) + " with a title of ordinary length"},
                     {"description", "A description of the work, a sentence or two long, as operators write them."},
                     {"status", i % 3 == 0 ? "todo" : "running"},
                     {"priority", "medium"},
                     {"tags", Json::array({"backend", "p" + std::to_string(i % 5)})},
                     {"agent_id", "agent-" + std::to_string(i % 7)},
                     {"session_id", nullptr},
                     {"source", "kanban"},
                     {"department", "default"},
                     {"blockers", nullptr},
                     {"notion_url", nullptr},
                     {"created_at", "2026-01-02T03:04:05Z"},
                     {"updated_at", "2026-01-" + std::string(i % 2 ? "03" : "04") + "T03:04:05.250Z"},
                     {"completed_at", nullptr},
                     {"due_at", nullptr},
                     {"kanban", {{"id", id}, {"priority", 3}, {"assignee", "agent"}, {"tenant", "default"}}}});
  }
  return Json{{"ok", true}, {"value", views}}.dump();
}

const std::string& list_text() {
  static const std::string text = list_reply_text();
  return text;
}

void BM_PlainParseWrite(benchmark::State& state) {
  for (auto _ : state) {
    auto value = ombrel::json::parse(list_text());
    std::string out = ombrel::json::dump(*value);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_PlainParseWrite)->Unit(benchmark::kMillisecond);

void BM_TaskListReply(benchmark::State& state) {
  for (auto _ : state) {
    auto reply = ombrel::json::parse(list_text());
    auto tasks = ombrel::tasks::read_task_list(std::move((*reply)["value"]));
    if (!tasks) state.SkipWithError(tasks.error().c_str());
    std::string out = ombrel::json::to_text(*tasks);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_TaskListReply)->Unit(benchmark::kMillisecond);

// For scale: the runner's decode of the same output, which every bridge route
// pays before its own work (the parse and the display sanitiser).
void BM_BridgeDecode(benchmark::State& state) {
  ombrel::core::process::RunOutput output;
  output.stdout_bytes = list_text();
  for (auto _ : state) benchmark::DoNotOptimize(ombrel::kanban::decode_kanban_bridge_output(output));
}
BENCHMARK(BM_BridgeDecode)->Unit(benchmark::kMillisecond);

struct Folder {
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "ombrel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = pattern;
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
};

// 8 MB images (8,000,000 bytes each): six full 8 MiB ones would pass the
// manifest's 48 MiB limit, so the sixth add would be refused.
const std::string& image() {
  static const std::string url = "data:image/png;base64," + std::string(8'000'000 - 22, 'A');
  return url;
}

std::string add_body() { return Json{{"filename", "a.png"}, {"content_type", "image/png"}, {"data_url", image()}}.dump(); }

// The router and a manifest of five images; returns the manifest's bytes.
std::string five_images(const Folder& folder, ombrel::http::Router& router) {
  ombrel::kanban::register_kanban_attachment_routes(router, folder.root, ombrel::core::real_clock(), ombrel::core::default_blocking_pool());
  for (int i = 0; i < 5; ++i) {
    ombrel::http::Request request("POST", "/api/kanban/tasks/t/attachments");
    request.headers.set("content-type", "application/json");
    request.body = add_body();
    router.prepare(request);
    if (ombrel::test::run_sync(router.handle(request)).status != 200) throw std::runtime_error("add failed");
  }
  std::ifstream in(folder.root / "kanban-attachments/t/attachments.json", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void BM_AtomicWrite(benchmark::State& state) {
  Folder folder;
  ombrel::http::Router router;
  std::string bytes = five_images(folder, router);
  bytes += std::string(image().size() + 200, ' ');  // about a sixth image's worth
  const fs::path target = folder.root / "copy.json";
  for (auto _ : state) {
    if (!ombrel::core::write_file_atomic(target, bytes, 0600)) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_AtomicWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AttachmentAdd(benchmark::State& state) {
  Folder folder;
  ombrel::http::Router router;
  const std::string five = five_images(folder, router);
  const fs::path manifest = folder.root / "kanban-attachments/t/attachments.json";
  const std::string body = add_body();
  for (auto _ : state) {
    state.PauseTiming();
    if (!ombrel::core::write_file_atomic(manifest, five, 0600)) state.SkipWithError("reset failed");
    ombrel::http::Request request("POST", "/api/kanban/tasks/t/attachments");
    request.headers.set("content-type", "application/json");
    request.body = body;
    router.prepare(request);
    state.ResumeTiming();
    auto reply = ombrel::test::run_sync(router.handle(request));
    if (reply.status != 200) state.SkipWithError("add failed");
  }
}
BENCHMARK(BM_AttachmentAdd)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace


BENCHMARK_MAIN();
