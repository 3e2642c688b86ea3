#pragma once

// Reading the agent platform's own files (transcripts, config.yaml): regular
// files only, opened without blocking and read up to a bound, so a FIFO or a
// huge file planted in the platform's folders never holds a pool thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel::core {
class DiagOutput;
}

namespace ombrel::tovrin {

inline constexpr std::size_t kMaxPlatformFileBytes = std::size_t{64} << 20;  // transcripts, native paths
inline constexpr std::size_t kMaxPlatformConfigBytes = std::size_t{4} << 20;  // config.yaml

// The file's bytes, or nothing when it is missing, unreadable, not a regular
// file (following links) or larger than `max_bytes`. An oversized file also
// writes one "[sessions] " line on `diag`.
std::optional<std::string> read_platform_file(std::string_view path, std::size_t max_bytes,
                                              const core::DiagOutput& diag);

}  // namespace ombrel::tovrin
