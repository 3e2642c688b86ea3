#include "redaction/json_redaction.hpp"

#include "core/text/encoding.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <locale.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime/per_thread.hpp"
#include "core/text/text.hpp"
#include "json/utf8.hpp"
#include "json/writer.hpp"

namespace ombrel::redaction {
namespace {

using nlohmann::json;

// The value classes that identifier-like members get: a lighter pass that
// skips the embedded-JSON attempt and the extension rules.
enum class ValueClass { kNone, kWord, kTime, kIdentifier };

struct ClassEntry {
  std::string_view name;
  ValueClass cls;
};

constexpr auto kClassEntries = [] {
  std::array<ClassEntry, 42> entries{{
      {"role", ValueClass::kWord},
      {"state", ValueClass::kWord},
      {"phase", ValueClass::kWord},
      {"event", ValueClass::kWord},
      {"status", ValueClass::kWord},
      {"priority", ValueClass::kWord},
      {"pressure", ValueClass::kWord},
      {"event_type", ValueClass::kWord},
      {"activity_type", ValueClass::kWord},
      {"contract_version", ValueClass::kWord},
      {"validation_state", ValueClass::kWord},
      {"overall_pressure", ValueClass::kWord},
      {"due_at", ValueClass::kTime},
      {"ended_at", ValueClass::kTime},
      {"timestamp", ValueClass::kTime},
      {"created_at", ValueClass::kTime},
      {"updated_at", ValueClass::kTime},
      {"started_at", ValueClass::kTime},
      {"fetched_at", ValueClass::kTime},
      {"sampled_at", ValueClass::kTime},
      {"completed_at", ValueClass::kTime},
      {"id", ValueClass::kIdentifier},
      {"run_id", ValueClass::kIdentifier},
      {"task_id", ValueClass::kIdentifier},
      {"boot_id", ValueClass::kIdentifier},
      {"parents", ValueClass::kIdentifier},
      {"child_id", ValueClass::kIdentifier},
      {"event_id", ValueClass::kIdentifier},
      {"agent_id", ValueClass::kIdentifier},
      {"group_id", ValueClass::kIdentifier},
      {"children", ValueClass::kIdentifier},
      {"parent_id", ValueClass::kIdentifier},
      {"agent_ids", ValueClass::kIdentifier},
      {"session_id", ValueClass::kIdentifier},
      {"message_id", ValueClass::kIdentifier},
      {"user_message_id", ValueClass::kIdentifier},
      {"final_message_id", ValueClass::kIdentifier},
      {"client_message_id", ValueClass::kIdentifier},
      {"tovrin_session_id", ValueClass::kIdentifier},
      {"native_session_id_actual", ValueClass::kIdentifier},
      {"ombrel_session_id", ValueClass::kIdentifier},
      {"native_session_id_requested", ValueClass::kIdentifier},
  }};
  std::sort(entries.begin(), entries.end(), [](const ClassEntry& a, const ClassEntry& b) { return a.name < b.name; });
  return entries;
}();

// Which lengths occur among the class names: most member names are ruled
// out before any comparison.
constexpr std::uint32_t kClassNameLengths = [] {
  std::uint32_t mask = 0;
  for (const ClassEntry& e : kClassEntries) mask |= 1u << e.name.size();
  return mask;
}();

ValueClass value_class(std::string_view name) {
  if (name.size() >= 32 || (kClassNameLengths & (1u << name.size())) == 0) return ValueClass::kNone;
  const auto it = std::lower_bound(kClassEntries.begin(), kClassEntries.end(), name,
                                   [](const ClassEntry& e, std::string_view n) { return e.name < n; });
  return (it != kClassEntries.end() && it->name == name) ? it->cls : ValueClass::kNone;
}

// What a member's name says about its value; worked out once per name.
struct MemberClass {
  bool secret = false;    // the value is masked whole
  bool data_url = false;  // "data_url" in any case: a safe media URL stays as it is
  ValueClass cls = ValueClass::kNone;
};

MemberClass classify_member(std::optional<std::string_view> name) {
  if (!name) return {};
  return {is_secret_member_name(*name), name->size() == 8 && core::ascii_iequals(*name, "data_url"),
          value_class(*name)};
}

constexpr bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The characters each value class admits, one table per class.
using ClassChars = std::array<bool, 256>;
constexpr ClassChars class_chars(ValueClass cls) {
  ClassChars chars{};
  for (int i = 0; i < 256; ++i) {
    const char c = static_cast<char>(i);
    switch (cls) {
      case ValueClass::kWord:
        chars[i] = is_ascii_alnum(c) || c == '.' || c == '_' || c == ':' || c == '-';
        break;
      case ValueClass::kTime:
        chars[i] =
            (c >= '0' && c <= '9') || c == ' ' || c == '+' || c == '-' || c == '.' || c == ':' || c == 'T' || c == 'Z';
        break;
      case ValueClass::kIdentifier:
        chars[i] = is_ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == ':' || c == '_' || c == '@';
        break;
      case ValueClass::kNone:
        break;
    }
  }
  return chars;
}
constexpr std::array<ClassChars, 4> kClassChars{class_chars(ValueClass::kNone), class_chars(ValueClass::kWord),
                                                class_chars(ValueClass::kTime), class_chars(ValueClass::kIdentifier)};

bool fits_class(std::string_view s, ValueClass cls) {
  if (s.empty() || cls == ValueClass::kNone) return false;
  const std::size_t longest = cls == ValueClass::kIdentifier ? 256 : 64;
  if (s.size() > longest) return false;
  const ClassChars& chars = kClassChars[static_cast<std::size_t>(cls)];
  for (char c : s) {
    if (!chars[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Only a text whose first token opens an array or object can yield one.
bool may_hold_json_container(std::string_view s) {
  for (char c : s) {
    if (is_json_space(c)) continue;
    return c == '{' || c == '[';
  }
  return false;
}

bool is_base64_char(char c) { return is_ascii_alnum(c) || c == '+' || c == '/'; }

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  return 63;  // '/'
}

// Builds the DOM like nlohmann's own parser but refuses documents that nest
// deeper than the bound, before the recursive steps after parsing ever see
// them.
class BoundedDomParser : public nlohmann::detail::json_sax_dom_parser<json> {
  using Base = nlohmann::detail::json_sax_dom_parser<json>;

 public:
  BoundedDomParser(json& root, std::size_t max_nesting) : Base(root, false), max_nesting_(max_nesting) {}

  bool start_object(std::size_t len) { return enter() && Base::start_object(len); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t len) { return enter() && Base::start_array(len); }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }

 private:
  bool enter() { return ++depth_ <= max_nesting_; }
  std::size_t max_nesting_;
  std::size_t depth_ = 0;
};

std::optional<std::string> rewrite_for_display(std::string_view text, const MemberClass& member, std::size_t base_depth,
                                               std::size_t max_nesting, const KeptTopMember* kept = nullptr);

// One string leaf, standing at `depth` under a member of class `member`.
void sanitize_string(std::string& s, const MemberClass& member, std::size_t depth) {
  if (member.data_url && is_safe_media_data_url(s)) return;
  if (member.cls != ValueClass::kNone && fits_class(s, member.cls)) {
    s = redact_identifier_text(std::move(s));
    return;
  }
  const bool container_like = may_hold_json_container(s);
  if (depth < kMaxJsonNesting && container_like) {
    // Only an array or object can follow an opening bracket, so a successful
    // rewrite is exactly the embedded-document case.
    if (auto rewritten = rewrite_for_display(s, member, depth, kMaxJsonNesting - depth)) {
      s = std::move(*rewritten);
      return;
    }
  }
  // Redaction can leave a JSON document where there was none ("[1] /x/"
  // loses its path and becomes "[1] "): it is sanitised as the document a
  // second pass would find. A text that was no document and comes back
  // unchanged is not parsed twice.
  std::string before = container_like ? s : std::string();
  s = redact_display_text(std::move(s));
  if (depth < kMaxJsonNesting && may_hold_json_container(s) && (!container_like || s != before)) {
    if (auto rewritten = rewrite_for_display(s, member, depth, kMaxJsonNesting - depth)) s = std::move(*rewritten);
  }
}

void append_json_string(std::string& out, std::string_view s) { ombrel::json::append_quoted(out, s); }

// The rewriter's working buffers. Each thread keeps one set between replies,
// so a reply's rewrite allocates little beyond its output.
struct RewriterScratch {
  struct Member {
    // Into the text read, or into the level's `names` when it had escapes.
    std::string_view name;
    std::size_t decoded_at;  // npos: not decoded
    std::size_t begin;
    std::size_t end;
    MemberClass cls;
  };
  // The names of the last object written at a level, their classes and the
  // order they are written in. Lists repeat one record's shape, so the next
  // object there usually finds its names here and is neither classified nor
  // sorted again. It depends on the names alone, so it outlives the reply.
  struct Shape {
    std::string names;
    std::vector<std::size_t> name_ends;
    // Each name as written after the comma before it: the comma, the name
    // quoted and its colon.
    std::string written;
    std::vector<std::size_t> written_ends;
    std::vector<MemberClass> classes;
    // Whether each name is written as it is, with no escape.
    std::vector<char> plain;
    // Indices of the members written, in byte order of their names; of
    // repeated names only the last.
    std::vector<std::size_t> order;

    std::size_t size() const { return name_ends.size(); }
    std::string_view name(std::size_t i) const { return slice(names, name_ends, i); }
    std::string_view written_name(std::size_t i) const { return slice(written, written_ends, i); }
    std::size_t bytes() const { return names.capacity() + written.capacity(); }
    void clear() {
      names.clear();
      name_ends.clear();
      written.clear();
      written_ends.clear();
      classes.clear();
      plain.clear();
      order.clear();
    }

   private:
    static std::string_view slice(const std::string& all, const std::vector<std::size_t>& ends, std::size_t i) {
      const std::size_t from = i == 0 ? 0 : ends[i - 1];
      return std::string_view(all).substr(from, ends[i] - from);
    }
  };
  // Per nesting level: the members of the object being read there and their
  // written values, back to back. An object's children are finished before
  // it goes on, so one set per level serves every object at that level.
  struct ObjectScratch {
    std::vector<Member> members;
    std::string values;
    std::string names;
    Shape shape;
  };
  // One buffer for every string leaf.
  std::string string_buf;
  // A deque: growing it for a deeper level keeps the outer levels' elements
  // where they are, and outer objects hold references to theirs.
  std::deque<ObjectScratch> levels;
  // Set while a rewrite on this thread uses the set; a rewrite nested in it
  // (a JSON document inside a string) takes fresh buffers.
  bool busy = false;

  // What a huge reply grew stays with the thread only up to a bound.
  void trim() {
    constexpr std::size_t kKeepBytes = 64 * 1024;
    constexpr std::size_t kKeepLevels = 32;
    if (string_buf.capacity() > kKeepBytes) std::string().swap(string_buf);
    if (levels.size() > kKeepLevels) levels.resize(kKeepLevels);
    for (ObjectScratch& level : levels) {
      if (level.values.capacity() > kKeepBytes) std::string().swap(level.values);
      if (level.names.capacity() > kKeepBytes) std::string().swap(level.names);
      if (level.members.capacity() > kKeepBytes / sizeof(Member)) std::vector<Member>().swap(level.members);
      if (level.shape.bytes() > kKeepBytes || level.shape.order.capacity() > kKeepBytes / sizeof(std::size_t)) {
        level.shape = Shape();
      }
    }
  }
};

// Reads one JSON text and writes it sanitised and compact in the same pass:
// the result is what parsing it, `sanitize_json_for_display` and
// `write_compact_json` give, without building a value tree (which costs
// several times the text in allocations). Accepts exactly the strict JSON
// the value parser accepts; anything else is a failure.
class DisplayRewriter {
 public:
  DisplayRewriter(std::string_view text, std::size_t base_depth, std::size_t max_nesting, RewriterScratch& scratch,
                  const KeptTopMember* kept = nullptr)
      : p_(text.data()),
        end_(text.data() + text.size()),
        base_depth_(base_depth),
        max_nesting_(max_nesting),
        scratch_(scratch),
        kept_(kept) {}
  ~DisplayRewriter() { count_untouched_texts(tally_); }
  DisplayRewriter(const DisplayRewriter&) = delete;
  DisplayRewriter& operator=(const DisplayRewriter&) = delete;

  bool run(const MemberClass& member, std::string& out) {
    if (std::string_view(p_, static_cast<std::size_t>(end_ - p_)).starts_with("\xEF\xBB\xBF")) return false;
    skip_ws();
    if (!value(&out, member, base_depth_)) return false;
    skip_ws();
    return p_ == end_;
  }

 private:
  void skip_ws() {
    // Replies are mostly written compact: no white space to skip at all.
    if (p_ != end_ && static_cast<unsigned char>(*p_) > ' ') return;
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool literal(std::string_view word, std::string* out) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    if (out != nullptr) out->append(word);
    return true;
  }

  // `out` null: check the value only (a masked member's value).
  bool value(std::string* out, const MemberClass& member, std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(out, depth);
      case '[': return array(out, member, depth);
      case '"':
        return out != nullptr ? string_leaf(*out, member, depth) : skip_string();
      case 't': return literal("true", out);
      case 'f': return literal("false", out);
      case 'n': return literal("null", out);
      default: return number(out);
    }
  }

  bool enter(std::size_t depth) const { return depth - base_depth_ + 1 <= max_nesting_; }

  bool array(std::string* out, const MemberClass& member, std::size_t depth) {
    if (!enter(depth)) return false;
    ++p_;
    if (out != nullptr) out->push_back('[');
    skip_ws();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      if (out != nullptr) out->push_back(']');
      return true;
    }
    for (bool first = true;; first = false) {
      if (!first && out != nullptr) out->push_back(',');
      skip_ws();
      if (!value(out, member, depth + 1)) return false;
      skip_ws();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      if (out != nullptr) out->push_back(']');
      return true;
    }
  }

  using Member = RewriterScratch::Member;
  using Shape = RewriterScratch::Shape;

  bool object(std::string* out, std::size_t depth) {
    if (!enter(depth)) return false;
    ++p_;
    const std::size_t level = depth - base_depth_;
    if (scratch_.levels.size() <= level) scratch_.levels.resize(level + 1);
    RewriterScratch::ObjectScratch& scratch = scratch_.levels[level];
    std::vector<Member>& members = scratch.members;
    const Shape& shape = scratch.shape;
    members.clear();
    scratch.values.clear();
    scratch.names.clear();
    skip_ws();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      if (out != nullptr) out->append("{}");
      return true;
    }
    // Whether every name so far is the one at its place in the level's shape.
    bool known_shape = true;
    for (;;) {
      skip_ws();
      if (p_ == end_ || *p_ != '"') return false;
      std::string_view name;
      std::size_t decoded_at = std::string_view::npos;
      const std::size_t at = members.size();
      if (!known_shape || !name_as_in_shape(shape, at, name)) {
        if (!member_name(scratch.names, name, decoded_at)) return false;
        skip_ws();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        known_shape = known_shape && at < shape.size() && shape.name(at) == name;
      }
      skip_ws();
      if (!member_value(out, scratch, name, decoded_at, depth, known_shape)) return false;
      skip_ws();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      break;
    }
    if (out == nullptr) return true;
    if (!known_shape || members.size() != shape.size()) learn_shape(scratch);
    out->push_back('{');
    bool first = true;
    for (const std::size_t i : shape.order) {
      std::string_view written = shape.written_name(i);
      if (first) written.remove_prefix(1);
      first = false;
      out->append(written);
      out->append(scratch.values.data() + members[i].begin, members[i].end - members[i].begin);
    }
    out->push_back('}');
    return true;
  }

