// Agent-platform integration figures.
//
//   BM_MaskSoulText/<MiB>  mask_soul_text over a persona text of 1, 2 and 4
//                          MiB (prose, assignments, URLs with passwords,
//                          tokens of every shape, key blocks); the figure to
//                          compare is the time per MiB across sizes.
//   BM_RegistryApply       load_agent_registry applying what was read for
//                          100 profile agents to a store: the time the
//                          store's write lock is held (the files are read
//                          before the lock is taken).
//   BM_RegistryRead        read_agent_registry_files for the same 100
//                          profiles, done without any lock.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "store/app_store.hpp"
#include "tovrin/agents/agent_registry.hpp"
#include "tovrin/agents/persona.hpp"
#include "support/layout.hpp"

namespace {

namespace fs = std::filesystem;

std::string persona_text(std::size_t bytes) {
  const std::string lines[] = {
      "You are **Nova**, a careful research assistant who cites sources.\n",
      "api key: sk-abcdefghijklmnop0123456789 and more prose after it\n",
      "Connect with https://user:hunter2@db.example.com:5432/main?sslmode=require\n",
      "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.abcdefghijklmnopqrstuv\n",
      "- Never share AKIAABCDEFGHIJKLMNOP or ghp_abcdefghijklmnopqrstuvwxyz0123456789 with anyone.\n",
      "Plain guidance: be brief, be kind, and check the calendar before answering.\n",
      "-----BEGIN RSA PRIVATE KEY-----\nMIIBOgIBAAJBAKj34GkxFhD90vcNLYLInFEX6Ppy1tPf9Cnzj4p4WGeKLs1Pt8Qu\n"
      "-----END RSA PRIVATE KEY-----\n",
      "The password is set: client_secret = \"a\\\"b\" rest; Proxy Authorization: Digest username=\"x\", nc=1\n",
  };
  std::string out;
  while (out.size() < bytes) {
    for (const auto& l : lines) out += l;
  }
  out.resize(bytes);
  return out;
}

void BM_MaskSoulText(benchmark::State& state) {
  const std::size_t mib = static_cast<std::size_t>(state.range(0));
  const std::string text = persona_text(mib * 1024 * 1024);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ombrel::tovrin::mask_soul_text(text));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MaskSoulText)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);

// A HOME with 100 profiles, each with a persona, a configuration and fallbacks.
struct Tree {
  fs::path home;
  Tree() {
    char pattern[] = "/tmp/ombrel-bench-registry-XXXXXX";
    home = ::mkdtemp(pattern);
    auto write = [&](const fs::path& rel, const std::string& text) {
      fs::create_directories((home / rel).parent_path());
      std::ofstream(home / rel) << text;
    };
    write(".tovrin/config.yaml", "model:\n  default: m\n  provider: p\n");
    write(".tovrin/SOUL.md", "You are **Kivo** here\n");
    for (int i = 0; i < 100; ++i) {
      std::string dir = ".tovrin/profiles/agent-" + std::to_string(i) + "/";
      write(dir + "SOUL.md", persona_text(4096));
      write(dir + "config.yaml",
            "model:\n  default: gpt-x\n  provider: prov\ntoolsets:\n  - web\n  - files\n"
            "fallback_providers:\n  - provider: a\n    model: b\n");
    }
    layout.emplace(ombrel::test::layout_for_home(home.string()));
  }
  ~Tree() { fs::remove_all(home); }
  ombrel::tovrin::AgentRegistryFiles read() const {
    return ombrel::tovrin::read_agent_registry_files(*layout,
                                                     ombrel::tovrin::agent_avatars_dir((home / "data").string()));
  }
  std::optional<ombrel::tovrin::Layout> layout;
};

void BM_RegistryApply(benchmark::State& state) {
  Tree tree;
  const auto files = tree.read();
  ombrel::store::AppStore store;
  ombrel::tovrin::load_agent_registry(store, files, ombrel::core::real_clock());
  for (auto _ : state) {
    ombrel::tovrin::load_agent_registry(store, files, ombrel::core::real_clock());
  }
  state.counters["agents"] = static_cast<double>(store.agents.size());
}
BENCHMARK(BM_RegistryApply)->Unit(benchmark::kMicrosecond);

void BM_RegistryRead(benchmark::State& state) {
  Tree tree;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tree.read());
  }
}
BENCHMARK(BM_RegistryRead)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
