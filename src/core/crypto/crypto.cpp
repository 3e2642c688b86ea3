#include "core/crypto/crypto.hpp"

#include <pthread.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/diag.hpp"
#include "core/text/encoding.hpp"
#include "core/crypto/hmac_stream.hpp"

namespace ombrel::core {
namespace {

[[noreturn]] void crypto_fatal(const char* what) {
  diag_fatal(std::string("OpenSSL failure: ") + what);
  std::abort();
}

// Fetched once: implicit fetching through EVP_sha256() looks the algorithm
// up again on every init, which costs more than hashing a short message.
const EVP_MD* sha256_md() {
  static const EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) crypto_fatal("SHA256 is unavailable");
    return fetched;
  }();
  return md;
}

}  // namespace

Sha256Digest sha256(std::string_view data) {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, sha256_md(), nullptr) != 1 || len != out.size()) {
    crypto_fatal("SHA-256 digest");
  }
  return out;
}

std::string sha256_hex(std::string_view data) { return hex_encode(digest_bytes(sha256(data))); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, sha256_md(), nullptr) != 1) crypto_fatal("SHA-256 init");
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Sha256::update(std::string_view data) {
  if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) crypto_fatal("SHA-256 update");
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || len != out.size()) crypto_fatal("SHA-256 final");
  if (EVP_DigestInit_ex(ctx_, sha256_md(), nullptr) != 1) crypto_fatal("SHA-256 init");
  return out;
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view data) {
  // The hash rounds directly: an EVP_MAC context fetches its digest again on
  // every key set-up, which costs more than the MAC of a short message (a
  // session cookie is checked on every request).
  HmacSha256 mac(key);
  mac.update(data);
  return mac.finish();
}

void wipe_secret(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    // Do the same amount of work as an equal-length comparison would, so the
    // early return says nothing beyond the lengths.
    (void)CRYPTO_memcmp(a.data(), a.data(), a.size());
    return false;
  }
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

Result<void> fill_from_generator(std::span<unsigned char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t chunk = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
      return fail("secure random generator failed");
    }
    done += chunk;
  }
  return {};
}

// Each call into the generator costs about as much as a few hundred bytes of
// its output (locks, the fork check, parameter handling), and most callers
// want 16 or 32 bytes: identifiers, nonces. So each thread draws a block at a
// time and hands small requests out of it. A byte leaves the block once:
// it is wiped as it is handed out. A forked child starts with an empty block,
// so it never repeats what its parent hands out.
struct RandomReserve {
  static constexpr std::size_t kBlock = 512;
  static constexpr std::size_t kLargest = 64;  // larger requests go to the generator
  std::array<unsigned char, kBlock> bytes;
  std::size_t next = kBlock;  // bytes before it are spent (and wiped)

  void discard() {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    next = kBlock;
  }
};

thread_local RandomReserve t_reserve;

void forget_reserve_in_child() { t_reserve.discard(); }

void watch_forks() {
  static const bool registered = [] { return ::pthread_atfork(nullptr, nullptr, forget_reserve_in_child) == 0; }();
  if (!registered) crypto_fatal("cannot register the random reserve's fork handler");
}

}  // namespace

Result<void> try_random_bytes(std::span<unsigned char> out) {
  if (out.size() > RandomReserve::kLargest) return fill_from_generator(out);
  watch_forks();
  RandomReserve& reserve = t_reserve;
  if (RandomReserve::kBlock - reserve.next < out.size()) {
    if (auto filled = fill_from_generator(reserve.bytes); !filled) {
      reserve.discard();
      return filled;
    }
    reserve.next = 0;
  }
  std::memcpy(out.data(), reserve.bytes.data() + reserve.next, out.size());
  OPENSSL_cleanse(reserve.bytes.data() + reserve.next, out.size());
  reserve.next += out.size();
  return {};
}

std::size_t detail::random_reserve_left() { return RandomReserve::kBlock - t_reserve.next; }

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  auto r = try_random_bytes({reinterpret_cast<unsigned char*>(out.data()), out.size()});
  if (!r) crypto_fatal("secure random generator failed");
  return out;
}

std::string random_token(std::size_t byte_count) { return base64url_encode(random_bytes(byte_count)); }

std::string uuid_v4() {
  std::array<unsigned char, 16> b{};
  if (!try_random_bytes(b)) crypto_fatal("secure random generator failed");
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  std::size_t at = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;  // the hyphens stay
    out[at++] = kHex[b[i] >> 4];
    out[at++] = kHex[b[i] & 0x0F];
  }
  return out;
}

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all_hex(std::string_view text) {
  for (const char c : text) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

bool is_hyphenated_uuid(std::string_view t) {
  if (t.size() != 36) return false;
  for (const std::size_t dash : {8, 13, 18, 23}) {
    if (t[dash] != '-') return false;
  }
  return all_hex(t.substr(0, 8)) && all_hex(t.substr(9, 4)) && all_hex(t.substr(14, 4)) &&
         all_hex(t.substr(19, 4)) && all_hex(t.substr(24));
}

}  // namespace

bool is_uuid_text(std::string_view text) {
  if (text.size() == 32) return all_hex(text);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return is_hyphenated_uuid(text.substr(1, 36));
  if (text.starts_with("urn:uuid:")) return is_hyphenated_uuid(text.substr(9));
  return is_hyphenated_uuid(text);
}

void release_thread_crypto_state() {
  t_reserve.discard();
  OPENSSL_thread_stop();
}

}  // namespace ombrel::core
