#pragma once

// Incremental HMAC-SHA256 (crypto.hpp has the one-shot form), for a message
// signed in pieces that are never held together: a tuple around a large
// body.

#include <memory>
#include <string_view>

#include "core/crypto.hpp"

namespace ombrel::core {

class HmacSha256 {
 public:
  explicit HmacSha256(std::string_view key);
  ~HmacSha256();
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;

  void update(std::string_view data);
  // The MAC over everything given to update() since the start or the last
  // finish(); the next message is then signed under the same key, without
  // setting the key up again.
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ombrel::core
