#include "runs/launch/disk_preflight.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "core/process/run.hpp"
#include "core/text/text.hpp"

namespace ombrel::runs {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<std::uint64_t> parse_df_available_kib(std::string_view output) {
  const std::string text = core::utf8_lossy(output);
  std::string_view rest = text;
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  const std::size_t newline = rest.rfind('\n');
  std::string_view line = newline == std::string_view::npos ? rest : rest.substr(newline + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size() && fields.size() < 4) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  if (fields.size() < 4) return std::nullopt;
  return parse_unsigned(fields[3]);
}

boost::asio::awaitable<core::Result<void>> check_disk_space(std::span<const std::string> folders,
                                                             DiskCheckOptions options) {
  for (const std::string& folder : folders) {
    core::process::Command command(options.program);
    command.arg("-Pk").arg(folder);
    command.stderr_mode = core::process::OutputMode::kNull;
    core::process::RunOptions run_options;
    run_options.deadline = options.deadline;
    run_options.max_stdout = options.max_output;
    run_options.max_stderr = 0;
    auto ran = co_await core::process::run(std::move(command), std::move(run_options));
    // A cut output's last line is not the folder's line.
    if (!ran || !ran->status.success() || ran->stdout_truncated) continue;
    const auto available = parse_df_available_kib(ran->stdout_bytes);
    if (!available || *available >= kMinFreeKib) continue;
    co_return core::fail(fmt::format("Preflight failed: only {} MiB free at {}. Ombrel did not start the agent "
                                     "because low disk can leave chats stuck without a persisted response.",
                                     *available / 1024, folder));
  }
  co_return core::Result<void>{};
}

}  // namespace ombrel::runs
