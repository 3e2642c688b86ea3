#pragma once

// Byte-level helpers shared by the reader and the writer (hot paths, so kept
// inline and free of the general text helpers' bookkeeping).

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ombrel::json::detail {

// Length of the well-formed UTF-8 sequence starting at p (lead byte >= 0x80),
// or 0 when it is ill-formed; then `bad` is the length of its maximal
// ill-formed subpart (at least 1).
inline std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end, std::size_t& bad) {
  auto in = [&](std::size_t i, unsigned char lo, unsigned char hi) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) {
    if (in(1, 0x80, 0xBF)) return 2;
    bad = 1;
    return 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    if (!in(1, lo, hi)) {
      bad = 1;
      return 0;
    }
    if (!in(2, 0x80, 0xBF)) {
      bad = 2;
      return 0;
    }
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    if (!in(1, lo, hi)) {
      bad = 1;
      return 0;
    }
    if (!in(2, 0x80, 0xBF)) {
      bad = 2;
      return 0;
    }
    if (!in(3, 0x80, 0xBF)) {
      bad = 3;
      return 0;
    }
    return 4;
  }
  bad = 1;
  return 0;
}

// First byte in [p, end) that is a quote, a backslash, a control character
// or non-ASCII; `end` when there is none. Sixteen bytes at a time where the
// processor has SSE2 (every x86-64), then eight at a time: long texts such as
// Base64 payloads are mostly plain, so the scan is most of their cost.
inline const char* find_special(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Compared as signed bytes, control characters and non-ASCII bytes
    // (0x80 and up, negative) are both below a space.
    const __m128i hits = _mm_or_si128(_mm_cmplt_epi8(v, space),
                                      _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (const int mask = _mm_movemask_epi8(hits)) return p + std::countr_zero(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  while (end - p >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    std::uint64_t quote = v ^ (kOnes * '"');
    std::uint64_t slash = v ^ (kOnes * '\\');
    // A byte is flagged when it is < 0x20, a quote, a backslash or >= 0x80.
    // Borrows only run upward from a byte that is itself flagged, so the
    // lowest flag is exact.
    std::uint64_t hits = ((v - kOnes * 0x20) & ~v) | ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | v;
    hits &= kHigh;
    if (hits) return p + (std::countr_zero(hits) >> 3);
    p += 8;
  }
  while (p < end) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return p;
    ++p;
  }
  return end;
}

}  // namespace ombrel::json::detail
