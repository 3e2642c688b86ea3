#include "core/files/fs.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/faulty_file_system.hpp"
#include "support/scoped_file_system.hpp"
#include "support/service_context.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ombrel::core;
using ombrel::test::FaultyFileSystem;
using ombrel::test::FsFault;
using ombrel::test::FsOp;

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "ombrel-fs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    // Undo anything a test made read-only so the tree can be removed.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir_, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    fs::remove_all(dir_, ec);
  }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  static mode_t mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static std::set<std::string> names_in(const fs::path& d) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) out.insert(e.path().filename().string());
    return out;
  }

  fs::path dir_;
  mode_t old_umask_ = 022;
};

TEST_F(FsTest, AtomicWriteHonoursModeWhateverTheUmask) {
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  const fs::path target = dir_ / "store.json";
  for (const Case c : {Case{0777, 0644}, Case{0077, 0640}, Case{0000, 0600}, Case{0000, 0644}, Case{0022, 0666}}) {
    SCOPED_TRACE(std::to_string(c.umask) + " " + std::to_string(c.mode));
    ::umask(c.umask);
    const std::string body = "mode " + std::to_string(c.mode);
    ASSERT_TRUE(write_file_atomic(target, body, c.mode).has_value());
    EXPECT_EQ(mode_of(target), c.mode);
    EXPECT_EQ(slurp(target), body);
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"store.json"});
  }
}

TEST_F(FsTest, AtomicWriteReplacesByRenameAndHandlesEmptyAndRelativePaths) {
  const fs::path target = dir_ / "data.bin";
  put(target, "old contents that are longer");
  struct stat before{};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  const std::string binary("a\0b\xFF", 4);
  ASSERT_TRUE(write_file_atomic(target, binary, 0600).has_value());
  struct stat after{};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);  // a new file, not an in-place rewrite
  EXPECT_EQ(slurp(target), binary);

  ASSERT_TRUE(write_file_atomic(target, "", 0600).has_value());
  EXPECT_EQ(slurp(target), "");

  // A bare file name means the current folder.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  auto r = write_file_atomic("plain.txt", "here", 0644);
  fs::current_path(cwd);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(slurp(dir_ / "plain.txt"), "here");
}

TEST_F(FsTest, AtomicWriteFailureLeavesTargetAndNoTempFile) {
  // The target is a folder: the temp file is written, the rename fails.
  fs::create_directory(dir_ / "target");
  put(dir_ / "target" / "inner", "keep");
  auto r = write_file_atomic(dir_ / "target", "new", 0600);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find((dir_ / "target").string()), std::string::npos) << r.error().message;
  EXPECT_NE(r.error().message.find("Is a directory"), std::string::npos) << r.error().message;
  EXPECT_EQ(slurp(dir_ / "target" / "inner"), "keep");
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"target"});

  // The folder does not exist.
  r = write_file_atomic(dir_ / "missing" / "f", "new", 0600);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("No such file or directory"), std::string::npos) << r.error().message;
}

TEST_F(FsTest, AtomicWriteFailingMidWriteKeepsOldContents) {
  const fs::path target = dir_ / "big";
  put(target, "old");
  // A file size limit makes write(2) fail with EFBIG after the temp file
  // exists; it works for root too, unlike a read-only folder.
  struct rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = write_file_atomic(target, std::string(100000, 'x'), 0600);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("write"), std::string::npos) << r.error().message;
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"big"});
}

TEST_F(FsTest, AtomicWriteIntoReadOnlyFolderFails) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  const fs::path ro = dir_ / "ro";
  fs::create_directory(ro);
  put(ro / "f", "old");
  ::chmod(ro.c_str(), 0500);
  auto r = write_file_atomic(ro / "f", "new", 0600);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("Permission denied"), std::string::npos) << r.error().message;
  EXPECT_EQ(slurp(ro / "f"), "old");
}

