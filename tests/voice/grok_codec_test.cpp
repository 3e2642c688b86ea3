#include "voice/grok/grok_codec.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace ombrel::voice {
namespace {

std::string pad_text(std::string head, std::size_t total, std::string tail) {
  head.resize(total - tail.size(), 'a');
  return head + tail;
}

// Client frames, each against a fresh ready state in which xAI has announced
// the function call "call_1".
TEST(GrokCodec, ClientFramesAreRebuiltOrRefused) {
  struct Case {
    const char* what;
    std::string frame;
    std::optional<std::string> sent;
  };
  const std::string audio_64k(65'536, 'A');  // decodes to 49,152 bytes
  const Case cases[] = {
      {"audio", R"({"type":"input_audio_buffer.append","audio":"AAA="})",
       R"({"audio":"AAA=","type":"input_audio_buffer.append"})"},
      {"audio at its longest", R"({"audio":")" + audio_64k + R"(","type":"input_audio_buffer.append"})",
       R"({"audio":")" + audio_64k + R"(","type":"input_audio_buffer.append"})"},
      {"audio one byte too long", R"({"audio":")" + audio_64k + R"(AAAA","type":"input_audio_buffer.append"})",
       std::nullopt},
      {"audio with an extra key", R"({"type":"input_audio_buffer.append","audio":"AAA=","x":1})", std::nullopt},
      {"audio without padding", R"({"type":"input_audio_buffer.append","audio":"AAA"})", std::nullopt},
      {"audio of odd length", R"({"type":"input_audio_buffer.append","audio":"AAAA"})", std::nullopt},
      {"audio with stray bits", R"({"type":"input_audio_buffer.append","audio":"AAB="})", std::nullopt},
      {"audio empty", R"({"type":"input_audio_buffer.append","audio":""})", std::nullopt},
      {"audio not a string", R"({"type":"input_audio_buffer.append","audio":12})", std::nullopt},
      {"system message is sent as the user's",
       R"({"type":"conversation.item.create","item":{"type":"message","role":"system","content":[{"type":"input_text","text":"Hi"}]}})",
       R"({"item":{"content":[{"text":"Hi","type":"input_text"}],"role":"user","type":"message"},"type":"conversation.item.create"})"},
      {"user message",
       R"({"type":"conversation.item.create","item":{"type":"message","role":"user","content":[{"type":"input_text","text":"Hé \"x\""}]}})",
       R"({"item":{"content":[{"text":"Hé \"x\"","type":"input_text"}],"role":"user","type":"message"},"type":"conversation.item.create"})"},
      {"assistant message",
       R"({"type":"conversation.item.create","item":{"type":"message","role":"assistant","content":[{"type":"input_text","text":"Hi"}]}})",
       std::nullopt},
      {"two content elements",
       R"({"type":"conversation.item.create","item":{"type":"message","role":"user","content":[{"type":"input_text","text":"a"},{"type":"input_text","text":"b"}]}})",
       std::nullopt},
      {"content of another type",
       R"({"type":"conversation.item.create","item":{"type":"message","role":"user","content":[{"type":"input_audio","text":"a"}]}})",
       std::nullopt},
      {"content element with an extra key",
       R"({"type":"conversation.item.create","item":{"type":"message","role":"user","content":[{"type":"input_text","text":"a","id":"1"}]}})",
       std::nullopt},
      {"empty text",
       R"({"type":"conversation.item.create","item":{"type":"message","role":"user","content":[{"type":"input_text","text":""}]}})",
       std::nullopt},
      {"text over 16 KiB",
       R"({"type":"conversation.item.create","item":{"type":"message","role":"user","content":[{"type":"input_text","text":")" +
           std::string(16'385, 'x') + R"("}]}})",
       std::nullopt},
      {"message with an extra item key",
       R"({"type":"conversation.item.create","item":{"type":"message","role":"user","status":"x","content":[{"type":"input_text","text":"a"}]}})",
       std::nullopt},
      {"function output",
       R"({"type":"conversation.item.create","item":{"type":"function_call_output","call_id":"call_1","output":"{\"ok\":true}"}})",
       R"({"item":{"call_id":"call_1","output":"{\"ok\":true}","type":"function_call_output"},"type":"conversation.item.create"})"},
      {"function output for an unannounced id",
       R"({"type":"conversation.item.create","item":{"type":"function_call_output","call_id":"call_2","output":"x"}})",
       std::nullopt},
      {"function output that is empty",
       R"({"type":"conversation.item.create","item":{"type":"function_call_output","call_id":"call_1","output":""}})",
       std::nullopt},
      {"item of another type", R"({"type":"conversation.item.create","item":{"type":"function_call","call_id":"call_1"}})",
       std::nullopt},
      {"item without a type", R"({"type":"conversation.item.create","item":{"call_id":"call_1","output":"x"}})",
       std::nullopt},
      {"item create with an extra key",
       R"({"type":"conversation.item.create","event_id":"e","item":{"type":"function_call_output","call_id":"call_1","output":"x"}})",
       std::nullopt},
      {"response create", R"({"type":"response.create"})", R"({"type":"response.create"})"},
      {"response create with options", R"({"type":"response.create","response":{}})", std::nullopt},
      {"response cancel", R"( {"type":"response.cancel"} )", R"({"type":"response.cancel"})"},
      {"response cancel with an id", R"({"type":"response.cancel","response_id":"r"})", std::nullopt},
      {"session update from the client", R"({"type":"session.update","session":{}})", std::nullopt},
      {"not JSON", "hello", std::nullopt},
      {"an array", R"([{"type":"response.create"}])", std::nullopt},
      {"type not a string", R"({"type":1})", std::nullopt},
      {"frame over 96 KiB", pad_text(R"({"type":"response.cancel","x":")", 98'305, R"("})"), std::nullopt},
  };
  for (const auto& c : cases) {
    core::ManualClock codec_clock;
    GrokCodecState state(codec_clock);
    state.ready = true;
    ASSERT_TRUE(register_pending_call(state, "call_1"));
    EXPECT_EQ(encode_grok_client_event(state, c.frame), c.sent) << c.what;
  }
}

