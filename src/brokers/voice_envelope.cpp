#include "brokers/voice_envelope.hpp"

#include <algorithm>
#include <limits>

#include "brokers/protocol.hpp"
#include "core/crypto/crypto.hpp"
#include "core/text/encoding.hpp"
#include "json/codec.hpp"
#include "records/broker.hpp"

namespace ombrel::brokers {

namespace {

// The last second an RFC 3339 text can name (9999-12-31T23:59:59Z): an
// expiry past it could not be written into the session.
constexpr std::int64_t kLastWritableSecond = 253'402'300'799;

std::unexpected<core::Error> refuse(std::string_view text, core::ErrorCode code = core::ErrorCode::invalid_input) {
  return core::fail(std::string(text), code);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

core::DateTime at_second(std::int64_t seconds) {
  return core::DateTime{std::chrono::sys_seconds(std::chrono::seconds(seconds)), 0};
}

}  // namespace

core::Result<VoiceAdmission> parse_voice_envelope(std::optional<VoiceIdentityView> identity,
                                                  std::int64_t request_timestamp, std::string_view envelope_text,
                                                  bool ticket_required, const core::Clock& clock) {
  if (!identity) return refuse("voice identity is unavailable", core::ErrorCode::unavailable);
  auto envelope = json::from_text<records::VoiceEnvelope>(envelope_text);
  if (!envelope) return refuse("invalid voice envelope");

  const std::int64_t now = unix_seconds_or_zero(clock);
  if (!(now < envelope->expires_at && envelope->expires_at <= saturating_add(request_timestamp, kVoiceWindowSeconds))) {
    return refuse("voice authentication expired or outside bounds", core::ErrorCode::permission);
  }

  const auto& ticket = envelope->ticket;
  if (ticket.has_value() != ticket_required ||
      (ticket && (ticket->size() != kVoiceTicketLength || !core::is_uuid_text(*ticket)))) {
    return refuse("invalid voice admission ticket");
  }

  auto body = core::base64_decode(envelope->body_base64);
  if (!body) return refuse("invalid voice body");
  if (body->size() > kVoiceBodyMaxBytes || (ticket_required && !body->empty())) {
    return refuse("voice body exceeds bounds");
  }

  const std::int64_t expiry = std::min(saturating_add(now, kVoiceWindowSeconds), envelope->expires_at);
  if (expiry > kLastWritableSecond) return refuse("voice authentication expiry");

  VoiceAdmission admission;
  admission.session.sub = identity->sub;
  admission.session.provider = identity->provider;
  admission.session.issued_at = at_second(now);
  admission.session.expires_at = at_second(expiry);
  admission.body = std::move(*body);
  admission.ticket = std::move(envelope->ticket);
  return admission;
}

}  // namespace ombrel::brokers