TEST_F(FsTest, AtomicWriteReplacesALinkWithoutWritingThroughIt) {
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directory(elsewhere);
  put(elsewhere / "victim", "precious");
  fs::create_directory(dir_ / "data");
  const fs::path link = dir_ / "data" / "store.json";
  fs::create_symlink(elsewhere / "victim", link);

  ASSERT_TRUE(write_file_atomic(link, "ours", 0600).has_value());
  EXPECT_EQ(slurp(elsewhere / "victim"), "precious");
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(slurp(link), "ours");
  EXPECT_EQ(mode_of(link), 0600);
}

// A writer that opened the folder itself keeps writing there when the
// folder's path is swapped for a link to another one meanwhile.
TEST_F(FsTest, AtomicWriteAtStaysInTheFolderHeldOpen) {
  fs::create_directory(dir_ / "data");
  fs::create_directory(dir_ / "elsewhere");
  put(dir_ / "data" / "f", "old");
  UniqueFd held(::open((dir_ / "data").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held);
  fs::rename(dir_ / "data", dir_ / "moved");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "data");
  AtomicWriteOptions options;
  options.mode = 0640;
  ASSERT_TRUE(write_file_atomic_at(held.get(), "f", "ours", options, dir_ / "data" / "f"));
  EXPECT_EQ(slurp(dir_ / "moved" / "f"), "ours");
  EXPECT_EQ(mode_of(dir_ / "moved" / "f"), 0640u);
  EXPECT_TRUE(names_in(dir_ / "elsewhere").empty());
  EXPECT_EQ(names_in(dir_ / "moved"), std::set<std::string>{"f"});

  const std::string_view bad_names[] = {"", ".", "..", "a/b", std::string_view("a\0b", 3)};
  for (std::string_view bad : bad_names) {
    AtomicWriteStep step{};
    auto refused = write_file_atomic_at(held.get(), bad, "x", options, dir_ / "shown", &step);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(step, AtomicWriteStep::open_folder);
    EXPECT_EQ(refused.error().code, ErrorCode::invalid_input);
  }
  FaultyFileSystem faulty;
  faulty.add({FsOp::rename, 1, EIO});
  {
    ombrel::test::ScopedFileSystem seam(faulty);
    AtomicWriteStep step{};
    auto failed = write_file_atomic_at(held.get(), "f", "lost", options, dir_ / "data" / "f", &step);
    ASSERT_FALSE(failed);
    EXPECT_EQ(step, AtomicWriteStep::rename);
    EXPECT_NE(failed.error().message.find((dir_ / "data" / "f").string()), std::string::npos) << failed.error().message;
  }
  EXPECT_EQ(slurp(dir_ / "moved" / "f"), "ours");
  EXPECT_EQ(names_in(dir_ / "moved"), std::set<std::string>{"f"});
}

TEST_F(FsTest, PrivateDirIsCreatedOrTightenedTo0700) {
  ::umask(0);
  const fs::path nested = dir_ / "a" / "b" / "private";
  ASSERT_TRUE(ensure_private_dir(nested).has_value());
  EXPECT_EQ(mode_of(nested), 0700);
  ASSERT_TRUE(ensure_private_dir(nested).has_value());  // existing: fine

  const fs::path loose = dir_ / "loose";
  fs::create_directory(loose);
  ::chmod(loose.c_str(), 0755);
  ASSERT_TRUE(ensure_private_dir(loose.string() + "/").has_value());
  EXPECT_EQ(mode_of(loose), 0700);

  EXPECT_EQ(mode_of(dir_ / "a"), 0700);
  EXPECT_EQ(mode_of(dir_ / "a" / "b"), 0700);

  // Under a umask that removes every bit, mkdir gives mode 0000, which a
  // non-root owner can neither enter nor open.
  ::umask(0777);
  const fs::path strict = dir_ / "strict" / "inner";
  auto r = ensure_private_dir(strict);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(mode_of(dir_ / "strict"), 0700);
  EXPECT_EQ(mode_of(strict), 0700);
}

