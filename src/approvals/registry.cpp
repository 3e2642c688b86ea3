#include "approvals/registry.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "json/writer.hpp"

namespace ombrel::approvals {

namespace {

core::DateTime wall_now(const Registry& registry) {
  return core::DateTime::from_time_point(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(registry.clock.wall_now()));
}

// Marks a pending entry final; its channel goes (a callback uncalled, one
// reference of a shared socket).
void resolve(ApprovalEntry& entry, ApprovalStatus status, const core::DateTime& at) {
  entry.record.status = status;
  entry.record.resolved_at = at;
  entry.channel.reset();
}

}  // namespace

std::string_view ApprovalError::text() const {
  switch (kind) {
    case ApprovalErrorKind::not_found: return "approval request not found";
    case ApprovalErrorKind::operator_mismatch: return "approval request belongs to another authenticated operator";
    case ApprovalErrorKind::binding_mismatch: return "approval request binding does not match";
    case ApprovalErrorKind::channel_closed: return "approval channel is closed";
    case ApprovalErrorKind::invalid_frame: return "approval frame is invalid";
  }
  return "approval request not found";
}

int ApprovalError::http_status() const {
  switch (kind) {
    case ApprovalErrorKind::not_found: return 404;
    case ApprovalErrorKind::operator_mismatch: return 403;
    case ApprovalErrorKind::binding_mismatch: return 409;
    case ApprovalErrorKind::channel_closed:
    case ApprovalErrorKind::invalid_frame: return 410;
  }
  return 404;
}

bool ApprovalSocket::write_line(std::string_view line, std::chrono::milliseconds limit, const core::Clock& clock) {
  std::lock_guard lock(write_lock_);
  const auto deadline = clock.mono_now() + limit;
  std::size_t done = 0;
  while (done < line.size()) {
    // Non-blocking sends with a poll in between: a child that stopped
    // reading must not hold the registry lock for good.
    const ssize_t n = ::send(fd_.get(), line.data() + done, line.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.mono_now());
    if (left.count() <= 0) return false;
    pollfd p{fd_.get(), POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) return false;
    if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(p.revents & POLLOUT)) return false;
  }
  return true;
}

std::expected<ApprovalRecord, ApprovalError> insert_approval(Registry& registry, ApprovalEntry entry) {
  std::unique_lock lock(registry.mutex);
  auto [it, inserted] = registry.entries.try_emplace(entry.record.approval_id);
  if (!inserted) {
    lock.unlock();
    // `entry` and its channel are dropped here, outside the lock.
    return std::unexpected(ApprovalError{ApprovalErrorKind::invalid_frame});
  }
  it->second = std::move(entry);
  ApprovalEntry* stored = &it->second;
  registry.by_owner[stored->binding.owner_principal].push_back(stored);
  if (stored->record.status == ApprovalStatus::pending) registry.deadlines.emplace(stored->record.expires_at, stored);
  return stored->record;
}

void expire_approvals(Registry& registry, const core::DateTime& now) {
  std::lock_guard lock(registry.mutex);
  auto& due = registry.deadlines;
  while (!due.empty() && due.begin()->first <= now) {
    ApprovalEntry& entry = *due.begin()->second;
    if (entry.record.status == ApprovalStatus::pending) resolve(entry, ApprovalStatus::expired, now);
    due.erase(due.begin());
  }
}

std::vector<ApprovalRecord> list_approvals(Registry& registry, std::string_view principal,
                                           std::optional<std::string_view> session_id,
                                           std::optional<std::string_view> profile) {
  expire_approvals(registry, wall_now(registry));
  std::lock_guard lock(registry.mutex);
  std::vector<const ApprovalRecord*> found;
  auto owned = registry.by_owner.find(std::string(principal));
  if (owned == registry.by_owner.end()) return {};
  for (const ApprovalEntry* entry : owned->second) {
    if (session_id && entry->binding.session_id != *session_id) continue;
    if (profile && entry->binding.profile != *profile) continue;
    found.push_back(&entry->record);
  }
  // Ties keep the registry's order (a stable sort without the temporary
  // buffer this standard library deprecates).
  std::vector<std::size_t> order(found.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (found[a]->created_at != found[b]->created_at) return found[a]->created_at < found[b]->created_at;
    return a < b;
  });
  std::vector<ApprovalRecord> out;
  out.reserve(found.size());
  for (std::size_t i : order) out.push_back(*found[i]);
  return out;
}

