#include "core/text/encoding.hpp"
#include "core/text/base64_append.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ombrel::core {
namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xFF;

using DecodeTable = std::array<std::uint8_t, 256>;

constexpr DecodeTable make_table(const char* alphabet) {
  DecodeTable t{};
  for (auto& v : t) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  return t;
}

constexpr DecodeTable kStdTable = make_table(kStdAlphabet);
constexpr DecodeTable kUrlTable = make_table(kUrlAlphabet);

// Two output characters per 12 input bits: half the lookups of one per
// character.
using PairTable = std::array<std::array<char, 2>, 4096>;

constexpr PairTable make_pairs(const char* alphabet) {
  PairTable t{};
  for (std::size_t v = 0; v < t.size(); ++v) t[v] = {alphabet[v >> 6], alphabet[v & 0x3F]};
  return t;
}

constexpr PairTable kStdPairs = make_pairs(kStdAlphabet);
constexpr PairTable kUrlPairs = make_pairs(kUrlAlphabet);

// The standard alphabet 24 bytes (32 characters) at a time with AVX2 where
// the processor has it: the broker's frames carry every payload in Base64,
// and the table loops below cost more than the signing around them. These
// handle whole blocks only; the table loops do the rest, and any block with
// a character outside the alphabet, so every error keeps its text.
#if defined(__x86_64__)

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// Returns the bytes taken (a multiple of 24); writes 32 characters per 24.
__attribute__((target("avx2"))) std::size_t encode_std_wide(const unsigned char* in, std::size_t n, char* out) {
  // Each 32-bit group gets its three bytes as b1 b0 b2 b1, so that two
  // multiplies move the four sextets into the four bytes.
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0, 2, 1, 4, 3, 5, 4, 7,
                                          6, 8, 7, 10, 9, 11, 10);
  // What to add to a sextet, by its range: A-Z, a-z, 0-9, '+', '/'.
  const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0, 65, 71, -4,
                                           -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  std::size_t i = 0;
  // Each half reads 16 bytes for its 12, so the last block needs 4 more.
  for (; i + 28 <= n; i += 24) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12));
    const __m256i v = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1), spread);
    const __m256i ac =
        _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
    const __m256i bd =
        _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
    const __m256i sextets = _mm256_or_si256(ac, bd);
    __m256i range = _mm256_subs_epu8(sextets, _mm256_set1_epi8(51));
    range = _mm256_sub_epi8(range, _mm256_cmpgt_epi8(sextets, _mm256_set1_epi8(25)));
    const __m256i chars = _mm256_add_epi8(sextets, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
    out += 32;
  }
  return i;
}

// Returns the characters taken (a multiple of 32), stopping before the
// first block that holds a character outside the alphabet; writes 32 bytes
// per 24 decoded, so `out` needs 8 bytes of room past the decoded end.
__attribute__((target("avx2"))) std::size_t decode_std_wide(const unsigned char* in, std::size_t n, char* out) {
  // A character is in the alphabet unless the classes of its low nibble
  // and of its high nibble share a bit.
  const __m256i low_classes =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A,
                       0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i high_classes =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // What to add to a character, by its high nibble ('/' one below its own).
  const __m256i shifts = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                                          -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i slash = _mm256_set1_epi8(0x2F);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10, 9,
                                        8, 14, 13, 12, -1, -1, -1, -1);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    // Masking with 0x2F keeps each index's low nibble and clears its top
    // bit, which is all a byte shuffle reads.
    const __m256i high_nibbles = _mm256_and_si256(_mm256_srli_epi32(text, 4), slash);
    const __m256i low_nibbles = _mm256_and_si256(text, slash);
    const __m256i high = _mm256_shuffle_epi8(high_classes, high_nibbles);
    const __m256i low = _mm256_shuffle_epi8(low_classes, low_nibbles);
    if (!_mm256_testz_si256(low, high)) break;
    const __m256i shift_index = _mm256_add_epi8(_mm256_cmpeq_epi8(text, slash), high_nibbles);
    const __m256i sextets = _mm256_add_epi8(text, _mm256_shuffle_epi8(shifts, shift_index));
    const __m256i pairs = _mm256_maddubs_epi16(sextets, _mm256_set1_epi32(0x01400140));
    const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i bytes =
        _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, pack), _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
    out += 24;
  }
  return i;
}

#endif

void encode_into(std::string& out, std::string_view in, const char* alphabet, const PairTable& pairs, bool pad) {
  const std::size_t n = in.size();
  const std::size_t start = out.size();
  // Written through a pointer into room made once: appending character by
  // character costs a capacity check each.
  out.resize(start + (n + 2) / 3 * 4);
  char* o = out.data() + start;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t i = 0;
#if defined(__x86_64__)
  if (alphabet == kStdAlphabet && n >= 28 && has_avx2()) {
    i = encode_std_wide(p, n, o);
    o += i / 3 * 4;
  }
#endif
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    std::memcpy(o, pairs[v >> 12].data(), 2);
    std::memcpy(o + 2, pairs[v & 0xFFF].data(), 2);
    o += 4;
  }
  const std::size_t rest = n - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{p[i]} << 16;
    o[0] = alphabet[(v >> 18) & 0x3F];
    o[1] = alphabet[(v >> 12) & 0x3F];
    o[2] = '=';
    o[3] = '=';
    o += pad ? 4 : 2;
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
    o[0] = alphabet[(v >> 18) & 0x3F];
    o[1] = alphabet[(v >> 12) & 0x3F];
    o[2] = alphabet[(v >> 6) & 0x3F];
    o[3] = '=';
    o += pad ? 4 : 3;
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
}