TEST_F(FsTest, PrivateDirRefusesLinksAndFiles) {
  const fs::path real = dir_ / "real";
  fs::create_directory(real);
  ::chmod(real.c_str(), 0755);
  fs::create_directory_symlink(real, dir_ / "link");
  auto r = ensure_private_dir(dir_ / "link");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("symbolic link"), std::string::npos);
  EXPECT_EQ(mode_of(real), 0755);  // the link's target was not touched

  put(dir_ / "file", "x");
  r = ensure_private_dir(dir_ / "file");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("not a folder"), std::string::npos);
}

TEST_F(FsTest, PrivateFileIs0600) {
  ::umask(0);
  ASSERT_TRUE(write_private_file(dir_ / "tokens.json", "{}").has_value());
  EXPECT_EQ(mode_of(dir_ / "tokens.json"), 0600);
  EXPECT_EQ(slurp(dir_ / "tokens.json"), "{}");
}

TEST_F(FsTest, ReadFileWithCap) {
  put(dir_ / "ten", "0123456789");
  EXPECT_EQ(read_file(dir_ / "ten", 10).value(), "0123456789");
  EXPECT_EQ(read_file(dir_ / "ten", 1 << 20).value(), "0123456789");
  put(dir_ / "empty", "");
  EXPECT_EQ(read_file(dir_ / "empty", 0).value(), "");

  auto r = read_file(dir_ / "ten", 9);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("larger than 9 bytes"), std::string::npos) << r.error().message;

  r = read_file(dir_ / "missing", 10);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find((dir_ / "missing").string()), std::string::npos);

  r = read_file(dir_, 10);
  ASSERT_FALSE(r.has_value());

  // A FIFO must be refused, not block the reader.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  r = read_file(dir_ / "fifo", 10);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("not a regular file"), std::string::npos);
}

TEST_F(FsTest, ReadFileHeadStopsAtTheCap) {
  put(dir_ / "ten", "0123456789");
  EXPECT_EQ(read_file_head(dir_ / "ten", 4).value(), "0123");
  EXPECT_EQ(read_file_head(dir_ / "ten", 100).value(), "0123456789");
  EXPECT_EQ(read_file_head(dir_ / "ten", 0).value(), "");
  // Across the reader's buffer size.
  const std::string big(200000, 'z');
  put(dir_ / "big", big);
  EXPECT_EQ(read_file_head(dir_ / "big", 70000).value(), big.substr(0, 70000));

  EXPECT_FALSE(read_file_head(dir_ / "missing", 10).has_value());
  EXPECT_FALSE(read_file_head(dir_, 10).has_value());
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  const auto r = read_file_head(dir_ / "fifo", 10);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("not a regular file"), std::string::npos);
}

