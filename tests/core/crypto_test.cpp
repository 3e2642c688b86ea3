#include "core/crypto/crypto.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/text/encoding.hpp"
#include "core/crypto/hmac_stream.hpp"

namespace {

using namespace ombrel::core;

std::string hex(const Sha256Digest& d) { return hex_encode(digest_bytes(d)); }

TEST(Sha256, KnownVectors) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [input, digest] : vectors) {
    EXPECT_EQ(hex(sha256(input)), digest);
    EXPECT_EQ(sha256_hex(input), digest);
  }
}

TEST(Sha256, IncrementalMatchesOneShotAndResets) {
  const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  Sha256 hasher;
  for (std::size_t i = 0; i < text.size(); i += 7) hasher.update(std::string_view(text).substr(i, 7));
  EXPECT_EQ(hasher.finish(), sha256(text));
  // finish() starts a new message.
  EXPECT_EQ(hex(hasher.finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  Sha256 moved = std::move(hasher);
  moved.update("abc");
  EXPECT_EQ(hex(moved.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HmacSha256, Rfc4231Vectors) {
  std::string key4;
  for (int i = 1; i <= 25; ++i) key4.push_back(static_cast<char>(i));
  struct Case {
    std::string key;
    std::string data;
    std::string mac;
  };
  const std::vector<Case> cases = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {key4, std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      // Not in the RFC: the empty key is valid HMAC and must not be mistaken
      // for "no key".
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(hmac_sha256(c.key, c.data)), c.mac) << c.data;
    // The incremental form, fed in uneven pieces, and again after finish()
    // under the key it set up once.
    HmacSha256 stream(c.key);
    for (int round = 0; round < 2; ++round) {
      for (std::size_t i = 0; i < c.data.size(); i += 7) stream.update(std::string_view(c.data).substr(i, 7));
      EXPECT_EQ(hex(stream.finish()), c.mac) << c.data << " round " << round;
    }
  }
  // Test case 5 is truncated to 128 bits.
  EXPECT_EQ(hex(hmac_sha256(std::string(20, '\x0c'), "Test With Truncation")).substr(0, 32),
            "a3b6167473100ee06e0c796c2955552b");
}

// A prefix absorbed once: every message after it, however the prefix and
// the message fall on the hash's 64-byte blocks, gets the MAC of the whole
// text, and the prefix stays for the next message until it is replaced.
TEST(HmacSha256, MessagePrefixGivesTheMacOfTheWholeText) {
  const std::string key = "0123456789abcdef0123456789ABCDEF";
  std::string text;
  for (int i = 0; i < 260; ++i) text.push_back(static_cast<char>('a' + i * 7 % 26));
  HmacSha256 stream(key);
  for (std::size_t prefix = 0; prefix <= 140; ++prefix) {
    stream.set_message_prefix(std::string_view(text).substr(0, prefix));
    for (const std::size_t rest : {0, 1, 55, 56, 63, 64, 65, 119, 120}) {
      const std::string_view tail = std::string_view(text).substr(prefix, rest);
      stream.update(tail.substr(0, rest / 2));
      stream.update(tail.substr(rest / 2));
      ASSERT_EQ(hex(stream.finish()), hex(hmac_sha256(key, text.substr(0, prefix + rest)))) << prefix << " " << rest;
    }
  }
  // Replacing the prefix drops a message in progress.
  stream.update("left over");
  stream.set_message_prefix("");
  stream.update("Hi");
  EXPECT_EQ(hex(stream.finish()), hex(hmac_sha256(key, "Hi")));
}

TEST(ConstantTime, EqualsTable) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"", "", true},
      {"secret", "secret", true},
      {"secret", "secreT", false},
      {"secret", "secret2", false},
      {"secret2", "secret", false},
      {"", "x", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},  // differs after a NUL
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(constant_time_equals(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(Random, BytesAndTokens) {
  const std::string a = random_bytes(32);
  const std::string b = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(random_bytes(0), "");

  const std::string token = random_token(32);
  EXPECT_EQ(token.size(), 43u);
  EXPECT_TRUE(std::regex_match(token, std::regex("[A-Za-z0-9_-]+")));
  EXPECT_EQ(base64url_decode(token).value().size(), 32u);
  EXPECT_NE(token, random_token(32));
}

TEST(Random, SmallDrawsNeverRepeatAcrossBlocks) {
  // 24-byte draws do not divide a block, so some straddle a refill.
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) seen.insert(random_bytes(24));
  EXPECT_EQ(seen.size(), 2000u);
  // Sizes up to and past the largest served from the block.
  for (std::size_t n : {1u, 15u, 63u, 64u, 65u, 300u, 5000u}) {
    const std::string a = random_bytes(n);
    const std::string b = random_bytes(n);
    EXPECT_EQ(a.size(), n);
    if (n >= 15) EXPECT_NE(a, b) << n;
  }
}

TEST(Random, ForkedChildStartsWithoutItsParentsBlock) {
  (void)random_bytes(16);
  ASSERT_GT(detail::random_reserve_left(), 0u);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child only looks at its block: nothing that could wait on a lock
  // another thread held at the fork.
  if (child == 0) ::_exit(detail::random_reserve_left() == 0 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child kept its parent's random bytes";
  EXPECT_GT(detail::random_reserve_left(), 0u);
}

TEST(Random, UuidV4Format) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  std::set<char> variant_chars;
  for (int i = 0; i < 256; ++i) {
    const std::string id = uuid_v4();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    variant_chars.insert(id[19]);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 256u);
  // The variant nibble must vary over all four allowed values, not be fixed.
  EXPECT_EQ(variant_chars.size(), 4u);
}

TEST(UuidText, Forms) {
  for (const char* yes : {"6f1c2d3e-4a5b-4c6d-8e7f-901234567890", "6F1C2D3E4A5B4C6D8E7F901234567890",
                          "{6f1c2d3e-4a5b-4c6d-8e7f-901234567890}", "urn:uuid:6f1c2d3e-4a5b-4c6d-8e7f-901234567890"}) {
    EXPECT_TRUE(is_uuid_text(yes)) << yes;
  }
  for (const char* no : {"", "native:work:x", "6f1c2d3e-4a5b-4c6d-8e7f-90123456789", "6f1c2d3e4a5b-4c6d-8e7f-901234567890x",
                         "{6f1c2d3e4a5b4c6d8e7f901234567890}", "6f1c2d3e-4a5b-4c6d-8e7f-90123456789g",
                         " 6f1c2d3e-4a5b-4c6d-8e7f-901234567890"}) {
    EXPECT_FALSE(is_uuid_text(no)) << no;
  }
}

}  // namespace
