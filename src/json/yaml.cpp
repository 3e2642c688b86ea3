#include "json/yaml.hpp"

#include <nlohmann/json.hpp>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/text/text.hpp"

namespace ombrel::json {

namespace {

bool all_digits(std::string_view s, bool hex = false) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (!ok) return false;
  }
  return true;
}

// A plain YAML scalar under the core schema: null, booleans, integers and
// floats; anything else is text.
std::optional<nlohmann::json> plain_scalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nlohmann::json(nullptr);
  if (s == "true" || s == "True" || s == "TRUE") return nlohmann::json(true);
  if (s == "false" || s == "False" || s == "FALSE") return nlohmann::json(false);
  std::string_view body = s;
  const bool negative = body.front() == '-';
  if (body.front() == '-' || body.front() == '+') body.remove_prefix(1);
  if (all_digits(body)) {
    try {
      if (negative) return nlohmann::json(std::stoll(s));
      return nlohmann::json(std::stoull(std::string(body)));
    } catch (const std::out_of_range&) {
      return nlohmann::json(std::stod(s));
    }
  }
  if (s.starts_with("0x") && all_digits(std::string_view(s).substr(2), true)) {
    try {
      return nlohmann::json(std::stoull(s.substr(2), nullptr, 16));
    } catch (const std::out_of_range&) {
      return std::nullopt;
    }
  }
  // Octal digits only: the conversion would stop at an 8 or 9 and give the
  // number before it.
  if (s.starts_with("0o") && s.size() > 2 && s.find_first_not_of("01234567", 2) == std::string::npos) {
    try {
      return nlohmann::json(std::stoull(s.substr(2), nullptr, 8));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  const std::string lower = core::ascii_lower(body);
  if (lower == ".inf" || lower == ".nan") return std::nullopt;
  // [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits + frac_digits > 0 && (int_digits > 0 || frac_digits > 0)) {
    bool ok = true;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
      ++i;
      if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
      std::size_t exp_digits = 0;
      while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
      ok = exp_digits > 0;
    }
    if (ok && i == body.size()) {
      const double v = std::strtod(s.c_str(), nullptr);
      if (!std::isfinite(v)) return std::nullopt;
      return nlohmann::json(v);
    }
  }
  return nlohmann::json(s);
}

std::optional<nlohmann::json> convert(const YAML::Node& node, int depth) {
  if (depth > 128) return std::nullopt;
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return nlohmann::json(nullptr);
    case YAML::NodeType::Scalar:
      // The reader copies invalid bytes into its scalars, and makes new ones
      // from a text it takes for UTF-32; JSON text cannot hold them.
      if (!core::is_valid_utf8(node.Scalar())) return std::nullopt;
      // A quoted or explicitly tagged scalar is text; only plain ones are
      // resolved.
      if (node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str") return nlohmann::json(node.Scalar());
      return plain_scalar(node.Scalar());
    case YAML::NodeType::Sequence: {
      nlohmann::json out = nlohmann::json::array();
      for (const YAML::Node& item : node) {
        auto v = convert(item, depth + 1);
        if (!v) return std::nullopt;
        out.push_back(std::move(*v));
      }
      return out;
    }
    case YAML::NodeType::Map: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& entry : node) {
        if (!entry.first.IsScalar() || !core::is_valid_utf8(entry.first.Scalar())) return std::nullopt;
        auto v = convert(entry.second, depth + 1);
        if (!v) return std::nullopt;
        out[entry.first.Scalar()] = std::move(*v);
      }
      return out;
    }
  }
  return std::nullopt;
}

// Counts documents and keeps nothing else.
class DocumentCounter final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// The text's one document; nothing when it does not parse or holds none or
// several. Looks at no more than two documents: a loop over all of them
// never ends on some texts (a lone "," reads as endless empty documents).
std::optional<YAML::Node> only_document(const std::string& text) {
  std::istringstream input(text);
  YAML::Parser parser(input);
  DocumentCounter counter;
  if (!parser.HandleNextDocument(counter) || parser.HandleNextDocument(counter)) return std::nullopt;
  return YAML::Load(text);
}

