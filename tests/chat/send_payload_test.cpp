// The chat send body as the routes read it, and the plain send's reply.

#include <gtest/gtest.h>

#include <string>

#include "chat/send/send_payload.hpp"
#include "json/body.hpp"

namespace {

namespace chat = ombrel::chat;
namespace json = ombrel::json;

std::string read_outcome(std::optional<std::string_view> content_type, std::string_view body) {
  const auto read = json::read_json_body<chat::SendMessagePayload>(content_type, body);
  if (!read) return "rejected " + std::to_string(read.error().status) + ": " + read.error().body;
  std::string out = read->session_id + "|" + read->content + "|" + read->agent_id + "|";
  out += read->attachments ? std::to_string(read->attachments->size()) : "none";
  out += "|" + read->client_message_id.value_or("none") + "|" + (read->quick_conversations ? "quick" : "normal");
  if (read->attachments) {
    for (const auto& a : *read->attachments) out += "|" + a.id + ":" + (a.stored_path ? "path" : "nopath");
  }
  return out;
}

TEST(SendMessagePayload, BodyReaderTable) {
  const std::string json_type = "application/json";
  struct Case {
    const char* body;
    const char* want;  // a prefix of the outcome
  };
  const Case cases[] = {
      {R"({"session_id":"s","content":"hi","agent_id":"kivo"})", "s|hi|kivo|none|none|normal"},
      {R"(["s","hi","kivo"])", "s|hi|kivo|none|none|normal"},
      {R"(["s","hi","kivo",null,"c1",true])", "s|hi|kivo|none|c1|quick"},
      {R"(["s","hi"])", "rejected 422: Failed to deserialize the JSON body into the target type: invalid length 2, expected struct SendMessagePayload with 6 elements"},
      {R"({"session_id":"s","content":"a","content":"b","agent_id":"kivo"})", "rejected 422: Failed to deserialize the JSON body into the target type: duplicate field `content`"},
      {R"({"agent_id":"kivo"})", "rejected 422: Failed to deserialize the JSON body into the target type: missing field `session_id`"},
      {R"({"session_id":"s","content":"hi"})", "rejected 422: Failed to deserialize the JSON body into the target type: missing field `agent_id`"},
      {R"({"session_id":"s","content":"hi","agent_id":"kivo","quick_conversations":null})", "rejected 422: Failed to deserialize the JSON body into the target type: quick_conversations: invalid type: null, expected a boolean"},
      {R"({"session_id":"s","content":"hi","agent_id":"kivo","attachments":null,"client_message_id":null,"extra":{"x":[1]}})", "s|hi|kivo|none|none|normal"},
      {R"({"session_id":"s","content":"hi","agent_id":"kivo","attachments":[{"id":"a","filename":"f","content_type":"image/png","stored_path":"../../etc/passwd"}]})", "s|hi|kivo|1|none|normal|a:nopath"},
      {R"({"session_id":"s","content":"hi","agent_id":"kivo","attachments":[{"filename":"f"}]})", "rejected 422: Failed to deserialize the JSON body into the target type: attachments[0]: missing field `id`"},
      {R"({"session_id":"s","content":"hi","agent_id":"kivo","attachments":[["a","f"]]})", "rejected 422: Failed to deserialize the JSON body into the target type: attachments[0]: invalid length 2, expected struct ChatImageAttachment with 5 elements"},
      {R"({"session_id":"s","content":"hi","agent_id":"kivo"}  )" "\n", "s|hi|kivo|none|none|normal"},
      {R"({"session_id":"s","content":"hi","agent_id":"kivo"} x)", "rejected 400: Failed to parse the request body as JSON: trailing characters"},
      {R"({"session_id":"s",)", "rejected 400: Failed to parse the request body as JSON: "},
  };
  for (const auto& c : cases) {
    const std::string got = read_outcome(json_type, c.body);
    EXPECT_TRUE(got.starts_with(c.want)) << c.body << "\n got: " << got;
  }
  EXPECT_EQ(read_outcome("text/plain", R"(["s","hi","kivo"])"),
            "rejected 415: Expected request with `Content-Type: application/json`");
  EXPECT_EQ(read_outcome(std::nullopt, R"(["s","hi","kivo"])"),
            "rejected 415: Expected request with `Content-Type: application/json`");
}

TEST(SendMessageReply, KeyOrderAndTheOptionalSlashCommand) {
  chat::SendMessageReply reply;
  reply.user_message.id = "u";
  reply.user_message.session_id = "s";
  reply.user_message.content = "/voice";
  reply.agent_message.id = "a";
  reply.agent_message.session_id = "s";
  reply.agent_message.role = ombrel::records::MessageRole::assistant;
  const std::string plain = json::to_text(reply);
  EXPECT_TRUE(plain.starts_with(R"({"user_message":{"id":"u","session_id":"s","role":"user")")) << plain;
  EXPECT_NE(plain.find(R"(,"agent_message":{"id":"a")"), std::string::npos);
  EXPECT_EQ(plain.find("slash_command"), std::string::npos);

  chat::SlashCommandOutcome outcome;
  outcome.command = "voice";
  outcome.raw_name = "voice";
  outcome.content_message = "m";
  outcome.state_changes = json::Value{{"b", 1}, {"a", 2}};
  reply.slash_command = outcome;
  const std::string with = json::to_text(reply);
  EXPECT_TRUE(with.ends_with(
      R"(,"slash_command":{"command":"voice","raw_name":"voice","scope":"native","content_message":"m","state_changes":{"a":2,"b":1}}})"))
      << with;
}

}  // namespace
