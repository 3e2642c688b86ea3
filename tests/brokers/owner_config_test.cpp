#include "brokers/owner/owner_config.hpp"

#include "core/text/encoding.hpp"
#include "private_tree.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

namespace brokers = ombrel::brokers;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using ombrel::test::PrivateTree;

namespace {

const std::string kOwnerKey32 = ombrel::core::base64_encode(std::string(32, '\x05'));
const std::string kOwnerKey31 = ombrel::core::base64_encode(std::string(31, '\x05'));

const gid_t kOwnGroup = ::getegid();

Json owner_file(const std::string& socket_dir) {
  return Json{{"version", 2},
              {"socket_path", socket_dir + "/broker.sock"},
              {"allowed_peer_uid", 1001},
              {"socket_group_gid", kOwnGroup},
              {"transport_key_base64", kOwnerKey32},
              {"owner_principal", "owner"},
              {"identities",
               {{"google:1", {{"principal", "owner"}, {"capabilities", {"account.cron.read", "account.cron.read"}}}},
                {"apple:2", {{"principal", "owner"}, {"capabilities", {"account.kanban.control"}}}}}}};
}

const brokers::OwnerBrokerInputs kInputs{std::nullopt, "/home/owner", std::nullopt};

std::string owner_reason(const std::string& text, const brokers::OwnerBrokerInputs& inputs = kInputs) {
  auto loaded = brokers::owner_broker_config_from_text(text, inputs);
  return loaded ? "ok" : std::string(loaded.error());
}

}  // namespace

TEST(OwnerBrokerConfig, ValidFileAndItsState) {
  PrivateTree tree;
  REQUIRE_PRIVATE_TREE(tree);
  const std::string sock = tree.dir("sock");
  auto loaded = brokers::owner_broker_config_from_text(owner_file(sock).dump(), kInputs);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  const auto& s = *loaded->state;
  EXPECT_EQ(s.socket_path, sock + "/broker.sock");
  EXPECT_EQ(s.owner_principal, "owner");
  EXPECT_FALSE(s.voice_identity.has_value());
  EXPECT_EQ(s.transport_key.bytes(), std::string(32, '\x05'));
  EXPECT_EQ(s.global_permits->available(), 32u);
  EXPECT_EQ(s.per_peer_permits->available(), 8u);
  EXPECT_EQ(s.allowed_peer_uid, 1001u);
  EXPECT_EQ(s.socket_group_gid, kOwnGroup);
  ASSERT_EQ(s.identities.size(), 2u);
  EXPECT_EQ(s.identities.begin()->first, "apple:2");  // ordered by key
  EXPECT_EQ(s.identities.at("google:1").capabilities, std::vector<std::string>{"account.cron.read"});
  EXPECT_TRUE(loaded->file.transport_key_base64.empty()) << "the key text is not kept";
  EXPECT_FALSE(loaded->repeated_identity_key);
}

