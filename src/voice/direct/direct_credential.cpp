#include "voice/direct/direct_credential.hpp"

#include <mutex>

#include "core/crypto/crypto.hpp"

namespace ombrel::voice {

std::optional<VoiceCredential> take_prefetched_voice_credential(DirectVoiceCall& call) {
  std::lock_guard lock(call.credential_mutex);
  return std::exchange(call.credential, std::nullopt);
}

bool count_direct_credential_mint(DirectVoiceCall& call) {
  return call.credential_requests.fetch_add(1, std::memory_order_acq_rel) < kDirectCredentialMints;
}

std::expected<VoiceCredential, std::uint16_t> issue_voice_transport_ticket(const VoiceCallHandle& handle,
                                                                           std::string_view id,
                                                                           const core::Clock& clock) {
  const std::shared_ptr<DirectVoiceCall> call = handle.as_direct_call();
  if (!call) return std::unexpected(std::uint16_t{404});
  std::lock_guard lock(call->transport_mutex);
  if (call->provider != VoiceProvider::xai || !handle.is_active()) return std::unexpected(std::uint16_t{404});
  if (call->transport_claimed) return std::unexpected(std::uint16_t{409});
  if (call->transport_tickets_issued > 0 && !count_direct_credential_mint(*call)) {
    return std::unexpected(std::uint16_t{429});
  }
  call->transport_tickets_issued += 1;
  std::string ticket = core::uuid_v4();
  call->transport_ticket = ticket;
  call->transport_ticket_expires_at = clock.mono_now() + kTransportTicketLife;
  const auto unix_now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  return VoiceCredential{std::move(ticket), unix_now + kTransportTicketLife.count(),
                         "/api/collection/voice/sessions/" + std::string(id) + "/transport"};
}

}  // namespace ombrel::voice
