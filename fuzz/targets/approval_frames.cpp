// The approval socket of a command-line run: the input is what the agent
// child writes, read back through the frame reader and decoded against a
// fixed run. Beyond "no crash" it checks that a line the reader cannot frame
// or parse is refused as an invalid frame, and that a frame is either
// refused or within its caps: bound to the run it came from, a lifetime of
// more than nothing and at most an hour, each text non-blank and within its
// character bound, the two fixed choices, and one entry per approval id.

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "approvals/socket/frames.hpp"
#include "core/text/text.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace ombrel;

// The frame's text member as sent, checked against its bound.
void check_text(const nlohmann::json& frame, const char* key, std::size_t limit) {
  auto it = frame.find(key);
  FUZZ_CHECK(it != frame.end() && it->is_string());
  const std::string& text = it->get_ref<const std::string&>();
  FUZZ_CHECK(!core::trim(text).empty());
  FUZZ_CHECK(core::count_scalars(text) <= limit);
}

}  // namespace

OMBREL_FUZZ_TARGET {
  const int fd = ::memfd_create("approval-frames", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  core::UniqueFd file(fd);
  for (std::size_t at = 0; at < size;) {
    const ssize_t n = ::write(fd, data + at, size - at);
    FUZZ_CHECK(n > 0);
    at += static_cast<std::size_t>(n);
  }
  FUZZ_CHECK(::lseek(fd, 0, SEEK_SET) == 0);

  approvals::Registry registry{ombrel::core::real_clock()};
  approvals::ApprovalLaunchContext context;
  context.profile = "work";
  context.session_id = "sess-1";
  context.run_id = "run-1";
  context.owner_principal = "op@example.com";
  context.child_pid = 4242;

  approvals::ApprovalFrameSource source(fd);
  std::set<std::string> accepted_ids;
  for (;;) {
    auto line = approvals::read_frame_line(source);
    if (std::holds_alternative<approvals::FrameEnd>(line)) break;
    if (auto* error = std::get_if<approvals::ApprovalError>(&line)) {
      FUZZ_CHECK(error->kind == approvals::ApprovalErrorKind::invalid_frame);
      continue;
    }
    const auto& frame = std::get<nlohmann::json>(line);
    auto record = approvals::decode_approval_frame(registry, context, frame, nullptr);
    if (!record) {
      const auto kind = record.error().kind;
      FUZZ_CHECK(kind == approvals::ApprovalErrorKind::invalid_frame ||
                 kind == approvals::ApprovalErrorKind::binding_mismatch);
      continue;
    }
    FUZZ_CHECK(record->profile == context.profile && record->session_id == context.session_id &&
               record->run_id == context.run_id && record->child_pid == context.child_pid);
    FUZZ_CHECK(frame.value("profile", "") == context.profile && frame.value("session", "") == context.session_id &&
               frame.value("run", "") == context.run_id);
    const auto created = record->created_at.seconds + std::chrono::nanoseconds(record->created_at.nanos);
    const auto expires = record->expires_at.seconds + std::chrono::nanoseconds(record->expires_at.nanos);
    FUZZ_CHECK(expires > created);
    FUZZ_CHECK(expires - created <= std::chrono::hours(1));
    FUZZ_CHECK(record->created_at.nanos < 1'000'000'000 && record->expires_at.nanos < 1'000'000'000);
    check_text(frame, "approval_id", 256);
    check_text(frame, "label", 512);
    check_text(frame, "description", 2000);
    check_text(frame, "approval_class", 128);
    FUZZ_CHECK(record->approval_id == frame["approval_id"].get<std::string>());
    FUZZ_CHECK(core::is_valid_utf8(record->label) && core::is_valid_utf8(record->description));
    FUZZ_CHECK((record->choices == std::vector<std::string>{"approve", "deny"}));
    FUZZ_CHECK(record->status == approvals::ApprovalStatus::pending);
    FUZZ_CHECK(accepted_ids.insert(record->approval_id).second);
  }
  FUZZ_CHECK(registry.entries.size() == accepted_ids.size());
  return 0;
}
