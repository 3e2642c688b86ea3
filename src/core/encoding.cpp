#include "core/encoding.hpp"
#include "core/base64_append.hpp"

#include <array>
#include <cstdint>
#include <cstring>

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

void encode_into(std::string& out, std::string_view in, const char* alphabet, const PairTable& pairs, bool pad) {
  const std::size_t n = in.size();
  const std::size_t start = out.size();
  // Written through a pointer into room made once: appending character by
  // character costs a capacity check each.
  out.resize(start + (n + 2) / 3 * 4);
  char* o = out.data() + start;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t i = 0;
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
  out.resize(start + in.size() / 4 * 3 + 2);
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  char* o = out.data() + start;
  std::size_t i = 0;
  const std::size_t whole = in.size() / 4 * 4;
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
