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

// Builds the document's tree from the parser's events, checking the limits
// and repeated keys as it goes.
class StrictBuilder final : public YAML::EventHandler {
 public:
  StrictBuilder(std::string_view src, StrictYamlLimits limits) : src_(src), limits_(limits) {}

  std::optional<YAML::Node> root;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    YAML::Node node(null_text(src_, mark.pos, in_key_position()));
    node.SetTag("?");
    finish(std::move(node), anchor, 1, 0);
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    if (anchor >= anchors_.size() || !anchors_[anchor].node) throw StrictStop{StrictYamlError::syntax};
    const Anchored& a = anchors_[anchor];
    finish(*a.node, 0, a.count, a.height);
  }
  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor, const std::string& value) override {
    YAML::Node node(value);
    node.SetTag(tag.empty() ? "?" : tag);
    finish(std::move(node), anchor, 1, 0);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(YAML::NodeType::Sequence, tag, anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(YAML::NodeType::Map, tag, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Frame {
    YAML::Node node;
    bool is_map = false;
    YAML::anchor_t anchor = 0;
    std::optional<YAML::Node> key;
    std::unordered_set<std::string> keys;
    std::size_t count = 1;
    std::size_t height = 1;
  };
  struct Anchored {
    std::optional<YAML::Node> node;
    std::size_t count = 0;
    std::size_t height = 0;
  };

  bool in_key_position() const { return !stack_.empty() && stack_.back().is_map && !stack_.back().key; }

  void count_nodes(std::size_t n) {
    total_ += n;
    if (total_ > limits_.max_nodes) throw StrictStop{StrictYamlError::too_many_nodes};
  }

  void open(YAML::NodeType::value type, const std::string& tag, YAML::anchor_t anchor) {
    if (stack_.size() + 1 > limits_.max_depth) throw StrictStop{StrictYamlError::too_deep};
    count_nodes(1);
    Frame f;
    f.node = YAML::Node(type);
    if (!tag.empty()) f.node.SetTag(tag);
    f.is_map = type == YAML::NodeType::Map;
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

  static std::string key_signature(const YAML::Node& key) {
    if (key.IsScalar()) return "s" + key.Scalar();
    return "c" + YAML::Dump(key);
  }

  // A complete node: remembered under its anchor, then placed in its parent.
  void finish(YAML::Node node, YAML::anchor_t anchor, std::size_t count, std::size_t height, bool counted = false) {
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
    if (!parent.is_map) {
      parent.node.push_back(node);
    } else if (!parent.key) {
      if (!parent.keys.insert(key_signature(node)).second) throw StrictStop{StrictYamlError::repeated_key};
      parent.key = std::move(node);
    } else {
      parent.node.force_insert(*parent.key, node);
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

std::expected<YAML::Node, StrictYamlError> read_strict_yaml(std::string_view text, StrictYamlLimits limits) {
  try {
    const std::string owned(text);
    std::istringstream input(owned);
    YAML::Parser parser(input);
    StrictBuilder builder(owned, limits);
    if (!parser.HandleNextDocument(builder) || !builder.root) return std::unexpected(StrictYamlError::no_document);
    DocumentCounter counter;
    if (parser.HandleNextDocument(counter)) return std::unexpected(StrictYamlError::several_documents);
    return std::move(*builder.root);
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
