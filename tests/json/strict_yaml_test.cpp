#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <string>

#include "json/yaml.hpp"

namespace ombrel::json {
namespace {

// A mapping of `n` distinct keys k0, k1, ... and then `extra`.
std::string many_keys(int n, const std::string& extra) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  return text + extra;
}

std::string nested_sequences(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Nine aliases of nine aliases ... of one scalar: a few hundred bytes standing
// for 9^9 nodes.
std::string alias_bomb() {
  std::string text = "a: &a [x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char name = 'b'; name <= 'i'; ++name) {
    text += std::string(1, name) + ": &" + name + " [";
    for (int i = 0; i < 9; ++i) text += std::string(i ? ", *" : "*") + prev;
    text += "]\n";
    prev = name;
  }
  return text;
}

TEST(StrictYaml, RefusesWhatTheStrictRulesForbid) {
  struct Case {
    std::string text;
    StrictYamlError error;
  };
  const Case cases[] = {
      {"", StrictYamlError::no_document},
      {"# only a comment\n", StrictYamlError::no_document},
      {"a: 1\n---\nb: 2\n", StrictYamlError::several_documents},
      {"a: 1\nb: 2\na: 3\n", StrictYamlError::repeated_key},
      {"outer:\n  inner: {x: 1, x: 2}\n", StrictYamlError::repeated_key},
      {"a: 1\n'a': 2\n", StrictYamlError::repeated_key},
      {"list:\n  - {k: 1}\n  - {k: 1, k: 2}\n", StrictYamlError::repeated_key},
      {"? [1, 2]\n: a\n? [1, 2]\n: b\n", StrictYamlError::repeated_key},
      {many_keys(40, "k3: again\n"), StrictYamlError::repeated_key},
      {many_keys(40, "k39: again\n"), StrictYamlError::repeated_key},
      {"a: [1, 2\n", StrictYamlError::syntax},
      {"a: *nowhere\n", StrictYamlError::syntax},
      {nested_sequences(65), StrictYamlError::too_deep},
      {nested_sequences(70), StrictYamlError::too_deep},
      // An alias that brings a deep collection below a deep place.
      {"a: &d " + nested_sequences(40) + "\nb: " + std::string(30, '[') + "*d" + std::string(30, ']') + "\n",
       StrictYamlError::too_deep},
      {alias_bomb(), StrictYamlError::too_many_nodes},
  };
  for (const Case& c : cases) {
    auto read = read_strict_yaml(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error(), c.error) << c.text;
  }
}

TEST(StrictYaml, AcceptsTheLimitsThemselves) {
  EXPECT_TRUE(read_strict_yaml(nested_sequences(64)));
  EXPECT_TRUE(read_strict_yaml(many_keys(40, "k40: new\n")));
  // 1 root + 10 keys and 10 values... a mapping of 49,999 pairs is 99,999 nodes.
  std::string big;
  for (int i = 0; i < 49'999; ++i) big += "k" + std::to_string(i) + ": 1\n";
  EXPECT_TRUE(read_strict_yaml(big));
  big += "one: more\n";
  ASSERT_FALSE(read_strict_yaml(big));
  EXPECT_EQ(read_strict_yaml(big).error(), StrictYamlError::too_many_nodes);
  // Aliases count as what they stand for, and a small document with some is fine.
  auto shared = read_strict_yaml("base: &b {x: 1}\nuse: *b\n");
  ASSERT_TRUE(shared);
  EXPECT_EQ((*shared)->find("use")->find("x")->text, "1");
  EXPECT_EQ((*shared)->find("use"), (*shared)->find("base"));
}

// Plain, quoted and tagged scalars stay apart, and a null keeps the word it
// was written with (an empty value reads as the empty plain text).
TEST(StrictYaml, ScalarsKeepTheirFormAndNullsTheirText) {
  auto doc = read_strict_yaml(
      "a:\nnull: 1\nb: ~\nc: \"~\"\nd: !!str 3\ne: !custom y\nf: NULL\ng: [~, null, ]\nh: {x: , y: Null}\n"
      "i:\n  # comment\nj: null_like\n~: tilde key\n");
  ASSERT_TRUE(doc) << static_cast<int>(doc.error());
  struct Expect {
    const char* key;
    const char* text;
    const char* tag;
  };
  const Expect expected[] = {{"a", "", "?"},  {"null", "1", "?"},   {"b", "~", "?"},    {"c", "~", "!"},
                             {"d", "3", "tag:yaml.org,2002:str"}, {"e", "y", "!custom"}, {"f", "NULL", "?"},
                             {"i", "", "?"},  {"j", "null_like", "?"}, {"~", "tilde key", "?"}};
  const YamlValue& root = **doc;
  for (const Expect& e : expected) {
    const YamlValue* v = root.find(e.key);
    ASSERT_TRUE(v && v->is_scalar()) << e.key;
    EXPECT_EQ(v->text, e.text) << e.key;
    EXPECT_EQ(v->tag, e.tag) << e.key;
    EXPECT_EQ(v->scalar_node().Scalar(), e.text) << e.key;
    EXPECT_EQ(v->scalar_node().Tag(), e.tag) << e.key;
  }
  const YamlValue* g = root.find("g");
  ASSERT_EQ(g->items.size(), 2u);
  EXPECT_EQ(g->items[0]->text, "~");
  EXPECT_EQ(g->items[1]->text, "null");
  EXPECT_EQ(root.find("h")->find("x")->text, "");
  EXPECT_EQ(root.find("h")->find("y")->text, "Null");
  // Members stay in document order.
  EXPECT_EQ(root.members.front().first->text, "a");
  EXPECT_EQ(root.members.back().first->text, "~");
}

}  // namespace
}  // namespace ombrel::json