  // The name at p_, when it stands there byte for byte as the name at `at`
  // of the level's shape is written, with its colon, and needs no escape:
  // then p_ moves past the colon and `name` views it in the text. Lists of
  // records meet their names this way, with no token to read.
  bool name_as_in_shape(const Shape& shape, std::size_t at, std::string_view& name) {
    if (at >= shape.size() || !shape.plain[at]) return false;
    const std::string_view quoted = shape.written_name(at).substr(1);
    if (static_cast<std::size_t>(end_ - p_) < quoted.size() || std::memcmp(p_, quoted.data(), quoted.size()) != 0) {
      return false;
    }
    name = std::string_view(p_ + 1, quoted.size() - 3);
    p_ += quoted.size();
    return true;
  }

  // One member's value, written after the values before it unless `out` is
  // null; `known_shape`: this name and every one before it are those at
  // their places in the level's shape.
  bool member_value(std::string* out, RewriterScratch::ObjectScratch& scratch, std::string_view name,
                    std::size_t decoded_at, std::size_t depth, bool known_shape) {
    if (out == nullptr) return value(nullptr, MemberClass{}, depth + 1);
    const Shape& shape = scratch.shape;
    std::string& values = scratch.values;
    const std::size_t at = scratch.members.size();
    const MemberClass cls = known_shape ? shape.classes[at] : classify_member(name);
    const char* const token = p_;
    const std::size_t begin = values.size();
    if (cls.secret) {
      if (!value(nullptr, MemberClass{}, depth + 1)) return false;
      values.append("\"[REDACTED]\"");
    } else if (!value(&values, cls, depth + 1)) {
      return false;
    }
    if (kept_ != nullptr && depth == base_depth_ && name == kept_->name && *token == '"') {
      keep_original_string(token, values, begin);
    }
    scratch.members.push_back(Member{name, decoded_at, begin, values.size(), cls});
    return true;
  }

