#include "brokers/contract/route_match.hpp"

#include "brokers/relayed_route.hpp"
#include "core/text/encoding.hpp"
#include "core/text/text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <iterator>
#include <vector>

namespace ombrel::brokers {

namespace {

// The bytes the scan of a request path stops at: control characters (and
// the lead byte of U+0080..U+009F), escapes and cuts.
constexpr std::array<bool, 256> kPathMarks = [] {
  std::array<bool, 256> marks{};
  for (int b = 0; b < 0x20; ++b) marks[b] = true;
  marks[0x7F] = marks[0xC2] = marks['%'] = marks['/'] = true;
  return marks;
}();

// An unsigned decimal: an optional "+", then one or more ASCII digits, no
// overflow.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (err != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool route_accepts_query(const Route& route, std::string_view query) {
  if (query.empty()) return true;
  const auto& keys = route.query_keys;
  unsigned seen = 0;  // by the key's place in the route's list
  std::string key_scratch;
  std::string value_scratch;
  for (;;) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const std::size_t eq = piece.find('=');
    auto key = percent_decode_view(piece.substr(0, eq), PlusSign::blank, key_scratch);
    auto value = percent_decode_view(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1),
                                     PlusSign::blank, value_scratch);
    if (!key || !value || key->empty()) return false;
    const auto known = std::find(keys.begin(), keys.end(), *key);
    if (known == keys.end()) return false;
    const unsigned bit = 1u << static_cast<unsigned>(known - keys.begin());
    if (seen & bit) return false;
    seen |= bit;
    if (!is_safe_decoded_value(*value) || !query_value_fits_key(*key, *value)) return false;
    if (amp == std::string_view::npos) return true;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

std::optional<std::string> percent_decode_with(std::string_view text, PlusSign plus) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = core::hex_digit_value(text[i + 1]);
      const int lo = core::hex_digit_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus == PlusSign::blank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  if (!core::is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::optional<std::string_view> percent_decode_view(std::string_view text, PlusSign plus, std::string& scratch) {
  bool changes = false;
  bool ascii = true;
  for (const char c : text) {
    changes |= c == '%' || (c == '+' && plus == PlusSign::blank);
    ascii &= static_cast<unsigned char>(c) < 0x80;
  }
  if (!changes) {
    if (!ascii && !core::is_valid_utf8(text)) return std::nullopt;
    return text;
  }
  auto decoded = percent_decode_with(text, plus);
  if (!decoded) return std::nullopt;
  scratch = std::move(*decoded);
  return std::string_view(scratch);
}

std::optional<std::string> percent_decode_component(std::string_view text) {
  return percent_decode_with(text, PlusSign::blank);
}

bool is_safe_decoded_value(std::string_view decoded) {
  if (decoded.empty() || decoded == "." || decoded == "..") return false;
  if (decoded.find_first_of("%/\\") != std::string_view::npos) return false;
  return !core::contains_control(decoded);
}

bool is_safe_path_segment(std::string_view text) {
  std::string scratch;
  auto decoded = percent_decode_view(text, PlusSign::blank, scratch);
  return decoded && is_safe_decoded_value(*decoded);
}

bool query_value_fits_key(std::string_view key, std::string_view value) {
  if (value.empty()) return false;
  if (key == "board" || key == "profile" || key == "agent_id" || key == "session_id") {
    return is_safe_decoded_value(value);
  }
  if (key == "gateway_id" || key == "profile_name") return is_fleet_identifier(value);
  if (key == "after" || key == "since") return parse_decimal(value).has_value();
  if (key == "limit") {
    auto n = parse_decimal(value);
    return n && *n >= 1 && *n <= 1000;
  }
  if (key == "include_archived") return value == "true" || value == "false";
  return false;
}

std::uint64_t piece_head(std::string_view piece) {
  std::uint64_t head = 0;
  std::memcpy(&head, piece.data(), std::min<std::size_t>(piece.size(), sizeof head));
  return head;
}

bool add_path_piece(PathPieces& pieces, std::string_view piece) {
  if (pieces.count == kMaxPathPieces) return false;
  pieces.items[pieces.count] = piece;
  pieces.heads[pieces.count] = piece_head(piece);
  ++pieces.count;
  return true;
}

PathPieces cut_path_pieces(std::string_view path) {
  PathPieces out;
  if (path.empty() || path.front() != '/') return out;
  std::size_t start = 1;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    if (!add_path_piece(out, path.substr(start, slash == std::string_view::npos ? path.npos : slash - start))) {
      out.overflow = true;
      return out;
    }
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

std::uint8_t method_code(std::string_view method) {
  constexpr std::string_view kMethods[] = {"GET", "POST", "PATCH", "PUT", "DELETE"};
  for (std::size_t i = 0; i < std::size(kMethods); ++i) {
    if (method == kMethods[i]) return static_cast<std::uint8_t>(i + 1);
  }
  return 0;
}

std::uint16_t shape_key(std::uint8_t method_code, std::size_t piece_count) {
  return static_cast<std::uint16_t>(method_code << 8 | (piece_count & 0xFF));
}

RowShape shape_of(std::string_view method, std::string_view pattern) {
  RowShape shape;
  const PathPieces pieces = cut_path_pieces(pattern);
  std::copy_n(pieces.items.begin(), pieces.count, shape.pieces.begin());
  std::copy_n(pieces.heads.begin(), pieces.count, shape.heads.begin());
  for (std::size_t i = 0; i < pieces.count; ++i) {
    if (pieces.items[i].starts_with(':')) shape.parameters |= 1u << i;
  }
  // A pattern that does not cut cleanly gets a key no request has.
  shape.key = pieces.count == 0 || pieces.overflow ? 0 : shape_key(method_code(method), pieces.count);
  return shape;
}

void RowShapes::add(std::string_view method, std::string_view pattern) {
  // The contract has 84 rows; a longer list would be a broken build.
  if (shapes.size() == kMaxRows) std::abort();
  shapes.push_back(shape_of(method, pattern));
  keys[shapes.size() - 1] = shapes.back().key;
}

namespace {

// Byte-for-byte equality of a row's piece and a request's, settling most
// pieces on their length and first eight bytes.
bool same_piece(const RowShape& shape, const PathPieces& request, std::size_t i) {
  const std::string_view a = shape.pieces[i];
  const std::string_view b = request.items[i];
  if (a.size() != b.size() || shape.heads[i] != request.heads[i]) return false;
  return a.size() <= sizeof(std::uint64_t) || a.substr(8) == b.substr(8);
}

}  // namespace

bool shape_takes(const RowShape& shape, const PathPieces& request, bool (*parameter_ok)(std::string_view)) {
  // Literal pieces first, from the last: rows of one length share their
  // leading pieces ("api"), so the later ones tell them apart.
  for (std::size_t i = request.count; i-- > 0;) {
    if (!(shape.parameters & (1u << i)) && !same_piece(shape, request, i)) return false;
  }
  for (std::size_t i = 0; i < request.count; ++i) {
    if ((shape.parameters & (1u << i)) && !parameter_ok(request.items[i])) return false;
  }
  return true;
}

std::array<std::uint64_t, 2> RowShapes::with_key(std::uint16_t key) const {
  std::array<std::uint64_t, 2> rows{};
#if defined(__SSE2__)
  // Sixteen keys per step: two 8-lane compares packed into one byte mask.
  const __m128i wanted = _mm_set1_epi16(static_cast<short>(key));
  for (std::size_t i = 0; i < kMaxRows; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys.data() + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys.data() + i + 8));
    const __m128i equal = _mm_packs_epi16(_mm_cmpeq_epi16(a, wanted), _mm_cmpeq_epi16(b, wanted));
    const auto bits = static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(equal)));
    rows[i / 64] |= bits << (i % 64);
  }
