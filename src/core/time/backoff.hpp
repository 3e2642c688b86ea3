#pragma once

// The pause between retries of an accept that failed for want of resources
// (descriptors, buffers, memory): the waiting connection keeps the listener
// readable, so retrying at once would spin, and waiting long would leave
// clients hanging once the resources are back.

#include <algorithm>
#include <chrono>

namespace ombrel::core {

class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds kMin{50};
  static constexpr std::chrono::milliseconds kMax{1000};

  // The pause to take now; the next one is twice as long, up to kMax.
  std::chrono::milliseconds next() {
    const auto pause = current_;
    current_ = std::min<std::chrono::milliseconds>(current_ * 2, kMax);
    return pause;
  }
  // After a successful accept.
  void reset() { current_ = kMin; }

 private:
  std::chrono::milliseconds current_ = kMin;
};

}  // namespace ombrel::core