TEST_F(FsTest, SafeJoinTable) {
  const fs::path root = dir_ / "root";
  fs::create_directories(root / "sub" / "deep");
  put(root / "sub" / "f", "x");
  fs::create_directories(dir_ / "outside");
  fs::create_directories(dir_ / "rootish");  // shares the root's name as a prefix
  fs::create_symlink("sub", root / "in");                       // relative, inside
  fs::create_symlink(root / "sub" / "deep", root / "abs_in");   // absolute, inside
  fs::create_symlink(dir_ / "outside", root / "out");           // absolute, outside
  fs::create_symlink("..", root / "up");                        // relative, outside
  fs::create_symlink("../../outside", root / "sub" / "esc");    // nested escape
  fs::create_symlink("../rootish", root / "sibling");           // prefix trick
  fs::create_symlink("nowhere", root / "dangling");
  fs::create_symlink(".", root / "self");

  struct Case {
    std::string relative;
    const char* expected;  // relative to root, or nullptr for refusal
    const char* error;     // part of the message when refused
  };
  const std::vector<Case> cases = {
      {"a/b.txt", "a/b.txt", nullptr},
      {"", "", nullptr},
      {"sub//f", "sub/f", nullptr},
      {"./sub/./f/", "sub/f", nullptr},
      {"sub/...", "sub/...", nullptr},
      {"in/f", "in/f", nullptr},
      {"abs_in/new/file", "abs_in/new/file", nullptr},
      {"self/sub/f", "self/sub/f", nullptr},
      {"sub/f/below", "sub/f/below", nullptr},  // below a file: cannot exist, not an escape
      {"..", nullptr, "'..'"},
      {"sub/../../x", nullptr, "'..'"},
      {"sub/..", nullptr, "'..'"},
      {"/etc/passwd", nullptr, "absolute"},
      {std::string("a\0b", 3), nullptr, "NUL"},
      {"out", nullptr, "leaves the root"},
      {"out/x/y", nullptr, "leaves the root"},
      {"up/root/sub", nullptr, "leaves the root"},
      {"sub/esc/file", nullptr, "leaves the root"},
      {"in/esc", nullptr, "leaves the root"},
      {"sibling/x", nullptr, "leaves the root"},
      {"dangling/x", nullptr, "cannot be resolved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    auto r = safe_join(root, c.relative);
    if (c.expected) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      fs::path want = root;
      if (*c.expected) want /= c.expected;
      EXPECT_EQ(r->lexically_normal(), want.lexically_normal());
    } else {
      ASSERT_FALSE(r.has_value()) << r->string();
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    }
  }

  // A root reached through a link works the same way.
  fs::create_symlink(root, dir_ / "root-link");
  EXPECT_TRUE(safe_join(dir_ / "root-link", "in/f").has_value());
  EXPECT_FALSE(safe_join(dir_ / "root-link", "out").has_value());
  EXPECT_FALSE(safe_join(dir_ / "no-such-root", "x").has_value());
}

}  // namespace

// ---- the filesystem seam -------------------------------------------------

namespace {

struct FaultCase {
  std::string name;
  FsFault fault;
  AtomicWriteStep step;
  // Whether the new contents are in place afterwards.
  bool new_state;
};

std::vector<FaultCase> atomic_write_faults() {
  return {
      {"folder open fails", {FsOp::open, 1, EACCES}, AtomicWriteStep::open_folder, false},
      {"temp create fails", {FsOp::open, 2, EMFILE}, AtomicWriteStep::create_temp, false},
      {"write: disk full", {FsOp::write, 1, ENOSPC}, AtomicWriteStep::write, false},
      {"write: I/O error", {FsOp::write, 1, EIO}, AtomicWriteStep::write, false},
      {"short write, then disk full", {FsOp::write, 1, ENOSPC, true}, AtomicWriteStep::write, false},
      {"flush fails", {FsOp::flush, 1, EIO}, AtomicWriteStep::flush, false},
      {"rename fails", {FsOp::rename, 1, EXDEV}, AtomicWriteStep::rename, false},
      {"folder flush fails", {FsOp::folder_flush, 1, EIO}, AtomicWriteStep::sync_folder, true},
  };
}

}  // namespace

TEST_F(FsTest, AtomicWriteFaultTableLeavesOldOrNewWholeAndSaysWhich) {
  const fs::path target = dir_ / "state.json";
  const std::string old_text = std::string(5000, 'o');
  const std::string new_text = std::string(9000, 'n');
  for (const FaultCase& c : atomic_write_faults()) {
    SCOPED_TRACE(c.name);
    put(target, old_text);
    FaultyFileSystem faulty;
    faulty.add(c.fault);
    AtomicWriteStep step = AtomicWriteStep::open_folder;
    Result<void> r;
    {
      ombrel::test::ScopedFileSystem seam(faulty);
      r = write_file_atomic(target, new_text, mode_t{0600}, &step);
    }
    EXPECT_TRUE(faulty.all_fired());
    ASSERT_FALSE(r);
    EXPECT_EQ(step, c.step);
    EXPECT_EQ(r.error().errno_value, c.fault.error);
    EXPECT_EQ(r.error().code, error_code_for_errno(c.fault.error));
    EXPECT_EQ(slurp(target), c.new_state ? new_text : old_text);
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"state.json"}) << "no temporary file is left";
  }
  // A short write alone is only slower: the loop writes the rest.
  FaultyFileSystem faulty;
  faulty.add({FsOp::write, 1, 0, true});
  {
    ombrel::test::ScopedFileSystem seam(faulty);
    ASSERT_TRUE(write_file_atomic(target, new_text, mode_t{0600}));
  }
  EXPECT_GE(faulty.count(FsOp::write), 2);
  EXPECT_EQ(slurp(target), new_text);
}

