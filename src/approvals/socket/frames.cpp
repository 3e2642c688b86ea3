#include "approvals/socket/frames.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/runtime/blocking.hpp"
#include "core/diag.hpp"
#include "core/process/spawn.hpp"
#include "core/text/text.hpp"
#include "json/codec.hpp"
#include "redaction/registry.hpp"

namespace ombrel::approvals {

namespace {

// 9999-12-31T23:59:59Z: the last second an RFC 3339 time can show.
constexpr std::int64_t kLastCalendarSecond = 253402300799;
constexpr std::int64_t kMaxApprovalLifetimeNanos = 3600LL * 1'000'000'000LL;

std::unexpected<ApprovalError> refuse(ApprovalErrorKind kind) { return std::unexpected(ApprovalError{kind}); }

const nlohmann::json* member(const nlohmann::json& frame, const char* name) {
  auto it = frame.find(name);
  return it == frame.end() ? nullptr : &*it;
}

bool is_text(const nlohmann::json* v, std::string_view expected) {
  return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == expected;
}

bool exact_choices(const nlohmann::json* v) {
  if (v == nullptr || !v->is_array() || v->size() != 2) return false;
  for (const auto& c : *v) {
    if (!c.is_string()) return false;
  }
  return (*v)[0].get_ref<const std::string&>() == "approve" && (*v)[1].get_ref<const std::string&>() == "deny";
}

// Seconds since the epoch, an integer as is and a fraction to the nearest
// nanosecond.
std::optional<core::DateTime> timestamp(const nlohmann::json* v) {
  if (v == nullptr) return std::nullopt;
  std::int64_t seconds = 0;
  std::int64_t nanos = 0;
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(kLastCalendarSecond)) return std::nullopt;
    seconds = static_cast<std::int64_t>(n);
  } else if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    if (n < 0 || n > kLastCalendarSecond) return std::nullopt;
    seconds = n;
  } else if (v->is_number_float()) {
    const double d = v->get<double>();
    if (!std::isfinite(d) || d < 0 || d >= static_cast<double>(kLastCalendarSecond) + 1) return std::nullopt;
    const double whole = std::floor(d);
    seconds = static_cast<std::int64_t>(whole);
    nanos = std::llround((d - whole) * 1e9);
    if (nanos > 999'999'999) nanos = 999'999'999;
  } else {
    return std::nullopt;
  }
  core::DateTime t;
  t.seconds = std::chrono::sys_seconds(std::chrono::seconds(seconds));
  t.nanos = static_cast<std::uint32_t>(nanos);
  return t;
}

// The text as sent, when it is a string that is not blank, holds no NUL and
// has at most `limit` characters.
std::optional<std::string> bounded_text(const nlohmann::json* v, std::size_t limit) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const auto& s = v->get_ref<const std::string&>();
  if (core::trim(s).empty() || s.find('\0') != std::string::npos || core::count_scalars(s) > limit) {
    return std::nullopt;
  }
  return s;
}

std::string redacted(std::string text) {
  return redaction::redact_owned_text(std::move(text), redaction::PathPolicy::Basename, true).text;
}

}  // namespace

bool PendingApprovalSender::send(ApprovalRecord record) {
  if (!queue_) return false;
  return queue_->try_send(std::move(record)) == core::TrySend::kSent;
}

void PendingApprovalSender::close() {
  if (queue_) {
    queue_->close();
    queue_.reset();
  }
}

PendingApprovalChannel new_approval_channel() {
  auto queue = std::make_shared<PendingApprovalQueue>(std::numeric_limits<std::size_t>::max());
  return PendingApprovalChannel{PendingApprovalSender(queue), queue};
}

