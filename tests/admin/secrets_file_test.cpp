#include "admin/secrets/secrets_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include "admin/route_errors.hpp"
#include "core/time/time.hpp"
#include "support/faulty_file_system.hpp"
#include "support/scoped_file_system.hpp"
#include "support/temp_dir.hpp"

namespace ombrel::admin {
namespace {

namespace fs = std::filesystem;

std::string read_secrets_test_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

mode_t file_mode(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::set<std::string> dir_names(const fs::path& d) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(d)) out.insert(e.path().filename().string());
  return out;
}

TEST(SecretKey, Table) {
  struct Case {
    const char* text;
    const char* expected;  // the key, or the refusal's message
  };
  const Case cases[] = {
      {" FOO ", "FOO"},
      {"_", "_"},
      {"_9", "_9"},
      {"\u00a0A1_B\t", "A1_B"},
      {"foo", "Secret name must match [A-Z_][A-Z0-9_]*"},
      {"1FOO", "Secret name must match [A-Z_][A-Z0-9_]*"},
      {"FOO-BAR", "Secret name must match [A-Z_][A-Z0-9_]*"},
      {"FO\u00d6", "Secret name must match [A-Z_][A-Z0-9_]*"},
      {"FOO BAR", "Secret name must match [A-Z_][A-Z0-9_]*"},
      {"", "Secret name is required"},
      {" \u2003 ", "Secret name is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = validate_secret_key(c.text);
    EXPECT_EQ(r ? *r : r.error().message, c.expected);
    if (!r) EXPECT_EQ(kAdminErrors.status(r.error().code), 400);
  }
}

TEST(SecretEnvLine, Table) {
  struct Case {
    const char* line;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"export FOO=1", "FOO"},
      {"  FOO = two words", "FOO"},
      {"FOO=", "FOO"},
      {"FOO=\"quoted # not a comment\"", "FOO"},
      {"\tBAR_1=x=y", "BAR_1"},
      {"#FOO=1", std::nullopt},
      {"  # FOO=1", std::nullopt},
      {"foo=1", std::nullopt},
      {"=1", std::nullopt},
      {"FOO", std::nullopt},
      {"export=1", std::nullopt},
      {"export\tFOO=1", std::nullopt},
      {"EXPORT FOO=1", std::nullopt},
      {"exporter FOO=1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_env_line(c.line), c.key);
  }
}

TEST(SecretEnvRender, SetTable) {
  struct Case {
    const char* name;
    std::string text;
    std::string key;
    std::string value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"missing file", "", "FOO", "abc", "FOO=abc\n"},
      {"bare characters", "", "FOO", "aZ09+-./:@_", "FOO=aZ09+-./:@_\n"},
      {"empty value stays bare", "", "FOO", "", "FOO=\n"},
      {"quoted with escapes", "", "FOO", "a b#=\"$\\`\u00e9", "FOO=\"a b#=\\\"\\$\\\\\\`\u00e9\"\n"},
      {"tab quoted", "", "FOO", "a\tb", "FOO=\"a\tb\"\n"},
      {"both lines of the key, export form too", "export FOO=1\nBAR=2\n  FOO = 3\n", "FOO", "x",
       "FOO=x\nBAR=2\nFOO=x\n"},
      {"appended after a key line with one empty line", "BAR=2", "FOO", "x", "BAR=2\n\nFOO=x\n"},
      {"no second empty line after a blank one", "BAR=2\n\n", "FOO", "x", "BAR=2\n\nFOO=x\n"},
      {"blank of spaces counts as blank", "BAR=2\n  \n", "FOO", "x", "BAR=2\n  \nFOO=x\n"},
      {"CRLF comes back as LF", "# c\r\nFOO=1\r\nBAR=2\r\n", "FOO", "x", "# c\nFOO=x\nBAR=2\n"},
      {"a line's own carriage return is kept", "A=\"x\r\r\ny\"\r\nB=1\r", "FOO", "v",
       "A=\"x\r\r\ny\"\nB=1\r\r\n\nFOO=v\n"},
      {"comments and foreign lines kept", "# FOO=1\nfoo=2\nnot a line\n", "FOO", "x",
       "# FOO=1\nfoo=2\nnot a line\n\nFOO=x\n"},
      {"multi-line value replaced whole", "A=1\nFOO=\"-----BEGIN KEY-----\nMIIB\nABC=\n-----END KEY-----\"\nB=2\n",
       "FOO", "x", "A=1\nFOO=x\nB=2\n"},
      {"single-quoted multi-line value replaced whole", "FOO='line1\nline2'\nB=2\n", "FOO", "x", "FOO=x\nB=2\n"},
      {"another key's multi-line value is not read as key lines",
       "PEM=\"-----BEGIN-----\nFOO=inside\n-----END-----\"\n", "FOO", "x",
       "PEM=\"-----BEGIN-----\nFOO=inside\n-----END-----\"\n\nFOO=x\n"},
      {"escaped quote does not close", "FOO=\"a\\\"\nb\"\nB=2\n", "FOO", "x", "FOO=x\nB=2\n"},
      {"an unclosed quote claims no further lines", "FOO=\"open\nB=2\n", "FOO", "x", "FOO=x\nB=2\n"},
      {"set before another key's unclosed quote, which would take it in", "A=\"open\nB=2\n", "FOO", "a b",
       "FOO=\"a b\"\nA=\"open\nB=2\n"},
      {"the key's line after an unclosed quote moves before it", "A='open\nFOO=1\nB=2", "FOO", "it's",
       "FOO=\"it's\"\nA='open\nB=2\n"},
      {"set in place before an unclosed quote, dropped after it", "FOO=1\nA=\"open\nFOO=2\n", "FOO", "x",
       "FOO=x\nA=\"open\n"},
      {"a later unclosed quote of another kind", "FOO=\"open\nA='x\nFOO=1\n", "FOO", "y", "FOO=y\nA='x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_env_with_secret(c.text, c.key, c.value), c.expected);
  }
}

TEST(SecretEnvRender, RemoveTable) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"missing file stays empty", "", ""},
      {"only line with newline leaves a newline", "FOO=1\n", "\n"},
      {"only line without newline leaves nothing", "FOO=1", ""},
      {"absent key still normalises endings", "A=1\r\nB=2", "A=1\nB=2\n"},
      {"every form of the key goes", "export FOO=1\nA=1\n FOO =2\n", "A=1\n"},
      {"multi-line value goes whole", "FOO=\"-----BEGIN-----\nMIIB\n-----END-----\"\nA=1\n", "A=1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_env_without_secret(c.text, "FOO"), c.expected);
  }
}