// Thrown from the strict reader's handler to stop the parser at once.
struct StrictStop {
  StrictYamlError error;
};

bool ends_null_word(std::string_view src, std::size_t at) {
  if (at >= src.size()) return true;
  const char c = src[at];
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ']' || c == '}' || c == ':' || c == '#';
}

// yaml-cpp reports "~", "null", "Null", "NULL" and an empty value alike, as a
// null without text, and marks an empty value at the token that follows it.
// The text is recovered from the source: a null word at the mark is the
// value, unless it is the key of the next entry ("a:\nnull: 1"), where the
// value itself was empty.
std::string null_text(std::string_view src, std::size_t pos, bool key_position) {
  static constexpr std::string_view kWords[] = {"~", "null", "Null", "NULL"};
  if (pos >= src.size()) return {};
  const std::string_view rest = src.substr(pos);
  for (std::string_view word : kWords) {
    if (!rest.starts_with(word) || !ends_null_word(src, pos + word.size())) continue;
    if (key_position) return std::string(word);
    std::size_t next = pos + word.size();
    while (next < src.size() && (src[next] == ' ' || src[next] == '\t')) ++next;
    const bool is_next_key = next < src.size() && src[next] == ':' &&
                             (next + 1 == src.size() || std::string_view(" \t\r\n,[]{}").find(src[next + 1]) !=
                                                            std::string_view::npos);
    return is_next_key ? std::string() : std::string(word);
  }
  return {};
}

// A key's identity for the repeated-key test: a scalar by its text, a
// collection by its contents written out (the node bound keeps that small).
void append_key_form(std::string& out, const YamlValue& v) {
  switch (v.kind) {
    case YamlValue::Kind::scalar:
      out += 's';
      out += std::to_string(v.text.size());
      out += ':';
      out += v.text;
      return;
    case YamlValue::Kind::sequence:
      out += '[';
      for (const YamlRef& item : v.items) append_key_form(out, *item);
      out += ']';
      return;
    case YamlValue::Kind::mapping:
      out += '{';
      for (const auto& [key, value] : v.members) {
        append_key_form(out, *key);
        append_key_form(out, *value);
      }
      out += '}';
      return;
  }
}

// Builds the document's tree from the parser's events, checking the limits
// and repeated keys as it goes.
class StrictBuilder final : public YAML::EventHandler {
 public:
  StrictBuilder(std::string_view src, StrictYamlLimits limits) : src_(src), limits_(limits) {}

