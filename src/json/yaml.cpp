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

#include "core/text.hpp"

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
      add_key(parent, *node);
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

std::expected<YamlRef, StrictYamlError> read_strict_yaml(std::string_view text, StrictYamlLimits limits) {
  try {
    std::istringstream input{std::string(text)};
    YAML::Parser parser(input);
    StrictBuilder builder(text, limits);
    if (!parser.HandleNextDocument(builder) || !builder.root) return std::unexpected(StrictYamlError::no_document);
    DocumentCounter counter;
    if (parser.HandleNextDocument(counter)) return std::unexpected(StrictYamlError::several_documents);
    return std::move(builder.root);
  } catch (const StrictStop& stop) {
    return std::unexpected(stop.error);
  } catch (const std::exception&) {
    return std::unexpected(StrictYamlError::syntax);
  }
}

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
