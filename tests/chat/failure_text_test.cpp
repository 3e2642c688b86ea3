// Status markers, retry phrases and excerpts of a failed run's output.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "chat/failure_text.hpp"

namespace {

namespace chat = ombrel::chat;

TEST(HttpStatusInText, MarkersInListOrder) {
  const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
      {"Error code: 429", 429},
      {"HTTP 200", std::nullopt},
      {"status code: 302", std::nullopt},
      {"http 4040", 404},
      {"status code: 200 ... http status: 503", 503},
      {"Status code: 404 ... error code: 429", 429},
      {"error code:\t\r\n 401 - invalid x-api-key", 401},
      {"error code:\v401", std::nullopt},
      {"HTTP  599 then HTTP 500", 599},
      {"http 600", std::nullopt},
      {"http x500 http 500", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(chat::http_status_in_text(text), want) << text;
}

TEST(FailurePhrases, Table) {
  struct Case {
    const char* text;
    bool exhausted, connection, timeout;
  };
  const Case cases[] = {
      {"Max retries exceeded ... Connection error.", true, true, false},
      {"after 3 retries ... Read timeout", true, false, true},
      {"MAX_RETRIES_EXHAUSTED broken pipe; Request timed out", true, true, true},
      {"Connection error.", false, true, false},
      {"APITimeoutError", false, false, true},
      {"after 4 retries", false, false, false},
      {"Temporary failure in name resolution", false, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chat::output_says_retries_exhausted(c.text), c.exhausted) << c.text;
    EXPECT_EQ(chat::output_says_connection_lost(c.text), c.connection) << c.text;
    EXPECT_EQ(chat::output_says_timeout(c.text), c.timeout) << c.text;
  }
}

TEST(Excerpts, CollapseAndCut) {
  EXPECT_EQ(chat::collapse_whitespace("  a \t\n b\u3000c  "), "a b c");
  EXPECT_EQ(chat::collapse_whitespace(" \n\u00a0 "), std::nullopt);

  std::vector<std::string> excerpts;
  chat::push_excerpt(excerpts, "   ");
  EXPECT_TRUE(excerpts.empty());
  chat::push_excerpt(excerpts, std::string(300, 'a'));
  std::string long_text;
  for (int i = 0; i < 301; ++i) long_text += "\u00e9";
  chat::push_excerpt(excerpts, long_text);
  ASSERT_EQ(excerpts.size(), 2u);
  EXPECT_EQ(excerpts[0], std::string(300, 'a'));
  std::string want;
  for (int i = 0; i < 299; ++i) want += "\u00e9";
  EXPECT_EQ(excerpts[1], want + "\u2026");
}

}  // namespace
