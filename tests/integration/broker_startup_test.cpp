#include "core/text/encoding.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>

using ombrel::test::run_program;
using ombrel::test::TempDir;

namespace {

const std::string kKey = ombrel::core::base64_encode(std::string(32, 'k'));

// A HOME with an empty data folder and a dist folder holding index.html: an
// environment that passes every other guard.
struct Tree {
  TempDir dir;
  std::string home = dir.mkdir("home").string();
  std::string data = dir.mkdir("data").string();
  std::string dist = dir.mkdir("dist").string();
  Tree() { dir.write("dist/index.html", "<!doctype html>"); }

  std::map<std::string, std::string> env() const {
    return {{"HOME", home},
            {"OMBREL_DATA_DIR", data},
            {"OMBREL_DIST_DIR", dist},
            {"OMBREL_API_PORT", "0"},
            {"OMBREL_WORKER_THREADS", "2"},
            {"OMBREL_AUTH_MODE", "password"}};
  }
  std::string file(const std::string& name, const std::string& text, mode_t mode = 0600) const {
    const auto path = dir.write(name, text);
    ::chmod(path.c_str(), mode);
    return path.string();
  }
};

std::string account_json(const std::string& version = "2", const std::string& key = kKey,
                         const std::string& identities =
                             "{\"google:1\":{\"principal\":\"a\",\"capabilities\":[\"account.cron.read\"],"
                             "\"label\":\"L\"}}") {
  return "{\"version\":" + version + ",\"socket_path\":\"/run/o.sock\",\"owner_uid\":0,\"transport_key_base64\":\"" +
         key + "\",\"identities\":" + identities + "}";
}

}  // namespace

TEST(BrokerStartup, AnUnsafeAccountBrokerFileStopsTheStartWithStatus78) {
  struct Case {
    const char* name;
    std::function<std::string(const Tree&)> path;  // the value of TVO_ACCOUNT_BROKER_CONFIG
    const char* reason;
  };
  const Case cases[] = {
      {"empty", [](const Tree&) { return std::string(); }, "TVO_ACCOUNT_BROKER_CONFIG must be absolute"},
      {"missing", [](const Tree& t) { return t.dir.str() + "/missing.json"; },
       "account broker config cannot be opened safely"},
      {"mode 0640", [](const Tree& t) { return t.file("a.json", account_json(), 0640); },
       "account config must be a regular 0600 file owned by Vavudezud euid within the size limit"},
      {"fifo",
       [](const Tree& t) {
         const std::string p = t.dir.str() + "/a.fifo";
         ::mkfifo(p.c_str(), 0600);
         return p;
       },
       "account config must be a regular 0600 file owned by Vavudezud euid within the size limit"},
      {"not JSON", [](const Tree& t) { return t.file("a.json", account_json() + ","); },
       "account broker config is not valid v2 JSON"},
      {"version 3", [](const Tree& t) { return t.file("a.json", account_json("3")); },
       "unsafe account broker configuration"},
      {"url-safe key", [](const Tree& t) { return t.file("a.json", account_json("2", std::string(43, '_') + "=")); },
       "transport key is not base64"},
      {"short key",
       [](const Tree& t) {
         return t.file("a.json", account_json("2", ombrel::core::base64_encode(std::string(31, 'k'))));
       },
       "transport key must be at least 32 bytes"},
      {"unknown capability",
       [](const Tree& t) {
         return t.file("a.json", account_json("2", kKey,
                                              "{\"google:1\":{\"principal\":\"a\",\"capabilities\":[\"root\"],"
                                              "\"label\":\"L\"}}"));
       },
       "invalid identity/capability mapping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree;
    auto env = tree.env();
    env["TVO_ACCOUNT_BROKER_CONFIG"] = c.path(tree);
    auto result = run_program(ombrel::test::server_binary(), env);
    ASSERT_TRUE(result.status.has_value()) << "server did not exit";
    EXPECT_EQ(result.status->code, 78) << result.err;
    // The one line and nothing after it: no port was bound, no address shown.
    EXPECT_EQ(result.err, std::string("[FATAL] Vavudezud account broker is not configured safely: ") + c.reason + "\n");
  }
}

TEST(BrokerStartup, AnUnsafeOwnerBrokerFileStopsTheStartWithItsOwnLine) {
  struct Case {
    const char* name;
    std::function<std::string(const Tree&)> path;  // the value of TVO_OWNER_BROKER_CONFIG
    const char* reason;
  };
  const auto owner_json = [](const std::string& socket_dir) {
    return "{\"version\":2,\"socket_path\":\"" + socket_dir +
           "/b.sock\",\"allowed_peer_uid\":1,\"socket_group_gid\":0,\"transport_key_base64\":\"" + kKey +
           "\",\"owner_principal\":\"o\",\"identities\":{\"google:1\":{\"principal\":\"o\",\"capabilities\":[]}}}";
  };
  const Case cases[] = {
      {"relative", [](const Tree&) { return std::string("owner.json"); }, "config path must be absolute"},
      {"mode 0644", [&](const Tree& t) { return t.file("o.json", owner_json(t.home), 0644); },
       "config mode must be 0600"},
      // The tree lies under the sticky temporary folder: the walk refuses it.
      {"socket under a sticky folder", [&](const Tree& t) { return t.file("o.json", owner_json(t.dir.str())); },
       "transport path has a symlink or untrusted-writable ancestor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree;
    auto env = tree.env();
    env["TVO_OWNER_BROKER_CONFIG"] = c.path(tree);
    // A valid account file that names one identity twice: the start goes on
    // past it with a warning, up to the owner file.
    env["TVO_ACCOUNT_BROKER_CONFIG"] = tree.file(
        "a.json", account_json("2", kKey,
                               "{\"google:1\":{\"principal\":\"a\",\"capabilities\":[\"account.cron.read\"],\"label\":"
                               "\"L\"},\"google:1\":{\"principal\":\"b\",\"capabilities\":[\"account.cron.read\"],"
                               "\"label\":\"L\"}}"));
    auto result = run_program(ombrel::test::server_binary(), env);
    ASSERT_TRUE(result.status.has_value()) << "server did not exit";
    EXPECT_EQ(result.status->code, 1) << result.err;
    const std::string line = std::string("Ombrel account broker configuration is unsafe: ") + c.reason + "\n";
    ASSERT_GE(result.err.size(), line.size()) << result.err;
    EXPECT_EQ(result.err.substr(result.err.size() - line.size()), line) << result.err;
    EXPECT_EQ(result.err.find("[FATAL]"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find(" in a browser"), std::string::npos) << "no port may be bound: " << result.err;
    EXPECT_NE(result.err.find("[WARN] account broker config repeats an identity key; the later entry is used\n"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find("google:1"), std::string::npos) << "the warning names no key";
  }
}
