#include "fleet/pressure.hpp"

#include <cmath>
#include <utility>

#include "fleet/updates/evidence_timestamp.hpp"
#include "http/client/client.hpp"
#include "json/record.hpp"

template <>
struct ombrel::json::Record<ombrel::fleet::TovrinMemoryStatus> {
  using T = ombrel::fleet::TovrinMemoryStatus;
  static constexpr std::string_view name = "TovrinMemoryStatus";
  static constexpr FieldInfo fields[] = {
      field<&T::sampled_at>("sampled_at"),
      field<&T::system_total_mb>("system_total_mb"),
      field<&T::system_available_mb>("system_available_mb"),
      field<&T::swap_used_mb>("swap_used_mb"),
      field<&T::gateway_rss_mb>("gateway_rss_mb"),
      field<&T::boot_id>("boot_id"),
      field<&T::last_boot_unclean>("last_boot_unclean"),
      field<&T::last_boot_suspected_oom>("last_boot_suspected_oom"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::fleet::TovrinMemoryStatus);

template <>
struct ombrel::json::Record<ombrel::fleet::TovrinDiskStatus> {
  using T = ombrel::fleet::TovrinDiskStatus;
  static constexpr std::string_view name = "TovrinDiskStatus";
  static constexpr FieldInfo fields[] = {
      field<&T::total_mb>("total_mb"),
      field<&T::free_mb>("free_mb"),
      field<&T::used_percent>("used_percent"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::fleet::TovrinDiskStatus);

template <>
struct ombrel::json::Record<ombrel::fleet::TovrinStatus> {
  using T = ombrel::fleet::TovrinStatus;
  static constexpr std::string_view name = "TovrinStatus";
  static constexpr FieldInfo fields[] = {
      field<&T::memory>("memory"),
      field<&T::disk>("disk"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::fleet::TovrinStatus);

namespace ombrel::fleet {

namespace {

using records::DiskPressure;
using records::MemoryPressure;
using records::PressureLevel;
using records::SystemPressureResponse;

constexpr std::uint64_t kMemoryCriticalMib = 64;
constexpr std::uint64_t kMemoryElevatedMib = 128;
constexpr std::uint64_t kMemoryCriticalPercent = 5;
constexpr std::uint64_t kMemoryElevatedPercent = 15;
constexpr std::uint64_t kDiskMinimumTotalMib = 1024;
constexpr std::size_t kBootIdMaxLength = 64;

// Shares are floored; 128 bits keep figures near the top of u64 exact.
std::uint8_t floor_percent(std::uint64_t part, std::uint64_t whole) {
  const unsigned __int128 scaled = static_cast<unsigned __int128>(part) * 100u;
  return static_cast<std::uint8_t>(scaled / whole);
}

std::uint64_t coarse_mib(std::uint64_t mib) { return mib & ~std::uint64_t{15}; }

bool is_boot_id(const std::string& id) {
  if (id.empty() || id.size() > kBootIdMaxLength) return false;
  for (char c : id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!plain && c != '+' && c != '-' && c != '.' && c != ':') return false;
  }
  return true;
}

SystemPressureResponse fixed_shape(core::DateTime fetched_at, bool supported, bool stale) {
  SystemPressureResponse s;
  s.supported = supported;
  s.source_version = stale ? std::optional<std::uint16_t>(1) : std::nullopt;
  s.fetched_at = fetched_at;
  s.stale = stale;
  return s;
}

PressureLevel worse_of(PressureLevel memory, PressureLevel disk) {
  auto either = [&](PressureLevel level) { return memory == level || disk == level; };
  if (either(PressureLevel::critical)) return PressureLevel::critical;
  if (either(PressureLevel::elevated)) return PressureLevel::elevated;
  if (either(PressureLevel::unknown)) return PressureLevel::unknown;
  return PressureLevel::ok;
}

// The memory block of a fresh sample; unknown and empty unless every member
// is there and plausible.
MemoryPressure memory_block(const TovrinMemoryStatus& m, core::DateTime sampled_at) {
  MemoryPressure block;
  if (!m.system_total_mb || !m.system_available_mb || !m.swap_used_mb || !m.gateway_rss_mb || !m.boot_id ||
      !m.last_boot_unclean || !m.last_boot_suspected_oom) {
    return block;
  }
  const std::uint64_t total = *m.system_total_mb;
  const std::uint64_t available = *m.system_available_mb;
  if (total == 0 || available > total || *m.gateway_rss_mb > total || !is_boot_id(*m.boot_id)) return block;

  const std::uint8_t percent = floor_percent(available, total);
  if (available < kMemoryCriticalMib || *m.last_boot_suspected_oom || percent < kMemoryCriticalPercent) {
    block.pressure = PressureLevel::critical;
  } else if (available < kMemoryElevatedMib || *m.last_boot_unclean || percent < kMemoryElevatedPercent) {
    block.pressure = PressureLevel::elevated;
  } else {
    block.pressure = PressureLevel::ok;
  }
  block.sampled_at = sampled_at;
  block.total_mib = coarse_mib(total);
  block.available_mib = coarse_mib(available);
  block.available_percent = percent;
  block.swap_used_mib = coarse_mib(*m.swap_used_mb);
  block.gateway_rss_mib = coarse_mib(*m.gateway_rss_mb);
  block.boot_id = m.boot_id;
  block.prior_unclean_boot = m.last_boot_unclean;
  block.suspected_oom = m.last_boot_suspected_oom;
  return block;
}

DiskPressure disk_block(const std::optional<TovrinDiskStatus>& disk, core::DateTime fetched_at) {
  DiskPressure block;
  if (!disk || !disk->total_mb || !disk->free_mb || !disk->used_percent) return block;
  const double reported = *disk->used_percent;
  const std::uint64_t total = *disk->total_mb;
  const std::uint64_t free = *disk->free_mb;
  if (!std::isfinite(reported) || reported < 0.0 || reported > 100.0 || total < kDiskMinimumTotalMib ||
      free > total) {
    return block;
  }
  const std::uint8_t used = floor_percent(total - free, total);
  if (free < 256 || (free < 1024 && used >= 95)) {
    block.pressure = PressureLevel::critical;
  } else if (free < 512 || (free < 4096 && used >= 85)) {
    block.pressure = PressureLevel::elevated;
  } else {
    block.pressure = PressureLevel::ok;
  }
  block.sampled_at = fetched_at;
  block.total_gib = total / 1024;
  block.free_gib = free / 1024;
  block.used_percent = used;
  return block;
}

// Outside the window on either side; the bounds themselves are fresh.
bool is_stale(core::DateTime sampled_at, core::DateTime fetched_at) {
  const auto age = core::time_between(sampled_at, fetched_at);
  return age > kSampleMaxAge || age < -kSampleMaxAhead;
}

}  // namespace

std::optional<TovrinStatus> read_tovrin_status(std::string_view body) {
  auto status = json::from_text<TovrinStatus>(body);
  if (!status) return std::nullopt;
  if (status->memory && status->memory->sampled_at && !is_evidence_timestamp(*status->memory->sampled_at)) {
    return std::nullopt;
  }
  return std::move(*status);
}

SystemPressureResponse unsupported_pressure(core::DateTime fetched_at) { return fixed_shape(fetched_at, false, false); }

SystemPressureResponse fetch_failed_pressure(core::DateTime fetched_at) { return fixed_shape(fetched_at, true, false); }

SystemPressureResponse stale_pressure(core::DateTime fetched_at) { return fixed_shape(fetched_at, true, true); }

SystemPressureResponse compute_system_pressure(std::string_view body, core::DateTime fetched_at) {
  if (body.size() > kDashboardStatusMaxBytes) return fetch_failed_pressure(fetched_at);
  const std::optional<TovrinStatus> status = read_tovrin_status(body);
  if (!status) return fetch_failed_pressure(fetched_at);
  if (!status->memory && !status->disk) return unsupported_pressure(fetched_at);

  SystemPressureResponse s = fixed_shape(fetched_at, true, false);
  s.source_version = 1;
  if (status->memory && status->memory->sampled_at) {
    const std::optional<core::DateTime> sampled_at = parse_evidence_timestamp(*status->memory->sampled_at);
    if (is_stale(*sampled_at, fetched_at)) return stale_pressure(fetched_at);
    s.memory = memory_block(*status->memory, *sampled_at);
  }
  s.disk = disk_block(status->disk, fetched_at);
  s.overall_pressure = worse_of(s.memory.pressure, s.disk.pressure);
  return s;
}

boost::asio::awaitable<SystemPressureResponse> get_system_pressure(const PressureSettings& settings,
                                                                  const core::Clock& clock) {
  const core::DateTime fetched_at = core::DateTime::from_time_point(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now()));
  if (!settings.supported) co_return unsupported_pressure(fetched_at);

  http::ClientRequest request;
  request.url = settings.status_url;
  http::ClientOptions options;
  options.connect_timeout = kDashboardFetchDeadline;
  options.total_timeout = kDashboardFetchDeadline;
  options.max_body = kDashboardStatusMaxBytes;
  options.follow_redirects = false;
  // Requests share nothing: each has a connection of its own.
  options.fresh_connection = true;
  auto reply = co_await http::fetch_detailed(std::move(request), std::move(options));
  if (!reply || reply->status < 200 || reply->status > 299) co_return fetch_failed_pressure(fetched_at);
  co_return compute_system_pressure(reply->body, fetched_at);
}

}  // namespace ombrel::fleet