#else
  for (std::size_t i = 0; i < kMaxRows; ++i) rows[i / 64] |= static_cast<std::uint64_t>(keys[i] == key) << (i % 64);
#endif
  return rows;
}

const Route* match_contract_route(std::string_view method, std::string_view target) {
  const std::size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  if (path.empty()) path = "/";
  const std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  // Every pattern begins with "/", so a path that does not matches no row.
  if (path.front() != '/') return nullptr;
  // One pass over the path: control characters, escapes and the cuts.
  PathPieces request;
  bool escaped = false;
  std::size_t start = 1;
  for (std::size_t i = 1; i <= path.size(); ++i) {
    while (i < path.size() && !kPathMarks[static_cast<unsigned char>(path[i])]) ++i;
    const auto b = i < path.size() ? static_cast<unsigned char>(path[i]) : '/';
    if (b < 0x20 || b == 0x7F) return nullptr;
    // U+0080..U+009F are C2 80..C2 9F.
    if (b == 0xC2 && i + 1 < path.size() && static_cast<unsigned char>(path[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(path[i + 1]) >= 0x80) {
      return nullptr;
    }
    if (b == '%') escaped = true;
    if (b != '/') continue;
    if (!add_path_piece(request, path.substr(start, i - start))) return nullptr;
    start = i + 1;
  }
  if (escaped) {
    for (std::size_t i = 0; i < request.count; ++i) {
      if (!request.items[i].empty() && !is_safe_path_segment(request.items[i])) return nullptr;
    }
  }
  static const RowShapes rows = [] {
    RowShapes out;
    for (const Route& route : account_contract().routes) out.add(route.method, route.path);
    return out;
  }();
  const std::uint16_t key = shape_key(method_code(method), request.count);
  const auto& routes = account_contract().routes;
  const auto candidates = rows.with_key(key);
  for (std::size_t word = 0; word < candidates.size(); ++word) {
    for (std::uint64_t bits = candidates[word]; bits != 0; bits &= bits - 1) {
      const std::size_t i = word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
      if (!shape_takes(rows.shapes[i], request, &is_safe_path_segment)) continue;
      if (route_accepts_query(routes[i], query)) return &routes[i];
    }
  }
  return nullptr;
}

}  // namespace ombrel::brokers
