#include "tovrin/agents/persona.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace ombrel::tovrin {
namespace {

TEST(PersonaMasking, LineTable) {
  struct Case {
    const char* line;
    const char* masked;
  };
  const Case cases[] = {
      // Secret assignments.
      {"api key: abc123secret", "api key: [REDACTED]"},
      {"my password: hunter2.", "my password: [REDACTED]."},
      {"host token=api.example.com.", "host token=[REDACTED]"},
      {"token: Bearer abc123", "token: Bearer [REDACTED]"},
      {"client_secret = \"a\\\"b\" rest", "client_secret = \"[REDACTED]\" rest"},
      {"OPENAI_API_KEY=zzz yyy", "OPENAI_API_KEY=[REDACTED] yyy"},
      {"the password is: hunter2", "the password is: hunter2"},
      {"password:", "password:"},
      {"token=token=x", "token=[REDACTED]"},
      {"x-api-key=abc&next=1", "x-api-key=[REDACTED]&next=1"},
      // Authorization keys.
      {"Authorization: Bearer abc.def ghi", "Authorization: Bearer [REDACTED]"},
      {"AUTHORIZATION: bearer xyz", "AUTHORIZATION: bearer [REDACTED]"},
      {"Proxy Authorization: Digest username=\"bob\", realm='r', nc=1 tail",
       "Proxy Authorization: Digest [REDACTED] tail"},
      {"Proxy-Authorization: Digest username=\"bob\"", "Proxy-Authorization: Digest username=\"bob\""},
      // Passwords in URLs.
      {"see https://user:pa55@host/path?q", "see https://user:[REDACTED]@host/path?q"},
      {"see https://user@host/ and ftp://a:b@c", "see https://user@host/ and ftp://a:[REDACTED]@c"},
      // Scheme credentials.
      {"curl -H bearer abc123", "curl -H bearer [REDACTED]"},
      {"BeArEr  tok.en", "BeArEr  [REDACTED]"},
      {"basic abcdefg", "basic abcdefg"},
      {"basic abcdefgh", "basic [REDACTED]"},
      {"basic abcdefg!", "basic abcdefg!"},
      // Token shapes at and one below their minimum lengths.
      {"k sk-12345678a", "k [REDACTED]"},
      {"k sk-1234567a", "k sk-1234567a"},
      {"k SK_LIVE_12345678", "k [REDACTED]"},
      {"k rk_live_1234567", "k rk_live_1234567"},
      {"k ghp_12345678 gho_1234567", "k [REDACTED] gho_1234567"},
      {"k ghu_12345678 ghs_12345678", "k [REDACTED] [REDACTED]"},
      {"k github_pat_123456789", "k [REDACTED]"},
      {"k github_pat_12345678", "k github_pat_12345678"},
      {"k xoxb-12345678901 xoxp-1234567890", "k [REDACTED] xoxp-1234567890"},
      {"k xapp-12345678901 xoxe-12345678901", "k [REDACTED] [REDACTED]"},
      {"k AKIA1234567890ABCDEF ASIA1234567890ABCDEF", "k [REDACTED] [REDACTED]"},
      {"k akia1234567890abcdef AKIA1234567890ABCDE", "k akia1234567890abcdef AKIA1234567890ABCDE"},
      {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.abcdefgh", "jwt [REDACTED]"},
      {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0", "jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0"},
      {"v1.2.3-alpha.4.5.6.7.8.9.10.11.12", "v1.2.3-alpha.4.5.6.7.8.9.10.11.12"},
      // Overlaps merge into one marker.
      {"apikey=https://u:pw@h", "apikey=[REDACTED]"},
      {"bearer sk-1234567890ab", "bearer [REDACTED]"},
      // Nothing to mask; non-ASCII left alone.
      {"Du bist **Jörg**, ein Agent", "Du bist **Jörg**, ein Agent"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_soul_line(c.line), c.masked) << c.line;
}

TEST(PersonaMasking, TextBlocksAndLineEnds) {
  struct Case {
    const char* text;
    const char* masked;
  };
  const Case cases[] = {
      {"a\n-----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY-----\nb\n",
       "a\n[REDACTED PRIVATE KEY BLOCK]\nb\n"},
      {"-----begin private key-----\nx\n-----end private key-----", "[REDACTED PRIVATE KEY BLOCK]"},
      {"-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----",
       "-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----"},
      // Both markers on one line open a block that the next end line closes.
      {"-----BEGIN PRIVATE KEY----- x -----END PRIVATE KEY-----\nhidden\n-----END PRIVATE KEY-----\nshown",
       "[REDACTED PRIVATE KEY BLOCK]\nshown"},
      // Without an end line the rest is one block.
      {"a\n-----BEGIN OPENSSH PRIVATE KEY-----\nb\nc\n", "a\n[REDACTED PRIVATE KEY BLOCK]\n"},
      {"a\r\ntoken: x\r\n", "a\ntoken: [REDACTED]\n"},
      {"a\r\n\r\nb", "a\n\nb"},
      {"\n", "\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_soul_text(c.text), c.masked) << c.text;
}

TEST(PersonaMasking, Helpers) {
  EXPECT_EQ(split_token_spans("a+b c/d  =e"), (std::vector<Span>{{0, 3}, {4, 7}, {9, 11}}));
  EXPECT_EQ(secret_value_span("x 'abc' y", 2), (Span{3, 6}));
  EXPECT_EQ(secret_value_span("x ''", 2), std::nullopt);
  EXPECT_EQ(secret_value_span("x 'ab", 2), (Span{3, 5}));
  EXPECT_EQ(secret_value_span("x a.b.c?!", 2), (Span{2, 7}));
  EXPECT_EQ(secret_value_span("x ab.!?", 2), (Span{2, 4}));
  EXPECT_EQ(authorization_value_span("Basic", 0, true), std::nullopt);
  EXPECT_EQ(authorization_value_span("Token abc", 0, false), (Span{6, 9}));
  EXPECT_TRUE(looks_like_jwt("aaaaaaaaaa.bbbbbbbbbb.cccccccc"));
  EXPECT_FALSE(looks_like_jwt("aaaaaaaaa.bbbbbbbbbb.cccccccc"));
  EXPECT_FALSE(looks_like_jwt("aaaaaaaaaa..bbbbbbbbbbcccccccccc"));
  EXPECT_FALSE(looks_like_jwt("aaaaaaaaaa.bbbbbbbbbb.cccccccccc.d"));
  EXPECT_EQ(find_secret_assignments("a secret: x, password=y"), (std::vector<Span>{{10, 11}, {22, 23}}));
}

TEST(PersonaMetadata, Refresh) {
  test::TempDir t;
  t.write("p/SOUL.md", "You are **A**.\ntoken: abc\n");
  const std::string dir = t.str() + "/p";
  const nlohmann::json soul = {{"content", "You are **A**.\ntoken: [REDACTED]\n"}, {"filename", "SOUL.md"}};

  EXPECT_EQ(refresh_agent_metadata(std::nullopt, dir), nlohmann::json({{"soul_md", soul}}));
  EXPECT_EQ(refresh_agent_metadata(nlohmann::json("text"), dir), nlohmann::json({{"soul_md", soul}}));
  auto kept = refresh_agent_metadata(nlohmann::json({{"z", 1}, {"soul_md", "old"}, {"a", 2}}), dir);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->dump(), nlohmann::json({{"a", 2}, {"soul_md", soul}, {"z", 1}}).dump());
  EXPECT_EQ(kept->dump().find("\"content\""), kept->dump().find("\"soul_md\":{") + 11);

  EXPECT_EQ(refresh_agent_metadata(nlohmann::json({{"soul_md", "old"}}), t.str() + "/missing"), std::nullopt);
  t.write("bad/SOUL.md", "\xff\xfe");
  EXPECT_EQ(refresh_agent_metadata(nlohmann::json({{"x", true}}), t.str() + "/bad"),
            nlohmann::json({{"x", true}}));
}

}  // namespace
}  // namespace ombrel::tovrin
