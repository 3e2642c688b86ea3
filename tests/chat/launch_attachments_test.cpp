// A chat turn's attachments on their way to the agent: the checks in their
// order with their exact texts, the saved files (private, never reused, kept
// after a later failure) and the composed message text.

#include "chat/launch/launch_attachments.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "chat/route_errors.hpp"
#include "core/crypto/crypto.hpp"
#include "core/text/encoding.hpp"
#include "core/files/fs.hpp"
#include "support/async.hpp"
#include "support/faulty_file_system.hpp"
#include "support/scoped_file_system.hpp"
#include "support/service_context.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace chat = ombrel::chat;
using ombrel::records::ChatImageAttachment;

namespace {

ChatImageAttachment attachment(std::string name, std::string type, std::string data_url) {
  return ChatImageAttachment{"id-" + name, std::move(name), std::move(type), std::move(data_url), std::nullopt};
}

ChatImageAttachment with_bytes(std::string name, std::string type, std::string_view bytes) {
  std::string url = "data:" + type + ";base64," + ombrel::core::base64_encode(bytes);
  return attachment(std::move(name), std::move(type), std::move(url));
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

std::expected<chat::LaunchAttachments, ombrel::core::Error> prepare(
    std::string content, std::optional<std::vector<ChatImageAttachment>> list, const std::string& data_dir) {
  return ombrel::test::run_sync(chat::prepare_launch_attachments(
      content, list, data_dir, ombrel::test::service_context_on(ombrel::core::real_clock())));
}

}  // namespace

TEST(LaunchAttachments, ChecksInOrderWithTheirTexts) {
  const std::string png = with_bytes("a.png", "image/png", "png-bytes").data_url;
  struct Case {
    ChatImageAttachment a;
    int status;
    std::string message;
  } cases[] = {
      {attachment("x.jpg", "image/jpg", "data:image/jpg;base64,AA=="), 400,
       "Unsupported image attachment 'x.jpg': supported types are PNG, JPEG, WebP, GIF, and AVIF"},
      {attachment("x.bin", "application/octet-stream", "data:application/octet-stream;base64,AA=="), 400,
       "Unsupported file attachment 'x.bin': supported files are text, JSON, PDF, and ZIP"},
      {attachment("x.png", "image/png", "not a data url"), 400, "Unsupported attachment 'x.png': expected data URL"},
      {attachment("x.png", "image/png", "data:text/plain;base64,AA=="), 400,
       "Unsupported image attachment 'x.png': not an image"},
      {attachment("x.png", "image/png", "data:image/jpeg;base64,AA=="), 400,
       "Unsupported attachment 'x.png': MIME type does not match attachment data"},
      // The type must be followed by ";": a longer type is another type.
      {attachment("x.txt", "text/plain", "data:text/plainx;base64,AA=="), 400,
       "Unsupported attachment 'x.txt': MIME type does not match attachment data"},
      {attachment("x.png", "image/png", "data:image/png;base64,AA="), 400,
       "Unsupported attachment 'x.png': invalid base64 data"},
      {attachment("x.png", "image/png", "data:image/png;base64,A!=="), 400,
       "Unsupported attachment 'x.png': invalid base64 data"},
      {with_bytes("big.png", "image/png", std::string(chat::kMaxLaunchAttachmentBytes + 1, 'x')), 413,
       "Attachment 'big.png' is larger than the 8 MB Ombrel limit"},
  };
  for (const Case& c : cases) {
    auto decoded = chat::decode_launch_attachment(c.a);
    ASSERT_FALSE(decoded) << c.message;
    EXPECT_EQ(chat::kChatErrors.status(decoded.error().code), c.status) << c.message;
    EXPECT_EQ(decoded.error().message, c.message);
  }
  // Exactly 8 MiB passes; a PDF header with a further parameter passes the
  // type match and is decoded after the comma.
  auto exact = chat::decode_launch_attachment(
      with_bytes("max.png", "image/png", std::string(chat::kMaxLaunchAttachmentBytes, 'x')));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->bytes.size(), chat::kMaxLaunchAttachmentBytes);
  auto pdf = chat::decode_launch_attachment(
      attachment("doc.pdf", "application/pdf", "data:application/pdf;name=doc.pdf;base64,JVBERg=="));
  ASSERT_TRUE(pdf);
  EXPECT_EQ(pdf->bytes, "%PDF");
  EXPECT_FALSE(pdf->image);
  EXPECT_EQ(pdf->extension, "pdf");
  auto csv = chat::decode_launch_attachment(with_bytes("table.csv", "text/csv", "a,b"));
  ASSERT_TRUE(csv);
  EXPECT_EQ(csv->extension, "csv");
  auto csv_no_ext = chat::decode_launch_attachment(with_bytes("table", "text/csv", "a,b"));
  ASSERT_TRUE(csv_no_ext);
  EXPECT_EQ(csv_no_ext->extension, "bin");
}

