#pragma once

// Thin wrappers over OpenSSL 3: SHA-256, HMAC-SHA256, constant-time
// comparison, secure random bytes and the identifiers built from them.

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace ombrel::core {

inline constexpr std::size_t kSha256Size = 32;
using Sha256Digest = std::array<unsigned char, kSha256Size>;

// The digest's bytes as a string_view, for hex_encode and friends.
inline std::string_view digest_bytes(const Sha256Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

Sha256Digest sha256(std::string_view data);
// Lower-case hex of the SHA-256 of `data`.
std::string sha256_hex(std::string_view data);

// Incremental SHA-256 for data that arrives in pieces (files, streams).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  // Returns the digest and resets the hasher for a new message.
  Sha256Digest finish();

 private:
  EVP_MD_CTX* ctx_;
};

Sha256Digest hmac_sha256(std::string_view key, std::string_view data);

// Compares secrets without a timing signal about where they differ. Texts of
// different lengths are unequal; the time then depends only on the length of
// `a`, never on the contents of either.
bool constant_time_equals(std::string_view a, std::string_view b);

// Overwrites the bytes of a secret in place (in a way the compiler cannot
// drop as a dead store), before the memory holding it is given back.
void wipe_secret(std::string& secret);

// Fills `out` from OpenSSL's CSPRNG (small requests through a per-thread
// block of its output).
Result<void> try_random_bytes(std::span<unsigned char> out);

namespace detail {
// How many bytes of the calling thread's block are still to be handed out.
std::size_t random_reserve_left();
}  // namespace detail

// `count` random bytes. A failing CSPRNG is not something to carry on
// without (tokens and identifiers would be guessable), so this writes a
// "[FATAL] " line and aborts instead of returning weak bytes.
std::string random_bytes(std::size_t count);

// URL-safe unpadded Base64 of `byte_count` random bytes.
std::string random_token(std::size_t byte_count = 32);

// Frees the calling thread's cryptographic library state (its random
// generators) now. A detached thread calls it last: the library would
// otherwise free it only during the thread's exit, which may still be under
// way when the process ends.
void release_thread_crypto_state();

// A random (version 4, RFC 9562 variant) UUID, lower-case and hyphenated.
std::string uuid_v4();

// Whether `text` is a UUID in one of its usual text forms: 32 hex digits,
// hyphenated 8-4-4-4-12, that form in braces, or it after "urn:uuid:". Hex
// digits in either case; any version and variant.
bool is_uuid_text(std::string_view text);

}  // namespace ombrel::core
