#include "plugins/runners.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/process/run.hpp"
#include "json/codec.hpp"
#include "json/error.hpp"
#include "json/reader.hpp"
#include "redaction/command_output.hpp"

namespace ombrel::plugins {

namespace asio = boost::asio;
namespace process = core::process;

namespace {

// The messages of one runner, by what went wrong.
struct Messages {
  std::string_view unavailable;
  std::string_view read_failed;
  std::string_view too_large;
  std::string_view failed;
  std::string_view timed_out;
};

constexpr Messages kInventoryMessages{kInventoryUnavailable, kInventoryUnavailable, kInventoryTooLarge,
                                      kInventoryUnavailable, kInventoryTimedOut};
constexpr Messages kSearchMessages{kSearchUnavailable, kSearchOutputUnavailable, kSearchTooLarge, kSearchFailed,
                                   kSearchTimedOut};

// Standard output of `tovrin <args>` when it exited with 0. A stream past the
// limit ends the run at once, its group killed; the deadline counts from the
// spawn on the runner's clock.
asio::awaitable<std::expected<std::string, std::string>> run_tovrin(std::vector<std::string> args,
                                                                    std::chrono::seconds limit,
                                                                    const PluginRunner& runner,
                                                                    const Messages& messages) {
  process::Command command("tovrin");
  command.args = std::move(args);
  command.stdin_mode = process::StdinMode::kNull;
  command.stdout_mode = process::OutputMode::kPipe;
  command.stderr_mode = process::OutputMode::kNull;
  command.own_process_group = true;
  process::RunOptions options;
  options.deadline = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(limit) * runner.duration_scale);
  options.deadline_clock = runner.clock;
  options.max_stdout = kPluginOutputLimit;
  options.max_stderr = 0;
  options.end_past_capture_limit = true;
  auto run = co_await process::run(std::move(command), std::move(options));
  if (!run) {
    switch (run.error().kind) {
      case process::RunError::Kind::kSpawn:
        co_return std::unexpected(std::string(messages.unavailable));
      case process::RunError::Kind::kTimedOut:
        co_return std::unexpected(std::string(messages.timed_out));
      case process::RunError::Kind::kIo:
        if (run.error().message == process::kCaptureLimitPassed) {
          co_return std::unexpected(std::string(messages.too_large));
        }
        co_return std::unexpected(std::string(messages.read_failed));
      case process::RunError::Kind::kWrite:
        co_return std::unexpected(std::string(messages.read_failed));
    }
  }
  if (!run->status.success()) co_return std::unexpected(std::string(messages.failed));
  co_return std::move(run->stdout_bytes);
}

// One inventory element; false when it breaks the format.
bool read_entry(json::Reader& r, RuntimePluginListEntry& entry) {
  if (r.peek() != '{') return false;
  const std::array<std::pair<std::string_view, std::string*>, 5> fields = {{{"name", &entry.name},
                                                                             {"status", &entry.status},
                                                                             {"version", &entry.version},
                                                                             {"description", &entry.description},
                                                                             {"source", &entry.source}}};
  std::array<bool, 5> seen{};
  r.enter_object();
  std::string key;
  for (bool first = true; r.next_member(first); first = false) {
    r.read_string(key);
    r.read_colon();
    std::size_t at = 0;
    while (at < fields.size() && fields[at].first != key) ++at;
    if (at == fields.size()) {
      r.skip_value();
      continue;
    }
    if (seen[at] || r.peek() != '"') return false;
    seen[at] = true;
    r.read_string(*fields[at].second);
  }
  r.leave_object();
  return seen[0] && seen[1];
}

}  // namespace

std::optional<std::vector<RuntimePluginListEntry>> read_plugin_inventory(std::string_view text) {
  std::vector<RuntimePluginListEntry> out;
  json::Reader r(text);
  try {
    if (r.peek() != '[') return std::nullopt;
    r.enter_array();
    for (bool first = true; r.next_element(first); first = false) {
      if (!read_entry(r, out.emplace_back())) return std::nullopt;
    }
    r.leave_array();
    r.finish();
  } catch (const json::detail::Failure&) {
    return std::nullopt;
  }
  return out;
}

asio::awaitable<std::expected<std::vector<RuntimePluginListEntry>, std::string>> list_installed_plugins(
    const PluginRunner& runner) {
  auto output = co_await run_tovrin({"plugins", "list", "--json"}, kPluginCommandLimit, runner, kInventoryMessages);
  if (!output) co_return std::unexpected(std::move(output.error()));
  auto entries = read_plugin_inventory(*output);
  if (!entries) co_return std::unexpected(std::string(kInventoryMalformed));
  for (auto& e : *entries) {
    for (std::string* text : {&e.name, &e.status, &e.version, &e.description, &e.source}) {
      *text = redaction::redact_text_lines(*text);
    }
  }
  co_return std::move(*entries);
}

asio::awaitable<std::expected<nlohmann::json, std::string>> run_plugin_search(std::vector<std::string> args,
                                                                              std::chrono::seconds limit,
                                                                              const PluginRunner& runner) {
  auto output = co_await run_tovrin(std::move(args), limit, runner, kSearchMessages);
  if (!output) co_return std::unexpected(std::move(output.error()));
  auto value = json::parse(*output);
  if (!value) co_return std::unexpected(std::string(kSearchMalformed));
  co_return std::move(*value);
}

}  // namespace ombrel::plugins