TEST(GrokCodec, NothingPassesBeforeTheSessionIsReady) {
  core::ManualClock codec_clock;
  GrokCodecState state(codec_clock);
  EXPECT_EQ(encode_grok_client_event(state, R"({"type":"input_audio_buffer.append","audio":"AAA="})"), std::nullopt);
  EXPECT_EQ(encode_grok_client_event(state, R"({"type":"response.cancel"})"), std::nullopt);
  auto updated = decode_grok_server_event(state, R"({"type":"session.updated","session":{"voice":"x"}})");
  EXPECT_EQ(updated.kind, GrokDecodeKind::forward);
  EXPECT_EQ(updated.text, R"({"type":"session.updated"})");
  EXPECT_TRUE(state.ready);
  EXPECT_EQ(encode_grok_client_event(state, R"({"type":"response.cancel"})"), R"({"type":"response.cancel"})");
}

TEST(GrokCodec, ServerFramesAreForwardedIgnoredOrRejected) {
  struct Case {
    const char* what;
    std::string frame;
    GrokDecodeKind kind;
    std::string text;  // for forward
  };
  using K = GrokDecodeKind;
  const Case cases[] = {
      {"error keeps nothing of xAI's text",
       R"({"type":"error","error":{"message":"key sk-123 invalid","code":"x"},"event_id":"e"})", K::forward,
       R"({"error":{"message":"Grok could not complete the voice request."},"type":"error"})"},
      {"session created", R"({"type":"session.created","session":{"id":"s","model":"m"}})", K::forward,
       R"({"type":"session.created"})"},
      {"speech started", R"({"type":"input_audio_buffer.speech_started","audio_start_ms":5})", K::forward,
       R"({"type":"input_audio_buffer.speech_started"})"},
      {"output audio done", R"({"type":"response.output_audio.done","item_id":"i"})", K::forward,
       R"({"type":"response.output_audio.done"})"},
      {"response created", R"({"type":"response.created","response":{"id":"r1","status":"in_progress"}})",
       K::forward, R"({"response":{"id":"r1"},"type":"response.created"})"},
      {"response created without an id", R"({"type":"response.created","response":{"id":7}})", K::forward,
       R"({"response":{},"type":"response.created"})"},
      {"response done with messages and a function call",
       R"({"type":"response.done","response":{"id":"r1","output":[{"type":"message","content":[]},{"type":"audio"},)"
       R"({"type":"function_call","call_id":"c1","id":"i1","name":"handoff","arguments":"{}","status":"done"}]}})",
       K::forward,
       R"({"response":{"id":"r1","output":[{"arguments":"{}","call_id":"c1","id":"i1","name":"handoff","type":"function_call"}]},"type":"response.done"})"},
      {"response done without calls", R"({"type":"response.done","response":{"id":"r1","output":[{"type":"message"}]}})",
       K::forward, R"({"response":{"id":"r1","output":[]},"type":"response.done"})"},
      {"response done without a response", R"({"type":"response.done"})", K::forward,
       R"({"response":{"output":[]},"type":"response.done"})"},
      {"response done with a call lacking its id",
       R"({"type":"response.done","response":{"output":[{"type":"function_call","name":"handoff"}]}})", K::reject,
       ""},
      {"response done with an overlong name",
       R"({"type":"response.done","response":{"output":[{"type":"function_call","call_id":"c1","name":")" +
           std::string(16'385, 'n') + R"("}]}})",
       K::reject, ""},
      {"output item added", R"({"type":"response.output_item.added","response_id":"r1","output_index":0,)"
                            R"("item":{"type":"function_call","call_id":"c1","name":"handoff"}})",
       K::forward,
       R"({"item":{"call_id":"c1","name":"handoff","type":"function_call"},"response_id":"r1","type":"response.output_item.added"})"},
      {"output item done with a message item",
       R"({"type":"response.output_item.done","item":{"type":"message","call_id":"c1"}})", K::ignore, ""},
      {"output item with an empty call id",
       R"({"type":"response.output_item.done","item":{"type":"function_call","call_id":""}})", K::reject, ""},
      {"arguments done", R"({"type":"response.function_call_arguments.done","call_id":"c1","name":"handoff",)"
                         R"("arguments":"{\"text\":\"hi\"}","response_id":"r1","item_id":"i1","output_index":0})",
       K::forward,
       R"({"arguments":"{\"text\":\"hi\"}","call_id":"c1","item_id":"i1","name":"handoff","response_id":"r1","type":"response.function_call_arguments.done"})"},
      {"arguments done without a call id", R"({"type":"response.function_call_arguments.done","name":"handoff"})",
       K::reject, ""},
      {"arguments done with a 129-byte id",
       R"({"type":"response.function_call_arguments.done","call_id":")" + std::string(129, 'c') + R"("})", K::reject,
       ""},
      {"arguments over 16 KiB", R"({"type":"response.function_call_arguments.done","call_id":"c1","arguments":")" +
                                    std::string(16'385, 'a') + R"("})",
       K::reject, ""},
      {"output audio delta", R"({"type":"response.output_audio.delta","delta":"AAA=","response_id":"r1","item_id":"i"})",
       K::forward, R"({"delta":"AAA=","response_id":"r1","type":"response.output_audio.delta"})"},
      {"transcript done", R"({"type":"response.output_audio_transcript.done","transcript":"Hello","delta":5})",
       K::forward, R"({"transcript":"Hello","type":"response.output_audio_transcript.done"})"},
      {"input transcription", R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"Hi"})",
       K::forward, R"({"transcript":"Hi","type":"conversation.item.input_audio_transcription.completed"})"},
      {"unlisted type", R"({"type":"rate_limits.updated","rate_limits":[]})", K::ignore, ""},
      {"not JSON", "{oops", K::reject, ""},
      {"no type", R"({"event":"error"})", K::reject, ""},
      {"not an object", R"("session.updated")", K::reject, ""},
      {"frame over 96 KiB", pad_text(R"({"type":"x","p":")", 98'305, R"("})"), K::reject, ""},
      {"frame of exactly 96 KiB", pad_text(R"({"type":"response.output_audio.delta","delta":")", 98'304, R"("})"),
       K::forward, pad_text(R"({"delta":")", 98'304, R"(","type":"response.output_audio.delta"})")},
  };
  for (const auto& c : cases) {
    core::ManualClock codec_clock;
    GrokCodecState state(codec_clock);
    auto decoded = decode_grok_server_event(state, c.frame);
    EXPECT_EQ(decoded.kind, c.kind) << c.what;
    EXPECT_EQ(decoded.text, c.text) << c.what;
  }
}

