#pragma once

// A stand-in for the run's activity tracker that remembers every mark, for
// the chat reader tests.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/text.hpp"
#include "runs/launch/launch_records.hpp"

namespace ombrel::test {

class ActivityRecorder : public runs::RunActivityMarks {
 public:
  struct Mark {
    std::uint64_t at = 0;
    std::string label;
    bool weak = false;
  };

  void mark_run_activity(std::uint64_t at, std::string_view label) override {
    marks.push_back({at, std::string(label), false});
    if (at >= last_time) last_time = at;
  }
  void mark_weak_run_activity(std::uint64_t at, std::string_view label) override {
    marks.push_back({at, std::string(label), true});
  }
  void set_native_session_id(std::string_view id) override {
    auto trimmed = core::trim(id);
    if (!trimmed.empty()) session_id = std::string(trimmed);
  }
  std::uint64_t last_activity_time() const override { return last_time; }

  std::vector<Mark> marks;
  std::string session_id;
  std::uint64_t last_time = 0;
};

}  // namespace ombrel::test