ApprovalFrameSource::Read ApprovalFrameSource::read_line(std::string& out, std::size_t max) {
  bool any = false;
  while (out.size() < max) {
    if (pos_ == len_) {
      ssize_t n;
      for (;;) {
        if (wake_ && core::wait_readable(fd_, *wake_) != core::FdReady::readable) return Read::error;
        n = ::read(fd_, buffer_, sizeof buffer_);
        if (n >= 0) break;
        if (errno == EINTR) continue;
        // A readiness that went away before the read: wait again.
        if (wake_ && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        return Read::error;
      }
      if (n == 0) return any ? Read::data : Read::end;
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
    }
    any = true;
    const std::size_t room = std::min(len_ - pos_, max - out.size());
    const char* start = buffer_ + pos_;
    const void* nl = std::memchr(start, '\n', room);
    const std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : room;
    out.append(start, take);
    pos_ += take;
    if (nl) break;
  }
  return Read::data;
}

FrameLine read_frame_line(ApprovalFrameSource& source) {
  std::string line;
  switch (source.read_line(line, kApprovalFrameMaxBytes + 1)) {
    case ApprovalFrameSource::Read::end: return FrameEnd{};
    case ApprovalFrameSource::Read::error: return ApprovalError{ApprovalErrorKind::channel_closed};
    case ApprovalFrameSource::Read::data: break;
  }
  if (line.size() > kApprovalFrameMaxBytes || line.back() != '\n') {
    return ApprovalError{ApprovalErrorKind::invalid_frame};
  }
  auto value = json::parse(line);
  if (!value) return ApprovalError{ApprovalErrorKind::invalid_frame};
  return std::move(*value);
}

std::expected<ApprovalRecord, ApprovalError> decode_approval_frame(Registry& registry,
                                                                  const ApprovalLaunchContext& context,
                                                                  const nlohmann::json& frame,
                                                                  const std::shared_ptr<ApprovalSocket>& writer) {
  if (!frame.is_object()) return refuse(ApprovalErrorKind::invalid_frame);
  const auto* version = member(frame, "version");
  if (!is_text(member(frame, "protocol"), records::kApprovalProtocol) || version == nullptr ||
      !version->is_number_integer() || version->get<std::int64_t>() != 1 ||
      !is_text(member(frame, "type"), "approval.pending") || !exact_choices(member(frame, "choices"))) {
    return refuse(ApprovalErrorKind::invalid_frame);
  }
  const auto created = timestamp(member(frame, "created_at"));
  const auto expires = timestamp(member(frame, "expires_at"));
  if (!created || !expires) return refuse(ApprovalErrorKind::invalid_frame);
  // The whole seconds are bounded before they are scaled: a frame's
  // instants may lie thousands of years apart, and their distance in
  // nanoseconds would not fit.
  const std::int64_t whole_seconds = (expires->seconds - created->seconds).count();
  if (whole_seconds < 0 || whole_seconds > kMaxApprovalLifetimeNanos / 1'000'000'000LL) {
    return refuse(ApprovalErrorKind::invalid_frame);
  }
  const std::int64_t lifetime = whole_seconds * 1'000'000'000LL + (static_cast<std::int64_t>(expires->nanos) -
                                                                   static_cast<std::int64_t>(created->nanos));
  if (lifetime <= 0 || lifetime > kMaxApprovalLifetimeNanos) return refuse(ApprovalErrorKind::invalid_frame);

  if (!is_text(member(frame, "profile"), context.profile) || !is_text(member(frame, "session"), context.session_id) ||
      !is_text(member(frame, "run"), context.run_id)) {
    return refuse(ApprovalErrorKind::binding_mismatch);
  }

  auto approval_id = bounded_text(member(frame, "approval_id"), 256);
  auto label = bounded_text(member(frame, "label"), 512);
  auto description = bounded_text(member(frame, "description"), 2000);
  auto approval_class = bounded_text(member(frame, "approval_class"), 128);
  if (!approval_id || !label || !description || !approval_class) return refuse(ApprovalErrorKind::invalid_frame);

  // Text work happens before the registry lock is taken.
  ApprovalEntry entry;
  auto& record = entry.record;
  record.approval_id = std::move(*approval_id);
  record.profile = context.profile;
  record.session_id = context.session_id;
  record.run_id = context.run_id;
  record.child_pid = context.child_pid;
  record.label = redacted(std::move(*label));
  record.description = redacted(std::move(*description));
  record.choices = {"approve", "deny"};
  record.created_at = *created;
  record.expires_at = *expires;
  record.approval_class = std::move(*approval_class);
  record.status = ApprovalStatus::pending;
  entry.binding = ApprovalBinding{context.profile, context.session_id, context.run_id, context.owner_principal,
                                  context.child_pid};
  entry.channel = ApprovalChannel(writer);
  return insert_approval(registry, std::move(entry));
}

