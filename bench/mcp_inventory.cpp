// The local MCP inventory beside its reference.
//
//   BM_LocalInventory     build_local_mcp_inventory over a catalogue of 256
//                         manifests of about 1 KiB and a config.yaml of
//                         64 KiB: scan, gate, profile, load, checks, reply.
//   BM_YamlCppDirect      the reference: the same 257 files read and parsed
//                         with yaml-cpp (YAML::Load), nothing else.
//   BM_StrictYamlRefusal  the strict reader refusing an alias bomb (9^9
//                         nodes in 400 bytes) and a 70-level nesting.
//
// The counter `writes_per_reply` counts the calls of the reply writer
// (records::write_bounded_mcp_inventory, wrapped at link time) per inventory:
// the ready reply is serialised exactly once and those bytes are the body.

#include <benchmark/benchmark.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/tool_settings/mcp_settings.hpp"
#include "core/time/clock.hpp"
#include "json/yaml.hpp"
#include "mcp/inventory/local_inventory.hpp"

namespace {

namespace fs = std::filesystem;
namespace mcp = ombrel::mcp;
namespace records = ombrel::records;

std::atomic<long> g_writer_calls{0};

}  // namespace

// Link-time wrap of the reply writer (see bench/CMakeLists.txt).
std::optional<std::string> real_write_bounded(const records::McpInventoryResponse& r) __asm__(
    "__real__ZN6ombrel7records27write_bounded_mcp_inventoryB5cxx11ERKNS0_20McpInventoryResponseE");
std::optional<std::string> counted_write_bounded(const records::McpInventoryResponse& r) __asm__(
    "__wrap__ZN6ombrel7records27write_bounded_mcp_inventoryB5cxx11ERKNS0_20McpInventoryResponseE");
std::optional<std::string> counted_write_bounded(const records::McpInventoryResponse& r) {
  g_writer_calls.fetch_add(1, std::memory_order_relaxed);
  return real_write_bounded(r);
}

namespace {

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string manifest_text(int i) {
  const std::string name = "server" + std::to_string(1000 + i);
  std::string text = "manifest_version: 1\nname: " + name + "\ndescription: >-\n  Server " + name +
                     " reads and writes files in the project folder for the agent.\n"
                     "source: https://example.com/mcp/" + name + "/\n"
                     "transport:\n  type: stdio\n  command: npx\n  args:\n    - -y\n    - '@example/" + name +
                     "'\n    - --root\n    - ${PROJECT_DIR}\n"
                     "auth:\n  type: api_key\n  env:\n    - name: " + name + "_KEY\n      prompt: API key for " +
                     name + "\n    - name: " + name + "_REGION\n      required: false\n"
                     "tools:\n  default_enabled: [read_file, list_directory, search_files, write_file]\n"
                     "install:\n  type: git\n  url: https://example.com/mcp/" + name + ".git\n  ref: v1.2.3\n"
                     "  bootstrap:\n    - npm ci\n    - npm run build\n";
  while (text.size() < 1000) text += "# padding to about one KiB of manifest text\n";
  return text;
}

std::string config_text() {
  std::string text = "model:\n  default: some-model\n  provider: some-provider\nmcp_servers:\n";
  for (int i = 0; text.size() < 64 * 1024; ++i) {
    text += "  server" + std::to_string(1000 + i) + ":\n    command: npx\n    args: [-y, '@example/server" +
            std::to_string(1000 + i) + "']\n    enabled: " + (i % 3 ? "true" : "false") +
            "\n    env: {REGION: eu-west-1}\n";
  }
  return text;
}

struct Tree {
  Tree() {
    char pattern[] = "/tmp/ombrel-bench-mcp-XXXXXX";
    root = ::mkdtemp(pattern);
    home = root / ".tovrin";
    const fs::path catalog = home / "tovrin-agent/optional-mcps";
    write_text(home / "tovrin-agent/pyproject.toml", "[project]\nname = \"tovrin-agent\"\nversion = \"0.21.0\"\n");
    for (int i = 0; i < 256; ++i) {
      const fs::path file = catalog / ("entry" + std::to_string(i)) / "manifest.yaml";
      write_text(file, manifest_text(i));
      files.push_back(file);
    }
    write_text(home / "config.yaml", config_text());
    files.push_back(home / "config.yaml");
  }
  ~Tree() { fs::remove_all(root); }
  fs::path root;
  fs::path home;
  std::vector<fs::path> files;
};

Tree& tree() {
  static Tree t;
  return t;
}

void BM_LocalInventory(benchmark::State& state) {
  const Tree& t = tree();
  const mcp::McpSettings settings =
      ombrel::api::read_mcp_settings([](const char*) -> std::optional<std::string> { return std::nullopt; });
  const records::GatewayProfileRef context{"local", "default"};
  const long before = g_writer_calls.load();
  std::size_t entries = 0;
  for (auto _ : state) {
    auto answer = mcp::build_local_mcp_inventory(context, t.home, settings, ombrel::core::real_clock());
    entries = answer.reply.entries.size();
    benchmark::DoNotOptimize(answer.body.data());
  }
  if (entries != 256) state.SkipWithError("the inventory did not list 256 entries");
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["writes_per_reply"] =
      static_cast<double>(g_writer_calls.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LocalInventory)->Unit(benchmark::kMillisecond);

void BM_YamlCppDirect(benchmark::State& state) {
  const Tree& t = tree();
  for (auto _ : state) {
    for (const fs::path& file : t.files) {
      std::ifstream in(file, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      benchmark::DoNotOptimize(YAML::Load(text.str()));
    }
  }
}
BENCHMARK(BM_YamlCppDirect)->Unit(benchmark::kMillisecond);

// The strict reader alone over the same 257 files: what the inventory pays
// for its YAML beside yaml-cpp's own tree builder.
void BM_StrictYamlParse(benchmark::State& state) {
  const Tree& t = tree();
  for (auto _ : state) {
    for (const fs::path& file : t.files) {
      std::ifstream in(file, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      benchmark::DoNotOptimize(ombrel::json::read_strict_yaml(text.str()));
    }
  }
}
BENCHMARK(BM_StrictYamlParse)->Unit(benchmark::kMillisecond);

std::string alias_bomb() {
  std::string text = "a: &a [x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char name = 'b'; name <= 'i'; ++name) {
    text += std::string(1, name) + ": &" + name + " [";
    for (int i = 0; i < 9; ++i) text += std::string(i ? ", *" : "*") + prev;
    text += "]\n";
    prev = name;
  }
  return text;
}

void BM_StrictYamlRefusal(benchmark::State& state) {
  const std::string text = state.range(0) == 0 ? alias_bomb() : std::string(70, '[') + std::string(70, ']');
  for (auto _ : state) {
    auto read = ombrel::json::read_strict_yaml(text);
    if (read) state.SkipWithError("the document was not refused");
  }
  state.SetLabel(state.range(0) == 0 ? "alias bomb" : "70 levels");
}
BENCHMARK(BM_StrictYamlRefusal)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
