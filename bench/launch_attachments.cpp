// A chat launch's attachments beside the system's own decoder, side by side
// in one run: five 8 MiB attachments per iteration.
//
//   BM_Base64DecodeTool        `base64 -d` of each attachment's Base64 text
//                              (read from a file) into a file: the reference.
//   BM_PrepareLaunchAttachments the launch's step: each attachment checked,
//                              decoded and saved (a private file, folder
//                              checked per attachment, on the blocking pool).
//
// The saved files are removed between iterations, outside the timing.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "chat/launch/launch_attachments.hpp"
#include "core/runtime/blocking.hpp"
#include "core/time/clock.hpp"
#include "core/text/encoding.hpp"
#include "core/files/fs.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr int kAttachments = 5;
constexpr std::size_t kBytes = 8 * 1024 * 1024;

struct Fixture {
  fs::path root;
  std::vector<ombrel::records::ChatImageAttachment> attachments;
  std::vector<fs::path> encoded_files;

  Fixture() {
    root = fs::temp_directory_path() / ("ombrel-bench-attachments-" + std::to_string(::getpid()));
    fs::create_directories(root / "encoded");
    std::mt19937_64 rng(29);
    for (int i = 0; i < kAttachments; ++i) {
      std::string bytes(kBytes, '\0');
      for (std::size_t j = 0; j + 8 <= bytes.size(); j += 8) {
        const std::uint64_t v = rng();
        std::memcpy(bytes.data() + j, &v, 8);
      }
      std::string encoded = ombrel::core::base64_encode(bytes);
      const fs::path file = root / "encoded" / ("a" + std::to_string(i) + ".b64");
      std::ofstream(file, std::ios::binary) << encoded;
      encoded_files.push_back(file);
      attachments.push_back({"id" + std::to_string(i), "picture" + std::to_string(i) + ".png", "image/png",
                             "data:image/png;base64," + encoded, std::nullopt});
    }
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void clear_outputs() {
    std::error_code ec;
    fs::remove_all(root / "data", ec);
    fs::remove_all(root / "decoded", ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Base64DecodeTool(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    f.clear_outputs();
    fs::create_directories(f.root / "decoded");
    state.ResumeTiming();
    for (int i = 0; i < kAttachments; ++i) {
      const std::string out = (f.root / "decoded" / ("a" + std::to_string(i) + ".png")).string();
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 0, f.encoded_files[i].c_str(), O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      char program[] = "base64";
      char flag[] = "-d";
      char* argv[] = {program, flag, nullptr};
      pid_t pid = 0;
      if (::posix_spawnp(&pid, program, &actions, nullptr, argv, environ) != 0) state.SkipWithError("spawn");
      posix_spawn_file_actions_destroy(&actions);
      int status = 0;
      ::waitpid(pid, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("base64 -d failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kAttachments * kBytes);
}

void BM_PrepareLaunchAttachments(benchmark::State& state) {
  Fixture& f = fixture();
  const std::optional<std::vector<ombrel::records::ChatImageAttachment>> list = f.attachments;
  // The process's own, as the service's context holds them.
  const ombrel::core::ServiceContext context{ombrel::core::real_clock(), ombrel::core::file_system(),
                                             ombrel::core::default_blocking_pool(),
                                             ombrel::core::process_diag_output(), nullptr, nullptr};
  for (auto _ : state) {
    state.PauseTiming();
    f.clear_outputs();
    state.ResumeTiming();
    asio::io_context io;
    bool ok = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto prepared =
              co_await ombrel::chat::prepare_launch_attachments("look", list, (f.root / "data").string(), context);
          ok = prepared && prepared->images.size() == kAttachments;
        },
        asio::detached);
    io.run();
    if (!ok) state.SkipWithError("prepare failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kAttachments * kBytes);
}

BENCHMARK(BM_Base64DecodeTool)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PrepareLaunchAttachments)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
