#pragma once

// The speech routes on the main API router:
//   GET  /api/voice/tts/providers  the settings and the provider catalogue
//   POST /api/voice/tts            text in, audio bytes out

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/time/clock.hpp"
#include "http/routing/router.hpp"
#include "voice/speech/speech_synthesis.hpp"

namespace ombrel::voice {

struct SpeechRoutes {
  // As start-up read them.
  SpeechSettings settings;
  // Where a provider request's time-out is measured.
  core::Clock& clock;
  // Where a provider request's exchange runs.
  core::BlockingPool& pool;
  std::shared_ptr<GoogleTokenSource> google_tokens = std::make_shared<GoogleTokenSource>();
};

boost::asio::awaitable<http::Reply> list_tts_providers(const SpeechRoutes& routes, http::Request& request);
boost::asio::awaitable<http::Reply> synthesize_speech(const SpeechRoutes& routes, http::Request& request);

void register_speech_routes(http::Router& router, SpeechRoutes routes);

}  // namespace ombrel::voice