TEST(LaunchAttachments, CountAndCombinedSizeComeFirst) {
  ombrel::test::TempDir dir;
  std::vector<ChatImageAttachment> five(5, with_bytes("a.png", "image/png", "x"));
  auto ok = prepare("hi", five, dir.str());
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->images.size(), 5u);

  auto six = five;
  six.push_back(attachment("bad", "image/jpg", "no comma"));
  auto refused = prepare("hi", six, dir.str());
  ASSERT_FALSE(refused);
  EXPECT_EQ(chat::kChatErrors.status(refused.error().code), 413);
  EXPECT_EQ(refused.error().message, "Ombrel supports up to 5 attachments per chat message; received 6.");

  // The estimate is checked before any attachment is looked at or saved (a
  // value without a comma counts with its whole length).
  const auto before = files_in(dir.path() / "chat-attachments").size();
  auto large = prepare("hi", std::vector{with_bytes("a.png", "image/png", "x"),
                                         attachment("bad", "image/jpg", std::string(41'943'041, 'x'))},
                       dir.str());
  ASSERT_FALSE(large);
  EXPECT_EQ(chat::kChatErrors.status(large.error().code), 413);
  EXPECT_EQ(large.error().message,
            "Chat attachments are too large. Ombrel supports up to 5 attachments with a combined decoded size of 40 "
            "MB.");
  EXPECT_EQ(files_in(dir.path() / "chat-attachments").size(), before);
  auto at_limit = prepare("hi", std::vector{attachment("bad.png", "image/png", std::string(41'943'040, 'x'))},
                          dir.str());
  ASSERT_FALSE(at_limit);
  EXPECT_EQ(at_limit.error().message, "Unsupported attachment 'bad.png': expected data URL");
}

TEST(LaunchAttachments, SavedFilesArePrivateAndNamedByUuid) {
  ombrel::test::TempDir dir;
  const fs::path data = dir.path() / "data" / "nested";
  const mode_t old_umask = ::umask(0);  // the modes must not depend on it
  auto saved = prepare("Look at these", std::vector{with_bytes("one.png", "image/png", "PNGDATA"),
                                                    with_bytes("notes.md", "text/markdown", "# notes"),
                                                    with_bytes("two.JPG", "image/jpeg", "JPEGDATA")},
                       data.string());
  ::umask(old_umask);
  ASSERT_TRUE(saved) << saved.error().message;
  const fs::path folder = data / "chat-attachments";
  EXPECT_EQ(mode_of(folder), 0700u);
  ASSERT_EQ(saved->images.size(), 2u);
  ASSERT_EQ(saved->files.size(), 1u);
  const fs::path first(saved->images[0]), second(saved->images[1]), note(saved->files[0].path);
  EXPECT_EQ(first.parent_path(), folder);
  EXPECT_EQ(first.extension(), ".png");
  EXPECT_EQ(second.extension(), ".jpg");
  EXPECT_EQ(note.extension(), ".md");
  EXPECT_TRUE(ombrel::core::is_uuid_text(first.stem().string()));
  EXPECT_EQ(first.stem().string().size(), 36u);
  for (const fs::path& p : {first, second, note}) EXPECT_EQ(mode_of(p), 0600u) << p;
  EXPECT_EQ(read_file(first), "PNGDATA");
  EXPECT_EQ(read_file(second), "JPEGDATA");
  EXPECT_EQ(read_file(note), "# notes");
  EXPECT_EQ(saved->content, "Look at these\n\nOmbrel saved attached non-image file(s) to disk instead of passing base64 "
                            "through argv. Use the file paths below if you need to inspect them:\n- notes.md "
                            "(text/markdown) => " +
                                note.string() + "\n");
}

TEST(LaunchAttachments, FolderInPlaceOfALinkIsRefused) {
  ombrel::test::TempDir dir;
  dir.mkdir("elsewhere");
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "chat-attachments");
  auto refused = prepare("hi", std::vector{with_bytes("a.png", "image/png", "x")}, dir.str());
  ASSERT_FALSE(refused);
  EXPECT_EQ(chat::kChatErrors.status(refused.error().code), 500);
  EXPECT_TRUE(refused.error().message.starts_with("Failed to prepare attachment directory: ")) << refused.error().message;
  EXPECT_TRUE(files_in(dir.path() / "elsewhere").empty());
}