  // The kept member of the top-level object: when its original string
  // passes the member's test, that string replaces the sanitised one just
  // written at `begin`. It was sanitised all the same, so the counters see
  // the calls they see for any other string.
  void keep_original_string(const char* token, std::string& out, std::size_t begin) {
    const char* const resume = p_;
    p_ = token;
    std::string original;
    const bool read = string_token(original);
    p_ = resume;
    if (!read || !kept_->keep(original)) return;
    out.resize(begin);
    append_json_string(out, original);
  }

  // A member's name: a view into the text when it has no escapes, else
  // decoded onto the end of `names`.
  bool member_name(std::string& names, std::string_view& name, std::size_t& decoded_at) {
    switch (raw_string(name)) {
      case RawString::kPlain:
        return true;
      case RawString::kEscaped:
        decoded_at = names.size();
        if (!string_token(names)) return false;
        name = std::string_view(names).substr(decoded_at);
        return true;
      case RawString::kInvalid:
        break;
    }
    return false;
  }

  // Takes the object just read at this level as the level's shape: its
  // names, their classes, and the order they are written in (byte order of
  // names; of repeated names the last one counts, as when the text is read
  // into a value).
  static void learn_shape(RewriterScratch::ObjectScratch& scratch) {
    std::vector<Member>& members = scratch.members;
    Shape& shape = scratch.shape;
    shape.clear();
    for (Member& m : members) {
      // The names buffer is complete now: views into it stay put.
      if (m.decoded_at != std::string_view::npos) {
        m.name = std::string_view(scratch.names).substr(m.decoded_at, m.name.size());
      }
      shape.names.append(m.name);
      shape.name_ends.push_back(shape.names.size());
      const std::size_t before = shape.written.size();
      shape.written.push_back(',');
      append_json_string(shape.written, m.name);
      shape.plain.push_back(shape.written.size() - before == m.name.size() + 3);
      shape.written.push_back(':');
      shape.written_ends.push_back(shape.written.size());
      shape.classes.push_back(m.cls);
    }
    std::vector<std::size_t>& order = shape.order;
    for (std::size_t i = 0; i < members.size(); ++i) order.push_back(i);
    const auto before = [&members](std::size_t a, std::size_t b) {
      const int c = members[a].name.compare(members[b].name);
      return c != 0 ? c < 0 : a < b;
    };
    // Replies written from records often come sorted already.
    if (!std::is_sorted(order.begin(), order.end(), before)) std::sort(order.begin(), order.end(), before);
    const auto repeated = [&members](std::size_t a, std::size_t b) { return members[a].name == members[b].name; };
    std::size_t kept = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
      if (k + 1 < order.size() && repeated(order[k], order[k + 1])) continue;
      order[kept++] = order[k];
    }
    order.resize(kept);
  }