  YamlRef root;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto node = std::make_shared<YamlValue>();
    node->tag = "?";
    node->text = null_text(src_, mark.pos, in_key_position());
    finish(std::move(node), anchor, 1, 0);
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    if (anchor >= anchors_.size() || !anchors_[anchor].node) throw StrictStop{StrictYamlError::syntax};
    const Anchored& a = anchors_[anchor];
    finish(a.node, 0, a.count, a.height);
  }
  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor, const std::string& value) override {
    auto node = std::make_shared<YamlValue>();
    node->tag = tag.empty() ? "?" : tag;
    node->text = value;
    finish(std::move(node), anchor, 1, 0);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(YamlValue::Kind::sequence, tag, anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(YamlValue::Kind::mapping, tag, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Frame {
    std::shared_ptr<YamlValue> node;
    YAML::anchor_t anchor = 0;
    YamlRef key;
    // Scalar keys point into the key nodes, which the mapping keeps.
    std::vector<std::string_view> scalar_keys;
    std::unordered_set<std::string_view> scalar_key_set;
    std::unordered_set<std::string> complex_keys;
    std::size_t count = 1;
    std::size_t height = 1;
  };
  struct Anchored {
    YamlRef node;
    std::size_t count = 0;
    std::size_t height = 0;
  };

  bool in_key_position() const { return !stack_.empty() && stack_.back().node->is_mapping() && !stack_.back().key; }

  void count_nodes(std::size_t n) {
    total_ += n;
    if (total_ > limits_.max_nodes) throw StrictStop{StrictYamlError::too_many_nodes};
  }

  void open(YamlValue::Kind kind, const std::string& tag, YAML::anchor_t anchor) {
    if (stack_.size() + 1 > limits_.max_depth) throw StrictStop{StrictYamlError::too_deep};
    count_nodes(1);
    Frame f;
    f.node = std::make_shared<YamlValue>();
    f.node->kind = kind;
    f.node->tag = tag.empty() ? "?" : tag;
    f.anchor = anchor;
    stack_.push_back(std::move(f));
  }

  void close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    // A mapping whose last key has no value cannot come from the parser.
    if (f.key) throw StrictStop{StrictYamlError::syntax};
    // Its nodes were counted as they came.
    finish(std::move(f.node), f.anchor, f.count, f.height, /*counted=*/true);
  }

  // Small mappings are searched in place; larger ones through a set.
  static void add_key(Frame& f, const YamlValue& key) {
    if (!key.is_scalar()) {
      std::string form;
      append_key_form(form, key);
      if (!f.complex_keys.insert(std::move(form)).second) throw StrictStop{StrictYamlError::repeated_key};
      return;
    }
    const std::string_view text = key.text;
    constexpr std::size_t kLinear = 16;
    if (f.scalar_keys.size() < kLinear) {
      if (std::ranges::find(f.scalar_keys, text) != f.scalar_keys.end()) {
        throw StrictStop{StrictYamlError::repeated_key};
      }
      f.scalar_keys.push_back(text);
      return;
    }
    if (f.scalar_key_set.empty()) f.scalar_key_set.insert(f.scalar_keys.begin(), f.scalar_keys.end());
    if (!f.scalar_key_set.insert(text).second) throw StrictStop{StrictYamlError::repeated_key};
  }

  // A complete node: remembered under its anchor, then placed in its parent.
  void finish(YamlRef node, YAML::anchor_t anchor, std::size_t count, std::size_t height, bool counted = false) {
    if (!counted) count_nodes(count);
    if (stack_.size() + height > limits_.max_depth) throw StrictStop{StrictYamlError::too_deep};
    if (anchor != 0) {
      if (anchors_.size() <= anchor) anchors_.resize(anchor + 1);
      anchors_[anchor] = Anchored{node, count, height};
    }
    if (stack_.empty()) {
      root = std::move(node);
      return;
    }
    Frame& parent = stack_.back();
    parent.count += count;
    parent.height = std::max(parent.height, height + 1);
    if (parent.node->is_sequence()) {
      parent.node->items.push_back(std::move(node));
    } else if (!parent.key) {
      if (!limits_.allow_repeated_keys) add_key(parent, *node);
      parent.key = std::move(node);
    } else {
      parent.node->members.emplace_back(std::move(parent.key), std::move(node));
      parent.key.reset();
    }
  }

  std::string_view src_;
  StrictYamlLimits limits_;
  std::vector<Frame> stack_;
  std::vector<Anchored> anchors_;
  std::size_t total_ = 0;
};

std::string_view strict_stop_text(StrictYamlError error) {
  switch (error) {
    case StrictYamlError::repeated_key:
      return "a mapping repeats a key";
    case StrictYamlError::too_deep:
      return "the document nests too deeply";
    case StrictYamlError::too_many_nodes:
      return "the document has too many nodes";
    case StrictYamlError::no_document:
      return "no YAML document";
    case StrictYamlError::several_documents:
      return "more than one YAML document";
    case StrictYamlError::syntax:
      break;
  }
  return "invalid YAML";
}

}  // namespace

const YamlValue* YamlValue::find(std::string_view key) const {
  for (const auto& [k, v] : members) {
    if (k->is_scalar() && k->text == key) return v.get();
  }
  return nullptr;
}

YAML::Node YamlValue::scalar_node() const {
  YAML::Node node(text);
  node.SetTag(tag);
  return node;
}

