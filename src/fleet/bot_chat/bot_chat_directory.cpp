#include "fleet/bot_chat/bot_chat_directory.hpp"

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/runtime/blocking.hpp"
#include "core/stable_sort.hpp"
#include "fleet/bot_chat/bot_chat.hpp"
#include "fleet/peers/peer_registry.hpp"
#include "json/record.hpp"
#include "store/app_store.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::json {

template <>
struct Record<fleet::BotChatBot> {
  using T = fleet::BotChatBot;
  static constexpr std::string_view name = "BotChatBot";
  static constexpr FieldInfo fields[] = {
      field<&T::contract_version>("contract_version"),
      field<&T::bot_id>("bot_id"),
      field<&T::gateway_id>("gateway_id"),
      field<&T::profile_name>("profile_name"),
      field<&T::agent_id>("agent_id"),
      field<&T::display_name>("display_name"),
      field<&T::description>("description"),
      field<&T::availability>("availability"),
      field<&T::direction>("direction"),
      field<&T::canonical_session_id>("canonical_session_id"),
      field<&T::resolved_session_id>("resolved_session_id"),
      field<&T::peer_name>("peer_name"),
      field<&T::authenticated>("authenticated"),
  };
};

template <>
struct Record<fleet::SharedRoomsStatus> {
  using T = fleet::SharedRoomsStatus;
  static constexpr std::string_view name = "SharedRoomsStatus";
  static constexpr FieldInfo fields[] = {
      field<&T::available>("available"),
      field<&T::reason>("reason"),
      field<&T::required_contract>("required_contract"),
  };
};

template <>
struct Record<fleet::BotChatBotsReply> {
  using T = fleet::BotChatBotsReply;
  static constexpr std::string_view name = "BotChatBotsReply";
  static constexpr FieldInfo fields[] = {
      field<&T::contract_version>("contract_version"),
      field<&T::bots>("bots"),
      field<&T::shared_rooms>("shared_rooms"),
  };
};

}  // namespace ombrel::json

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::fleet::BotChatBot);
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::fleet::SharedRoomsStatus);
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::fleet::BotChatBotsReply);

namespace ombrel::fleet {

namespace asio = boost::asio;

namespace {

bool can_examine(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<BotChatAgent> copy_agents(const store::AppStore& store) {
  std::vector<BotChatAgent> agents;
  agents.reserve(store.agents.size());
  for (const auto& [id, agent] : store.agents) agents.push_back({agent.id, agent.name, agent.bio});
  return agents;
}

// Fills `bots` (one slot per agent) with the local entries, at most
// kBotChatLookupsAtOnce blocking jobs at once, each taking every K-th agent.
asio::awaitable<void> look_up_local_entries(const std::vector<BotChatAgent>& agents, const tovrin::Layout& layout,
                                            core::BlockingPool& pool, std::vector<BotChatBot>& bots) {
  const std::size_t jobs = std::min(kBotChatLookupsAtOnce, agents.size());
  if (jobs == 0) co_return;
  auto stride = [&agents, &layout, &pool, &bots, jobs](std::size_t first) -> asio::awaitable<void> {
    co_await core::blocking(pool, [&agents, &layout, &bots, jobs, first] {
      for (std::size_t i = first; i < agents.size(); i += jobs) bots[i] = local_bot_chat_entry(agents[i], layout);
    });
  };
  auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, stride(0), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(jobs);
  for (std::size_t j = 0; j < jobs; ++j) ops.push_back(asio::co_spawn(executor, stride(j), asio::deferred));
  auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(ops))
                             .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

}  // namespace

BotChatBot local_bot_chat_entry(const BotChatAgent& agent, const tovrin::Layout& layout) {
  BotChatBot bot;
  bot.profile_name = agent.id == tovrin::kDefaultAgentId ? std::string(tovrin::kDefaultProfileName) : agent.id;
  bot.bot_id = "local:" + bot.profile_name;
  bot.gateway_id = std::string(kBotChatLocalGateway);
  bot.agent_id = agent.id;
  bot.display_name = agent.name;
  bot.description = agent.bio.value_or("");
  bot.direction = "local";
  bot.authenticated = true;
  bot.availability = "offline";
  // A stored id that is no identifier ("../x") never becomes a folder.
  const std::optional<std::string> home = layout.checked_profile_home(agent.id);
  if (!home) return bot;
  if (can_examine(*home)) bot.availability = "available";
  const BotChatLookup lookup = find_bot_chat_session(tovrin::Layout::state_db(*home));
  if (const BotChatRoot* root = lookup.found()) {
    bot.canonical_session_id = root->root_session_id;
    bot.resolved_session_id = root->resolved_session_id;
  }
  return bot;
}

BotChatBot peer_bot_chat_entry(std::string_view peer_name, const json::Value& entry, bool has_credential) {
  BotChatBot bot;
  bot.gateway_id = "peer:" + std::string(peer_name);
  bot.bot_id = bot.gateway_id + ":default";
  bot.profile_name = "default";
  bot.agent_id = "default";
  bot.display_name = std::string(peer_name);
  bot.availability = has_credential ? "unprobed" : "auth_missing";
  bot.direction = std::string(records::kPeerErrorDirection);
  bot.peer_name = std::string(peer_name);
  bot.authenticated = has_credential;
  if (!entry.is_object()) return bot;
  const auto note = entry.find("note");
  const bool note_is_text = note != entry.end() && note->is_string();
  if (note_is_text) bot.description = note->get<std::string>();
  if (const auto label = entry.find("label"); label != entry.end()) {
    if (label->is_string()) bot.display_name = label->get<std::string>();
  } else if (note_is_text) {
    bot.display_name = bot.description;
  }
  return bot;
}

std::vector<BotChatBot> peer_bot_chat_entries(const PeerSettings& settings, std::string_view agent_home) {
  std::vector<BotChatBot> bots;
  for (const auto& [name, entry] : list_bot_peers(agent_home)) {
    const bool has_credential = peer_credential(settings, agent_home, name).has_value();
    bots.push_back(peer_bot_chat_entry(name, entry, has_credential));
  }
  return bots;
}

void sort_bot_chat_bots(std::vector<BotChatBot>& bots) {
  core::stable_sort(bots.begin(), bots.end(), [](const BotChatBot& a, const BotChatBot& b) {
    if (a.gateway_id != b.gateway_id) return a.gateway_id < b.gateway_id;
    return a.profile_name < b.profile_name;
  });
}

asio::awaitable<BotChatBotsReply> list_bot_chat_bots(const BotChatDirectoryContext& context) {
  std::vector<BotChatAgent> agents;
  {
    auto store = co_await context.store->read();
    agents = copy_agents(*store);
  }
  BotChatBotsReply reply;
  reply.bots.resize(agents.size());
  co_await look_up_local_entries(agents, context.layout, context.pool, reply.bots);
  std::vector<BotChatBot> peers = co_await core::blocking(
      context.pool, [&peers = context.peers, home = std::string(context.agent_home)] {
        return peer_bot_chat_entries(peers, home);
      });
  std::ranges::move(peers, std::back_inserter(reply.bots));
  sort_bot_chat_bots(reply.bots);
  co_return reply;
}

records::PeerError open_peer_bot_chat(const PeerSettings& settings, std::string_view agent_home,
                                      const records::PeerTargetRequest& request) {
  auto target = resolve_peer_target(settings, agent_home, request.peer_name, request.profile_name);
  if (!target) return std::move(target.error());
  return bot_chat_contract_gate();
}

}  // namespace ombrel::fleet