  enum class RawString { kPlain, kEscaped, kInvalid };

  // The string token at p_ as it stands in the text, when it has no escapes
  // (then p_ moves past it); kEscaped leaves p_ at its opening quote.
  RawString raw_string(std::string_view& raw) {
    const char* const start = p_ + 1;
    const char* q = start;
    bool ascii = true;
    for (;;) {
      q = ombrel::json::detail::find_special(q, end_);
      if (q == end_) return RawString::kInvalid;
      const auto c = static_cast<unsigned char>(*q);
      if (c == '"') break;
      if (c == '\\') return RawString::kEscaped;
      if (c < 0x20) return RawString::kInvalid;
      ascii = false;
      ++q;
    }
    raw = std::string_view(start, static_cast<std::size_t>(q - start));
    if (!ascii && !core::is_valid_utf8(raw)) return RawString::kInvalid;
    p_ = q + 1;
    return RawString::kPlain;
  }

  bool skip_string() {
    std::string_view raw;
    switch (raw_string(raw)) {
      case RawString::kPlain:
        return true;
      case RawString::kEscaped:
        string_buf_.clear();
        return string_token(string_buf_);
      case RawString::kInvalid:
        break;
    }
    return false;
  }

  bool string_leaf(std::string& out, const MemberClass& member, std::size_t depth) {
    std::string_view raw;
    switch (raw_string(raw)) {
      case RawString::kPlain:
        if (leaf_untouched(raw, member)) {
          // Holds no character the writer escapes, so it is written as it
          // stood, with the quotes around it in the text.
          out.append(raw.data() - 1, raw.size() + 2);
          return true;
        }
        string_buf_.assign(raw);
        break;
      case RawString::kEscaped:
        string_buf_.clear();
        if (!string_token(string_buf_)) return false;
        break;
      case RawString::kInvalid:
        return false;
    }
    // One buffer for every string leaf: a text that redaction leaves alone
    // comes back in the same buffer, so its capacity is reused.
    sanitize_string(string_buf_, member, depth);
    append_json_string(out, string_buf_);
    return true;
  }

