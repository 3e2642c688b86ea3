#include "brokers/account/account_config.hpp"
#include "brokers/owner/owner_config.hpp"

#include "core/text/encoding.hpp"
#include "core/files/fs.hpp"
#include "private_tree.hpp"
#include "support/scoped_file_system.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace brokers = ombrel::brokers;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using ombrel::test::PrivateTree;
using ombrel::test::TempDir;

namespace {

constexpr uid_t kOtherUid = 65534;

const std::string kKey32 = ombrel::core::base64_encode(std::string(32, '\x07'));
const std::string kKey31 = ombrel::core::base64_encode(std::string(31, '\x07'));

void write_file(const fs::path& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

Json account_file() {
  return Json{{"version", 2},
              {"socket_path", "/run/owner/broker.sock"},
              {"owner_uid", 1000},
              {"transport_key_base64", kKey32},
              {"identities",
               {{"google:1234", {{"principal", "alice"}, {"capabilities", {"account.approvals.read"}}, {"label", "A"}}}}}};
}

std::string account_reason(const std::string& text) {
  auto loaded = brokers::account_broker_settings_from_text(text);
  return loaded ? "ok" : std::string(loaded.error());
}

std::string account_reason_of(const Json& file) { return account_reason(file.dump()); }

}  // namespace

TEST(AccountBrokerConfig, ValidFileAndItsSettings) {
  Json file = account_file();
  file["identities"]["mobile-pairing:*"] = {
      {"principal", "bob"}, {"capabilities", {"account.kanban.read", "account.kanban.read"}}, {"label", "phones"}};
  file["transport_key_base64"] = "  " + kKey32 + "\n";
  auto loaded = brokers::account_broker_settings_from_text(file.dump());
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  const auto& s = *loaded->settings;
  EXPECT_EQ(s.socket_path, "/run/owner/broker.sock");
  EXPECT_EQ(s.owner_uid, 1000u);
  EXPECT_EQ(s.transport_key.bytes(), std::string(32, '\x07'));
  EXPECT_EQ(s.admission->available(), 16u);
  ASSERT_EQ(s.identities.size(), 2u);
  EXPECT_EQ(s.identities.at("mobile-pairing:*").capabilities, std::vector<std::string>{"account.kanban.read"});
  EXPECT_FALSE(loaded->repeated_identity_key);

  file["max_concurrency"] = 128;
  ASSERT_EQ(account_reason_of(file), "ok");
  EXPECT_EQ(brokers::account_broker_settings_from_text(file.dump())->settings->admission->available(), 128u);

  // The array form, in field order, with the default left out.
  Json array = Json::array({2, "/s", 0, kKey32, account_file()["identities"]});
  EXPECT_EQ(account_reason_of(array), "ok");
}

TEST(AccountBrokerConfig, ValidationReasonsInOrder) {
  const std::string unsafe = "unsafe account broker configuration";
  const std::string not_json = "account broker config is not valid v2 JSON";
  const std::string not_base64 = "transport key is not base64";
  const std::string short_key = "transport key must be at least 32 bytes";
  const std::string mapping = "invalid identity/capability mapping";
  struct Case {
    const char* name;
    std::function<void(Json&)> spoil;
    std::string reason;
  };
  auto binding = [](Json& f) -> Json& { return f["identities"]["google:1234"]; };
  const Case cases[] = {
      {"version 3", [](Json& f) { f["version"] = 3; }, unsafe},
      {"version beyond 8 bits", [](Json& f) { f["version"] = 258; }, not_json},
      {"relative socket", [](Json& f) { f["socket_path"] = "run/s"; }, unsafe},
      {"empty socket", [](Json& f) { f["socket_path"] = ""; }, unsafe},
      {"no identities", [](Json& f) { f["identities"] = Json::object(); }, unsafe},
      {"no permits", [](Json& f) { f["max_concurrency"] = 0; }, unsafe},
      {"129 permits", [](Json& f) { f["max_concurrency"] = 129; }, unsafe},
      {"comment field", [](Json& f) { f["comment"] = "x"; }, not_json},
      {"missing owner", [](Json& f) { f.erase("owner_uid"); }, not_json},
      {"owner as text", [](Json& f) { f["owner_uid"] = "1000"; }, not_json},
      {"negative owner", [](Json& f) { f["owner_uid"] = -1; }, not_json},
      {"unknown binding field", [&](Json& f) { binding(f)["note"] = 1; }, not_json},
      {"key without padding", [](Json& f) { f["transport_key_base64"] = kKey32.substr(0, 43); }, not_base64},
      {"url alphabet key", [](Json& f) { f["transport_key_base64"] = std::string(42, '-') + "_="; }, not_base64},
      {"31-byte key", [](Json& f) { f["transport_key_base64"] = kKey31; }, short_key},
      {"no colon", [](Json& f) { f["identities"] = {{"google", f["identities"]["google:1234"]}}; }, mapping},
      {"empty provider", [](Json& f) { f["identities"] = {{":1234", f["identities"]["google:1234"]}}; }, mapping},
      {"empty subject", [](Json& f) { f["identities"] = {{"google:", f["identities"]["google:1234"]}}; }, mapping},
      {"blank in provider", [](Json& f) { f["identities"] = {{"goo gle:1", f["identities"]["google:1234"]}}; },
       mapping},
      {"no-break space in subject",
       [](Json& f) { f["identities"] = {{"google:1\u00a02", f["identities"]["google:1234"]}}; }, mapping},
      {"label absent", [&](Json& f) { binding(f).erase("label"); }, mapping},
      {"label blank", [&](Json& f) { binding(f)["label"] = "  "; }, mapping},
      {"label too long", [&](Json& f) { binding(f)["label"] = std::string(257, 'l'); }, mapping},
      {"label with a control", [&](Json& f) { binding(f)["label"] = "a\u0085b"; }, mapping},
      {"principal blank", [&](Json& f) { binding(f)["principal"] = "\t"; }, mapping},
      {"principal too long", [&](Json& f) { binding(f)["principal"] = std::string(513, 'p'); }, mapping},
      {"principal with a control", [&](Json& f) { binding(f)["principal"] = "a\nb"; }, mapping},
      {"no capabilities", [&](Json& f) { binding(f)["capabilities"] = Json::array(); }, mapping},
      {"unknown capability", [&](Json& f) { binding(f)["capabilities"] = {"account.admin.control"}; }, mapping},
      // Two faults: the earlier check's reason wins.
      {"version and key", [](Json& f) { f["version"] = 1; f["transport_key_base64"] = "x"; }, unsafe},
      {"key and identity", [&](Json& f) { f["transport_key_base64"] = kKey31; binding(f).erase("label"); }, short_key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json file = account_file();
    c.spoil(file);
    EXPECT_EQ(account_reason_of(file), c.reason);
  }
  // Borders that pass.
  Json file = account_file();
  binding(file)["label"] = std::string(256, 'l');
  binding(file)["principal"] = std::string(512, 'p');
  EXPECT_EQ(account_reason_of(file), "ok");
}

TEST(AccountBrokerConfig, DocumentShapeIsStrict) {
  const std::string text = account_file().dump();
  const std::string not_json = "account broker config is not valid v2 JSON";
  EXPECT_EQ(account_reason(""), not_json);
  EXPECT_EQ(account_reason(" \n" + text + "\n\t "), "ok");
  EXPECT_EQ(account_reason(text + " x"), not_json);
  EXPECT_EQ(account_reason(text + text), not_json);
  EXPECT_EQ(account_reason("{\"version\":2," + text.substr(1)), not_json);  // a repeated field
}

TEST(AccountBrokerConfig, ARepeatedIdentityKeyKeepsTheLaterEntryAndIsNoted) {
  const std::string text =
      "{\"version\":2,\"socket_path\":\"/s\",\"owner_uid\":0,\"transport_key_base64\":\"" + kKey32 +
      "\",\"identities\":{"
      "\"google:1\":{\"principal\":\"first\",\"capabilities\":[\"account.cron.read\"],\"label\":\"L\"},"
      "\"google:1\":{\"principal\":\"second\",\"capabilities\":[\"account.cron.read\"],\"label\":\"L\"}}}";
  auto loaded = brokers::account_broker_settings_from_text(text);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_TRUE(loaded->repeated_identity_key);
  EXPECT_EQ(loaded->settings->identities.at("google:1").principal, "second");
}

namespace {

// Passes every call to the real filesystem but fails the Nth fstat or every
// read, or reports a smaller size than the file has (a file that grows
// between the inspection and the read).
class SeamFileSystem : public ombrel::core::RealFileSystem {
 public:
  int fail_fstat_call = 0;
  bool fail_reads = false;
  bool shrink_size = false;

  int fstat(int fd, struct stat* st) override {
    if (++fstat_calls_ == fail_fstat_call) {
      errno = EIO;
      return -1;
    }
    const int r = RealFileSystem::fstat(fd, st);
    if (r == 0 && shrink_size) st->st_size = 10;
    return r;
  }
  ssize_t read(int fd, void* buf, std::size_t n) override {
    if (fail_reads) {
      errno = EIO;
      return -1;
    }
    return RealFileSystem::read(fd, buf, n);
  }

 private:
  int fstat_calls_ = 0;
};

// A file of exactly `size` bytes: the document, padded with blanks.
std::string padded(const std::string& document, std::size_t size) {
  std::string text = document;
  text.resize(size, ' ');
  return text;
}

}  // namespace

TEST(BrokerConfigFiles, FileSafetyChecksOnRealFiles) {
  TempDir tmp;
  PrivateTree tree;
  REQUIRE_PRIVATE_TREE(tree);
  const fs::path socket_dir = tree.dir("sock");
  Json owner = {{"version", 2},
                {"socket_path", (socket_dir / "broker.sock").string()},
                {"allowed_peer_uid", 1001},
                {"socket_group_gid", ::getegid()},
                {"transport_key_base64", kKey32},
                {"owner_principal", "owner"},
                {"identities", {{"google:1", {{"principal", "owner"}, {"capabilities", {"account.cron.read"}}}}}}};
  const std::string account_text = account_file().dump();
  const std::string owner_text = owner.dump();

  // Each case prepares the two files (account, owner) at paths of its own.
  struct Case {
    const char* name;
    std::function<void(const fs::path&, const std::string&)> make;
    const char* account;
    const char* owner;
  };
  const char* private_file = "account config must be a regular 0600 file owned by Vavudezud euid within the size limit";
  const Case cases[] = {
      {"valid", [](const fs::path& p, const std::string& t) { write_file(p, t); }, "ok", "ok"},
      {"missing", [](const fs::path&, const std::string&) {}, "account broker config cannot be opened safely",
       "config is not readable"},
      {"symbolic link to a valid file",
       [](const fs::path& p, const std::string& t) {
         write_file(p.string() + ".real", t);
         fs::create_symlink(p.string() + ".real", p);
       },
       "account broker config cannot be opened safely", "config is not readable"},
      {"fifo", [](const fs::path& p, const std::string&) { ::mkfifo(p.c_str(), 0600); }, private_file,
       "config must be a regular nonsymlink file"},
      {"folder", [](const fs::path& p, const std::string&) { fs::create_directory(p); ::chmod(p.c_str(), 0600); },
       private_file, "config must be a regular nonsymlink file"},
      {"mode 0640", [](const fs::path& p, const std::string& t) { write_file(p, t, 0640); }, private_file,
       "config mode must be 0600"},
      {"mode 0400", [](const fs::path& p, const std::string& t) { write_file(p, t, 0400); }, private_file,
       "config mode must be 0600"},
      {"owned by another user",
       [](const fs::path& p, const std::string& t) {
         write_file(p, t);
         ASSERT_EQ(::chown(p.c_str(), kOtherUid, static_cast<gid_t>(-1)), 0);
       },
       private_file, "config must be owned by the effective uid"},
      {"another user's and mode 0644",
       [](const fs::path& p, const std::string& t) {
         write_file(p, t, 0644);
         ASSERT_EQ(::chown(p.c_str(), kOtherUid, static_cast<gid_t>(-1)), 0);
       },
       private_file, "config mode must be 0600"},
      {"1,048,576 bytes", [](const fs::path& p, const std::string& t) { write_file(p, padded(t, 1'048'576)); }, "ok",
       "ok"},
      {"1,048,577 bytes", [](const fs::path& p, const std::string& t) { write_file(p, padded(t, 1'048'577)); },
       private_file, "config exceeds size limit"},
  };
  const bool root = ::geteuid() == 0;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name(c.name);
    if (!root && name.find("another user") != std::string::npos) continue;  // chown needs root
    const fs::path account_path = tmp.path() / ("account-" + std::to_string(n));
    const fs::path owner_path = tmp.path() / ("owner-" + std::to_string(n++));
    c.make(account_path, account_text);
    c.make(owner_path, owner_text);
    auto account = brokers::load_account_broker_settings(account_path.string(), ombrel::core::file_system());
    EXPECT_EQ(account ? std::string("ok") : std::string(account.error()), c.account);
    if (account) EXPECT_NE(account->settings, nullptr);
    auto owner_loaded = brokers::load_owner_broker_config({owner_path.string(), "/home/o", std::nullopt}, ombrel::core::file_system());
    EXPECT_EQ(owner_loaded ? std::string("ok") : std::string(owner_loaded.error()), c.owner);
    if (owner_loaded) EXPECT_TRUE(owner_loaded->has_value());
  }
}

TEST(BrokerConfigFiles, PathsAndFailuresOfTheDescriptor) {
  // Unset: nothing to load; set but not absolute: refused.
  auto off = brokers::load_account_broker_settings(std::nullopt, ombrel::core::file_system());
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(off->settings, nullptr);
  auto owner_off = brokers::load_owner_broker_config({}, ombrel::core::file_system());
  ASSERT_TRUE(owner_off.has_value());
  EXPECT_FALSE(owner_off->has_value());
  for (const char* path : {"", "relative/file"}) {
    EXPECT_EQ(brokers::load_account_broker_settings(std::string(path), ombrel::core::file_system()).error(),
              "TVO_ACCOUNT_BROKER_CONFIG must be absolute");
    EXPECT_EQ(brokers::load_owner_broker_config({std::string(path), "/h", std::nullopt}, ombrel::core::file_system()).error(),
              "config path must be absolute");
  }

  TempDir tmp;
  const fs::path file = tmp.path() / "account.json";
  write_file(file, account_file().dump());
  struct Fault {
    const char* name;
    int fail_fstat_call;
    bool fail_reads;
    bool shrink_size;
    const char* account;
    const char* owner;
  };
  const Fault faults[] = {
      // The file module inspects the descriptor first; the second inspection
      // is the loader's own.
      {"first inspection", 1, false, false, "account broker config cannot be opened safely", "config is not readable"},
      {"second inspection", 2, false, false, "account broker config cannot be inspected safely",
       "config is not readable"},
      {"read", 0, true, false, "account broker config cannot be read safely", "config is not readable"},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    {
      SeamFileSystem seam;
      seam.fail_fstat_call = f.fail_fstat_call;
      seam.fail_reads = f.fail_reads;
      ombrel::test::ScopedFileSystem installed(seam);
      EXPECT_EQ(brokers::load_account_broker_settings(file.string(), ombrel::core::file_system()).error(), f.account);
    }
    {
      SeamFileSystem seam;
      seam.fail_fstat_call = f.fail_fstat_call;
      seam.fail_reads = f.fail_reads;
      ombrel::test::ScopedFileSystem installed(seam);
      EXPECT_EQ(brokers::load_owner_broker_config({file.string(), "/h", std::nullopt}, ombrel::core::file_system()).error(), f.owner);
    }
  }
  // A file that grew past the limit after it was inspected.
  write_file(file, padded(account_file().dump(), 1'048'577));
  SeamFileSystem seam;
  seam.shrink_size = true;
  ombrel::test::ScopedFileSystem installed(seam);
  EXPECT_EQ(brokers::load_account_broker_settings(file.string(), ombrel::core::file_system()).error(),
            "account broker config exceeds the size limit");
  EXPECT_EQ(brokers::load_owner_broker_config({file.string(), "/h", std::nullopt}, ombrel::core::file_system()).error(),
            "config exceeds size limit");
}
