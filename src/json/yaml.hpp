#pragma once

// YAML documents read as JSON values, for files the operator writes in either
// form (runtime themes). Plain scalars resolve under YAML's core schema
// (null, booleans, integers, floats); quoted or tagged ones stay text.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <yaml-cpp/node/node.h>

namespace ombrel::json {

// A single YAML document as the equivalent JSON value; nothing when it does
// not parse, holds more or less than one document, or holds something JSON
// cannot (non-text keys, infinities, NaN).
std::optional<nlohmann::json> yaml_to_json(std::string_view text);

// The strict reading of a YAML file the service does not control (the agent
// platform's catalogue manifests and profile configuration), on yaml-cpp's
// parser.
//
// - Exactly one document: an empty stream or a second document is refused.
// - A key repeated in any one mapping is refused. Scalar keys compare by
//   their text, so `1` and `"1"` in one mapping count as the same key.
// - Nesting and size are bounded while the text is read: more than
//   `max_depth` nested collections, or more than `max_nodes` nodes once every
//   alias is counted as the node it stands for, stops the reader at once. The
//   tree shares aliased nodes, so without the bound a few KiB of aliases
//   would make a walk over it take minutes.
// - Plain and quoted scalars stay apart: a quoted scalar has the tag "!", a
//   plain one "?", an explicitly tagged one its tag. A null is kept as the
//   plain scalar written ("", "~", "null", "Null" or "NULL"), so a reader
//   can tell an empty value from a tilde; resolve plain scalars by the core
//   schema (tovrin::yaml_string, tovrin::yaml_bool on scalar_node()) where
//   types matter.
// The tree is the reader's own, lighter than yaml-cpp's nodes (a node there
// costs a dozen allocations).
struct StrictYamlLimits {
  std::size_t max_depth = 64;
  std::size_t max_nodes = 100'000;
  // Keep a repeated key's pairs, both in document order, instead of refusing
  // the document: for files whose own loader lets the later one win.
  bool allow_repeated_keys = false;
};

enum class StrictYamlError : std::uint8_t {
  syntax,
  no_document,
  several_documents,
  repeated_key,
  too_deep,
  too_many_nodes,
};

struct YamlValue;
// Aliases share the node they name.
using YamlRef = std::shared_ptr<const YamlValue>;

struct YamlValue {
  enum class Kind : std::uint8_t { scalar, sequence, mapping };
  Kind kind = Kind::scalar;
  std::string tag;   // "?" plain, "!" quoted, else the tag as resolved
  std::string text;  // a scalar's text
  std::vector<YamlRef> items;                         // a sequence's items
  std::vector<std::pair<YamlRef, YamlRef>> members;  // a mapping's pairs in document order

  bool is_scalar() const { return kind == Kind::scalar; }
  bool is_sequence() const { return kind == Kind::sequence; }
  bool is_mapping() const { return kind == Kind::mapping; }
  // An untagged plain scalar.
  bool is_plain() const { return kind == Kind::scalar && tag == "?"; }
  // A mapping's value under the scalar key `key`; null when there is none.
  const YamlValue* find(std::string_view key) const;
  // A scalar as a yaml-cpp node with its tag, for the typed reads built on
  // yaml-cpp nodes.
  YAML::Node scalar_node() const;
};

std::expected<YamlRef, StrictYamlError> read_strict_yaml(std::string_view text, StrictYamlLimits limits = {});

// A strict tree as a JSON value: mappings become objects (of a repeated key
// the later value stays), sequences arrays; a quoted or str-tagged scalar is
// text, any other resolves by the core schema (tags looked through). None for
// what JSON cannot hold: a key that is not a scalar, text that is not UTF-8,
// infinities, NaN.
std::optional<nlohmann::json> yaml_value_to_json(const YamlValue& value);

// The same reading with the reason in words: the parser's own text for a
// syntax error ("yaml-cpp: error at line 3, column 1: ..."), else a short
// description of the limit or rule that refused the text.
struct StrictYamlFailure {
  StrictYamlError error = StrictYamlError::syntax;
  std::string detail;
};
std::expected<YamlRef, StrictYamlFailure> read_strict_yaml_explained(std::string_view text,
                                                                     StrictYamlLimits limits = {});

// ---------------------------------------------------------------------------
// Writing. Every rewrite of a platform YAML file goes through write_yaml, so
// all of them keep what the operator wrote the same way:
// - mappings keep their order (edit them with yaml_set and yaml_take);
// - a scalar is written as it was read: a plain one plain with the same text,
//   a quoted one double-quoted with the same text, a tagged one with its tag;
//   aliases are written out as copies of the node they name (anchors and
//   comments are not kept);
// - a string the service writes (yaml_string_value) is plain only when plain
//   text reads back as that same string under YAML 1.1 and 1.2, else
//   double-quoted, so "123", "yes" or "2024-01-01" stay strings for every
//   reader of the file.
// The text is block style and is read back before it is returned: a document
// that would not read back as the same values fails (as does a scalar that is
// not UTF-8), with the reason.
std::expected<std::string, std::string> write_yaml(const YamlValue& document);

// Whether `text` written plain reads back as exactly that string under both
// YAML 1.1 and 1.2 (and needs no quoting anywhere in block style).
bool yaml_plain_reads_as_string(std::string_view text);

// A string scalar the service writes; see write_yaml.
YamlRef yaml_string_value(std::string_view text);
YamlRef yaml_empty_mapping();
YamlRef yaml_sequence(std::vector<YamlRef> items);

// Sets `key` in `mapping`: in place when a scalar key with that text is
// there, else appended. `mapping` must be a mapping.
void yaml_set(YamlValue& mapping, std::string_view key, YamlRef value);
// Takes `key` out of `mapping`, the last member moving into its place;
// returns its value, or null when there was none.
YamlRef yaml_take(YamlValue& mapping, std::string_view key);

}  // namespace ombrel::json