std::expected<YamlRef, StrictYamlFailure> read_strict_yaml_explained(std::string_view text, StrictYamlLimits limits) {
  try {
    std::istringstream input{std::string(text)};
    YAML::Parser parser(input);
    StrictBuilder builder(text, limits);
    if (!parser.HandleNextDocument(builder) || !builder.root) {
      return std::unexpected(StrictYamlFailure{StrictYamlError::no_document, "no YAML document"});
    }
    DocumentCounter counter;
    if (parser.HandleNextDocument(counter)) {
      return std::unexpected(StrictYamlFailure{StrictYamlError::several_documents, "more than one YAML document"});
    }
    return std::move(builder.root);
  } catch (const StrictStop& stop) {
    return std::unexpected(StrictYamlFailure{stop.error, std::string(strict_stop_text(stop.error))});
  } catch (const std::exception& e) {
    return std::unexpected(StrictYamlFailure{StrictYamlError::syntax, e.what()});
  }
}

std::expected<YamlRef, StrictYamlError> read_strict_yaml(std::string_view text, StrictYamlLimits limits) {
  auto read = read_strict_yaml_explained(text, limits);
  if (!read) return std::unexpected(read.error().error);
  return std::move(*read);
}

namespace {

std::optional<nlohmann::json> strict_to_json(const YamlValue& value, std::size_t depth) {
  if (depth > 256) return std::nullopt;
  switch (value.kind) {
    case YamlValue::Kind::scalar:
      if (!core::is_valid_utf8(value.text)) return std::nullopt;
      if (value.tag == "!" || value.tag == "tag:yaml.org,2002:str") return nlohmann::json(value.text);
      return plain_scalar(value.text);
    case YamlValue::Kind::sequence: {
      nlohmann::json out = nlohmann::json::array();
      for (const YamlRef& item : value.items) {
        auto v = strict_to_json(*item, depth + 1);
        if (!v) return std::nullopt;
        out.push_back(std::move(*v));
      }
      return out;
    }
    case YamlValue::Kind::mapping: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [key, member] : value.members) {
        if (!key->is_scalar() || !core::is_valid_utf8(key->text)) return std::nullopt;
        auto v = strict_to_json(*member, depth + 1);
        if (!v) return std::nullopt;
        out[key->text] = std::move(*v);
      }
      return out;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<nlohmann::json> yaml_value_to_json(const YamlValue& value) { return strict_to_json(value, 0); }

std::optional<nlohmann::json> yaml_to_json(std::string_view text) {
  try {
    auto document = only_document(std::string(text));
    if (!document) return std::nullopt;
    return convert(*document, 0);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace ombrel::json

// ---------------------------------------------------------------------------
// Writing.

namespace ombrel::json {

namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

bool is_null_word(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::size_t needs_escape_at(std::string_view s, std::size_t at);

// A plain scalar's text that block style can carry plain as it is: the
// reader made it from a plain scalar, so only what folding or another
// context may have put in it needs a look.
bool plain_writable(std::string_view s) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ' || s.front() == '\t' || s.back() == '\t') return false;
  if (s.find('\n') != std::string_view::npos || s.find('\r') != std::string_view::npos) return false;
  // A colon before a blank ends a key and a blank before '#' starts a
  // comment, whether the blank is a space or a tab.
  for (std::string_view stop : {": ", ":\t", " #", "\t#"}) {
    if (s.find(stop) != std::string_view::npos) return false;
  }
  if (s.back() == ':') return false;
  // A document marker at the start of a line ends or starts a document.
  if ((s.starts_with("---") || s.starts_with("...")) && (s.size() == 3 || s[3] == ' ' || s[3] == '\t')) return false;
  // Characters a YAML reader refuses unescaped go in quotes, escaped.
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f || needs_escape_at(s, i) > 0) return false;
  }
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(s.front()) != std::string_view::npos) {
    // "-x", "?x" and ":x" are plain; a lone indicator or one before a blank
    // is not.
    const bool dash_like = s.front() == '-' || s.front() == '?' || s.front() == ':';
    if (!dash_like || s.size() == 1 || s[1] == ' ' || s[1] == '\t') return false;
  }
  return true;
}

// The length of a character at `at` that must be written as an escape even
// though it is valid UTF-8: C1 controls (U+0080 to U+009F), the line breaks
// NEL, LS and PS, the byte order mark U+FEFF (a reader drops it at the start
// of a document) and the non-characters U+FFFE and U+FFFF; 0 otherwise.
std::size_t needs_escape_at(std::string_view s, std::size_t at) {
  const auto byte = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
  if (byte(at) == 0xc2 && byte(at + 1) >= 0x80 && byte(at + 1) <= 0x9f) return 2;
  if (byte(at) == 0xe2 && byte(at + 1) == 0x80 && (byte(at + 2) == 0xa8 || byte(at + 2) == 0xa9)) return 3;
  if (byte(at) == 0xef && byte(at + 1) == 0xbf && (byte(at + 2) == 0xbe || byte(at + 2) == 0xbf)) return 3;
  if (byte(at) == 0xef && byte(at + 1) == 0xbb && byte(at + 2) == 0xbf) return 3;
  return 0;
}

std::string hex_escape(unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("\\x") + kHex[c >> 4] + kHex[c & 0xf];
}

void append_double_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += hex_escape(c);
      continue;
    }
    if (const std::size_t n = needs_escape_at(s, i); n > 0) {
      const auto second = static_cast<unsigned char>(s[i + 1]);
      const auto third = n == 3 ? static_cast<unsigned char>(s[i + 2]) : 0;
      if (n == 2) {
        out += hex_escape(second);  // U+0080 to U+009F
      } else if (c == 0xe2) {
        out += third == 0xa8 ? "\\L" : "\\P";
      } else if (second == 0xbb) {
        out += "\\uFEFF";
      } else {
        out += third == 0xbe ? "\\uFFFE" : "\\uFFFF";
      }
      i += n - 1;
      continue;
    }
    out += static_cast<char>(c);
  }
  out += '"';
}