std::string encode(std::string_view in, const char* alphabet, const PairTable& pairs, bool pad) {
  std::string out;
  encode_into(out, in, alphabet, pairs, pad);
  return out;
}

// Decodes unpadded data (padding already removed by the caller), appending
// to `out`; on failure `out` is left as it was. Whole groups of four take the
// fast path; a group with a character outside the alphabet, and the last
// partial group, go through the character loop, which names the offending
// offset.
Result<void> decode_into(std::string& out, std::string_view in, const DecodeTable& table, Base64Mode mode) {
  if (in.size() % 4 == 1) return fail("invalid base64: truncated input");
  const std::size_t start = out.size();
  // 8 bytes past the decoded end for the wide path's whole-register writes.
  out.resize(start + in.size() / 4 * 3 + 2 + 8);
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  char* o = out.data() + start;
  std::size_t i = 0;
  const std::size_t whole = in.size() / 4 * 4;
#if defined(__x86_64__)
  if (&table == &kStdTable && whole >= 32 && has_avx2()) {
    i = decode_std_wide(p, whole, o);
    o += i / 4 * 3;
  }
#endif
  for (; i < whole; i += 4) {
    const std::uint32_t a = table[p[i]], b = table[p[i + 1]], c = table[p[i + 2]], d = table[p[i + 3]];
    if (((a | b | c | d) & 0x80) != 0) break;
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>((v >> 8) & 0xFF);
    o[2] = static_cast<char>(v & 0xFF);
    o += 3;
  }
  std::uint32_t acc = 0;
  int bits = 0;
  for (; i < in.size(); ++i) {
    const std::uint8_t v = table[p[i]];
    if (v == kInvalid) {
      out.resize(start);
      return fail(in[i] == '=' ? "invalid base64: misplaced padding"
                               : "invalid base64: unexpected character at offset " + std::to_string(i));
    }
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // 2 or 4 bits are left over after a partial group; they must be zero in the
  // canonical encoding.
  if (mode == Base64Mode::kStrict && bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    out.resize(start);
    return fail("invalid base64: non-zero trailing bits");
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return {};
}

Result<std::string> decode_body(std::string_view in, const DecodeTable& table, Base64Mode mode) {
  std::string out;
  if (auto done = decode_into(out, in, table, mode); !done) return std::unexpected(std::move(done.error()));
  return out;
}

// Splits off trailing '=' and checks that their number fits the data length.
Result<std::string_view> strip_padding(std::string_view text, bool padding_required) {
  std::size_t pads = 0;
  while (pads < text.size() && pads < 3 && text[text.size() - 1 - pads] == '=') ++pads;
  std::string_view body = text.substr(0, text.size() - pads);
  if (pads == 0) {
    if (padding_required && text.size() % 4 != 0) return fail("invalid base64: missing padding");
    return body;
  }
  // With the total a multiple of four, one or two pads always leave a body
  // of 3 or 2 characters in its last group, which is what they complete.
  if (pads > 2 || text.size() % 4 != 0) return fail("invalid base64: bad padding");
  return body;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStdAlphabet, kStdPairs, true); }

void base64_encode_append(std::string& out, std::string_view bytes) {
  encode_into(out, bytes, kStdAlphabet, kStdPairs, true);
}

std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlAlphabet, kUrlPairs, false); }

Result<std::string> base64_decode(std::string_view text, Base64Mode mode) {
  auto body = strip_padding(text, mode == Base64Mode::kStrict);
  if (!body) return std::unexpected(body.error());
  return decode_body(*body, kStdTable, mode);
}

Result<void> base64_decode_append(std::string& out, std::string_view text) {
  auto body = strip_padding(text, true);
  if (!body) return std::unexpected(body.error());
  return decode_into(out, *body, kStdTable, Base64Mode::kStrict);
}

Result<std::string> base64url_decode(std::string_view text, Base64Mode mode) {
  std::string_view body = text;
  if (mode == Base64Mode::kStrict) {
    if (!text.empty() && text.back() == '=') return fail("invalid base64: padding is not allowed");
  } else {
    auto stripped = strip_padding(text, false);
    if (!stripped) return std::unexpected(stripped.error());
    body = *stripped;
  }
  return decode_body(body, kUrlTable, mode);
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0x0F];
  }
  return out;
}

Result<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return fail("invalid hex: odd length");
  std::string out;
  out.resize(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_digit_value(text[2 * i]);
    const int lo = hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return fail("invalid hex: unexpected character at offset " + std::to_string(hi < 0 ? 2 * i : 2 * i + 1));
    }
    out[i] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}

}  // namespace ombrel::core
