#include "http/url/whatwg_url.hpp"

#include "core/text/text.hpp"

#include <cstddef>
#include <utility>

namespace ombrel::http {
namespace {

constexpr int kEof = -1;

// ---- percent-encode sets -------------------------------------------------
// Each set includes the previous one, as the standard defines them. Bytes
// >= 0x80 are always encoded, which encodes a non-ASCII code point as the
// percent-encoding of each of its UTF-8 bytes.

bool in_c0_control_set(unsigned char b) { return b < 0x20 || b > 0x7E; }

bool in_fragment_set(unsigned char b) {
  return in_c0_control_set(b) || b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
}

bool in_query_set(unsigned char b) {
  return in_c0_control_set(b) || b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
}

bool in_special_query_set(unsigned char b) { return in_query_set(b) || b == '\''; }

bool in_path_set(unsigned char b) {
  return in_query_set(b) || b == '?' || b == '`' || b == '{' || b == '}';
}

bool in_userinfo_set(unsigned char b) {
  return in_path_set(b) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' ||
         (b >= '[' && b <= '^') || b == '|';
}

template <class InSet>
void append_encoded(std::string& out, unsigned char b, InSet in_set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_set(b)) {
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  } else {
    out.push_back(static_cast<char>(b));
  }
}

template <class InSet>
void append_encoded(std::string& out, std::string_view text, InSet in_set) {
  for (char ch : text) append_encoded(out, static_cast<unsigned char>(ch), in_set);
}

// ---- small predicates ----------------------------------------------------

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(int c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(int c) {
  if (is_ascii_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

bool is_forbidden_host_byte(unsigned char b) {
  switch (b) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_byte(unsigned char b) {
  return is_forbidden_host_byte(b) || b < 0x20 || b == '%' || b == 0x7F;
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}

bool is_single_dot_segment(std::string_view s) { return s == "." || core::ascii_iequals(s, "%2e"); }

bool is_double_dot_segment(std::string_view s) {
  return s == ".." || core::ascii_iequals(s, ".%2e") || core::ascii_iequals(s, "%2e.") ||
         core::ascii_iequals(s, "%2e%2e");
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_ascii_hex(static_cast<unsigned char>(in[i + 1])) &&
        is_ascii_hex(static_cast<unsigned char>(in[i + 2]))) {
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(in[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(in[i + 2]))));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// ---- IPv4 ----------------------------------------------------------------

// Values are capped just above 2^32 so that overlong input cannot overflow
// and still fails every range check.
constexpr std::uint64_t kIpv4NumberCap = (std::uint64_t{1} << 32) + 1;

std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  for (char ch : input) {
    const int c = static_cast<unsigned char>(ch);
    int digit;
    if (radix == 16 && is_ascii_hex(c)) digit = hex_value(c);
    else if (radix == 10 && is_ascii_digit(c)) digit = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    else return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    if (value > kIpv4NumberCap) value = kIpv4NumberCap;
  }
  return value;
}

std::vector<std::string_view> split_on_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view input) {
  auto parts = split_on_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (char ch : last) all_digits = all_digits && is_ascii_digit(static_cast<unsigned char>(ch));
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4_host(std::string_view input) {
  auto parts = split_on_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

// ---- hosts ---------------------------------------------------------------

std::optional<UrlHost> parse_opaque_host(std::string_view input) {
  for (char ch : input) {
    if (is_forbidden_host_byte(static_cast<unsigned char>(ch))) return std::nullopt;
  }
  UrlHost host;
  if (input.empty()) return host;
  host.kind = UrlHostKind::kOpaque;
  append_encoded(host.name, input, in_c0_control_set);
  return host;
}

// Domain to ASCII for the ASCII case, where UTS #46 processing reduces to
// lower-casing. Everything that would need the Unicode tables is refused (see
// the header).
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  for (char ch : domain) {
    if (static_cast<unsigned char>(ch) >= 0x80) return std::nullopt;
  }
  std::string ascii = core::ascii_lower(domain);
  for (std::string_view label : split_on_dots(ascii)) {
    if (label.starts_with("xn--")) return std::nullopt;
  }
  if (ascii.empty()) return std::nullopt;
  for (char ch : ascii) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(ch))) return std::nullopt;
  }
  return ascii;
}

std::optional<UrlHost> parse_host(std::string_view input, bool is_opaque) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return std::nullopt;
    auto pieces = parse_ipv6_address(input.substr(1, input.size() - 2));
    if (!pieces) return std::nullopt;
    UrlHost host;
    host.kind = UrlHostKind::kIpv6;
    host.ipv6 = *pieces;
    return host;
  }
  if (is_opaque) return parse_opaque_host(input);
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return std::nullopt;
  UrlHost host;
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4_host(*ascii);
    if (!v4) return std::nullopt;
    host.kind = UrlHostKind::kIpv4;
    host.ipv4 = *v4;
    return host;
  }
  host.kind = UrlHostKind::kDomain;
  host.name = std::move(*ascii);
  return host;
}

