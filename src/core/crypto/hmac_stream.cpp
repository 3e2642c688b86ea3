// The keyed hash on OpenSSL's plain SHA-256 context rather than its MAC
// objects: those copy a digest context (and allocate) twice per message,
// which costs more than the hashing itself for the short signed tuples of
// the broker's frames. The plain context is a value, so the padded key's two
// states are set up once and each message starts from a copy of them.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "core/crypto/hmac_stream.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>

#include "core/diag.hpp"

namespace ombrel::core {

struct HmacSha256::State {
  SHA256_CTX inner;  // after the inner padded key
  SHA256_CTX outer;  // after the outer padded key
  SHA256_CTX start;  // after the inner padded key and the message prefix
  SHA256_CTX message;
};

namespace {

constexpr std::size_t kBlock = 64;

[[noreturn]] void hmac_fatal(const char* what) {
  diag_fatal(std::string("OpenSSL failure: ") + what);
  std::abort();
}

void start_padded(SHA256_CTX& ctx, const std::array<unsigned char, kBlock>& key_block, unsigned char pad) {
  std::array<unsigned char, kBlock> padded{};
  for (std::size_t i = 0; i < kBlock; ++i) padded[i] = key_block[i] ^ pad;
  if (SHA256_Init(&ctx) != 1 || SHA256_Update(&ctx, padded.data(), padded.size()) != 1) hmac_fatal("HMAC-SHA256 init");
  OPENSSL_cleanse(padded.data(), padded.size());
}

}  // namespace

HmacSha256::HmacSha256(std::string_view key) : state_(std::make_unique<State>()) {
  std::array<unsigned char, kBlock> key_block{};
  if (key.size() > kBlock) {
    const Sha256Digest hashed = sha256(key);
    std::memcpy(key_block.data(), hashed.data(), hashed.size());
  } else if (!key.empty()) {
    std::memcpy(key_block.data(), key.data(), key.size());
  }
  start_padded(state_->inner, key_block, 0x36);
  start_padded(state_->outer, key_block, 0x5c);
  OPENSSL_cleanse(key_block.data(), key_block.size());
  state_->start = state_->inner;
  state_->message = state_->inner;
}

HmacSha256::~HmacSha256() { OPENSSL_cleanse(state_.get(), sizeof(State)); }

void HmacSha256::set_message_prefix(std::string_view prefix) {
  state_->start = state_->inner;
  if (SHA256_Update(&state_->start, prefix.data(), prefix.size()) != 1) hmac_fatal("HMAC-SHA256 prefix");
  state_->message = state_->start;
}

void HmacSha256::update(std::string_view data) {
  if (SHA256_Update(&state_->message, data.data(), data.size()) != 1) hmac_fatal("HMAC-SHA256 update");
}

Sha256Digest HmacSha256::finish() {
  Sha256Digest inner{};
  Sha256Digest out{};
  SHA256_CTX outer = state_->outer;
  const bool ok = SHA256_Final(inner.data(), &state_->message) == 1 &&
                  SHA256_Update(&outer, inner.data(), inner.size()) == 1 && SHA256_Final(out.data(), &outer) == 1;
  OPENSSL_cleanse(inner.data(), inner.size());
  OPENSSL_cleanse(&outer, sizeof outer);
  if (!ok) hmac_fatal("HMAC-SHA256");
  state_->message = state_->start;
  return out;
}

}  // namespace ombrel::core