std::string tag_text(const std::string& tag) {
  // A lone "!" reads as the core prefix with no suffix, which "!!" alone
  // cannot carry: only the verbatim form reads back as it.
  if (tag.starts_with(kCoreTagPrefix) && tag.size() > kCoreTagPrefix.size()) {
    return "!!" + tag.substr(kCoreTagPrefix.size());
  }
  if (tag.starts_with("!")) return tag;
  return "!<" + tag + ">";
}

bool has_explicit_tag(const YamlValue& v) { return v.tag != "?" && !(v.is_scalar() && v.tag == "!"); }

// A null written as nothing (an empty value, a key left out before its
// colon).
bool is_empty_null(const YamlValue& v) { return v.is_scalar() && v.tag == "?" && v.text.empty(); }

// The word a mapping's empty null key is written as: a key needs one, and
// the reader tells keys apart by their text alone, whatever their tag or
// quotes, so it is the first null word that no other key of the mapping
// holds; "" when all are taken (then the key is written as nothing before
// its colon).
std::string_view empty_key_word(const YamlValue& mapping) {
  for (std::string_view word : {"~", "null", "Null", "NULL"}) {
    const bool taken = std::ranges::any_of(mapping.members, [&](const auto& member) {
      return member.first->is_scalar() && member.first->text == word;
    });
    if (!taken) return word;
  }
  return {};
}

class YamlWriter {
 public:
  std::string out;
  std::optional<std::string> failure;

  // A scalar on the current line (a value, an item or a key).
  void scalar(const YamlValue& v, bool key) {
    if (!core::is_valid_utf8(v.text)) {
      failure = "a scalar is not valid UTF-8";
      return;
    }
    if (v.tag == "?") {
      if (v.text.empty()) {
        // A null without text: nothing is written after a value's colon;
        // a key needs a word.
        if (key) out += '~';
        return;
      }
      if (plain_writable(v.text)) {
        out += v.text;
      } else {
        append_double_quoted(out, v.text);
      }
      return;
    }
    if (v.tag != "!") {
      out += tag_text(v.tag);
      out += ' ';
    }
    append_double_quoted(out, v.text);
  }

