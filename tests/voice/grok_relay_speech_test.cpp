// Spoken audio through the xAI relay and back, against the realtime
// stand-in's echo: what the client hears is exactly what it said.

#include "voice/grok/grok_relay.hpp"

#include <gtest/gtest.h>

#include <boost/asio/local/connect_pair.hpp>
#include <nlohmann/json.hpp>

#include <future>
#include <memory>
#include <string>

#include "core/text/encoding.hpp"
#include "support/async.hpp"
#include "support/provider_fakes.hpp"
#include "support/speech_audio.hpp"
#include "support/wait.hpp"

namespace ombrel::voice {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;
using SpeechSocket = asio::local::stream_protocol::socket;
using namespace std::chrono_literals;

constexpr std::string_view kSpeechRelaySecret = "xai-speech-secret-7";

TEST(GrokRelaySpeech, EchoedAudioEqualsTheSpokenAudioByteForByte) {
  if (auto why = test::speech_tools_missing()) GTEST_SKIP() << *why;
  const std::string pcm = test::spoken_pcm("The relay carries this sentence both ways.");
  const std::vector<std::string> chunks = test::base64_chunks(pcm);
  ASSERT_GT(chunks.size(), 120u) << "more chunks than a second allows, so pacing matters";

  test::GrokRealtimeFake fake;
  fake.set(Json{{"secret", kSpeechRelaySecret}});
  core::ManualClock clock;
  test::ContextThread relay_io;
  test::ContextThread client_io;
  auto server_end = std::make_unique<SpeechSocket>(relay_io.io());
  auto client_end = std::make_unique<SpeechSocket>(client_io.io());
  asio::local::connect_pair(*server_end, *client_end);
  RelaySocket relay_socket = grok_client_socket(*server_end, clock);
  auto client_stream = http::ws_byte_stream(*client_end);
  auto client = std::make_unique<http::WsCodec>(*client_stream, http::WsRole::client, http::WsCodecLimits{}, std::string_view{},
                                                 core::real_clock());

  auto [stop, stopped] = core::make_watch(false);
  auto watch = [stopped]() mutable -> asio::awaitable<void> {
    co_await stopped.wait_until([](bool s) { return s; });
  };
  GrokRelayUpstream upstream{fake.url(), std::string(kSpeechRelaySecret), test::TestTlsFiles::get().ca.string(), {}};
  auto ended = relay_io.spawn(
      relay_grok_session(*relay_socket.codec, grok_session_update(Json{{"voice", "Ara"}}), upstream, watch, clock));

  auto read_text = [&]() -> std::string {
    auto message = test::get(client_io.spawn(client->read()));
    if (!message) return "<" + message.error().detail + ">";
    return message->payload;
  };
  ASSERT_EQ(read_text(), R"({"type":"session.updated"})");

  std::string heard;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const std::string event = Json{{"type", "input_audio_buffer.append"}, {"audio", chunks[i]}}.dump();
    auto sent = test::get(client_io.spawn(client->send(http::WsKind::text, event)));
    ASSERT_TRUE(sent) << sent.error().detail;
    const Json echoed = Json::parse(read_text(), nullptr, false);
    ASSERT_EQ(echoed.value("type", ""), "response.output_audio.delta") << i << ": " << echoed.dump();
    auto bytes = core::base64_decode(echoed["delta"].get<std::string>());
    ASSERT_TRUE(bytes) << i;
    heard += *bytes;
    clock.advance(20ms);  // the client speaks in real time
  }
  EXPECT_EQ(heard.size(), pcm.size());
  EXPECT_TRUE(heard == pcm) << "the audio came back changed";

  stop.set(true);
  ASSERT_EQ(ended.wait_for(test::kWaitDeadline), std::future_status::ready);
  EXPECT_EQ(ended.get(), GrokRelayEnd::watch);
  relay_io.call([&] {
    relay_socket = {};
    server_end.reset();
  });
  client_io.call([&] {
    client.reset();
    client_stream.reset();
    client_end.reset();
  });
}

}  // namespace
}  // namespace ombrel::voice