TEST(GrokCodec, EachAnnouncedCallIsAnsweredOnce) {
  core::ManualClock codec_clock;
  GrokCodecState state(codec_clock);
  state.ready = true;
  auto announce = decode_grok_server_event(
      state, R"({"type":"response.output_item.done","item":{"type":"function_call","call_id":"c9"}})");
  ASSERT_EQ(announce.kind, GrokDecodeKind::forward);
  const std::string answer =
      R"({"type":"conversation.item.create","item":{"type":"function_call_output","call_id":"c9","output":"done"}})";
  EXPECT_TRUE(encode_grok_client_event(state, answer));
  EXPECT_EQ(encode_grok_client_event(state, answer), std::nullopt);
  // Announcing it again does not reopen it.
  EXPECT_EQ(decode_grok_server_event(state, R"({"type":"response.function_call_arguments.done","call_id":"c9"})").kind,
            GrokDecodeKind::forward);
  EXPECT_EQ(encode_grok_client_event(state, answer), std::nullopt);
  // Refused answers were charged all the same.
  EXPECT_EQ(state.text_budget, kGrokTextBudget - 3 * 4);
}

TEST(GrokCodec, TextBudgetCoversOutputsAndTextsButNotAudio) {
  core::ManualClock codec_clock;
  GrokCodecState state(codec_clock);
  state.ready = true;
  auto text_item = [](std::size_t size) {
    return R"({"type":"conversation.item.create","item":{"type":"message","role":"user","content":[{"type":"input_text","text":")" +
           std::string(size, 't') + R"("}]}})";
  };
  // An unanswerable output is refused but still spends 16 KiB.
  const std::string stray =
      R"({"type":"conversation.item.create","item":{"type":"function_call_output","call_id":"nope","output":")" +
      std::string(16'384, 'o') + R"("}})";
  EXPECT_EQ(encode_grok_client_event(state, stray), std::nullopt);
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(encode_grok_client_event(state, text_item(16'384))) << i;
  EXPECT_EQ(state.text_budget, 16'384u);
  ASSERT_TRUE(encode_grok_client_event(state, text_item(1)));
  // More than what is left is refused and leaves the budget alone.
  EXPECT_EQ(encode_grok_client_event(state, text_item(16'384)), std::nullopt);
  EXPECT_EQ(state.text_budget, 16'383u);
  EXPECT_TRUE(encode_grok_client_event(state, text_item(16'383)));
  EXPECT_EQ(state.text_budget, 0u);
  EXPECT_EQ(encode_grok_client_event(state, text_item(1)), std::nullopt);
  EXPECT_TRUE(encode_grok_client_event(state, R"({"type":"input_audio_buffer.append","audio":"AAA="})"));
  EXPECT_TRUE(encode_grok_client_event(state, R"({"type":"response.create"})"));
}

TEST(GrokCodec, ResponseRequestsEightPerSecondAndAThousandPerCall) {
  core::ManualClock clock;
  GrokCodecState state(clock);
  state.ready = true;
  const std::string create = R"({"type":"response.create"})";
  auto accepted_now = [&] {
    int n = 0;
    while (n < 20 && encode_grok_client_event(state, create)) ++n;
    return n;
  };
  EXPECT_EQ(accepted_now(), 8);
  clock.advance(std::chrono::milliseconds(999));
  EXPECT_EQ(accepted_now(), 0);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(accepted_now(), 8);
  std::uint64_t total = 16;
  while (total < 1'000) {
    clock.advance(std::chrono::seconds(1));
    total += static_cast<std::uint64_t>(accepted_now());
  }
  EXPECT_EQ(total, 1'000u);
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(accepted_now(), 0);
  EXPECT_EQ(encode_grok_client_event(state, R"({"type":"response.cancel"})"), R"({"type":"response.cancel"})");
}

TEST(GrokCodec, AThousandCallIdsAtMost) {
  core::ManualClock codec_clock;
  GrokCodecState state(codec_clock);
  for (int i = 0; i < 999; ++i) ASSERT_TRUE(register_pending_call(state, "id" + std::to_string(i)));
  auto announce = [&](const std::string& id) {
    return decode_grok_server_event(state, R"({"type":"response.function_call_arguments.done","call_id":")" + id +
                                               R"("})")
        .kind;
  };
  EXPECT_EQ(announce("last"), GrokDecodeKind::forward);
  EXPECT_EQ(state.pending_calls.size(), 1'000u);
  EXPECT_EQ(announce("one-more"), GrokDecodeKind::reject);
  EXPECT_EQ(decode_grok_server_event(
                state, R"({"type":"response.done","response":{"output":[{"type":"function_call","call_id":"x"}]}})")
                .kind,
            GrokDecodeKind::reject);
  // Known ids are still accepted and keep their state.
  *find_pending_call(state, "id5") = true;
  EXPECT_EQ(announce("id5"), GrokDecodeKind::forward);
  EXPECT_TRUE(*find_pending_call(state, "id5"));
  EXPECT_EQ(find_pending_call(state, "one-more"), nullptr);
  EXPECT_FALSE(register_pending_call(state, ""));
  EXPECT_FALSE(register_pending_call(state, std::string(129, 'x')));
}

TEST(GrokCodec, ExactKeysAndCompactSortedText) {
  using Json = nlohmann::json;
  EXPECT_TRUE(has_exactly_keys(Json{{"a", 1}, {"b", 2}}, {"b", "a"}));
  EXPECT_FALSE(has_exactly_keys(Json{{"a", 1}}, {"a", "b"}));
  EXPECT_FALSE(has_exactly_keys(Json{{"a", 1}, {"b", 2}}, {"a"}));
  EXPECT_FALSE(has_exactly_keys(Json::array({"a"}), {"a"}));
  EXPECT_TRUE(has_exactly_keys(Json::object(), {}));
  EXPECT_EQ(event_to_text(Json{{"type", "x"}, {"B", 1}, {"a", Json{{"z", nullptr}, {"é", "</"}}}}),
            R"({"B":1,"a":{"z":null,"é":"</"},"type":"x"})");
}

TEST(GrokCodec, DirectionMetersCountPerWindowAndPerCall) {
  core::ManualClock clock;
  GrokDirectionMeter client(kClientToGrokLimits, clock);
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(client.admit(10)) << i;
  EXPECT_FALSE(client.admit(10));  // the 121st within the second

  GrokDirectionMeter grok(kGrokToClientLimits, clock);
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(grok.admit(0)) << i;
  clock.advance(std::chrono::milliseconds(999));
  EXPECT_FALSE(grok.admit(0));
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(grok.admit(0));  // a new window

  GrokDirectionMeter bytes(kClientToGrokLimits, clock);
  EXPECT_FALSE(bytes.admit(98'305));
  GrokDirectionMeter window_bytes(kClientToGrokLimits, clock);
  for (int i = 0; i < 21; ++i) ASSERT_TRUE(window_bytes.admit(98'304)) << i;  // 2,064,384 bytes
  EXPECT_TRUE(window_bytes.admit(2'097'152 - 21 * 98'304));
  EXPECT_FALSE(window_bytes.admit(1));

  // 120 MiB per call towards xAI: 1,280 messages of 98,304 bytes, at most 21 per second.
  GrokDirectionMeter call_bytes(kClientToGrokLimits, clock);
  int admitted = 0;
  while (admitted < 2'000) {
    if (!call_bytes.admit(98'304)) break;
    ++admitted;
    if (admitted % 20 == 0) clock.advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(admitted, 1'280);
}

}  // namespace
}  // namespace ombrel::voice
