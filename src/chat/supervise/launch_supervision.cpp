#include "chat/supervise/launch_supervision.hpp"

#include "chat/texts/agent_log.hpp"

#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/files/fs.hpp"
#include "core/process/proc.hpp"
#include "core/text/text.hpp"

namespace ombrel::chat {

std::optional<std::uint64_t> parse_process_cpu(std::string_view stat_text) {
  auto split = core::process::proc_stat_fields(stat_text);
  if (!split) return std::nullopt;
  const std::vector<std::string_view>& fields = *split;
  if (fields.size() < 13) return std::nullopt;
  auto user = parse_unsigned_decimal(fields[11]);
  auto system = parse_unsigned_decimal(fields[12]);
  if (!user || !system) return std::nullopt;
  if (*user > std::numeric_limits<std::uint64_t>::max() - *system) return std::numeric_limits<std::uint64_t>::max();
  return *user + *system;
}

std::optional<std::uint64_t> read_process_cpu(std::optional<int> pid) {
  if (!pid) return std::nullopt;
  // /proc files report a size of 0, so read_file's cap is the only bound.
  auto text = core::read_file(fmt::format("/proc/{}/stat", *pid), 64 * 1024);
  if (!text) return std::nullopt;
  return parse_process_cpu(*text);
}

bool is_voice_coordinator_session(const records::Session* session) {
  return session && session->source && session->source->starts_with("voice-coordinator:");
}

std::optional<bool> trimmed_text_differs(const std::optional<std::string>& text, std::string_view reference) {
  if (!text) return std::nullopt;
  return core::trim(*text) != reference;
}

}  // namespace ombrel::chat