// ---- the parser state machine ------------------------------------------

enum class State {
  kSchemeStart,
  kScheme,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kPathOrAuthority,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kRelative,
  kRelativeSlash,
};

// Leading and trailing C0 controls and spaces go; tabs and newlines go
// wherever they are.
std::string preprocess(std::string_view input) {
  std::size_t begin = 0;
  std::size_t end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    const char ch = input[i];
    if (ch != '\t' && ch != '\n' && ch != '\r') out.push_back(ch);
  }
  return out;
}

// Two code points that are a Windows drive letter, then the end or one of
// "/", "\\", "?" and "#".
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

void shorten_path(WhatwgUrl& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

class Parser {
 public:
  Parser(std::string input, const WhatwgUrl* base) : in_(std::move(input)), base_(base) {}

  std::optional<WhatwgUrl> run() {
    // States step back by decrementing `pointer_`. The machine runs once more
    // at the end of input, and again whenever a state steps back from there.
    for (;; ++pointer_) {
      if (!step(at(pointer_))) return std::nullopt;
      if (pointer_ >= static_cast<std::ptrdiff_t>(in_.size())) break;
    }
    return std::move(url_);
  }

 private:
  int at(std::ptrdiff_t i) const {
    if (i < 0 || i >= static_cast<std::ptrdiff_t>(in_.size())) return kEof;
    return static_cast<unsigned char>(in_[static_cast<std::size_t>(i)]);
  }
  std::string_view remaining() const {
    const auto next = static_cast<std::size_t>(pointer_ + 1);
    return next >= in_.size() ? std::string_view{} : std::string_view(in_).substr(next);
  }
  bool is_path_end(int c) const { return c == kEof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\'); }

  // One state transition for code point `c`; false means the URL is invalid.
  bool step(int c) {
    switch (state_) {
      case State::kSchemeStart:
        if (is_ascii_alpha(c)) {
          buffer_.push_back(core::ascii_lower(static_cast<char>(c)));
          state_ = State::kScheme;
          return true;
        }
        state_ = State::kNoScheme;
        --pointer_;
        return true;

      case State::kScheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer_.push_back(core::ascii_lower(static_cast<char>(c)));
          return true;
        }
        if (c != ':') {
          // Not a scheme after all: start over as a relative reference.
          buffer_.clear();
          state_ = State::kNoScheme;
          pointer_ = -1;
          return true;
        }
        url_.scheme = std::move(buffer_);
        buffer_.clear();
        special_ = is_special_scheme(url_.scheme);
        if (url_.scheme == "file") {
          state_ = State::kFile;
        } else if (special_ && base_ && base_->scheme == url_.scheme) {
          state_ = State::kSpecialRelativeOrAuthority;
        } else if (special_) {
          state_ = State::kSpecialAuthoritySlashes;
        } else if (remaining().starts_with('/')) {
          state_ = State::kPathOrAuthority;
          ++pointer_;
        } else {
          url_.has_opaque_path = true;
          url_.path.assign(1, std::string());
          state_ = State::kOpaquePath;
        }
        return true;

      case State::kNoScheme:
        return no_scheme(c);

      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && remaining().starts_with('/')) {
          state_ = State::kSpecialAuthorityIgnoreSlashes;
          ++pointer_;
        } else {
          state_ = State::kRelative;
          --pointer_;
        }
        return true;

      case State::kRelative:
        return relative(c);

      case State::kRelativeSlash:
        if (special_ && (c == '/' || c == '\\')) {
          state_ = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state_ = State::kAuthority;
        } else {
          copy_base_authority();
          state_ = State::kPath;
          --pointer_;
        }
        return true;

      case State::kSpecialAuthoritySlashes:
        state_ = State::kSpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining().starts_with('/')) ++pointer_;
        else --pointer_;
        return true;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state_ = State::kAuthority;
          --pointer_;
        }
        return true;

      case State::kPathOrAuthority:
        if (c == '/') {
          state_ = State::kAuthority;
        } else {
          state_ = State::kPath;
          --pointer_;
        }
        return true;

      case State::kAuthority:
        if (c == '@') {
          if (at_sign_seen_) buffer_.insert(0, "%40");
          at_sign_seen_ = true;
          for (char ch : buffer_) {
            if (ch == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            append_encoded(password_token_seen_ ? url_.password : url_.username, static_cast<unsigned char>(ch),
                           in_userinfo_set);
          }
          buffer_.clear();
          return true;
        }
        if (is_path_end(c)) {
          if (at_sign_seen_ && buffer_.empty()) return false;
          pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state_ = State::kHost;
          return true;
        }
        buffer_.push_back(static_cast<char>(c));
        return true;

      case State::kHost:
        if (c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return false;
          if (!take_host()) return false;
          state_ = State::kPort;
          return true;
        }
        if (is_path_end(c)) {
          --pointer_;
          if (special_ && buffer_.empty()) return false;
          if (!take_host()) return false;
          state_ = State::kPathStart;
          return true;
        }
        if (c == '[') inside_brackets_ = true;
        if (c == ']') inside_brackets_ = false;
        buffer_.push_back(static_cast<char>(c));
        return true;

      case State::kPort:
        if (is_ascii_digit(c)) {
          if (port_ <= 0xFFFF) port_ = port_ * 10 + static_cast<std::uint32_t>(c - '0');
          buffer_.push_back(static_cast<char>(c));
          return true;
        }
        if (is_path_end(c)) {
          if (!buffer_.empty()) {
            if (port_ > 0xFFFF) return false;
            const auto port = static_cast<std::uint16_t>(port_);
            if (default_port(url_.scheme) != port) url_.port = port;
            buffer_.clear();
          }
          state_ = State::kPathStart;
          --pointer_;
          return true;
        }
        return false;

      case State::kFile:
        return file(c);

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state_ = State::kFileHost;
        } else {
          if (base_ && base_->scheme == "file") {
            url_.host = base_->host;
            if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path.empty() &&
                is_normalized_windows_drive_letter(base_->path[0])) {
              url_.path.push_back(base_->path[0]);
            }
          }
          state_ = State::kPath;
          --pointer_;
        }
        return true;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer_;
          if (is_windows_drive_letter(buffer_)) {
            // "file://C:/x": the drive letter is the path's first segment,
            // not a host; the buffer carries over into the path state.
            state_ = State::kPath;
          } else if (buffer_.empty()) {
            url_.host = UrlHost{};
            state_ = State::kPathStart;
          } else {
            auto host = parse_host(buffer_, false);
            if (!host) return false;
            if (host->kind == UrlHostKind::kDomain && host->name == "localhost") host = UrlHost{};
            url_.host = std::move(*host);
            buffer_.clear();
            state_ = State::kPathStart;
          }
          return true;
        }
        buffer_.push_back(static_cast<char>(c));
        return true;

      case State::kPathStart:
        if (special_) {
          state_ = State::kPath;
          if (c != '/' && c != '\\') --pointer_;
        } else if (c == '?') {
          url_.query.emplace();
          state_ = State::kQuery;
        } else if (c == '#') {
          url_.fragment.emplace();
          state_ = State::kFragment;
        } else if (c != kEof) {
          state_ = State::kPath;
          if (c != '/') --pointer_;
        }
        return true;

      case State::kPath:
        if (c == kEof || c == '/' || (special_ && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special_ && c == '\\');
          if (is_double_dot_segment(buffer_)) {
            shorten_path(url_);
            if (!slash) url_.path.emplace_back();
          } else if (is_single_dot_segment(buffer_)) {
            if (!slash) url_.path.emplace_back();
          } else {
            if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
            url_.path.push_back(std::move(buffer_));
          }
          buffer_.clear();
          if (c == '?') {
            url_.query.emplace();
            state_ = State::kQuery;
          } else if (c == '#') {
            url_.fragment.emplace();
            state_ = State::kFragment;
          }
          return true;
        }
        append_encoded(buffer_, static_cast<unsigned char>(c), in_path_set);
        return true;

      case State::kOpaquePath:
        if (c == '?') {
          url_.query.emplace();
          state_ = State::kQuery;
        } else if (c == '#') {
          url_.fragment.emplace();
          state_ = State::kFragment;
        } else if (c != kEof) {
          append_encoded(url_.path[0], static_cast<unsigned char>(c), in_c0_control_set);
        }
        return true;

      case State::kQuery:
        if (c == '#' || c == kEof) {
          append_encoded(*url_.query, buffer_, special_ ? in_special_query_set : in_query_set);
          buffer_.clear();
          if (c == '#') {
            url_.fragment.emplace();
            state_ = State::kFragment;
          }
          return true;
        }
        buffer_.push_back(static_cast<char>(c));
        return true;

      case State::kFragment:
        if (c != kEof) append_encoded(*url_.fragment, static_cast<unsigned char>(c), in_fragment_set);
        return true;
    }
    return false;
  }

  std::string_view from_pointer() const {
    const auto at = static_cast<std::size_t>(pointer_ < 0 ? 0 : pointer_);
    return at >= in_.size() ? std::string_view{} : std::string_view(in_).substr(at);
  }

  void copy_base_authority() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }

  // After a query or fragment marker of a reference that keeps the base's path.
  void enter_query_or_fragment(int c) {
    if (c == '?') {
      url_.query.emplace();
      state_ = State::kQuery;
    } else {
      url_.fragment.emplace();
      state_ = State::kFragment;
    }
  }

  bool no_scheme(int c) {
    if (!base_ || (base_->has_opaque_path && c != '#')) return false;
    special_ = base_->is_special();
    if (base_->has_opaque_path) {
      url_.scheme = base_->scheme;
      url_.has_opaque_path = true;
      url_.path = base_->path;
      url_.query = base_->query;
      url_.fragment.emplace();
      state_ = State::kFragment;
      return true;
    }
    state_ = base_->scheme == "file" ? State::kFile : State::kRelative;
    --pointer_;
    return true;
  }

  bool relative(int c) {
    url_.scheme = base_->scheme;
    special_ = is_special_scheme(url_.scheme);
    if (c == '/' || (special_ && c == '\\')) {
      state_ = State::kRelativeSlash;
      return true;
    }
    copy_base_authority();
    url_.path = base_->path;
    url_.query = base_->query;
    if (c == '?' || c == '#') {
      enter_query_or_fragment(c);
    } else if (c != kEof) {
      url_.query.reset();
      shorten_path(url_);
      state_ = State::kPath;
      --pointer_;
    }
    return true;
  }

  bool file(int c) {
    url_.scheme = "file";
    special_ = true;
    url_.host = UrlHost{};
    if (c == '/' || c == '\\') {
      state_ = State::kFileSlash;
      return true;
    }
    if (base_ && base_->scheme == "file") {
      url_.host = base_->host;
      url_.path = base_->path;
      url_.query = base_->query;
      if (c == '?' || c == '#') {
        enter_query_or_fragment(c);
        return true;
      }
      if (c != kEof) {
        url_.query.reset();
        if (!starts_with_windows_drive_letter(from_pointer())) shorten_path(url_);
        else url_.path.clear();
      } else {
        return true;
      }
    }
    state_ = State::kPath;
    --pointer_;
    return true;
  }

  bool take_host() {
    auto host = parse_host(buffer_, !special_);
    if (!host) return false;
    url_.host = std::move(*host);
    buffer_.clear();
    return true;
  }

  std::string in_;
  const WhatwgUrl* base_ = nullptr;
  std::ptrdiff_t pointer_ = 0;
  State state_ = State::kSchemeStart;
  std::string buffer_;
  WhatwgUrl url_;
  bool special_ = false;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  std::uint32_t port_ = 0;
};

}  // namespace