// A secret set is read back as its own key, and removing it takes its line
// and value out again, whatever quotes the file leaves open; other lines
// come back as they were.
TEST(SecretEnvRender, SetThenRemoveAroundOpenQuotes) {
  const std::string value = "v \"q' $";
  const std::string texts[] = {
      "A=\"open\nB=1\n",   "A='open\n",          "# c\nA=\"x\\\"\nB='y\n", "A=\"closed\nFOO=inside\"\nB=\"open\n",
      "FOO=\"open\nA=1\n", "A=1\nB=\"open\nFOO=2\n",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const std::string with = render_env_with_secret(text, "FOO", value);
    const auto keys = env_keys(with);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "FOO"), 1) << with;
    const std::string without = render_env_without_secret(with, "FOO");
    EXPECT_EQ(without, render_env_without_secret(text, "FOO"));
    EXPECT_EQ(without.find(encode_env_value(value)), std::string::npos);
  }
}

TEST(SecretEnvLines, KeysAsTheRewritesReadThem) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"key lines in order, repeats kept", "export A=1\n# B=2\nb=3\n A =4\nA=5", {"A", "A", "A"}},
      {"a line inside a multi-line value assigns nothing", "PEM=\"-----BEGIN-----\nFOO=inside\n-----END-----\"\nB=1\n",
       {"PEM", "B"}},
      {"an unclosed quote takes no lines", "A=\"open\nB=1\n", {"A", "B"}},
      {"an escaped quote does not close", "A=\"x\\\"\nB=1\"\nC=2", {"A", "C"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(env_keys(c.text), c.keys);
  }
  const auto assignments = env_assignments("A='1\n2'\r\nB=3\n");
  ASSERT_EQ(assignments.size(), 2u);
  EXPECT_EQ(assignments[0].lines, (std::vector<std::string_view>{"A='1", "2'"}));
  EXPECT_EQ(assignments[1].lines, std::vector<std::string_view>{"B=3"});
}

