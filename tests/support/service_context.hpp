#pragma once

// A service context for tests: a ManualClock (or the real clock, for tests
// that run real children or sockets), the file system in place or one the
// test gives, the process-wide blocking pool, diagnostic lines collected, no
// child recorder unless the test gives one, and no child limit. A file system
// the test gives is installed for the whole process while the context lives
// (ScopedFileSystem), so the file module's calls in any code the test runs go
// through it, not only those of services that read the context's `files`.
// Keep it alive as long as the services built with it.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/blocking.hpp"
#include "core/time/clock.hpp"
#include "core/files/fs.hpp"
#include "core/service_context.hpp"
#include "support/scoped_file_system.hpp"

namespace ombrel::test {

// Keeps every line; thread-safe.
class CollectedDiag final : public core::DiagOutput {
 public:
  void line(std::string_view text) const override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(text);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::string> lines_;
};

class TestServiceContext {
 public:
  enum class Time { manual, real };

  explicit TestServiceContext(Time time = Time::manual, core::FileSystem* files = nullptr)
      : context_{time == Time::manual ? static_cast<core::Clock&>(manual_) : core::real_clock(),
                 files != nullptr ? *files : core::file_system(), core::default_blocking_pool(), diag_, nullptr, nullptr} {
    if (files != nullptr) installed_.emplace(*files);
  }

  TestServiceContext(const TestServiceContext&) = delete;
  TestServiceContext& operator=(const TestServiceContext&) = delete;

  const core::ServiceContext& context() const { return context_; }
  operator const core::ServiceContext&() const { return context_; }
  // Moves the manual clock (a context on the real clock ignores it).
  core::ManualClock& clock() { return manual_; }
  const CollectedDiag& diag() const { return diag_; }

 private:
  core::ManualClock manual_;
  CollectedDiag diag_;
  core::ServiceContext context_;
  std::optional<ScopedFileSystem> installed_;
};

// A context on `clock`, for a test that drives a clock of its own (or runs
// on the real one): the file system in place, the process-wide blocking
// pool and the process's diagnostic writer. The clock must outlive what is
// built with it.
inline core::ServiceContext service_context_on(core::Clock& clock) {
  return {clock, core::file_system(), core::default_blocking_pool(), core::process_diag_output(), nullptr, nullptr};
}

}  // namespace ombrel::test