  // True when `sanitize_string` is known to leave the valid UTF-8 text `s`
  // as it is without calling it (and then redaction has counted the call).
  bool leaf_untouched(std::string_view s, const MemberClass& member) {
    if (member.data_url) return false;
    if (member.cls != ValueClass::kNone && fits_class(s, member.cls)) return display_text_untouched(s, true, tally_);
    if (may_hold_json_container(s)) return false;
    return display_text_untouched(s, false, tally_);
  }

  bool hex4(unsigned& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = core::hex_digit_value(p_[i]);
      if (d < 0) return false;
      v = v * 16 + static_cast<unsigned>(d);
    }
    p_ += 4;
    return true;
  }

  bool string_token(std::string& s) {
    ++p_;  // opening quote
    const char* run = p_;
    bool ascii = true;
    for (;;) {
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"' || c == '\\') {
        const std::string_view raw(run, static_cast<std::size_t>(p_ - run));
        if (!ascii && !core::is_valid_utf8(raw)) return false;
        ascii = true;
        s.append(raw);
        if (c == '"') {
          ++p_;
          return true;
        }
        ++p_;
        if (p_ == end_) return false;
        const char e = *p_++;
        switch (e) {
          case '"': s.push_back('"'); break;
          case '\\': s.push_back('\\'); break;
          case '/': s.push_back('/'); break;
          case 'b': s.push_back('\b'); break;
          case 'f': s.push_back('\f'); break;
          case 'n': s.push_back('\n'); break;
          case 'r': s.push_back('\r'); break;
          case 't': s.push_back('\t'); break;
          case 'u': {
            unsigned cp = 0;
            if (!hex4(cp)) return false;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              unsigned low = 0;
              if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
              p_ += 2;
              if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            core::utf8_append(s, static_cast<char32_t>(cp));
            break;
          }
          default:
            return false;
        }
        run = p_;
        continue;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) ascii = false;
      ++p_;
    }
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  bool number(std::string* out) {
    const char* start = p_;
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    bool integer = true;
    if (p_ != end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    const std::string_view token(start, static_cast<std::size_t>(p_ - start));
    if (integer) {
      // Integers that fit 64 bits (signed when negative) are written as
      // read; "-0" reads as the integer 0.
      bool fits = false;
      if (token[0] == '-') {
        std::int64_t v = 0;
        fits = std::from_chars(token.data(), token.data() + token.size(), v).ec == std::errc();
      } else {
        std::uint64_t v = 0;
        fits = std::from_chars(token.data(), token.data() + token.size(), v).ec == std::errc();
      }
      if (fits) {
        if (out != nullptr) out->append(token == "-0" ? std::string_view("0") : token);
        return true;
      }
    }
    // Everything else is a double, written the way the value writer does.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    const std::string copy(token);
    const double v = strtod_l(copy.c_str(), nullptr, c_locale);
    if (!std::isfinite(v)) return false;
    if (out != nullptr) ombrel::json::append_double(*out, v);
    return true;
  }

  const char* p_;
  const char* end_;
  std::size_t base_depth_;
  std::size_t max_nesting_;
  RewriterScratch& scratch_;
  std::string& string_buf_ = scratch_.string_buf;
  const KeptTopMember* kept_;
  // The untouched strings' calls, counted when the rewrite ends.
  UntouchedTally tally_;
};

