// Status markers, retry phrases, provider-failure classes and excerpts of a
// failed run's output.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/texts/failure_text.hpp"

namespace {

namespace chat = ombrel::chat;
using chat::ProviderFailureClass;

// The exit text of a child that quoted its captured streams.
std::string child_exit(const std::string& out, const std::string& err) {
  return "Agent process exited (code 1): child_diagnostics_json: " +
         nlohmann::json{{"stdout", out}, {"stderr", err}}.dump();
}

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

TEST(ProviderFailure, Classes) {
  const auto auth = ProviderFailureClass::permanent(chat::kProviderAuthConfigOrBilling);
  const auto preflight = ProviderFailureClass::permanent(chat::kOmbrelPreflight);
  const auto connection = ProviderFailureClass::transient(chat::kProviderConnectionLost);
  const auto timeout = ProviderFailureClass::transient(chat::kProviderTimeout);
  const ProviderFailureClass none;
  struct Case {
    std::uint16_t status;
    std::string output;
    ProviderFailureClass want;
  };
  const Case cases[] = {
      {500, "Error code: 401 - invalid x-api-key", auth},
      {500, "HTTP 402", auth},
      {404, "openai.RateLimitError: insufficient_quota", auth},  // phrases before the preflight statuses
      {500, "Model not found", auth},
      {500, "BASE_URL is not reachable", auth},
      {413, "payload refused", preflight},
      {422, "", preflight},
      {400, "Max retries exceeded ... Connection error.", preflight},
      {500, "status code: 404 from the provider", none},  // a provider 404 alone
      {500, "Max retries exceeded ... Connection error.", connection},
      {500, "MAX RETRIES EXCEEDED ... CONNECTION ERROR.", connection},
      {500, "after 3 retries ... Read timeout", timeout},
      {500, "max_retries_exhausted: broken pipe, then request timed out", connection},
      {500, "Connection error.", none},
      {500, "Request timed out.", none},
      {500, "max retries reached: invalid JSON in reply", none},
      {504, "", none},
      // Quoted streams: the status is read from the streams, stderr first.
      {500, child_exit("HTTP 401 Unauthorized", ""), auth},
      {500, child_exit("HTTP 403", "error code: 500"), none},
      {500, child_exit("Query: why do I get HTTP 401?", "trace"), none},
      // The phrase rules read the rendered text, which keeps stderr only.
      {500, child_exit("billing", "boom"), none},
      {500, child_exit("", "openai.APIConnectionError after 2 retries"), connection},
      {500, child_exit("after 2 retries", "connection reset"), none},
  };
  for (const auto& c : cases) {
    const auto got = chat::classify_provider_failure(c.status, c.output);
    EXPECT_EQ(got, c.want) << c.status << " " << c.output << " gave " << got.name;
  }
  EXPECT_TRUE(connection.is_transient());
  EXPECT_TRUE(preflight.is_permanent());
  EXPECT_FALSE(none.is_transient() || none.is_permanent());
}

TEST(ProviderFailure, StatusOfQuotedStreams) {
  const std::pair<std::string, std::optional<std::uint16_t>> cases[] = {
      {"status code: 502", 502},
      {child_exit("", "HTTP 401"), 401},  // no stdout: the whole text, markers included
      {child_exit("HTTP 429", "HTTP 503"), 503},
      {child_exit("HTTP 429", "no status"), 429},
      {child_exit("HTTP 429", ""), 429},
      {child_exit("Query: why did I get HTTP 404?", "no status"), std::nullopt},
      {child_exit("answer\n \t Query: HTTP 404", ""), std::nullopt},
      {child_exit("query: HTTP 404", ""), 404},  // "Query:" is matched as written
      {child_exit("Query: HTTP 404", "HTTP 500"), 500},
      // Unparsable streams: the whole text.
      {"Agent process exited (code 1): child_diagnostics_json: {\"stdout\": \"fine\"} error code: 500", 500},
  };
  for (const auto& [output, want] : cases) EXPECT_EQ(chat::provider_http_status(output), want) << output;
}

TEST(ProviderFailure, RenderedDiagnosticsAndCrashes) {
  EXPECT_EQ(chat::child_diagnostics_text(child_exit("out", "line 1\nline 2")), "Agent process exited\nline 1\nline 2");
  const std::string unparsable = "Agent process exited (code 2): child_diagnostics_json: {\"stdout\": 1}";
  EXPECT_EQ(chat::child_diagnostics_text(unparsable), unparsable);
  EXPECT_EQ(chat::child_diagnostics_text("plain"), "plain");

  const std::pair<std::string, bool> crashes[] = {
      {child_exit("all fine", ""), true},
      {"thread 'main' PANICKED at src/main.rs", true},
      {"Traceback (most recent call last):", true},
      {"APIConnectionError", true},
      {"Agent timed out", false},
      {"", false},
  };
  for (const auto& [output, want] : crashes) EXPECT_EQ(chat::output_is_agent_crash(output), want) << output;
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
