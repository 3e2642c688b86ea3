#pragma once

// Incremental HMAC-SHA256 (crypto.hpp has the one-shot form), for a message
// signed in pieces that are never held together: a tuple around a large
// body.

#include <memory>
#include <string_view>

#include "core/crypto/crypto.hpp"

namespace ombrel::core {

class HmacSha256 {
 public:
  explicit HmacSha256(std::string_view key);
  ~HmacSha256();
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;

  // Every later message begins with `prefix` (empty: none), absorbed once
  // here: the MAC of update(x) is then the MAC of prefix + x. For many
  // messages that share their first bytes, each hashes only its own rest.
  // A message in progress starts over.
  void set_message_prefix(std::string_view prefix);

  void update(std::string_view data);
  // The MAC over everything given to update() since the start or the last
  // finish(); the next message is then signed under the same key (and
  // prefix), without setting either up again.
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ombrel::core
