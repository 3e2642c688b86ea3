// Streams and cached files, which the reply boundary does not rewrite, leave
// redacted all the same: SSE data and WebSocket text frames take a type only
// the redaction module makes, and the web client's JSON files pass the
// boundary's rewrite once, as they enter the file cache.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/redacted_text.hpp"
#include "http/server_fixture.hpp"
#include "http/sse.hpp"
#include "http/server/static_files.hpp"
#include "http/websocket/websocket.hpp"
#include "http/redaction/redaction_boundary.hpp"
#include "redaction/stream_text.hpp"
#include "support/temp_dir.hpp"

namespace ombrel::redaction {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPlanted = "sk-planted-secret-1234567890";

// Only RedactedText (or a literal) goes into event data and text frames.
template <class Event, class Data>
concept TakesEventData = requires(Event e, Data d) { e.data(d); };
template <class Socket, class Data>
concept TakesTextFrame = requires(Socket s, Data d) { s.write_text(d); };

static_assert(!TakesEventData<http::SseEvent, std::string>);
static_assert(!TakesEventData<http::SseEvent, std::string_view>);
static_assert(!TakesEventData<http::SseEvent, const char*>);
static_assert(TakesEventData<http::SseEvent, core::RedactedText>);
static_assert(!TakesTextFrame<http::WebSocket, std::string>);
static_assert(!TakesTextFrame<http::WebSocket, const char*>);
static_assert(TakesTextFrame<http::WebSocket, core::RedactedText>);
static_assert(!std::is_constructible_v<core::RedactedText, std::string>);
static_assert(!std::is_constructible_v<core::RedactedText, const char*>);

TEST(StreamText, PlantedSecretsNeverReachAnSseEvent) {
  const std::string secret = "Authorization: Bearer " + std::string(kPlanted);
  const nlohmann::json payload = {{"text", secret}, {"nested", {{"api_key", "plain-value"}}}, {"id", "run-1"}};
  const std::string frames = http::SseEvent()
                                 .event("delta")
                                 .id("run-1:1")
                                 .data(redact_stream_json(payload))
                                 .encode() +
                             http::SseEvent().event("status").data(redact_stream_text(secret)).encode() +
                             http::SseEvent().data(redact_stream_json_text(payload.dump())).encode();
  EXPECT_EQ(frames.find(kPlanted), std::string::npos) << frames;
  EXPECT_EQ(frames.find("plain-value"), std::string::npos) << frames;
  EXPECT_NE(frames.find(R"("id":"run-1")"), std::string::npos) << frames;
  // A literal passes as written.
  EXPECT_EQ(http::SseEvent().data("fixed notice").encode(), "data: fixed notice\n\n");
}

// A record written in declaration order keeps that order in a stream, and
// loses its secrets the same way.
TEST(StreamText, OrderedRecordsKeepTheirMemberOrder) {
  const nlohmann::ordered_json record = {{"zeta", "Bearer " + std::string(kPlanted)},
                                         {"password", "hunter2"},
                                         {"alpha", {{"api_key", "plain-value"}, {"b", 1}}}};
  const std::string data = redact_stream_ordered_json(record).text();
  EXPECT_EQ(data.find(kPlanted), std::string::npos) << data;
  EXPECT_EQ(data.find("hunter2"), std::string::npos) << data;
  EXPECT_EQ(data.find("plain-value"), std::string::npos) << data;
  EXPECT_LT(data.find("\"zeta\""), data.find("\"password\"")) << data;
  EXPECT_LT(data.find("\"password\""), data.find("\"alpha\"")) << data;
  EXPECT_LT(data.find("\"api_key\""), data.find("\"b\":1")) << data;
}

class StaticJsonFiles : public test::ServerFixture {
 protected:
  void SetUp() override {
    auto write = [&](const std::string& name, const std::string& text) {
      std::ofstream(dir_.path() / name, std::ios::binary) << text;
    };
    write("index.html", "<html></html>");
    write("config.json", R"({"token":"abc","note":"Bearer )" + std::string(kPlanted) + R"("})");
    write("app.webmanifest", R"({"name":"x","password":"hunter2"})");
    write("broken.json", "{not json");
    write("app.js", "const key = 'Bearer " + std::string(kPlanted) + "';");
    http::Router app;
    app.fallback(http::static_files(dir_.path(), http::redacted_static_files_options()));
    serve(std::move(app));
  }
  test::TempDir dir_;
};

TEST_F(StaticJsonFiles, JsonFilesAreRedactedOnceAndServedFromTheCache) {
  auto c = client();
  std::string first;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto reply = c->get("/config.json");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.find(kPlanted), std::string::npos) << reply.body;
    EXPECT_TRUE(reply.body.ends_with(R"("token":"[REDACTED]"})")) << reply.body;
    EXPECT_EQ(reply.header("content-length").value_or(""), std::to_string(reply.body.size()));
    if (round == 0) first = reply.body;
    EXPECT_EQ(reply.body, first);
  }
  auto manifest = c->get("/app.webmanifest");
  EXPECT_EQ(manifest.header("content-type").value_or(""), "application/manifest+json");
  EXPECT_EQ(manifest.body.find("hunter2"), std::string::npos) << manifest.body;
  // Like a JSON reply that is not JSON.
  auto broken = c->get("/broken.json");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, R"({"error":"Response redaction failed"})");
  // Other files are their producers' business and pass as they are.
  EXPECT_NE(c->get("/app.js").body.find(kPlanted), std::string::npos);
}

}  // namespace
}  // namespace ombrel::redaction
