#pragma once

// Reading what a chat child leaves in its agent.log and in the reasoning
// event file while it runs: following a growing file line by line, turning an
// agent-log line of the run's session into detail facts, and a reasoning line
// of the run into a reasoning-delta detail. Also the two line helpers the
// output classifier shares (escape removal and the platform's session id
// rule). Everything is silent on failure: nothing read means nothing found.
// The file reads block; callers on the runtime run them on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/codec.hpp"

namespace ombrel::core {
class FileSystem;
}

namespace ombrel::chat {

std::string strip_ansi_sequences(std::string_view text);

// 8 digits, "_", 6 digits, "_", 6 to 32 hex digits, after trimming.
bool is_native_session_id(std::string_view text);

// The state of one followed file: only what is written after `offset` is read.
struct LogFollower {
  std::filesystem::path path;
  std::string pending;  // text after the last line feed read so far
  std::uint64_t offset = 0;
};

// A follower at the file's current size (0 when its size cannot be read).
LogFollower start_log_follower(std::filesystem::path path);
inline LogFollower start_agent_log_tail(std::filesystem::path path) { return start_log_follower(std::move(path)); }
std::optional<LogFollower> start_reasoning_tail(const std::optional<std::filesystem::path>& event_file);

// One read never takes more than this; the rest waits for the next call.
inline constexpr std::size_t kLogReadChunkBytes = std::size_t{4} << 20;

// The complete lines written since the last call ("\r\n" counts as one line
// end). A multi-byte character cut at the very end of the file waits for the
// next call; other invalid bytes read as U+FFFD, so a bad byte never stalls
// the follower. A file shorter than the offset is read again from its start.
// Read through `files`.
std::vector<std::string> read_new_log_lines(LogFollower& follower, core::FileSystem& files);

// An unsigned decimal number with an optional leading "+"; nothing for a lone
// sign, any other character or an overflow.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

// The text after the first "key=" up to white space, with ";" and "," taken
// off both ends; absent when empty.
std::optional<std::string> log_field_value(std::string_view line, std::string_view key);
// The number after "API call #" up to ":".
std::optional<std::uint64_t> api_call_number(std::string_view line);
// Seconds after "latency=" (else after "(") up to "s", in milliseconds.
std::optional<std::uint64_t> latency_ms(std::string_view line);

// The facts of one agent-log line tagged "[<session id>]": none, one or two.
std::vector<json::Value> parse_agent_log_line(std::string_view line, std::string_view native_session_id);

inline constexpr std::string_view kReasoningProtocol = "tovrin.reasoning.v1";
inline constexpr std::string_view kPluginReasoningSource = "tovrin_plugin_callback";

// A "reasoning" line of this run as a reasoning-delta detail.
std::optional<json::Value> parse_reasoning_event(std::string_view line, std::string_view run_id);
// One printable line of reasoning, redacted and cut to 1200 characters;
// nothing when blank or when it names a raw provider reasoning structure.
std::optional<json::Value> reasoning_delta_detail(std::string_view text, std::string_view source);

// The tool names of a stored tool-call list, redacted and cut to 120
// characters; a value that is not an array has none.
std::vector<std::string> recorded_tool_names(const json::Value& tool_calls);

}  // namespace ombrel::chat
