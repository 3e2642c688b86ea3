#include "voice/speech/speech_synthesis.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <variant>

#include <nlohmann/json.hpp>
#include <fmt/format.h>

#include "core/async/deadline_race.hpp"
#include "core/text/encoding.hpp"
#include "core/runtime/blocking.hpp"
#include "core/events.hpp"
#include "core/process/run.hpp"
#include "core/text/text.hpp"
#include "http/server/address_settings.hpp"
#include "json/writer.hpp"

namespace ombrel::voice {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t kLongestWaitMs = std::uint64_t{1} << 31;

TtsFailure not_configured(TtsProvider provider) {
  return {503, fmt::format("{} is not configured", tts_provider_label(provider))};
}

TtsFailure google_credentials_unusable() { return {503, "Google Cloud TTS credentials are not usable by this server"}; }

void warn(std::string message, std::vector<std::pair<std::string, std::string>> fields) {
  core::emit_event({core::EventLevel::kWarn, std::string(kSpeechEventTarget), std::move(message), std::move(fields)});
}

// The request's value when present and not blank (as given), else the
// variable when set and UTF-8 (as written, even empty), else `fallback`.
std::optional<std::string> choose(const std::optional<std::string>& given, const SpeechSettings& settings,
                                  const char* variable, std::optional<std::string> fallback) {
  if (given && !core::trim(*given).empty()) return given;
  if (auto value = settings.text(variable)) return value;
  return fallback;
}

// The 32-bit speed widened, shortest form of the wider value; infinite as null.
nlohmann::json speed_json(float speed) {
  if (!std::isfinite(speed)) return nullptr;
  return static_cast<double>(speed);
}

std::string_view os_error_kind(int err) {
  switch (err) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case ENOEXEC: return "ExecFormatError";
    default: return "Other";
  }
}

