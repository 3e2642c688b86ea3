#pragma once

// The registry of tool-call approvals, one per server, built at start-up and
// handed to whoever asks or decides. Agent children of command-line runs ask
// over their approval socket; chat turns carried by the agent service ask
// through the service connection. Each approval waits for its operator's
// decision, its deadline or the end of its run. Entries are never removed:
// final approvals stay listed with their status. Nothing here is persisted.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/time/clock.hpp"
#include "core/files/fs.hpp"
#include "core/time/time.hpp"
#include "records/work/approvals.hpp"
#include "records/work/choices.hpp"

namespace ombrel::approvals {

using records::ApprovalRecord;
using records::ApprovalStatus;

// The run an approval belongs to, fixed when the run's approval channel was
// set up.
struct ApprovalBinding {
  std::string profile;
  std::string session_id;
  std::string run_id;
  // The actor who started the run; only this principal may decide.
  std::string owner_principal;
  std::uint32_t child_pid = 0;
};

enum class ApprovalErrorKind : std::uint8_t {
  not_found,
  operator_mismatch,
  binding_mismatch,
  channel_closed,
  invalid_frame,
};

struct ApprovalError {
  ApprovalErrorKind kind = ApprovalErrorKind::not_found;

  std::string_view text() const;
  // The HTTP status the approval routes answer it with.
  int http_status() const;

  friend bool operator==(const ApprovalError&, const ApprovalError&) = default;
};

// The operator's choice, as the decision body names it.
using records::ApprovalDecision;

// The service's end of one run's approval socket, shared by the run's socket
// reader and every approval of that run; the descriptor closes with the last
// holder. Writes are serialised by its own lock, which may be taken while the
// registry lock is held, never the other way round.
class ApprovalSocket {
 public:
  explicit ApprovalSocket(core::UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }

  // Writes `line` whole within `limit`, under the write lock. False when the
  // peer is gone, stopped reading, or the write failed.
  bool write_line(std::string_view line, std::chrono::milliseconds limit, const core::Clock& clock);

 private:
  core::UniqueFd fd_;
  std::mutex write_lock_;
};

// One-shot: called at most once, with the registry lock held, so it must
// not wait on anything that takes that lock.
using DecisionCallback = std::move_only_function<std::expected<void, ApprovalError>(ApprovalDecision)>;

// How a decision reaches the requester.
using ApprovalChannel = std::variant<std::shared_ptr<ApprovalSocket>, DecisionCallback>;

struct ApprovalEntry {
  std::optional<ApprovalChannel> channel;
  ApprovalRecord record;
  ApprovalBinding binding;
};

using ApprovalMap = std::unordered_map<std::string, ApprovalEntry>;

// The approvals subsystem's state. The functions below take it; its lock
// guards `entries` and the two indexes, and is held for one look-up or
// change (and a decision's delivery, bounded by `decision_write_limit`).
// Entries are never removed, so the indexes point into `entries` for good;
// they are kept by insert_approval, the one way in.
struct Registry {
  // `clock` stamps and expires the entries and times a decision's write; it
  // outlives the registry.
  explicit Registry(core::Clock& clock) : clock(clock) {}

  core::Clock& clock;
  std::mutex mutex;
  ApprovalMap entries;
  // Each owner principal's entries in insertion order: a listing reads its
  // caller's approvals, not the whole map.
  std::unordered_map<std::string, std::vector<ApprovalEntry*>> by_owner;
  // Pending entries by deadline; expiry takes only those due. An entry that
  // became final otherwise is passed over when its deadline comes.
  std::multimap<core::DateTime, ApprovalEntry*> deadlines;
  // The longest a decision line may take to reach an agent child before the
  // decision reports the channel closed; the registry lock is held meanwhile.
  std::chrono::milliseconds decision_write_limit{2000};
};

// A copy of the inserted record, or invalid_frame when the id is present (the
// first entry is kept; the refused one is dropped with its channel, a
// callback uncalled).
std::expected<ApprovalRecord, ApprovalError> insert_approval(Registry& registry, ApprovalEntry entry);

// Pending entries due at or before `now` become expired, their channel
// released.
void expire_approvals(Registry& registry, const core::DateTime& now);

// The principal's approvals of every status, filtered by session id and
// profile when given (exact bytes), oldest first.
std::vector<ApprovalRecord> list_approvals(Registry& registry, std::string_view principal,
                                           std::optional<std::string_view> session_id = std::nullopt,
                                           std::optional<std::string_view> profile = std::nullopt);

// The run's pending approvals become cancelled (even those past their
// deadline); returns copies of the changed records.
std::vector<ApprovalRecord> cancel_pending_approvals(Registry& registry, std::string_view run_id);

bool run_has_pending_approval(Registry& registry, std::string_view run_id);

// The line written to an agent child for a decision, line feed included.
std::string decision_frame(std::string_view approval_id, ApprovalDecision decision, std::string_view profile,
                           std::string_view session_id, std::string_view run_id);

// Checks an operator's decision against the entry and hands it to the
// requester; the record after the call.
std::expected<ApprovalRecord, ApprovalError> apply_approval_decision(
    Registry& registry, std::string_view principal, std::string_view approval_id, std::string_view profile,
    std::string_view session_id, std::string_view run_id, ApprovalDecision decision);

}  // namespace ombrel::approvals
