#pragma once

// Small building blocks of a chat child's supervision: the cancel registry
// (the chat service owns one) through which a chat's stop command reaches the
// run of that chat, the child's processor-time probe, and two predicates the
// launch uses.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "chat/run_watch.hpp"
#include "records/chat.hpp"

namespace ombrel::chat {

class RunCancelRegistry {
 public:
  // A new flag (false) under the chat session id; a flag stored there
  // before is released and no longer receives stop requests.
  RunCancelFlag register_flag(const std::string& chat_session_id);
  // The flag now registered for the chat, if any.
  RunCancelFlag find(std::string_view chat_session_id) const;
  // Sets the registered flag; false when none is registered.
  bool request_stop(std::string_view chat_session_id) const;
  // Removes the entry only while it still holds `own`; true when removed.
  bool remove_own(std::string_view chat_session_id, const RunCancelFlag& own);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, RunCancelFlag> flags_;
};

// User plus system time of the process in clock ticks, from /proc/<pid>/stat.
std::optional<std::uint64_t> read_process_cpu(std::optional<int> pid);
// The same from the text of a stat file.
std::optional<std::uint64_t> parse_process_cpu(std::string_view stat_text);

// The processor time as /proc tells it (read_process_cpu).
class ProcProcessStats final : public ProcessStats {
 public:
  std::optional<std::uint64_t> cpu_time(std::optional<int> pid) override { return read_process_cpu(pid); }
};

bool is_voice_coordinator_session(const records::Session* session);

// None without a text; false when the trimmed text equals the reference.
std::optional<bool> trimmed_text_differs(const std::optional<std::string>& text, std::string_view reference);

}  // namespace ombrel::chat
