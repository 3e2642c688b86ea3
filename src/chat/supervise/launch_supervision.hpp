#pragma once

// Small building blocks of a chat child's supervision: the child's
// processor-time probe, and two predicates the launch uses.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/work/chat.hpp"
#include "runs/run_watch.hpp"

namespace ombrel::chat {

// User plus system time of the process in clock ticks, from /proc/<pid>/stat.
std::optional<std::uint64_t> read_process_cpu(std::optional<int> pid);
// The same from the text of a stat file.
std::optional<std::uint64_t> parse_process_cpu(std::string_view stat_text);

// The processor time as /proc tells it (read_process_cpu).
class ProcProcessStats final : public runs::ProcessStats {
 public:
  std::optional<std::uint64_t> cpu_time(std::optional<int> pid) override { return read_process_cpu(pid); }
};

bool is_voice_coordinator_session(const records::Session* session);

// None without a text; false when the trimmed text equals the reference.
std::optional<bool> trimmed_text_differs(const std::optional<std::string>& text, std::string_view reference);

}  // namespace ombrel::chat
