// The shared YAML writer: what it writes reads back, through the platform's
// own loader (the stand-in's PyYAML), as what was read; untouched scalars
// keep their form, and strings the service writes stay strings.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "json/yaml.hpp"
#include "support/fake_tovrin.hpp"
#include "support/temp_dir.hpp"

namespace ombrel::json {
namespace {

using Ordered = nlohmann::ordered_json;
namespace ft = ombrel::test::fake_tovrin;

Ordered writer_loaded(const test::TempDir& dir, const std::string& text) {
  return ft::read_yaml(dir.write("written.yaml", text));
}

std::string rewritten(std::string_view text) {
  auto read = read_strict_yaml(text);
  EXPECT_TRUE(read) << text;
  if (!read) return {};
  auto written = write_yaml(**read);
  EXPECT_TRUE(written) << written.error();
  return written.value_or("");
}

TEST(YamlWriter, UntouchedDocumentsReadBackAsTheyWereRead) {
  const std::vector<std::string> texts = {
      "a: 1\nb: '0o17'\nc: 0o17\nd: \"yes\"\ne: yes\nf: ~\ng:\nh: null\ni: 2.50\nj: 1e3\n",
      "# comment\nmodel:\n  base_url: http://h:1/v1  # trailing\n  default: x\nlist:\n- a\n- - b\n  - c\n- {k: v}\n- []\n",
      "quoted: 'it''s: here # not a comment'\nesc: \"tab\\there\\nline \\\\ \\\" \\u2028 \\x01\"\nfolded: >\n  two\n  lines\n",
      "literal: |\n  keep\n  lines\nplainmulti: first\n  second\nunicode: café ü\n\"odd key: x\": 1\n",
      "base: &b {x: 1, y: [1, 2]}\nref: *b\ntagged: !!str 123\nflow: {a: [1, {b: c}], d: e}\n",
      "- top\n- level: seq\n  second: key\n",
      "{}\n",
  };
  test::TempDir dir;
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const std::string out = rewritten(text);
    EXPECT_EQ(writer_loaded(dir, out), writer_loaded(dir, text)) << out;
  }
}

TEST(YamlWriter, ScalarsKeepTheirForm) {
  // Plain stays plain with its text, quoted stays quoted, null keeps its word
  // and an empty value stays empty; only comments and anchors go.
  EXPECT_EQ(rewritten("a: 0o17\nb: '0o17'\nc: ~\nd:\ne: Null\nf: !!str 5\n"),
            "a: 0o17\nb: \"0o17\"\nc: ~\nd:\ne: Null\nf: !!str \"5\"\n");
  EXPECT_EQ(rewritten("k: [x, 'y']\n"), "k:\n  - x\n  - \"y\"\n");
  // A key that is a collection (which the platform's loader cannot even
  // hold) is still written so that it reads back.
  EXPECT_EQ(rewritten("? [a, 'b']\n: v\n"), "? [a, \"b\"]\n: v\n");
}

TEST(YamlWriter, ServiceStringsReadBackAsStrings) {
  const std::vector<std::string> texts = {"123",  "1.5",   "1e3",   "true", "yes", "on", "null", "~",
                                          "0x1f", "2024-01-01", "Y",  "n",   "",    "a b", "x: y",
                                          "-1",   ".inf",  "#x",    "gpt-5.5", "kimi-k2.7-code", "a\nb"};
  auto doc = std::make_shared<YamlValue>(*yaml_empty_mapping());
  std::vector<YamlRef> items;
  for (const auto& t : texts) items.push_back(yaml_string_value(t));
  yaml_set(*doc, "values", yaml_sequence(items));
  auto written = write_yaml(*doc);
  ASSERT_TRUE(written) << written.error();
  test::TempDir dir;
  Ordered want = {{"values", texts}};
  EXPECT_EQ(writer_loaded(dir, *written), want) << *written;
  // Ids that need no quotes get none.
  EXPECT_NE(written->find("- gpt-5.5\n"), std::string::npos) << *written;
  EXPECT_NE(written->find("- \"123\"\n"), std::string::npos) << *written;
}

TEST(YamlWriter, WritesEveryDocumentTheReaderAccepts) {
  // Each was once refused by the writer's own read-back.
  const std::vector<std::string> texts = {
      "a: !\n",                               // a tag with no suffix
      std::string(300, '\x01') + ": 1\n",    // a key that escaping makes too long to be implicit
      "--- ---\n",                            // a document marker as the whole document
      "--- ...\n",
      "--- \xef\xbb\xbf\n",                   // a byte order mark as the whole document
      "\n  ...  k:\n",                         // a document marker starting a key
      "? - o?\n  - ?o\n  - o?: 1\n: v\n",      // '?' inside a flow key
      ":\n~",                                  // an empty key beside the key "~"
      "{: x, ~: y}",                           // the same in a flow mapping
      "- : x\n  ~: y\n",                       // and in a mapping that starts on a dash's line
      ":\n!custom ~",                          // an empty key beside a tagged "~"
      ":\n\"~\": a\n\"null\": b\n",               // and beside quoted null words
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    rewritten(text);
  }
  // Plain texts that a tab after ':' or before '#' would cut short if
  // written plain.
  for (const std::string text : {"x:\ty", "x\t#y"}) {
    auto plain = std::make_shared<YamlValue>();
    plain->tag = "?";
    plain->text = text;
    auto doc = std::make_shared<YamlValue>(*yaml_empty_mapping());
    doc->members.emplace_back(plain, plain);
    auto written = write_yaml(*doc);
    EXPECT_TRUE(written) << text << ": " << written.error();
  }
}

TEST(YamlWriter, SetKeepsPlacesAndTakeFillsTheHoleWithTheLastKey) {
  auto read = read_strict_yaml("a: 1\nb: 2\nc: 3\nd: 4\n");
  ASSERT_TRUE(read);
  auto doc = std::make_shared<YamlValue>(**read);
  yaml_set(*doc, "b", yaml_string_value("two"));
  yaml_set(*doc, "e", yaml_string_value("five"));
  auto taken = yaml_take(*doc, "a");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->text, "1");
  EXPECT_EQ(yaml_take(*doc, "missing"), nullptr);
  EXPECT_EQ(write_yaml(*doc).value_or(""), "e: five\nb: two\nc: 3\nd: 4\n");
}

TEST(YamlWriter, RefusesWhatCannotBeWrittenFaithfully) {
  auto doc = std::make_shared<YamlValue>(*yaml_empty_mapping());
  yaml_set(*doc, "bad", yaml_string_value(std::string("\xff\xfe", 2)));
  auto written = write_yaml(*doc);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("UTF-8"), std::string::npos) << written.error();
}

TEST(YamlWriter, ExplainedReadsNameTheReason) {
  auto syntax = read_strict_yaml_explained("a: [1,\n");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().error, StrictYamlError::syntax);
  EXPECT_NE(syntax.error().detail.find("line"), std::string::npos) << syntax.error().detail;
  auto repeated = read_strict_yaml_explained("a: 1\na: 2\n");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().detail, "a mapping repeats a key");
}

}  // namespace
}  // namespace ombrel::json
