#include "api/tool_settings/mcp_settings.hpp"
#include "mcp/catalogs/optional_catalog.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "support/fake_tovrin.hpp"
#include "support/temp_dir.hpp"

namespace ombrel::mcp {
namespace {

namespace ft = test::fake_tovrin;
using ft::Json;
using C = McpInventoryWarningCode;

McpSettings catalog_env(std::map<std::string, std::string> vars) {
  return api::read_mcp_settings([vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
}

// For bytes the JSON spec of the fixture builder cannot carry.
void overwrite(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string valid_manifest_text(const std::string& name, const std::string& description = "A server") {
  return "manifest_version: 1\nname: " + name + "\ndescription: " + description +
         "\ntransport:\n  type: stdio\n  command: npx\n";
}

// A stand-in installation with an optional MCP catalogue laid out by the test.
struct CatalogHome {
  explicit CatalogHome(Json optional_mcps) : fake(Json{{"optional_mcps", std::move(optional_mcps)}}) {}
  std::filesystem::path agent_home() const { return fake.home().tovrin_home; }
  std::filesystem::path folder() const { return fake.home().paths["optional_mcps"].get<std::string>(); }
  ft::FakeTovrin fake;
};

TEST(OptionalMcpScan, LocationRules) {
  CatalogHome home(Json{{"entries", {{"one", valid_manifest_text("one")}}}});
  test::TempDir other;
  other.write("pyproject.toml", "version = \"0.30.1\"\n");
  other.mkdir("elsewhere");
  other.write("agent/pyproject.toml", "version = \"0.40.0\"\n");
  other.mkdir("agent/optional-mcps");
  other.write("plain-file", "x");
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::filesystem::path> directory;
    std::string version;
  };
  const Case cases[] = {
      {{}, home.folder(), "0.21.0"},
      {{{"TOVRIN_OPTIONAL_MCPS", "  " + other.str() + "/elsewhere\t"}}, other.path() / "elsewhere", "0.30.1"},
      {{{"TOVRIN_OPTIONAL_MCPS", " \u3000 "}, {"TOVRIN_AGENT_DIR", other.str() + "/agent"}},
       other.path() / "agent/optional-mcps", "0.40.0"},
      {{{"TOVRIN_OPTIONAL_MCPS", "\xff"}, {"TOVRIN_AGENT_DIR", " "}}, home.folder(), "0.21.0"},
      {{{"TOVRIN_OPTIONAL_MCPS", other.str() + "/plain-file"}}, std::nullopt, ""},
      {{{"TOVRIN_OPTIONAL_MCPS", other.str() + "/missing"}}, std::nullopt, ""},
      {{{"TOVRIN_OPTIONAL_MCPS", "/"}}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto scan = scan_optional_mcps(home.agent_home(), catalog_env(c.env));
    if (!c.directory) {
      ASSERT_FALSE(scan) << scan->directory;
      EXPECT_EQ(scan.error(), C::unsupported_runtime);
      continue;
    }
    ASSERT_TRUE(scan) << *c.directory;
    EXPECT_EQ(scan->directory, *c.directory);
    EXPECT_EQ(scan->version, c.version);
  }
}

TEST(OptionalMcpScan, VersionLine) {
  struct Case {
    const char* text;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"[project]\nname = \"x\"\nversion = \"0.21.0\"\n", "0.21.0"},
      {"version = '0.21.0'\n", std::nullopt},
      {"version=\"0.21.0\"\n", std::nullopt},
      {"version  = \"0.21.0\"\n", std::nullopt},
      {"   version = \"0.21.0\"   \n", "0.21.0"},
      {"version = \"\"\n", ""},
      {"version = \"\n", std::nullopt},
      {"[project]\r\nversion = \"0.22.0\"\r\n", "0.22.0"},
      {"[tool.other]\nversion = \"9.9.9\"\n[project]\nversion = \"0.21.0\"\n", "9.9.9"},
      {"version = 3\nversion = \"0.21.0\" \n", "0.21.0"},
      {"version = \"a\\\"b\"", "a\\\"b"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(pyproject_version(c.text), c.version) << c.text;

  CatalogHome missing(Json{{"pyproject", nullptr}});
  EXPECT_EQ(scan_optional_mcps(missing.agent_home(), catalog_env({})).error(), C::unsupported_runtime);
  CatalogHome bad_text(Json::object());
  overwrite(bad_text.fake.home().paths["pyproject"].get<std::string>(), "version = \"0.21.0\"\n# caf\xc3\x28\n");
  EXPECT_EQ(scan_optional_mcps(bad_text.agent_home(), catalog_env({})).error(), C::unsupported_runtime);
}

// The newest time is the folder's own or that of some entry's manifest.yaml;
// an entry without one does not count.
TEST(OptionalMcpScan, NewestModificationTime) {
  const auto at = [](std::int64_t s) { return McpWallTime(std::chrono::seconds(s)); };
  CatalogHome newer_manifest(Json{{"mtime", 1'700'000'000},
                                  {"entries",
                                   {{"a", {{"text", valid_manifest_text("a")}, {"mtime", 1'700'000'500}}},
                                    {"b", {{"text", valid_manifest_text("b")}, {"mtime", 1'600'000'000}}},
                                    {"c", {{"kind", "none"}}}}}});
  EXPECT_EQ(scan_optional_mcps(newer_manifest.agent_home(), catalog_env({}))->newest_modified, at(1'700'000'500));
  CatalogHome newer_folder(Json{
      {"mtime", 1'700'000'900}, {"entries", {{"a", {{"text", valid_manifest_text("a")}, {"mtime", 1'700'000'500}}}}}});
  EXPECT_EQ(scan_optional_mcps(newer_folder.agent_home(), catalog_env({}))->newest_modified, at(1'700'000'900));
}

std::string load_message(const std::filesystem::path& folder) {
  auto loaded = load_optional_mcp_catalog(folder);
  return loaded ? std::string("loaded ") + std::to_string(loaded->size()) : loaded.error().message;
}

TEST(OptionalMcpLoad, EntryCountAndSizes) {
  const std::string too_many = "The approved MCP catalog exceeded the bounded entry count.";
  const std::string too_large = "The approved MCP catalog exceeded the bounded source payload size.";
  const auto sized = [&](const std::string& name, int size) {
    return Json{{"text", valid_manifest_text(name)}, {"size", size}};
  };
  struct Case {
    const char* what;
    Json spec;
    std::string expected;
  };
  const Case cases[] = {
      {"256 manifests", Json{{"generate", {{"count", 256}}}}, "loaded 256"},
      {"257 manifests", Json{{"generate", {{"count", 257}}}}, too_many},
      {"a folder and a dangling link are passed over",
       Json{{"generate", {{"count", 256}}},
            {"entries", {{"dir", {{"kind", "folder"}}}, {"dangling", {{"kind", "link"}, {"target", "nowhere"}}}}}},
       "loaded 256"},
      {"65,536 bytes", Json{{"entries", {{"a", sized("a", 65'536)}}}}, "loaded 1"},
      {"65,537 bytes", Json{{"entries", {{"a", sized("a", 65'537)}}}}, too_large},
      {"4 x 65,536 bytes",
       Json{{"entries", {{"a", sized("a", 65'536)}, {"b", sized("b", 65'536)}, {"c", sized("c", 65'536)},
                         {"d", sized("d", 65'536)}}}},
       "loaded 4"},
      {"4 x 65,536 bytes and one more",
       Json{{"entries", {{"a", sized("a", 65'536)}, {"b", sized("b", 65'536)}, {"c", sized("c", 65'536)},
                         {"d", sized("d", 65'536)}, {"e", sized("e", 100)}}}},
       too_large},
  };
  for (const Case& c : cases) {
    CatalogHome home(c.spec);
    EXPECT_EQ(load_message(home.folder()), c.expected) << c.what;
  }
}

TEST(OptionalMcpLoad, FailureRows) {
  struct Case {
    const char* what;
    Json entries;
    C code;
    std::string message;
  };
  const std::string malformed = "The approved MCP catalog is malformed or uses an unsupported manifest version.";
  const std::string limits = "The approved MCP catalog contains metadata outside the bounded projection limits.";
  const std::string unsafe = "The approved MCP catalog contains provenance that cannot be projected safely.";
  const Case cases[] = {
      {"not UTF-8", Json{{"a", "rewritten below"}}, C::malformed_catalog,
       "The approved MCP catalog contains invalid text."},
      {"not YAML", Json{{"a", "name: [x"}}, C::malformed_catalog, malformed},
      {"two documents", Json{{"a", valid_manifest_text("a") + "---\n" + valid_manifest_text("b")}},
       C::malformed_catalog, malformed},
      {"name twice", Json{{"a", valid_manifest_text("a") + "name: b\n"}}, C::malformed_catalog, malformed},
      {"version 2", Json{{"a", "manifest_version: 2\nname: a\ndescription: d\ntransport: {type: stdio, command: x}\n"}},
       C::malformed_catalog, malformed},
      {"transport in capitals",
       Json{{"a", "manifest_version: 1\nname: a\ndescription: d\ntransport: {type: STDIO, command: x}\n"}},
       C::malformed_catalog, malformed},
      {"name too long", Json{{"a", valid_manifest_text(std::string(65, 'n'))}}, C::oversized_catalog, limits},
      {"file source",
       Json{{"a", valid_manifest_text("a") + "source: file:///srv/a\n"}}, C::unsafe_metadata, unsafe},
      {"alias bomb",
       Json{{"a", valid_manifest_text("a") +
                      "x: &a [1,1,1,1,1,1,1,1,1,1]\ny: &b [*a,*a,*a,*a,*a,*a,*a,*a,*a,*a]\n"
                      "z: &c [*b,*b,*b,*b,*b,*b,*b,*b,*b,*b]\nw: &d [*c,*c,*c,*c,*c,*c,*c,*c,*c,*c]\n"
                      "v: [*d,*d,*d,*d,*d,*d,*d,*d,*d,*d]\n"}},
       C::malformed_catalog, malformed},
      // A failing manifest stops the load, wherever the listing puts it.
      {"one bad among good",
       Json{{"a", valid_manifest_text("a")}, {"b", "manifest_version: 1\n"}, {"c", valid_manifest_text("c")}},
       C::malformed_catalog, malformed},
  };
  for (const Case& c : cases) {
    CatalogHome home(Json{{"entries", c.entries}});
    if (c.entries.begin().value() == "rewritten below") {
      overwrite(home.folder() / "a/manifest.yaml", valid_manifest_text("a", "caf\xc3\x28"));
    }
    auto loaded = load_optional_mcp_catalog(home.folder());
    ASSERT_FALSE(loaded) << c.what;
    EXPECT_EQ(loaded.error().code, c.code) << c.what;
    EXPECT_EQ(loaded.error().message, c.message) << c.what;
  }
  EXPECT_EQ(load_optional_mcp_catalog("/nonexistent/optional-mcps").error().message,
            "The installed Tovrin runtime does not expose its approved MCP catalog.");
}

// Two folders with one name give one entry, whichever the listing put last.
TEST(OptionalMcpLoad, LaterDuplicateReplaces) {
  CatalogHome home(Json{{"entries",
                         {{"first", valid_manifest_text("same", "First")},
                          {"second", valid_manifest_text("same", "Second")},
                          {"link", {{"kind", "link"}, {"target", "../first/manifest.yaml"}}}}}});
  auto loaded = load_optional_mcp_catalog(home.folder());
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_EQ(loaded->size(), 1u);
  const std::string description = loaded->at("same").description;
  EXPECT_TRUE(description == "First" || description == "Second") << description;
}

TEST(CatalogManifestReader, NullishAndDefaults) {
  const std::string head = "manifest_version: 1\nname: n\ndescription: d\n";
  const auto read = [&](const std::string& rest) { return read_catalog_manifest(head + rest); };
  // Absent for command, url and install.
  for (const char* word : {"", "~", "null", "Null", "NULL"}) {
    auto m = read(std::string("transport:\n  type: http\n  url: https://x.com\n  command: ") + word +
                  "\ninstall: " + word + "\n");
    ASSERT_TRUE(m) << word << ": " << m.error();
    EXPECT_FALSE(m->transport.command) << word;
    EXPECT_FALSE(m->install) << word;
  }
  // Quoted, they are text.
  auto quoted = read("transport: {type: stdio, command: \"~\", url: 'null'}\n");
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->transport.command, "~");
  EXPECT_EQ(quoted->transport.url, "null");
  // Any scalar is text for a text field.
  auto texts = read("source: ~\ntransport: {type: stdio, command: 12}\n");
  ASSERT_TRUE(texts);
  EXPECT_EQ(texts->source, "~");
  EXPECT_EQ(texts->transport.command, "12");
  // An empty value gives the default for auth, tools and the lists; a tilde is malformed.
  auto empty = read("transport:\n  type: stdio\n  command: x\n  args:\nauth:\ntools:\n");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->auth.type, "none");
  EXPECT_TRUE(empty->auth.env.empty() && empty->tools.default_enabled.empty() && empty->transport.args.empty());
  for (const char* rest : {"transport: {type: stdio, command: x, args: ~}\n", "transport: {type: stdio, command: x}\nauth: ~\n",
                           "transport: {type: stdio, command: x}\ntools: ~\n",
                           "transport: {type: stdio, command: x}\ntools: {default_enabled: null}\n",
                           "transport: {type: stdio, command: x, args: [[a]]}\n",
                           "transport: {type: stdio, command: [x]}\n",
                           "transport: {type: stdio, command: x}\nauth: {env: [{name: A, required: \"no\"}]}\n",
                           "transport: {command: x}\n", "transport: {type: stdio}\nmanifest_version: 1\n",
                           "transport: stdio\n"}) {
    EXPECT_FALSE(read(rest)) << rest;
  }
  // Environment defaults, an extra key, the install with its lists.
  auto full = read(
      "transport: {type: stdio, command: x}\nauth:\n  type: api_key\n  env:\n    - name: KEY\n    - {name: DIR, "
      "prompt: Folder, required: false}\nextra: [1, 2]\ninstall: {type: git, url: 'https://x.com/r', ref: main, "
      "bootstrap: [make]}\ntools: {default_enabled: [read]}\n");
  ASSERT_TRUE(full) << full.error();
  ASSERT_EQ(full->auth.env.size(), 2u);
  EXPECT_TRUE(full->auth.env[0].required);
  EXPECT_EQ(full->auth.env[0].prompt, "");
  EXPECT_FALSE(full->auth.env[1].required);
  ASSERT_TRUE(full->install);
  EXPECT_EQ(full->install->bootstrap, std::vector<std::string>{"make"});
  EXPECT_EQ(full->tools.default_enabled, std::vector<std::string>{"read"});
  EXPECT_FALSE(read_catalog_manifest("manifest_version: 1\nname: n\ntransport: {type: stdio, command: x}\n"));
  EXPECT_FALSE(read_catalog_manifest("manifest_version: one\nname: n\ndescription: d\ntransport: {type: stdio, command: x}\n"));
  EXPECT_FALSE(read_catalog_manifest("manifest_version: 4294967296\nname: n\ndescription: d\ntransport: {type: stdio, command: x}\n"));
}

}  // namespace
}  // namespace ombrel::mcp