  // A collection inside a flow collection or as a complex key.
  void flow(const YamlValue& v) {
    if (v.is_scalar()) {
      // A flow collection takes '?' anywhere in a plain scalar for a key's
      // indicator.
      if (v.tag == "?" && !v.text.empty() && v.text.find_first_of(",[]{}?") != std::string::npos) {
        append_double_quoted(out, v.text);
        return;
      }
      scalar(v, true);
      return;
    }
    if (has_explicit_tag(v)) {
      out += tag_text(v.tag);
      out += ' ';
    }
    if (v.is_sequence()) {
      out += '[';
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ", ";
        flow(*v.items[i]);
      }
      out += ']';
      return;
    }
    out += '{';
    for (std::size_t i = 0; i < v.members.size(); ++i) {
      if (i) out += ", ";
      if (is_empty_null(*v.members[i].first)) {
        const std::string_view word = empty_key_word(v);
        out += word.empty() ? ": " : "? " + std::string(word) + " : ";
      } else {
        out += "? ";
        flow(*v.members[i].first);
        out += " : ";
      }
      flow(*v.members[i].second);
    }
    out += '}';
  }

  // What follows a key's colon or an item's dash, through the end of the
  // node. `inline_ok`: a mapping may start on the dash's line.
  void value(const YamlValue& v, std::size_t indent, bool after_dash) {
    if (v.is_scalar()) {
      if (!(v.tag == "?" && v.text.empty())) out += ' ';
      scalar(v, false);
      out += '\n';
      return;
    }
    const bool empty = v.is_sequence() ? v.items.empty() : v.members.empty();
    const bool tagged = has_explicit_tag(v);
    if (tagged) {
      out += ' ';
      out += tag_text(v.tag);
    }
    if (empty) {
      out += v.is_sequence() ? " []\n" : " {}\n";
      return;
    }
    if (after_dash && !tagged && v.is_mapping()) {
      out += ' ';
      mapping(v, indent + 2, /*first_inline=*/true);
      return;
    }
    out += '\n';
    if (v.is_sequence()) {
      sequence(v, indent + 2);
    } else {
      mapping(v, indent + 2, false);
    }
  }

  void mapping(const YamlValue& v, std::size_t indent, bool first_inline) {
    for (std::size_t i = 0; i < v.members.size() && !failure; ++i) {
      if (!(first_inline && i == 0)) out.append(indent, ' ');
      const YamlValue& key = *v.members[i].first;
      if (is_empty_null(key)) {
        out += empty_key_word(v);
        out += ':';
        value(*v.members[i].second, indent, false);
        continue;
      }
      // An implicit key is limited in length as written, escapes included.
      const std::size_t start = out.size();
      if (key.is_scalar() && key.text.find('\n') == std::string::npos) scalar(key, true);
      if (out.size() > start && out.size() - start < 1000) {
        out += ':';
      } else {
        out.resize(start);
        out += "? ";
        flow(key);
        out += '\n';
        out.append(indent, ' ');
        out += ':';
      }
      value(*v.members[i].second, indent, false);
    }
  }

  void sequence(const YamlValue& v, std::size_t indent) {
    for (const YamlRef& item : v.items) {
      if (failure) return;
      out.append(indent, ' ');
      out += '-';
      value(*item, indent, true);
    }
  }

  void document(const YamlValue& v) {
    if (v.is_scalar()) {
      // Alone on the first line, a document marker would end the document
      // instead of being its text.
      if (v.text.starts_with("---") || v.text.starts_with("...")) out += "--- ";
      scalar(v, true);
      out += '\n';
      return;
    }
    const bool empty = v.is_sequence() ? v.items.empty() : v.members.empty();
    if (has_explicit_tag(v)) {
      out += tag_text(v.tag);
      out += empty ? " " : "\n";
    }
    if (empty) {
      out += v.is_sequence() ? "[]\n" : "{}\n";
    } else if (v.is_sequence()) {
      sequence(v, 0);
    } else {
      mapping(v, 0, false);
    }
  }
};