// ---- public functions ----------------------------------------------------

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<Ipv6Pieces> parse_ipv6_address(std::string_view text) {
  Ipv6Pieces address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < text.size() ? static_cast<unsigned char>(text[i]) : kEof; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece_index;
  }
  while (at(p) != kEof) {
    if (piece_index == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // Dotted IPv4 tail: four decimal numbers without leading zeros fill
      // the last two pieces.
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return std::nullopt;
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          const unsigned number = static_cast<unsigned>(at(p) - '0');
          if (!ipv4_piece) ipv4_piece = number;
          else if (*ipv4_piece == 0) return std::nullopt;
          else ipv4_piece = *ipv4_piece * 10 + number;
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6_address(const Ipv6Pieces& pieces) {
  // The first longest run of at least two zero pieces is compressed.
  std::size_t best_start = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && pieces[i] == 0) continue;
    ignore_zero = false;
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (pieces[i] >> shift) & 0xF;
      if (nibble != 0 || started || shift == 0) {
        out.push_back(kHex[nibble]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  return out;
}

std::string serialize_ipv4_address(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out.push_back('.');
  }
  return out;
}

std::string UrlHost::serialize() const {
  switch (kind) {
    case UrlHostKind::kIpv4:
      return serialize_ipv4_address(ipv4);
    case UrlHostKind::kIpv6:
      return "[" + serialize_ipv6_address(ipv6) + "]";
    case UrlHostKind::kDomain:
    case UrlHostKind::kOpaque:
      return name;
    case UrlHostKind::kEmpty:
      break;
  }
  return {};
}

bool WhatwgUrl::is_special() const { return is_special_scheme(scheme); }

std::string WhatwgUrl::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (has_credentials()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host_and_port();
  } else if (!has_opaque_path && path.size() > 1 && path[0].empty()) {
    // Without "/." the empty first segment would read back as "//host".
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string WhatwgUrl::protocol() const { return scheme + ":"; }

std::string WhatwgUrl::hostname() const { return host ? host->serialize() : std::string(); }

std::string WhatwgUrl::host_and_port() const {
  std::string out = hostname();
  if (host && port) out += ":" + std::to_string(*port);
  return out;
}

std::string WhatwgUrl::port_text() const { return port ? std::to_string(*port) : std::string(); }

std::string WhatwgUrl::pathname() const {
  if (has_opaque_path) return path.empty() ? std::string() : path[0];
  std::string out;
  for (const std::string& segment : path) out += "/" + segment;
  return out;
}

std::string WhatwgUrl::search() const { return query && !query->empty() ? "?" + *query : std::string(); }

std::string WhatwgUrl::hash() const { return fragment && !fragment->empty() ? "#" + *fragment : std::string(); }

std::string WhatwgUrl::origin() const {
  if (scheme == "blob") {
    auto inner = parse_whatwg_url(pathname());
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
    return scheme + "://" + host_and_port();
  }
  return "null";
}

std::optional<WhatwgUrl> parse_whatwg_url(std::string_view input) {
  if (!core::is_valid_utf8(input)) return std::nullopt;
  return Parser(preprocess(input), nullptr).run();
}

std::optional<WhatwgUrl> parse_whatwg_url_with_base(std::string_view input, const WhatwgUrl& base) {
  if (!core::is_valid_utf8(input)) return std::nullopt;
  return Parser(preprocess(input), &base).run();
}

std::optional<WhatwgUrl> parse_whatwg_url_with_base(std::string_view input, std::string_view base) {
  auto parsed_base = parse_whatwg_url(base);
  if (!parsed_base) return std::nullopt;
  return parse_whatwg_url_with_base(input, *parsed_base);
}

std::optional<std::string> normalize_origin(std::string_view text) {
  const std::string_view trimmed = core::trim(text);
  if (trimmed == kAppOrigin || (trimmed.size() == kAppOrigin.size() + 1 && trimmed.starts_with(kAppOrigin) &&
                                trimmed.back() == '/')) {
    return std::string(kAppOrigin);
  }
  auto url = parse_whatwg_url(trimmed);
  if (!url || url->has_credentials()) return std::nullopt;
  if ((url->scheme != "http" && url->scheme != "https") || !url->host) return std::nullopt;
  return url->origin();
}

}  // namespace ombrel::http