std::optional<std::string> rewrite_for_display(std::string_view text, const MemberClass& member, std::size_t base_depth,
                                               std::size_t max_nesting, const KeptTopMember* kept) {
  std::string out;
  out.reserve(text.size());
  RewriterScratch& thread_scratch = core::thread_scratch<RewriterScratch>();
  if (thread_scratch.busy) {
    RewriterScratch nested;
    DisplayRewriter rewriter(text, base_depth, max_nesting, nested, kept);
    if (!rewriter.run(member, out)) return std::nullopt;
    return out;
  }
  struct Release {
    RewriterScratch& scratch;
    ~Release() {
      scratch.trim();
      scratch.busy = false;
    }
  } release{thread_scratch};
  thread_scratch.busy = true;
  DisplayRewriter rewriter(text, base_depth, max_nesting, thread_scratch, kept);
  if (!rewriter.run(member, out)) return std::nullopt;
  return out;
}

// For sorted values and for insertion-ordered ones alike: the walk changes
// values in place and never the members' order.
template <class Json>
void sanitize_value(Json& value, const MemberClass& member, std::size_t depth) {
  switch (value.type()) {
    case Json::value_t::array:
      for (Json& element : value.template get_ref<typename Json::array_t&>()) {
        sanitize_value(element, member, depth + 1);
      }
      return;
    case Json::value_t::object:
      for (auto& [name, child] : value.template get_ref<typename Json::object_t&>()) {
        const MemberClass cls = classify_member(std::string_view(name));
        if (cls.secret) {
          child = std::string(kRedactedMarker);
        } else {
          sanitize_value(child, cls, depth + 1);
        }
      }
      return;
    case Json::value_t::string:
      sanitize_string(value.template get_ref<std::string&>(), member, depth);
      return;
    default:
      return;
  }
}