// Equal as documents: same shapes, same texts, same tags; nulls alike
// whichever word spelled them.
bool same_yaml(const YamlValue& a, const YamlValue& b) {
  // A plain scalar the writer had to quote reads back quoted: the same
  // value when the plain one was text to every reader.
  if (a.is_scalar() && b.is_scalar() && a.tag == "?" && b.tag == "!") {
    auto plain = plain_scalar(a.text);
    return a.text == b.text && plain && plain->is_string();
  }
  if (a.kind != b.kind || a.tag != b.tag) return false;
  switch (a.kind) {
    case YamlValue::Kind::scalar:
      return a.text == b.text || (a.tag == "?" && is_null_word(a.text) && is_null_word(b.text));
    case YamlValue::Kind::sequence:
      if (a.items.size() != b.items.size()) return false;
      for (std::size_t i = 0; i < a.items.size(); ++i) {
        if (!same_yaml(*a.items[i], *b.items[i])) return false;
      }
      return true;
    case YamlValue::Kind::mapping:
      if (a.members.size() != b.members.size()) return false;
      for (std::size_t i = 0; i < a.members.size(); ++i) {
        if (!same_yaml(*a.members[i].first, *b.members[i].first) ||
            !same_yaml(*a.members[i].second, *b.members[i].second)) {
          return false;
        }
      }
      return true;
  }
  return false;
}

}  // namespace

std::expected<std::string, std::string> write_yaml(const YamlValue& document) {
  YamlWriter writer;
  writer.document(document);
  if (writer.failure) return std::unexpected(std::move(*writer.failure));
  // Aliases were written out, so the text may hold more nodes than the
  // tree; the reader's bounds must not refuse what the tree already is.
  StrictYamlLimits limits;
  limits.max_nodes = std::size_t{1} << 24;
  auto back = read_strict_yaml_explained(writer.out, limits);
  if (!back) return std::unexpected("the written YAML does not read back: " + back.error().detail);
  if (!same_yaml(document, **back)) return std::unexpected(std::string("the written YAML reads back differently"));
  return std::move(writer.out);
}

bool yaml_plain_reads_as_string(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.' || c == '/';
    if (!ok) return false;
  }
  // Words that YAML 1.1 readers take for booleans or null (in any case, to
  // be safe with readers that ignore case).
  static constexpr std::string_view kWords[] = {"y", "n", "yes", "no", "on", "off", "true", "false", "null"};
  const std::string lower = core::ascii_lower(s);
  return std::ranges::find(kWords, lower) == std::end(kWords);
}

YamlRef yaml_string_value(std::string_view text) {
  auto node = std::make_shared<YamlValue>();
  node->tag = yaml_plain_reads_as_string(text) ? "?" : "!";
  node->text = std::string(text);
  return node;
}

YamlRef yaml_empty_mapping() {
  auto node = std::make_shared<YamlValue>();
  node->kind = YamlValue::Kind::mapping;
  node->tag = "?";
  return node;
}

YamlRef yaml_sequence(std::vector<YamlRef> items) {
  auto node = std::make_shared<YamlValue>();
  node->kind = YamlValue::Kind::sequence;
  node->tag = "?";
  node->items = std::move(items);
  return node;
}

void yaml_set(YamlValue& mapping, std::string_view key, YamlRef value) {
  for (auto& [k, v] : mapping.members) {
    if (k->is_scalar() && k->text == key) {
      v = std::move(value);
      return;
    }
  }
  mapping.members.emplace_back(yaml_string_value(key), std::move(value));
}

YamlRef yaml_take(YamlValue& mapping, std::string_view key) {
  auto& members = mapping.members;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (!members[i].first->is_scalar() || members[i].first->text != key) continue;
    YamlRef old = std::move(members[i].second);
    if (i + 1 != members.size()) members[i] = std::move(members.back());
    members.pop_back();
    return old;
  }
  return nullptr;
}

}  // namespace ombrel::json