std::vector<ApprovalRecord> cancel_pending_approvals(Registry& registry, std::string_view run_id) {
  const core::DateTime now = wall_now(registry);
  std::vector<ApprovalRecord> changed;
  std::vector<ApprovalChannel> released;
  {
    std::lock_guard lock(registry.mutex);
    for (auto& [id, entry] : registry.entries) {
      if (entry.record.status != ApprovalStatus::pending || entry.binding.run_id != run_id) continue;
      if (entry.channel) released.push_back(std::move(*entry.channel));
      resolve(entry, ApprovalStatus::cancelled, now);
      changed.push_back(entry.record);
    }
  }
  return changed;
}

bool run_has_pending_approval(Registry& registry, std::string_view run_id) {
  expire_approvals(registry, wall_now(registry));
  std::lock_guard lock(registry.mutex);
  return std::any_of(registry.entries.begin(), registry.entries.end(), [&](const auto& item) {
    return item.second.record.status == ApprovalStatus::pending && item.second.binding.run_id == run_id;
  });
}

std::string decision_frame(std::string_view approval_id, ApprovalDecision decision, std::string_view profile,
                           std::string_view session_id, std::string_view run_id) {
  const nlohmann::json frame = {
      {"approval_id", approval_id},
      {"choice", decision == ApprovalDecision::approve ? "approve" : "deny"},
      {"profile", profile},
      {"protocol", records::kApprovalProtocol},
      {"run", run_id},
      {"session", session_id},
      {"type", "approval.decision"},
      {"version", records::kApprovalProtocolVersion},
  };
  std::string line = json::dump(frame);
  line.push_back('\n');
  return line;
}

std::expected<ApprovalRecord, ApprovalError> apply_approval_decision(
    Registry& registry, std::string_view principal, std::string_view approval_id, std::string_view profile,
    std::string_view session_id, std::string_view run_id, ApprovalDecision decision) {
  expire_approvals(registry, wall_now(registry));
  // The channel leaves the entry before delivery and is released only after
  // the registry lock: a shared socket's last reference closes it.
  std::optional<ApprovalChannel> channel;
  std::lock_guard lock(registry.mutex);
  auto it = registry.entries.find(std::string(approval_id));
  if (it == registry.entries.end()) return std::unexpected(ApprovalError{ApprovalErrorKind::not_found});
  ApprovalEntry& entry = it->second;
  if (entry.binding.owner_principal != principal) {
    return std::unexpected(ApprovalError{ApprovalErrorKind::operator_mismatch});
  }
  if (entry.binding.profile != profile || entry.binding.session_id != session_id || entry.binding.run_id != run_id) {
    return std::unexpected(ApprovalError{ApprovalErrorKind::binding_mismatch});
  }
  if (entry.record.status != ApprovalStatus::pending) return entry.record;

  std::string line;
  try {
    line = decision_frame(approval_id, decision, profile, session_id, run_id);
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(ApprovalError{ApprovalErrorKind::invalid_frame});
  }

  channel = std::move(entry.channel);
  entry.channel.reset();
  if (!channel) return std::unexpected(ApprovalError{ApprovalErrorKind::channel_closed});

  if (auto* callback = std::get_if<DecisionCallback>(&*channel)) {
    DecisionCallback call = std::move(*callback);
    if (auto delivered = call(decision); !delivered) return std::unexpected(delivered.error());
  } else {
    auto& socket = std::get<std::shared_ptr<ApprovalSocket>>(*channel);
    if (!socket || !socket->write_line(line, registry.decision_write_limit, registry.clock)) {
      return std::unexpected(ApprovalError{ApprovalErrorKind::channel_closed});
    }
  }
  resolve(entry, decision == ApprovalDecision::approve ? ApprovalStatus::approved : ApprovalStatus::denied,
          wall_now(registry));
  return entry.record;
}

}  // namespace ombrel::approvals