void redact_strings_in_place(json& value, PathPolicy policy) {
  switch (value.type()) {
    case json::value_t::array:
      for (json& element : value.get_ref<json::array_t&>()) redact_strings_in_place(element, policy);
      return;
    case json::value_t::object:
      for (auto& [name, child] : value.get_ref<json::object_t&>()) redact_strings_in_place(child, policy);
      return;
    case json::value_t::string: {
      std::string& s = value.get_ref<std::string&>();
      s = redact_owned_text(std::move(s), policy, true).text;
      return;
    }
    default:
      return;
  }
}

void redact_sensitive_keys_in_place(json& value) {
  switch (value.type()) {
    case json::value_t::array:
      for (json& element : value.get_ref<json::array_t&>()) redact_sensitive_keys_in_place(element);
      return;
    case json::value_t::object:
      for (auto& [name, child] : value.get_ref<json::object_t&>()) {
        if (is_sensitive_member_name(name)) {
          child = "[redacted]";
        } else {
          redact_sensitive_keys_in_place(child);
        }
      }
      return;
    default:
      return;
  }
}

}  // namespace

bool is_secret_member_name(std::string_view name) {
  // The longest secret name, "password", has 8 letters.
  char normal[9];
  std::size_t n = 0;
  for (char c : name) {
    if (c == '_' || c == '-') continue;
    if (n == 8) return false;
    normal[n++] = core::ascii_lower(c);
  }
  const std::string_view v(normal, n);
  return v == "token" || v == "password" || v == "apikey" || v == "secret" || v == "passwd";
}

bool is_sensitive_member_name(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kNames{
      "code",          "state",         "ticket",        "cookie", "id_token", "access_token",
      "refresh_token", "code_verifier", "authorization",
  };
  if (name.size() > 13) return false;
  for (std::string_view candidate : kNames) {
    if (core::ascii_iequals(name, candidate)) return true;
  }
  return false;
}