TEST(OwnerBrokerConfig, ValidationReasonsInOrder) {
  PrivateTree tree;
  REQUIRE_PRIVATE_TREE(tree);
  const std::string sock = tree.dir("sock");
  const std::string principal_rule = "every identity must map to the sole owner principal";
  const std::string voice_rule = "owner voice identity must be an explicit verified OIDC principal";
  struct Case {
    const char* name;
    std::function<void(Json&)> spoil;
    std::string reason;
  };
  auto google = [](Json& f) -> Json& { return f["identities"]["google:1"]; };
  auto voice = [](Json& f, std::string provider, std::string sub) {
    f["voice_identity"] = {{"provider", provider}, {"sub", sub}};
  };
  const Case cases[] = {
      {"comment field", [](Json& f) { f["comment"] = "x"; }, "config JSON is invalid"},
      {"missing gid", [](Json& f) { f.erase("socket_group_gid"); }, "config JSON is invalid"},
      {"plural peer member", [](Json& f) { f["allowed_peer_uids"] = {1001}; }, "config JSON is invalid"},
      {"unknown voice field", [&](Json& f) { voice(f, "google", "1"); f["voice_identity"]["email"] = "e"; },
       "config JSON is invalid"},
      {"version 1", [](Json& f) { f["version"] = 1; }, "config version must be 2"},
      {"relative socket", [](Json& f) { f["socket_path"] = "s/broker.sock"; }, "socket path must be absolute"},
      {"empty socket", [](Json& f) { f["socket_path"] = ""; }, "socket path must be absolute"},
      {"root as socket", [](Json& f) { f["socket_path"] = "/"; }, "socket path needs a parent"},
      {"blank owner", [](Json& f) { f["owner_principal"] = " \t"; },
       "one owner principal and at least one identity mapping are required"},
      {"no identities", [](Json& f) { f["identities"] = Json::object(); },
       "one owner principal and at least one identity mapping are required"},
      {"no colon", [&](Json& f) { f["identities"]["google"] = google(f); }, "identity must be provider:subject"},
      {"empty subject", [&](Json& f) { f["identities"]["google:"] = google(f); }, principal_rule},
      {"empty provider", [&](Json& f) { f["identities"][":1"] = google(f); }, principal_rule},
      {"another principal", [&](Json& f) { google(f)["principal"] = "owner "; }, principal_rule},
      {"unknown capability", [&](Json& f) { google(f)["capabilities"] = {"account.root.control"}; },
       "identity contains an unknown capability"},
      {"key without padding", [](Json& f) { f["transport_key_base64"] = kOwnerKey32.substr(0, 43); },
       "transport key is not valid base64"},
      {"key with blanks around", [](Json& f) { f["transport_key_base64"] = " " + kOwnerKey32 + " "; },
       "transport key is not valid base64"},
      {"url alphabet key", [](Json& f) { f["transport_key_base64"] = std::string(42, '_') + "-="; },
       "transport key is not valid base64"},
      {"31-byte key", [](Json& f) { f["transport_key_base64"] = kOwnerKey31; },
       "transport key must contain at least 32 bytes"},
      {"9 per peer", [](Json& f) { f["per_peer_concurrency"] = 9; }, "concurrency limits exceed broker maxima"},
      {"33 global", [](Json& f) { f["global_concurrency"] = 33; }, "concurrency limits exceed broker maxima"},
      {"0 global", [](Json& f) { f["global_concurrency"] = 0; }, "concurrency limits exceed broker maxima"},
      {"voice capability, no voice identity", [&](Json& f) { google(f)["capabilities"] = {"account.voice.control"}; },
       "voice capabilities require an explicit owner voice identity"},
      {"voice sub with a trailing blank", [&](Json& f) { voice(f, "google", "123 "); }, voice_rule},
      {"voice provider github", [&](Json& f) { voice(f, "github", "123"); }, voice_rule},
      {"voice provider Google", [&](Json& f) { voice(f, "Google", "123"); }, voice_rule},
      {"voice sub empty", [&](Json& f) { voice(f, "google", ""); }, voice_rule},
      {"voice sub 257 bytes", [&](Json& f) { voice(f, "self-hosted-oidc", std::string(257, 's')); }, voice_rule},
      {"voice sub with a control", [&](Json& f) { voice(f, "google", "1\u00852"); }, voice_rule},
      // Two faults: the earlier check's reason wins.
      {"version and principal", [&](Json& f) { f["version"] = 3; google(f)["principal"] = "x"; },
       "config version must be 2"},
      {"capability and key", [&](Json& f) { google(f)["capabilities"] = {"x"}; f["transport_key_base64"] = "!"; },
       "identity contains an unknown capability"},
      {"limits and voice", [&](Json& f) { f["per_peer_concurrency"] = 9; voice(f, "github", "1"); },
       "concurrency limits exceed broker maxima"},
      // Accepted.
      {"empty capability list", [&](Json& f) { google(f)["capabilities"] = Json::array(); }, "ok"},
      {"voice with google", [&](Json& f) { google(f)["capabilities"] = {"account.voice.control"}; voice(f, "google", "1234567890"); },
       "ok"},
      {"voice sub of 256 bytes", [&](Json& f) { voice(f, "self-hosted-oidc", std::string(256, 's')); }, "ok"},
      {"limits at their maxima", [](Json& f) { f["global_concurrency"] = 32; f["per_peer_concurrency"] = 8; }, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json file = owner_file(sock);
    c.spoil(file);
    EXPECT_EQ(owner_reason(file.dump()), c.reason);
  }
}

TEST(OwnerBrokerConfig, HomeChecksComeLast) {
  PrivateTree tree;
  REQUIRE_PRIVATE_TREE(tree);
  const std::string text = owner_file(tree.dir("sock")).dump();
  struct Case {
    std::optional<std::string> home;
    std::optional<std::string> tovrin_home;
    const char* reason;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "HOME is required"},
      {std::string("/home/\xff"), std::nullopt, "HOME is required"},
      {std::string(""), std::nullopt, "HOME must be absolute"},
      {std::string("home/o"), std::nullopt, "HOME must be absolute"},
      {std::string("/home/o"), std::string("/home/other/.tovrin"), "TOVRIN_HOME is inconsistent with running-server HOME"},
      {std::string("/home/o"), std::string(""), "TOVRIN_HOME is inconsistent with running-server HOME"},
      {std::string("/home/o"), std::string("/home//o/./.tovrin/"), "ok"},
      {std::string("/home/o"), std::string("/home/o/.tovrin"), "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(owner_reason(text, {std::nullopt, c.home, c.tovrin_home}), c.reason);
  }
  // Checked after everything in the file: a bad file and no HOME give the
  // file's reason.
  Json bad = Json::parse(text);
  bad["per_peer_concurrency"] = 9;
  EXPECT_EQ(owner_reason(bad.dump(), {std::nullopt, std::nullopt, std::nullopt}),
            "concurrency limits exceed broker maxima");
}

TEST(OwnerBrokerConfig, ARepeatedIdentityKeyKeepsTheLaterEntryAndIsNoted) {
  PrivateTree tree;
  REQUIRE_PRIVATE_TREE(tree);
  std::string text = owner_file(tree.dir("sock")).dump();
  const std::string identities = "\"identities\":{";
  text.insert(text.find(identities) + identities.size(),
              "\"google:1\":{\"principal\":\"owner\",\"capabilities\":[\"account.voice.read\"]},");
  // The later entry holds no voice capability, so no voice identity is needed.
  auto loaded = brokers::owner_broker_config_from_text(text, kInputs);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_TRUE(loaded->repeated_identity_key);
  EXPECT_EQ(loaded->state->identities.at("google:1").capabilities, std::vector<std::string>{"account.cron.read"});
}

TEST(SocketDirectory, AncestorsAndTheDirectoryItself) {
  PrivateTree tree;
  REQUIRE_PRIVATE_TREE(tree);
  const std::string ancestor_rule = "transport path has a symlink or untrusted-writable ancestor";
  const std::string mode_rule = "socket directory must use the configured group and mode 0750 or stricter";
  const gid_t foreign = kOwnGroup + 4242;
  const gid_t configured = kOwnGroup + 777;
  const bool root = ::geteuid() == 0;

  ombrel::test::TempDir sticky;  // under the system's temporary folder
  fs::create_symlink(tree.dir("real"), tree.path("link"));
  tree.dir("real/sock");
  tree.dir("foreign-gw", 0770);
  tree.dir("foreign-gw/sock");
  tree.dir("own-gw", 0770);
  tree.dir("own-gw/sock");
  tree.dir("wide", 0757);
  tree.dir("wide/sock");
  tree.dir("s0770", 0770);
  tree.dir("s0750", 0750);
  tree.dir("s0705", 0705);
  if (root) {
    ::chown(tree.path("foreign-gw").c_str(), static_cast<uid_t>(-1), foreign);
    tree.dir("configured-gw", 0770);
    ::chown(tree.path("configured-gw").c_str(), static_cast<uid_t>(-1), configured);
    tree.dir("configured-gw/sock", 0750);
    ::chown(tree.path("configured-gw/sock").c_str(), static_cast<uid_t>(-1), configured);
  }
  struct Case {
    std::string dir;
    gid_t gid;
    std::string reason;
    bool needs_root;
  };
  const Case cases[] = {
      {tree.dir("sock"), kOwnGroup, "ok", false},
      {tree.path("s0750"), kOwnGroup, "ok", false},
      {tree.path("missing/sock"), kOwnGroup, "transport ancestor unavailable", false},
      {sticky.path().string(), kOwnGroup, ancestor_rule, false},
      {tree.path("link/sock"), kOwnGroup, ancestor_rule, false},
      {tree.path("link"), kOwnGroup, ancestor_rule, false},
      {tree.path("foreign-gw/sock"), kOwnGroup, ancestor_rule, true},
      {tree.path("own-gw/sock"), kOwnGroup, "ok", false},
      {tree.path("configured-gw/sock"), configured, "ok", true},
      {tree.path("wide/sock"), kOwnGroup, ancestor_rule, false},
      {tree.path("s0770"), kOwnGroup, mode_rule, false},
      {tree.path("s0705"), kOwnGroup, mode_rule, false},
      {tree.dir("sock"), foreign, mode_rule, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    if (c.needs_root && !root) continue;
    auto refused = brokers::check_socket_directory(c.dir, c.gid);
    EXPECT_EQ(refused ? std::string(*refused) : "ok", c.reason);
  }
}

TEST(SocketDirectory, TheOwnerFileWantsItsOwnDirectory) {
  PrivateTree tree;
  REQUIRE_PRIVATE_TREE(tree);
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  const std::string sock = tree.dir("theirs");
  ASSERT_EQ(::chown(sock.c_str(), 65534, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(brokers::check_socket_directory(sock, kOwnGroup), std::nullopt) << "the walk alone accepts it";
  EXPECT_EQ(owner_reason(owner_file(sock).dump()), "socket directory must be owner-controlled and not symlinked");
  // The same file with a sticky temporary folder as the socket's parent.
  ombrel::test::TempDir sticky;
  EXPECT_EQ(owner_reason(owner_file(sticky.path().string()).dump()),
            "transport path has a symlink or untrusted-writable ancestor");
}