TEST_F(FsTest, StagedFileIsRemovedWhenDroppedAndAppendKeepsWhatWasWritten) {
  const fs::path target = dir_ / "manifest.json";
  put(target, "old");
  {
    auto staged = StagedFile::stage(target, "new", AtomicWriteOptions{});
    ASSERT_TRUE(staged);
    EXPECT_EQ(names_in(dir_).size(), 2u);
  }
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"manifest.json"});
  EXPECT_EQ(slurp(target), "old");

  const fs::path log = dir_ / "events.jsonl";
  ASSERT_TRUE(append_file(log, "one\n"));
  FaultyFileSystem faulty;
  faulty.add({FsOp::write, 1, ENOSPC});
  {
    ombrel::test::ScopedFileSystem seam(faulty);
    auto r = append_file(log, "two\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().errno_value, ENOSPC);
  }
  EXPECT_EQ(slurp(log), "one\n");
  EXPECT_EQ(mode_of(log), 0600u);
}

TEST_F(FsTest, AtomicWriteWithCallerChosenTempNameIsExclusive) {
  const fs::path target = dir_ / "keys.env";
  put(target, "old");
  AtomicWriteOptions options;
  options.temp_name = ".keys.env.chosen.tmp";
  {
    auto staged = StagedFile::stage(target, "new", options);
    ASSERT_TRUE(staged) << staged.error().message;
    EXPECT_EQ(staged->temp_name(), ".keys.env.chosen.tmp");
    EXPECT_EQ(mode_of(dir_ / ".keys.env.chosen.tmp"), 0600u);
    ASSERT_TRUE(staged->commit());
  }
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"keys.env"});

  // A name that is taken (here by a link) is neither followed nor reused,
  // and the file in its place survives.
  fs::create_symlink(target, dir_ / ".keys.env.chosen.tmp");
  AtomicWriteStep step{};
  auto taken = write_file_atomic(target, "newer", options, &step);
  ASSERT_FALSE(taken);
  EXPECT_EQ(step, AtomicWriteStep::create_temp);
  EXPECT_EQ(taken.error().errno_value, EEXIST);
  EXPECT_EQ(slurp(target), "new");
  EXPECT_TRUE(fs::is_symlink(dir_ / ".keys.env.chosen.tmp"));

  options.temp_name = "sub/x.tmp";
  EXPECT_FALSE(write_file_atomic(target, "x", options));
  EXPECT_EQ(slurp(target), "new");
}

TEST_F(FsTest, InstalledFileSystemsNestAndAContextGivenOneInstallsItWhileItLives) {
  using ombrel::test::TestServiceContext;
  const fs::path target = dir_ / "state.json";
  FaultyFileSystem outer;
  FaultyFileSystem inner;
  {
    ombrel::test::ScopedFileSystem seam(outer);
    {
      TestServiceContext context(TestServiceContext::Time::manual, &inner);
      EXPECT_EQ(&context.context().files, &inner);
      EXPECT_EQ(&file_system(), &inner) << "code that never sees the context goes through it too";
      ASSERT_TRUE(write_file_atomic(target, "one", mode_t{0600}));
      EXPECT_GT(inner.count(FsOp::write), 0);
      EXPECT_EQ(outer.count(FsOp::write), 0);
    }
    EXPECT_EQ(&file_system(), &outer) << "the context puts back what it found";
    TestServiceContext plain;
    EXPECT_EQ(&plain.context().files, &outer) << "a context given none takes the one in place";
    EXPECT_EQ(&file_system(), &outer);
  }
  EXPECT_NE(dynamic_cast<RealFileSystem*>(&file_system()), nullptr);
  EXPECT_EQ(slurp(target), "one");
}