// `name` on the PATH start-up read: the first regular, executable file.
std::optional<std::string> find_on_path(const SpeechSettings& settings, std::string_view name) {
  const std::string path = settings.text("PATH").value_or("");
  std::string_view rest = path;
  while (true) {
    const std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (!dir.empty()) {
      std::string candidate = dir + "/" + std::string(name);
      std::error_code ec;
      if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

asio::awaitable<TtsResult> openai_style_audio(const SpeechCall& call, const records::TtsRequest& request,
                                              TtsProvider provider) {
  const std::string format = normalize_tts_format(request.format);
  nlohmann::json body = nlohmann::json::object();
  body["input"] = request.text;
  body["response_format"] = format;
  std::string url;
  std::optional<std::string> key;
  if (provider == TtsProvider::kitten) {
    auto base = require_tts_provider_env(call.settings, "KITTEN_TTS_URL", provider);
    if (!base) co_return std::unexpected(base.error());
    std::string_view trimmed = *base;
    while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    url = std::string(trimmed) + "/v1/audio/speech";
    body["model"] = "kitten-tts";
    if (request.speed) body["speed"] = speed_json(*request.speed);
    if (auto voice = choose(request.voice, call.settings, "KITTEN_TTS_VOICE", std::nullopt)) body["voice"] = *voice;
  } else {
    const bool openai = provider == TtsProvider::openai;
    auto found = require_tts_provider_env(call.settings, openai ? "OPENAI_API_KEY" : "LEMONFOX_API_KEY", provider);
    if (!found) co_return std::unexpected(found.error());
    key = std::move(*found);
    auto endpoint = openai ? tts_endpoint(call.settings, "OMBREL_OPENAI_TTS_URL", "https://api.openai.com",
                                          "/v1/audio/speech", provider)
                           : tts_endpoint(call.settings, "OMBREL_LEMONFOX_TTS_URL", "https://api.lemonfox.ai",
                                          "/v1/audio/speech", provider);
    if (!endpoint) co_return std::unexpected(endpoint.error());
    url = std::move(*endpoint);
    if (openai) {
      body["model"] = call.settings.text("OPENAI_TTS_MODEL").value_or("tts-1");
      if (request.speed) body["speed"] = speed_json(*request.speed);
      body["voice"] = *choose(request.voice, call.settings, "OPENAI_TTS_VOICE", "alloy");
    } else {
      body["voice"] = *choose(request.voice, call.settings, "LEMONFOX_TTS_VOICE", "sarah");
    }
  }
  co_return co_await send_speech_request(call, std::move(url), std::move(key), body, tts_provider_id(provider),
                                         std::string(tts_format_mime(format)));
}

std::string google_encoding(const SpeechSettings& settings, std::string_view format) {
  if (auto set = settings.text("GOOGLE_TTS_AUDIO_ENCODING")) return *set;
  if (format == "wav") return "LINEAR16";
  if (format == "ogg" || format == "opus") return "OGG_OPUS";
  if (format == "alaw") return "ALAW";
  if (format == "mulaw") return "MULAW";
  return "MP3";
}

nlohmann::json google_body(const SpeechSettings& settings, const records::TtsRequest& request,
                           std::string_view format) {
  nlohmann::json audio_config = {{"audioEncoding", google_encoding(settings, format)}};
  if (request.speed) audio_config["speakingRate"] = speed_json(*request.speed);
  nlohmann::json voice = {
      {"languageCode", *choose(request.language, settings, "GOOGLE_TTS_LANGUAGE_CODE", "en-US")}};
  if (auto name = choose(request.voice, settings, "GOOGLE_TTS_VOICE", std::nullopt)) voice["name"] = *name;
  return {{"audioConfig", std::move(audio_config)}, {"input", {{"text", request.text}}}, {"voice", std::move(voice)}};
}

TtsResult google_audio_of(std::string_view body, std::string_view format) {
  nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
  if (reply.is_discarded()) {
    return std::unexpected(tts_provider_error_text("google", core::Error("response body is not valid JSON")));
  }
  auto content = reply.is_object() ? reply.find("audioContent") : reply.end();
  if (!reply.is_object() || content == reply.end() || !content->is_string()) {
    return std::unexpected(TtsFailure{502, "TTS provider returned an invalid audio response"});
  }
  auto bytes = core::base64_decode(content->get_ref<const std::string&>());
  if (!bytes) return std::unexpected(TtsFailure{502, "TTS provider returned invalid audio data"});
  return TtsAudio{std::move(*bytes), std::string(tts_format_mime(format))};
}

asio::awaitable<TtsResult> google_audio(const SpeechCall& call, GoogleTokenSource& tokens,
                                        const records::TtsRequest& request) {
  std::string token;
  if (auto configured = call.settings.text("GOOGLE_OAUTH_ACCESS_TOKEN"); configured && !core::trim(*configured).empty()) {
    token = std::move(*configured);
  } else {
    auto fetched = co_await tokens.token(call);
    if (!fetched) co_return std::unexpected(fetched.error());
    token = std::move(*fetched);
  }
  auto url = tts_endpoint(call.settings, "OMBREL_GOOGLE_TTS_URL", "https://texttospeech.googleapis.com",
                          "/v1/text:synthesize", TtsProvider::google);
  if (!url) co_return std::unexpected(url.error());
  if (call.past_deadline()) co_return std::unexpected(TtsFailure{504, std::string(kTtsTimedOut)});
  const std::string format = normalize_tts_format(request.format);
  http::ClientRequest out;
  out.method = "POST";
  out.url = std::move(*url);
  out.headers.emplace_back("Authorization", "Bearer " + token);
  out.headers.emplace_back("Content-Type", "application/json");
  out.body = json::dump(google_body(call.settings, request, format));
  http::ClientOptions options = tts_http_client(call.settings);
  options.report_oversized_body = true;
  auto response = co_await http::fetch(call.pool, std::move(out), std::move(options));
  if (!response) co_return std::unexpected(tts_provider_error_text("google", response.error()));
  if (response->status < 200 || response->status > 299) {
    co_return std::unexpected(tts_provider_status_failure("google", response->status));
  }
  if (response->body_too_large) {
    co_return std::unexpected(tts_provider_error_text("google", core::Error("response body is too large")));
  }
  co_return google_audio_of(response->body, format);
}

}  // namespace

std::string normalize_tts_format(const std::optional<std::string>& format) {
  if (!format) return "mp3";
  std::string out(core::trim(*format));
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out.empty() ? "mp3" : out;
}

std::expected<std::string, TtsFailure> require_tts_provider_env(const SpeechSettings& settings, const char* name,
                                                                TtsProvider provider) {
  auto value = settings.text(name);
  if (!value || core::trim(*value).empty()) return std::unexpected(not_configured(provider));
  return std::move(*value);
}

std::expected<std::string, TtsFailure> tts_endpoint(const SpeechSettings& settings, const char* variable,
                                                    std::string_view fallback, std::string_view path,
                                                    TtsProvider provider) {
  auto set = settings.text(variable);
  std::string base = set && !core::trim(*set).empty() ? *set : std::string(fallback);
  if (!http::validate_url_setting(base, variable)) return std::unexpected(not_configured(provider));
  while (base.ends_with('/')) base.pop_back();
  return base + std::string(path);
}

asio::awaitable<std::expected<std::string, TtsFailure>> GoogleTokenSource::token(const SpeechCall& call) {
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(mutex_);
    seen = completed_;
  }
  core::SemaphorePermit permit = co_await gate_.acquire();
  {
    std::lock_guard lock(mutex_);
    // A run that ended after this request arrived is as fresh as a new one.
    if (completed_ > seen && last_) co_return *last_;
  }
  auto outcome = co_await run_tool(call);
  std::lock_guard lock(mutex_);
  ++completed_;
  last_ = outcome;
  co_return outcome;
}

asio::awaitable<std::expected<std::string, TtsFailure>> GoogleTokenSource::run_tool(const SpeechCall& call) {
  auto helper_failed = [](std::string_view kind) {
    warn("TTS provider credential helper failed", {{"provider", "google"}, {"error_kind", std::string(kind)}});
    return std::unexpected(TtsFailure{503, "TTS provider credentials are not usable by this server"});
  };
  if (call.past_deadline()) co_return std::unexpected(TtsFailure{504, std::string(kTtsTimedOut)});
  std::optional<std::string> program = find_on_path(call.settings, "gcloud");
  if (!program) co_return helper_failed(os_error_kind(ENOENT));
  core::process::Command command(*program);
  command.arg("auth").arg("application-default").arg("print-access-token");
  core::process::RunOptions options;
  options.max_stdout = kGoogleToolOutputLimit;
  options.max_stderr = kGoogleToolOutputLimit;
  auto ran = co_await core::process::run(std::move(command), std::move(options));
  if (!ran) co_return helper_failed(ran.error().kind == core::process::RunError::Kind::kSpawn ? "Spawn" : "Other");
  if (!ran->status.success()) {
    warn("Unable to obtain Google ADC access token", {{"provider", "google"}});
    co_return std::unexpected(google_credentials_unusable());
  }
  std::string token(core::trim(core::utf8_lossy(ran->stdout_bytes)));
  if (token.empty()) co_return std::unexpected(google_credentials_unusable());
  co_return token;
}

asio::awaitable<TtsResult> request_tts_audio(const SpeechCall& call, GoogleTokenSource& tokens,
                                             const records::TtsRequest& request) {
  if (request.provider == TtsProvider::google) co_return co_await google_audio(call, tokens, request);
  co_return co_await openai_style_audio(call, request, request.provider);
}

asio::awaitable<TtsResult> synthesize(const SpeechSettings& speech, core::Clock& clock, core::BlockingPool& pool,
                                      GoogleTokenSource& tokens, const records::TtsRequest& request) {
  const TtsSettings& settings = speech.tts();
  if (!settings.enabled) co_return std::unexpected(TtsFailure{503, "Text-to-speech is disabled"});
  const std::string_view text = core::trim(request.text);
  if (text.empty()) co_return std::unexpected(TtsFailure{400, "Text is required"});
  if (core::count_scalars(text) > settings.max_chars) {
    co_return std::unexpected(
        TtsFailure{413, fmt::format("Text exceeds configured limit of {} characters", settings.max_chars)});
  }
  if (!tts_provider_catalogue(speech, request.provider, true).available) {
    co_return std::unexpected(not_configured(request.provider));
  }
  std::uint64_t timeout_ms = settings.timeout_ms;
  if (request.provider == TtsProvider::kitten) {
    timeout_ms = speech.u64("KITTEN_TTS_TIMEOUT_MS").value_or(timeout_ms);
  }
  const auto wait = std::chrono::milliseconds(std::min(timeout_ms, kLongestWaitMs));
  SpeechCall call{speech, clock, pool, clock.mono_now() + wait};
  // The provider request starts first: whatever it finds before it has to
  // wait (a missing key) is its own answer, even with a zero time-out.
  if (wait.count() == 0) co_return co_await request_tts_audio(call, tokens, request);
  auto outcome = co_await core::before_deadline(request_tts_audio(call, tokens, request), clock, call.deadline);
  if (!outcome) co_return std::unexpected(TtsFailure{504, std::string(kTtsTimedOut)});
  co_return std::move(*outcome);
}

}  // namespace ombrel::voice
