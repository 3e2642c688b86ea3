#include "json/yaml.hpp"

#include <nlohmann/json.hpp>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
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
  if (s.starts_with("0o") && all_digits(std::string_view(s).substr(2))) {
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
        if (!entry.first.IsScalar()) return std::nullopt;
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

}  // namespace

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
