#include "core/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <utility>

#include "core/diag.hpp"
#include "core/encoding.hpp"
#include "core/hmac_stream.hpp"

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

Result<void> try_random_bytes(std::span<unsigned char> out) {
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

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  auto r = try_random_bytes({reinterpret_cast<unsigned char*>(out.data()), out.size()});
  if (!r) crypto_fatal("secure random generator failed");
  return out;
}

std::string random_token(std::size_t byte_count) { return base64url_encode(random_bytes(byte_count)); }

std::string uuid_v4() {
  std::string b = random_bytes(16);
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  const std::string h = hex_encode(b);
  std::string out;
  out.reserve(36);
  out.append(h, 0, 8).append(1, '-');
  out.append(h, 8, 4).append(1, '-');
  out.append(h, 12, 4).append(1, '-');
  out.append(h, 16, 4).append(1, '-');
  out.append(h, 20, 12);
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

void release_thread_crypto_state() { OPENSSL_thread_stop(); }

}  // namespace ombrel::core
