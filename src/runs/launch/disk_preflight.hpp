#pragma once

// The low-disk check made before an agent child or a terminal starts: a run
// that cannot persist its answer leaves its chat stuck, so a nearly full home
// refuses the start. Measuring is advisory: a folder whose free space cannot
// be read (no "df", a failing or hung one, output it cannot parse) never
// blocks anything.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace ombrel::runs {

inline constexpr std::uint64_t kMinFreeKib = 262144;

struct DiskCheckOptions {
  // A name without "/" is looked up on the service's PATH.
  std::string program = "df";
  // A hung mount can stall "df" forever; past this the folder is skipped.
  std::chrono::steady_clock::duration deadline = std::chrono::seconds(10);
  std::size_t max_output = 64 * 1024;
};

// The "Available" column (KiB) of the last line of "df -Pk" output; none when
// the line has no fourth field or it is not an unsigned decimal.
std::optional<std::uint64_t> parse_df_available_kib(std::string_view output);

// Runs "df -Pk <folder>" for each folder in order and stops at the first one
// with less than 256 MiB available: an unspecified failure (answered 500)
// naming its free MiB and the folder.
boost::asio::awaitable<core::Result<void>> check_disk_space(std::span<const std::string> folders,
                                                             DiskCheckOptions options = {});

}  // namespace ombrel::runs
