#pragma once

// The Bot Chat directory: the targets the web client offers Bot Chat with,
// the local profiles of the stored agents (each with the link its state.db
// holds) and the peer bots of the platform's configuration, in one sorted
// list. Peers are listed from the configuration alone: none is contacted,
// and of a credential only its presence is kept. Shared rooms are not
// available: the platform advertises no room contract.
//
// The peer open resolves the peer and stops at the Bot Chat contract gate;
// nothing reaches the peer.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/peers/peer_settings.hpp"
#include "json/codec.hpp"
#include "records/fleet.hpp"
#include "store/handle.hpp"

namespace ombrel::core {
class BlockingPool;
}

namespace ombrel::tovrin {
class Layout;
}

namespace ombrel::fleet {

inline constexpr std::string_view kSharedRoomContract = "tovrin.shared-room.durable-id.v1";
inline constexpr std::string_view kSharedRoomsUnavailable =
    "Tovrin does not advertise a stable public durable room ID/version contract to Ombrel";
// At most this many local lookups run at once on the blocking pool.
inline constexpr std::size_t kBotChatLookupsAtOnce = 4;

struct BotChatBot {
  std::string contract_version{records::kPeerContractVersion};
  std::string bot_id;
  std::string gateway_id;
  std::string profile_name;
  std::string agent_id;
  std::string display_name;
  std::string description;
  // "available" or "offline" for a local profile; "unprobed" or
  // "auth_missing" for a peer.
  std::string availability;
  std::string direction;
  std::optional<std::string> canonical_session_id;
  std::optional<std::string> resolved_session_id;
  std::optional<std::string> peer_name;
  bool authenticated = false;
};

struct SharedRoomsStatus {
  bool available = false;
  std::string reason{kSharedRoomsUnavailable};
  std::string required_contract{kSharedRoomContract};
};

struct BotChatBotsReply {
  std::string contract_version{records::kPeerContractVersion};
  std::vector<BotChatBot> bots;
  SharedRoomsStatus shared_rooms;
};

// What the directory reads of a stored agent.
struct BotChatAgent {
  std::string id;
  std::string name;
  std::optional<std::string> bio;
};

// A local profile's entry: its home examined and its state.db looked up
// (an ambiguous root leaves both ids null). An agent id that can never be a
// folder is listed offline without a lookup. Blocks.
BotChatBot local_bot_chat_entry(const BotChatAgent& agent, const tovrin::Layout& layout);

// A configured peer's entry from its registry entry (label, note) and
// whether a credential exists.
BotChatBot peer_bot_chat_entry(std::string_view peer_name, const json::Value& entry, bool has_credential);

// Stable, by gateway_id then profile_name, bytewise: local entries first.
void sort_bot_chat_bots(std::vector<BotChatBot>& bots);

// The configured peers' entries, in name order, from the registry and
// credentials under `agent_home`. Blocks (reads config.yaml and .env).
std::vector<BotChatBot> peer_bot_chat_entries(const PeerSettings& settings, std::string_view agent_home);

struct BotChatDirectoryContext {
  const tovrin::Layout& layout;
  const store::StoreHandle& store;
  core::BlockingPool& pool;
  // Where the peer registry and credentials are read.
  const PeerSettings& peers;
  std::string_view agent_home;
};

// GET /api/bot-chat/bots. The stored agents are copied under one read hold,
// released before any file or database work. Never fails.
boost::asio::awaitable<BotChatBotsReply> list_bot_chat_bots(const BotChatDirectoryContext& context);

// POST /api/peer/bot-chat/open: the peer resolved, then the Bot Chat
// contract gate, which always refuses. Nothing reaches the peer.
records::PeerError open_peer_bot_chat(const PeerSettings& settings, std::string_view agent_home,
                                      const records::PeerTargetRequest& request);

}  // namespace ombrel::fleet

OMBREL_JSON_DECLARE_CODEC(ombrel::fleet::BotChatBot);
OMBREL_JSON_DECLARE_CODEC(ombrel::fleet::SharedRoomsStatus);
OMBREL_JSON_DECLARE_CODEC(ombrel::fleet::BotChatBotsReply);