TEST(LaunchAttachments, ALaterFailureKeepsTheEarlierFile) {
  ombrel::test::TempDir dir;
  auto failed = prepare("hi", std::vector{with_bytes("a.png", "image/png", "first"),
                                          attachment("b.png", "image/png", "data:image/png;base64,%%%")},
                        dir.str());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Unsupported attachment 'b.png': invalid base64 data");
  const auto kept = files_in(dir.path() / "chat-attachments");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_file(kept[0]), "first");
}

TEST(LaunchAttachments, AFailedWriteNamesTheFileAndLeavesNoPartialFile) {
  ombrel::test::TempDir dir;
  ASSERT_TRUE(ombrel::core::ensure_private_dir(dir.path() / "chat-attachments"));
  ombrel::test::FaultyFileSystem faulty;
  faulty.add({.op = ombrel::test::FsOp::write, .nth = 1, .error = ENOSPC});
  std::expected<chat::LaunchAttachments, ombrel::core::Error> failed;
  {
    ombrel::test::ScopedFileSystem guard(faulty);
    failed = prepare("hi", std::vector{with_bytes("full.png", "image/png", "data")}, dir.str());
  }
  ASSERT_FALSE(failed);
  EXPECT_EQ(chat::kChatErrors.status(failed.error().code), 500);
  EXPECT_EQ(failed.error().message, "Failed to save attachment 'full.png': No space left on device (os error 28)");
  EXPECT_TRUE(files_in(dir.path() / "chat-attachments").empty());
}

TEST(LaunchAttachments, SaveErrorsReadAsTheSystemWordsThem) {
  ombrel::test::TempDir dir;
  ombrel::test::FaultyFileSystem faulty;
  faulty.add({.op = ombrel::test::FsOp::open, .nth = 1, .error = EACCES});
  std::expected<std::string, std::string> saved;
  {
    ombrel::test::ScopedFileSystem guard(faulty);
    saved = chat::save_launch_attachment_file(dir.str(), "x", "png", faulty);
  }
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Permission denied (os error 13)");
  EXPECT_TRUE(files_in(dir.path()).empty());
}

TEST(LaunchAttachments, ComposedContent) {
  const std::vector<chat::SavedAttachmentFile> none;
  const std::vector<chat::SavedAttachmentFile> one_file{{"/d/f.txt", "f.txt", "text/plain"}};
  const std::string note =
      "\n\nOmbrel saved attached non-image file(s) to disk instead of passing base64 through argv. Use the file paths "
      "below if you need to inspect them:\n- f.txt (text/plain) => /d/f.txt\n";
  struct Case {
    std::string content;
    std::size_t images;
    const std::vector<chat::SavedAttachmentFile>* files;
    std::string expected;
  } cases[] = {
      {"Please review the attached image.", 1, &none, "Please review the attached image."},
      {"Please review the attached image.", 0, &one_file, note},
      {"", 0, &none, "Please review the attached image."},
      {"  keep  me  ", 0, &none, "  keep  me  "},  // nothing saved: the text is left as cleaned
      {"Please review the attached file(s). and this", 1, &none, "and this"},
      {"x Please review the attached image.Please review the attached file(s).", 2, &one_file, "x" + note},
  };
  for (const Case& c : cases) {
    auto composed = chat::compose_launch_content(c.content, c.images, *c.files);
    ASSERT_TRUE(composed) << c.content;
    EXPECT_EQ(*composed, c.expected) << c.content;
  }
  EXPECT_TRUE(chat::compose_launch_content(std::string(98'304, 'a'), 0, none));
  auto too_long = chat::compose_launch_content(std::string(98'305, 'a'), 0, none);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(chat::kChatErrors.status(too_long.error().code), 413);
  EXPECT_EQ(too_long.error().message,
            "Failed to start agent: message payload is too large after removing inline attachments");
}

TEST(LaunchAttachments, NoListAndEmptyListLeaveTheText) {
  ombrel::test::TempDir dir;
  auto none = prepare("  hello ![x](data:image/png;base64,AAAA) ", std::nullopt, dir.str());
  ASSERT_TRUE(none);
  // Inline image data never reaches the agent's text, with or without a list.
  EXPECT_TRUE(none->content.starts_with("hello !")) << none->content;
  EXPECT_EQ(none->content.find("data:image/"), std::string::npos) << none->content;
  EXPECT_NE(none->content.find("attached image"), std::string::npos) << none->content;
  auto empty = prepare("", std::vector<ChatImageAttachment>{}, dir.str());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->content, "Please review the attached image.");
  EXPECT_FALSE(fs::exists(dir.path() / "chat-attachments"));
}