TEST(SecretEnvLines, SplitRule) {
  EXPECT_TRUE(split_env_lines("").empty());
  EXPECT_EQ(split_env_lines("\n"), std::vector<std::string_view>{""});
  EXPECT_EQ(split_env_lines("a\r\nb"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(split_env_lines("a\r\r\n"), (std::vector<std::string_view>{"a\r"}));
}

class SecretsWriter : public ::testing::Test {
 protected:
  SecretsWriter() : home_(dir_.path().string()), env_(agent_secrets_env_path(home_)) {}
  test::TempDir dir_;
  std::string home_;
  fs::path env_;
};

TEST_F(SecretsWriter, GuardComparesComponents) {
  const fs::path base = fs::path(home_) / ".tovrin";
  EXPECT_TRUE(guard_secrets_path(home_, env_, ".env"));
  EXPECT_TRUE(guard_secrets_path(home_, fs::path(home_ + "//.tovrin///.env"), ".env"));
  EXPECT_TRUE(guard_secrets_path(home_, secrets_catalog_path(home_), "secrets.catalog.json"));
  for (const fs::path& bad : {base / "x" / ".." / ".env", base / "secrets.catalog.json", fs::path(".tovrin/.env"),
                              fs::path(home_) / ".tovrin2" / ".env"}) {
    SCOPED_TRACE(bad.string());
    auto r = guard_secrets_path(home_, bad, ".env");
    ASSERT_FALSE(r);
    EXPECT_EQ(kAdminErrors.status(r.error().code), 500);
    EXPECT_EQ(r.error().message, "Tovrin secrets path is outside the approved global Tovrin storage directory");
  }
  auto outside = write_secrets_file_atomically(home_, dir_.path() / ".env", "A=1\n", ".env", core::file_system());
  ASSERT_FALSE(outside);
  EXPECT_FALSE(fs::exists(dir_.path() / ".env"));
}

TEST_F(SecretsWriter, CreatesPrivateFolderAndFileWhateverTheUmask) {
  const mode_t old = ::umask(0);
  auto r = write_secrets_file_atomically(home_, env_, "A=1\n", ".env", core::file_system());
  ::umask(old);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(read_secrets_test_file(env_), "A=1\n");
  EXPECT_EQ(file_mode(env_), 0600u);
  EXPECT_EQ(file_mode(env_.parent_path()), 0700u);

  // An existing file of looser mode ends private too; nothing is left beside.
  ::chmod(env_.c_str(), 0644);
  ASSERT_TRUE(write_secrets_file_atomically(home_, env_, "A=2\n", ".env", core::file_system()));
  EXPECT_EQ(file_mode(env_), 0600u);
  EXPECT_EQ(dir_names(env_.parent_path()), std::set<std::string>{".env"});
}

TEST_F(SecretsWriter, FaultAtEachStepKeepsOldFileAndLeavesNoTemporary) {
  ASSERT_TRUE(write_secrets_file_atomically(home_, env_, "OLD=1\n", ".env", core::file_system()));
  struct Case {
    test::FsFault fault;
    std::string message;
    bool replaced;
  };
  const std::vector<Case> cases = {
      {{test::FsOp::open, 2, EACCES}, "Failed to write Tovrin secrets temp file: permission denied", false},
      {{test::FsOp::write, 1, ENOSPC}, "Failed to write Tovrin secrets temp file: no storage space", false},
      {{test::FsOp::write, 1, EDQUOT, true}, "Failed to write Tovrin secrets temp file: quota exceeded", false},
      {{test::FsOp::flush, 1, EIO}, "Failed to write Tovrin secrets temp file: input/output error", false},
      {{test::FsOp::rename, 1, EXDEV}, "Failed to replace Tovrin secrets file: cross-device link or rename", false},
      {{test::FsOp::folder_flush, 1, EIO}, "Failed to flush Tovrin secrets directory: input/output error", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ASSERT_TRUE(write_secrets_file_atomically(home_, env_, "OLD=1\n", ".env", core::file_system()));
    test::FaultyFileSystem faulty;
    faulty.add(c.fault);
    std::string content(c.fault.short_write ? 1 << 16 : 8, 'N');
    AdminResult<void> r;
    {
      test::ScopedFileSystem seam(faulty);
      r = write_secrets_file_atomically(home_, env_, content, ".env", core::file_system());
    }
    EXPECT_TRUE(faulty.all_fired());
    ASSERT_FALSE(r);
    EXPECT_EQ(kAdminErrors.status(r.error().code), 500);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(read_secrets_test_file(env_), c.replaced ? content : "OLD=1\n");
    EXPECT_EQ(dir_names(env_.parent_path()), std::set<std::string>{".env"});
  }
}

// The temporary's name, seen from the rename the writer asks for.
class RenameSpy : public core::RealFileSystem {
 public:
  int renameat(int from_dir, const char* from, int to_dir, const char* to) override {
    from_name = from;
    struct stat st{};
    if (::fstatat(from_dir, from, &st, AT_SYMLINK_NOFOLLOW) == 0) from_mode = st.st_mode & 07777;
    return core::RealFileSystem::renameat(from_dir, from, to_dir, to);
  }
  std::string from_name;
  mode_t from_mode = 0;
};

TEST_F(SecretsWriter, TemporaryNameAndMode) {
  for (std::string_view name : {kSecretsEnvFileName, kSecretsCatalogFileName}) {
    RenameSpy spy;
    {
      test::ScopedFileSystem seam(spy);
      ASSERT_TRUE(write_secrets_file_atomically(home_, fs::path(home_) / ".tovrin" / std::string(name), "x", name,
                                                core::file_system()));
    }
    const std::string prefix = "." + std::string(name) + ".ombrel.";
    ASSERT_TRUE(spy.from_name.starts_with(prefix)) << spy.from_name;
    ASSERT_TRUE(spy.from_name.ends_with(".tmp")) << spy.from_name;
    const std::string uuid = spy.from_name.substr(prefix.size(), spy.from_name.size() - prefix.size() - 4);
    EXPECT_EQ(uuid.size(), 36u);
    EXPECT_EQ(uuid[14], '4');
    EXPECT_EQ(spy.from_mode, 0600u);
  }
}

TEST_F(SecretsWriter, ReadingAndKindTexts) {
  EXPECT_EQ(read_secrets_env_file(env_).value(), "");
  fs::create_directories(env_.parent_path());
  std::ofstream(env_, std::ios::binary) << "A=\xff\xfe\n";
  auto bad = read_secrets_env_file(env_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(kAdminErrors.status(bad.error().code), 500);
  EXPECT_EQ(bad.error().message, "Failed to read Tovrin env file: invalid data");
  fs::remove(env_);
  fs::create_directory(env_);
  EXPECT_EQ(read_secrets_env_file(env_).error().message, "Failed to read Tovrin env file: is a directory");

  const std::pair<int, const char*> kinds[] = {
      {ENOENT, "entity not found"},
      {EACCES, "permission denied"},
      {EPERM, "permission denied"},
      {ENOTDIR, "not a directory"},
      {EISDIR, "is a directory"},
      {EROFS, "read-only filesystem or storage medium"},
      {ENOSPC, "no storage space"},
      {EDQUOT, "quota exceeded"},
      {EFBIG, "file too large"},
      {ENAMETOOLONG, "invalid filename"},
      {EXDEV, "cross-device link or rename"},
      {EMFILE, "too many open files"},
      {EIO, "input/output error"},
      {EPROTO, "uncategorized error"},
  };
  for (const auto& [err, text] : kinds) EXPECT_EQ(io_errno_kind_text(err), text) << err;
  EXPECT_EQ(io_error_kind_text(core::Error("x", core::ErrorCode::invalid_input)), "invalid data");
  EXPECT_EQ(io_error_kind_text(core::Error("x", core::ErrorCode::io, EACCES)), "permission denied");
}

TEST_F(SecretsWriter, Timestamps) {
  EXPECT_EQ(file_modified_at(env_), std::nullopt);
  fs::create_directories(env_.parent_path());
  std::ofstream(env_) << "A=1\n";
  struct Case {
    long nanos;
    const char* expected;
  };
  const Case cases[] = {
      {0, "2026-03-01T08:15:30+00:00"},
      {250'000'000, "2026-03-01T08:15:30.250+00:00"},
      {250'500'000, "2026-03-01T08:15:30.250500+00:00"},
      {1, "2026-03-01T08:15:30.000000001+00:00"},
  };
  const auto at = core::parse_rfc3339("2026-03-01T08:15:30Z").value().seconds;
  for (const auto& c : cases) {
    timespec times[2] = {{at.time_since_epoch().count(), c.nanos}, {at.time_since_epoch().count(), c.nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, env_.c_str(), times, 0), 0);
    EXPECT_EQ(file_modified_at(env_), c.expected);
  }
  core::ManualClock clock(at + std::chrono::milliseconds(250));
  EXPECT_EQ(utc_now_rfc3339(clock), "2026-03-01T08:15:30.250+00:00") << "the clock's wall time";
}

}  // namespace
}  // namespace ombrel::admin
