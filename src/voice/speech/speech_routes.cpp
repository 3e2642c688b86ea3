#include "voice/speech/speech_routes.hpp"

#include <nlohmann/json.hpp>

#include "http/json_payload.hpp"
#include "http/reply.hpp"
#include "http/routing/route_binder.hpp"
#include "json/writer.hpp"

namespace ombrel::voice {

namespace asio = boost::asio;

namespace {

// Audio and its refusals are never cached, nor sniffed into another type.
void mark_private(http::Reply& reply) {
  reply.headers.set("cache-control", "no-store");
  reply.headers.set("x-content-type-options", "nosniff");
}

http::Reply speech_reply(TtsResult result) {
  http::Reply reply;
  if (!result) {
    reply = http::json_reply(json::dump(nlohmann::json{{"error", result.error().message}}), result.error().status);
  } else {
    reply.status = 200;
    std::string type = std::move(result->content_type);
    if (!is_usable_content_type(type)) type = "application/octet-stream";
    reply.headers.set("content-type", std::move(type));
    reply.body = std::move(result->bytes);
  }
  mark_private(reply);
  return reply;
}

}  // namespace

asio::awaitable<http::Reply> list_tts_providers(const SpeechRoutes& routes, http::Request&) {
  co_return http::json_reply(tts_providers_json(routes.settings));
}

asio::awaitable<http::Reply> synthesize_speech(const SpeechRoutes& routes, http::Request& request) {
  auto payload = http::read_json_payload<records::TtsRequest>(request);
  if (!payload) co_return std::move(payload.error());
  co_return speech_reply(
      co_await synthesize(routes.settings, routes.clock, routes.pool, *routes.google_tokens, *payload));
}

void register_speech_routes(http::Router& router, SpeechRoutes routes) {
  const auto bind = http::route_binder(std::make_shared<const SpeechRoutes>(std::move(routes)));
  router.get("/api/voice/tts/providers", bind(&list_tts_providers));
  router.post("/api/voice/tts", bind(&synthesize_speech));
}

}  // namespace ombrel::voice
