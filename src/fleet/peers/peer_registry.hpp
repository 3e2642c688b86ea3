#pragma once

// The peers other installations of the agent platform are reached as: the
// registry in the platform's root config.yaml (`bot_peers`), each peer's
// credential, and a peer name resolved into the URL and token a request
// uses. Nothing is cached: each resolution reads the files again, always
// under the root home, whatever profile the request names.
//
// Every peer route answers HTTP 200 with the reply envelope; a refusal is
// {"ok":false,"error":{...}} with one of the nine kinds.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "fleet/peers/peer_settings.hpp"
#include "http/reply.hpp"
#include "json/codec.hpp"
#include "records/fleet.hpp"

namespace ombrel::fleet {

// The contract whose advertisement would let a peer hold the hidden
// canonical Bot Chat session; no peer is trusted with it yet.
inline constexpr std::string_view kBotChatHiddenRegistryContract = "tovrin.bot-chat.hidden-registry.v1";

// Peer names, remote profiles and run ids: 1 to 64 bytes of ASCII letters,
// digits, "-" and "_", not starting with "-".
bool is_bound_identifier(std::string_view value);

// Peer name -> its entry as JSON, in byte order of the names.
using PeerRegistry = std::map<std::string, json::Value>;

// <agent home>/config.yaml's `bot_peers` (read up to 4 MiB). Never fails: an
// unreadable, non-UTF-8 or unparsable file, or a `bot_peers` that is not a
// mapping, gives an empty registry. Entries whose key is not a string, does
// not pass is_bound_identifier as written, or whose value JSON cannot hold
// are left out; of a name given twice the later entry stays.
PeerRegistry list_bot_peers(std::string_view agent_home);

// The credential of a peer (`peer_name` already trimmed and valid): its
// variable as start-up read it, trimmed, when set and UTF-8 (blank: none,
// and the .env file is not consulted); else the first line of
// <agent home>/.env (read up to 4 MiB) that sets the variable, "export "
// and quotes taken off. None when nothing gives a non-blank value.
std::optional<std::string> peer_credential(const PeerSettings& settings, std::string_view agent_home,
                                           std::string_view peer_name);

// A resolved peer. `url` is the registry URL, with "p/<profile>/" resolved
// against it when a remote profile was named. The token never leaves the
// process except as the bearer of a request to this peer.
struct PeerTarget {
  std::string name;
  std::string url;
  std::string token;
};

records::PeerError peer_error(records::PeerErrorKind kind, std::string message, bool retryable);

// The request's peer and optional remote profile as received: names trimmed
// and checked, the registry entry looked up, its URL checked (http or https;
// plain http only to a peer on this host, so the credential never crosses
// the network in clear), the profile path resolved, the credential found.
std::expected<PeerTarget, records::PeerError> resolve_peer_target(const PeerSettings& settings,
                                                                  std::string_view agent_home,
                                                                  std::string_view peer_name,
                                                                  const std::optional<std::string>& profile_name);

// The trimmed remote profile, or "default" when absent or blank.
std::string profile_or_default(const std::optional<std::string>& profile_name);

// "peer:<name>": the gateway id of a peer in replies.
std::string peer_gateway_id(std::string_view peer_name);

// Where every route that would deliver to a peer (a message, a run, a Bot
// Chat session) stops: the peer contract that would make it safe is not
// advertised by any peer this service trusts, so this always refuses.
records::PeerError bot_chat_contract_gate();

// The envelope as the reply: always HTTP 200, application/json.
template <class Data>
http::Reply peer_reply(const records::PeerReply<Data>& reply) {
  return http::json_reply(json::to_text(reply));
}

template <class Data>
http::Reply peer_reply(std::expected<Data, records::PeerError> result) {
  if (!result) return peer_reply(records::peer_failure<Data>(std::move(result.error())));
  return peer_reply(records::peer_success<Data>(std::move(*result)));
}

}  // namespace ombrel::fleet