bool is_safe_media_data_url(std::string_view s) {
  constexpr std::size_t kMaxHeader = 256;
  constexpr std::size_t kMaxTotal = 11'185'074;
  constexpr std::size_t kMaxDecoded = 8'388'608;
  if (s.size() < 5 || s.size() > kMaxTotal || !s.starts_with("data:")) return false;
  const std::string_view rest = s.substr(5);
  const std::size_t comma = rest.substr(0, kMaxHeader + 1).find(',');
  if (comma == std::string_view::npos) return false;
  const std::string_view header = rest.substr(0, comma);
  const std::string_view payload = rest.substr(comma + 1);
  if (payload.empty() || payload.size() % 4 != 0) return false;

  std::size_t pads = 0;
  while (pads < payload.size() && payload[payload.size() - 1 - pads] == '=') ++pads;
  if (pads > 2) return false;
  const std::string_view data = payload.substr(0, payload.size() - pads);
  if (!std::all_of(data.begin(), data.end(), is_base64_char)) return false;
  if (pads > 0) {
    // With padding the last data character carries unused low bits, which a
    // canonical encoder leaves zero.
    if (data.empty()) return false;
    const int v = base64_value(data.back());
    if (pads == 2 && (v & 0x0F) != 0) return false;
    if (pads == 1 && (v & 0x03) != 0) return false;
  }
  if ((payload.size() / 4) * 3 - pads > kMaxDecoded) return false;

  std::string media_type;
  bool base64 = false;
  std::size_t start = 0;
  for (std::size_t piece = 0;; ++piece) {
    const std::size_t semi = header.find(';', start);
    const std::string_view part = core::trim(header.substr(start, semi == std::string_view::npos ? semi : semi - start));
    if (piece == 0) {
      media_type = core::ascii_lower(part);
    } else if (core::ascii_iequals(part, "base64")) {
      base64 = true;
    }
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  if (!base64) return false;
  const std::string_view type = media_type;
  const std::string_view top = type.substr(0, type.find('/'));
  if (top != "image" && top != "audio" && top != "video" && top != "font" && top != "application") return false;
  if (type.find("svg") != std::string_view::npos) return false;
  if (type.ends_with("/html") || type.ends_with("/xml") || type.ends_with("+xml")) return false;
  return true;
}

std::optional<json> parse_json_text(std::string_view text, std::size_t max_nesting) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // The library's lexer takes a NUL byte for the end of the input, so
  // "1\0junk" would read as 1. No JSON text holds a raw NUL (inside strings
  // it must be escaped), so such a text is refused outright.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  try {
    json root;
    BoundedDomParser parser(root, max_nesting);
    const bool ok = json::sax_parse(text.data(), text.data() + text.size(), &parser, json::input_format_t::json,
                                    /*strict=*/true, /*ignore_comments=*/false);
    if (!ok || parser.is_errored()) return std::nullopt;
    return root;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string write_compact_json(const json& value) { return ombrel::json::dump(value); }

std::optional<std::string> sanitize_json_text_for_display(std::string_view text,
                                                          std::optional<std::string_view> member_name,
                                                          std::size_t max_nesting) {
  return rewrite_for_display(text, classify_member(member_name), 0, max_nesting);
}

std::optional<std::string> sanitize_json_text_for_display(std::string_view text, const KeptTopMember& kept) {
  return rewrite_for_display(text, MemberClass{}, 0, kMaxJsonNesting, &kept);
}

void sanitize_json_for_display_in_place(json& value, std::optional<std::string_view> member_name) {
  sanitize_value(value, classify_member(member_name), 0);
}

json sanitize_json_for_display(json value, std::optional<std::string_view> member_name) {
  sanitize_value(value, classify_member(member_name), 0);
  return value;
}

nlohmann::ordered_json sanitize_ordered_json_for_display(nlohmann::ordered_json value) {
  sanitize_value(value, MemberClass{}, 0);
  return value;
}

json redact_json_strings(json value, PathPolicy policy) {
  redact_strings_in_place(value, policy);
  return value;
}

json redact_sensitive_json_keys(json value) {
  redact_sensitive_keys_in_place(value);
  return value;
}

}  // namespace ombrel::redaction