void read_approval_frames(Registry& registry, ApprovalLaunchContext context, const core::DiagOutput& diag,
                          std::shared_ptr<core::WakeSignal> wake) {
  const int dup = ::fcntl(context.socket.get(), F_DUPFD_CLOEXEC, 3);
  if (dup < 0) {
    context.socket.reset();
    context.queue.close();
    return;
  }
  auto writer = std::make_shared<ApprovalSocket>(core::UniqueFd(dup));
  if (wake) {
    // The waits happen in poll, where the wake can end them. The flag is the
    // open socket's, so the decision writer's duplicate shares it; its sends
    // do not wait anyway.
    const int flags = ::fcntl(context.socket.get(), F_GETFL);
    if (flags < 0 || ::fcntl(context.socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
      context.socket.reset();
      writer.reset();
      context.queue.close();
      return;
    }
  }
  ApprovalFrameSource source(context.socket.get(), wake.get());
  for (;;) {
    auto line = read_frame_line(source);
    if (std::holds_alternative<FrameEnd>(line)) break;
    std::optional<ApprovalError> rejected;
    if (auto* error = std::get_if<ApprovalError>(&line)) {
      if (error->kind == ApprovalErrorKind::channel_closed) break;
      rejected = *error;
    } else {
      auto record = decode_approval_frame(registry, context, std::get<nlohmann::json>(line), writer);
      if (!record) {
        rejected = record.error();
      } else {
        context.queue.send(std::move(*record));
        continue;
      }
    }
    diag.line(std::string("[approval-ipc] rejected child frame: ") + std::string(rejected->text()));
    break;
  }
  context.socket.reset();
  writer.reset();
  context.queue.close();
}

std::pair<ApprovalTask, std::shared_ptr<core::Channel<int>>> ApprovalTask::make(
    std::shared_ptr<core::WakeSignal> wake) {
  ApprovalTask task;
  task.done_ = std::make_shared<core::Channel<int>>(0);
  task.wake_ = std::move(wake);
  auto done = task.done_;
  return {std::move(task), std::move(done)};
}

boost::asio::awaitable<void> ApprovalTask::join() {
  if (!done_) co_return;
  auto done = std::move(done_);
  while (co_await done->receive()) {
  }
}

void ApprovalTask::wake() const {
  if (wake_) wake_->raise();
}

ApprovalTask spawn_approval_reader(ApprovalLaunchContext context, std::shared_ptr<Registry> registry,
                                   core::BlockingPool& pool, const core::DiagOutput& diag) {
  auto made = core::WakeSignal::make();
  std::shared_ptr<core::WakeSignal> wake = made ? std::move(*made) : nullptr;
  auto [task, done] = ApprovalTask::make(wake);
  auto shared = std::make_shared<ApprovalLaunchContext>(std::move(context));
  if (!wake) {
    // A reader nobody could end would hold a pool thread for as long as the
    // child kept its end open: the channel is given up instead.
    shared->socket.reset();
    shared->queue.close();
    done->close();
    return std::move(task);
  }
  try {
    pool.submit([registry = std::move(registry), shared, done, wake, diag = &diag] {
      read_approval_frames(*registry, std::move(*shared), *diag, wake);
      done->close();
    });
  } catch (const std::exception&) {
    // No thread to read on: the channel is given up as if the child had
    // closed it at once.
    shared->socket.reset();
    shared->queue.close();
    done->close();
  }
  return std::move(task);
}

core::Result<std::pair<core::UniqueFd, core::UniqueFd>> create_approval_socket_pair(SocketPairFn make_pair) {
  int fds[2] = {-1, -1};
  const int rc = make_pair ? make_pair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds)
                           : ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  if (rc != 0) {
    const int err = errno;
    return core::fail(core::process::os_error_text(err), core::ErrorCode::io, err);
  }
  return std::pair{core::UniqueFd(fds[0]), core::UniqueFd(fds[1])};
}

}  // namespace ombrel::approvals
