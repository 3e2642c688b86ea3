#include "auth/pairing/pairing.hpp"

#include "auth/config/config.hpp"
#include "auth/guard/middleware.hpp"
#include "core/crypto/crypto.hpp"
#include "core/diag.hpp"
#include "core/text/encoding.hpp"
#include "core/files/fs.hpp"
#include "core/text/text.hpp"
#include "http/request.hpp"
#include "json/record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

// The field tables: only this file instantiates the codec for them.
template <>
struct ombrel::json::Record<ombrel::auth::MobileTokenRecord> {
  using T = ombrel::auth::MobileTokenRecord;
  static constexpr std::string_view name = "MobileTokenRecord";
  static constexpr FieldInfo fields[] = {
      field<&T::token>("token"),
      field<&T::client_name>("client_name"),
      field<&T::created_at_unix>("created_at_unix"),
      field<&T::last_used_unix>("last_used_unix"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::auth::MobileTokenRecord);

template <>
struct ombrel::json::Record<ombrel::auth::MobileTokensFile> {
  using T = ombrel::auth::MobileTokensFile;
  static constexpr std::string_view name = "MobileTokensFile";
  static constexpr FieldInfo fields[] = {field<&T::tokens>("tokens")};
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::auth::MobileTokensFile);

namespace ombrel::auth {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Far beyond any real token file; a bigger one is treated as unreadable.
constexpr std::size_t kTokenFileLimit = 16 * 1024 * 1024;

std::string_view token_prefix_of(std::string_view token) {
  return token.substr(0, std::min(token.size(), kTokenPrefixChars));
}

void move_aside(const fs::path& path, std::uint64_t now, std::string_view reason) {
  fs::path target;
  std::error_code ec;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = fmt::format("{}.corrupt-{}", store::kMobileTokensFileName, now);
    if (attempt > 0) name += fmt::format("-{}", attempt);
    target = path.parent_path() / name;
    if (!fs::exists(fs::symlink_status(target, ec))) break;
  }
  fs::rename(path, target, ec);
  core::DiagLine line("WARN");
  line.text("mobile token file is unusable; paired devices start empty")
      .kv("path", path.string())
      .kv("reason", reason);
  if (ec) {
    line.kv("moved_aside", false).kv("error", ec.message());
  } else {
    line.kv("moved_to", target.string());
  }
  line.emit();
}

}  // namespace

bool InitiationLimiter::admit(const std::string& address) {
  std::lock_guard guard(mutex_);
  const auto now = clock_.mono_now();
  const auto cutoff = now - kInitiationWindow;
  auto forget = [cutoff](std::deque<core::Clock::MonoTime>& times) {
    while (!times.empty() && times.front() <= cutoff) times.pop_front();
  };
  auto it = addresses_.find(address);
  if (it == addresses_.end()) {
    if (addresses_.size() >= kMaxInitiationAddresses) {
      for (auto a = addresses_.begin(); a != addresses_.end();) {
        forget(a->second);
        a = a->second.empty() ? addresses_.erase(a) : std::next(a);
      }
      // Every remembered address is still within its window: refuse rather
      // than grow.
      if (addresses_.size() >= kMaxInitiationAddresses) return false;
    }
    it = addresses_.emplace(address, std::deque<core::Clock::MonoTime>{}).first;
  }
  forget(it->second);
  if (it->second.size() >= kMaxInitiationsPerWindow) return false;
  it->second.push_back(now);
  return true;
}

PairingState::PairingState(fs::path data_dir, core::Clock& clock)
    : initiations(clock), data_dir_(std::move(data_dir)), clock_(clock) {}

std::uint64_t PairingState::now_unix() const {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(clock_.wall_now()).time_since_epoch().count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

MobileTokenTable PairingState::tokens_snapshot() const {
  std::shared_lock guard(tokens_mutex_);
  return tokens_;
}

std::size_t PairingState::token_count() const {
  std::shared_lock guard(tokens_mutex_);
  return tokens_.size();
}

void PairingState::insert_token(const std::string& key, MobileTokenRecord record) {
  std::unique_lock guard(tokens_mutex_);
  insert_mobile_token(tokens_, key, std::move(record));
}

core::Result<void> PairingState::persist_locked() {
  const std::string text = mobile_tokens_text(tokens_snapshot());
  if (auto dir = core::ensure_private_dir(data_dir_); !dir) return dir;
  core::AtomicWriteStep step = core::AtomicWriteStep::open_folder;
  auto written = core::write_file_atomic(tokens_path(), text, mode_t{0600}, &step);
  if (!written && step == core::AtomicWriteStep::sync_folder) {
    // The new file is in place, so the table in memory must match it (a
    // revocation reported as failed would still be in effect after a
    // restart); only whether it survives a crash is in doubt.
    core::DiagLine("pairing")
        .text("mobile tokens saved, but their folder could not be flushed")
        .kv("reason", written.error().message)
        .emit();
    return {};
  }
  return written;
}

core::Result<void> PairingState::add_token_and_persist(MobileTokenRecord record) {
  std::lock_guard persist(persist_mutex_);
  const std::string key = record.token;
  std::optional<MobileTokenRecord> replaced;
  {
    std::unique_lock guard(tokens_mutex_);
    if (auto it = tokens_.find(key); it != tokens_.end()) replaced = it->second;
    insert_mobile_token(tokens_, key, std::move(record));
  }
  auto saved = persist_locked();
  if (!saved) {
    std::unique_lock guard(tokens_mutex_);
    if (replaced) {
      tokens_[key] = std::move(*replaced);
    } else {
      tokens_.erase(key);
    }
  }
  return saved;
}

core::Result<bool> PairingState::revoke_token_and_persist(std::string_view token) {
  std::lock_guard persist(persist_mutex_);
  std::optional<std::pair<std::string, MobileTokenRecord>> removed;
  {
    std::unique_lock guard(tokens_mutex_);
    auto chosen = tokens_.find(std::string(token));
    if (chosen == tokens_.end()) {
      std::string_view prefix = token;
      while (!prefix.empty() && prefix.back() == '.') prefix.remove_suffix(1);
      prefix = core::trim(prefix);
      // A shorter prefix (down to "om_mob_" or nothing) would name whichever
      // device came first; revoking needs one device named unambiguously.
      if (prefix.size() >= kTokenPrefixChars) {
        std::size_t matches = 0;
        for (auto it = tokens_.begin(); it != tokens_.end(); ++it) {
          const std::string& key = it->first;
          if (key.size() >= prefix.size() &&
              core::constant_time_equals(std::string_view(key).substr(0, prefix.size()), prefix)) {
            ++matches;
            chosen = it;
          }
        }
        if (matches != 1) chosen = tokens_.end();
      }
    }
    if (chosen == tokens_.end()) return false;
    removed.emplace(chosen->first, std::move(chosen->second));
    tokens_.erase(chosen);
  }
  auto saved = persist_locked();
  if (!saved) {
    std::unique_lock guard(tokens_mutex_);
    tokens_.emplace(std::move(removed->first), std::move(removed->second));
    return std::unexpected(std::move(saved.error()));
  }
  return true;
}

std::optional<std::string> PairingState::issue_ticket(const std::string& mobile_token, std::string transport_path) {
  std::lock_guard guard(tickets_mutex_);
  const auto now = clock_.mono_now();
  std::erase_if(tickets_, [&](const auto& entry) {
    return now >= entry.second.expires_at || entry.second.mobile_token == mobile_token;
  });
  if (tickets_.size() >= kMaxVoiceTickets) return std::nullopt;
  std::string ticket = mint_mobile_token();
  tickets_.emplace(ticket, VoiceTransportTicket{mobile_token, std::move(transport_path), now + kVoiceTicketLifetime});
  return ticket;
}

std::optional<VoiceTransportTicket> PairingState::take_ticket(const std::string& ticket) {
  std::lock_guard guard(tickets_mutex_);
  auto node = tickets_.extract(ticket);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

std::shared_ptr<PairingState> load_mobile_tokens(fs::path data_dir, core::Clock& clock) {
  auto state = std::make_shared<PairingState>(std::move(data_dir), clock);
  const fs::path path = state->tokens_path();
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (status.type() == fs::file_type::not_found) return state;
  auto text = core::read_file(path, kTokenFileLimit);
  if (!text) {
    move_aside(path, state->now_unix(), text.error().message);
    return state;
  }
  auto file = json::from_text<MobileTokensFile>(*text);
  if (!file) {
    move_aside(path, state->now_unix(), file.error().text());
    return state;
  }
  for (auto& [key, record] : file->tokens) state->insert_token(key, std::move(record));
  return state;
}

std::optional<MobileTokenRecord> lookup_mobile_token(PairingState& state, std::string_view token) {
  if (token.empty()) return std::nullopt;
  const std::uint64_t now = state.now_unix();
  std::unique_lock guard(state.tokens_mutex_);
  auto it = state.tokens_.find(std::string(token));
  if (it == state.tokens_.end()) return std::nullopt;
  it->second.last_used_unix = now;
  return it->second;
}

std::string mint_mobile_token() {
  return std::string(kMobileTokenPrefix) + core::hex_encode(core::random_bytes(32));
}

void insert_mobile_token(MobileTokenTable& table, const std::string& key, MobileTokenRecord record) {
  table.insert_or_assign(key, std::move(record));
}

core::Result<void> persist_mobile_tokens(PairingState& state) {
  std::lock_guard persist(state.persist_mutex_);
  return state.persist_locked();
}

std::string mobile_tokens_text(const MobileTokenTable& table) {
  return json::to_pretty_text(MobileTokensFile{table});
}

nlohmann::json paired_device_summary(const MobileTokenRecord& record) {
  nlohmann::json out = nlohmann::json::object();
  out["client_name"] = record.client_name;
  out["created_at_unix"] = record.created_at_unix;
  out["last_used_unix"] = record.last_used_unix;
  out["token_prefix"] = record.token.size() < kTokenPrefixChars ? std::string("om_mob_...")
                                                                : std::string(token_prefix_of(record.token)) + "...";
  return out;
}

std::string normalize_user_code(std::string_view code) {
  std::string out;
  for (char c : code) {
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    }
  }
  return out;
}

std::string generate_user_code() {
  const std::string bytes = core::random_bytes(8);
  std::string code;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4) code.push_back('-');
    code.push_back(kUserCodeAlphabet[static_cast<unsigned char>(bytes[i]) % kUserCodeAlphabet.size()]);
  }
  return code;
}

void prune_expired_pairings(PendingPairings& tables, core::Clock::MonoTime now) {
  for (auto it = tables.by_id.begin(); it != tables.by_id.end();) {
    if (it->second.expires_at <= now) {
      auto code = tables.by_code.find(normalize_user_code(it->second.user_code));
      // A newer request may have taken over the same code.
      if (code != tables.by_code.end() && code->second == it->first) tables.by_code.erase(code);
      it = tables.by_id.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<MobileTokenRecord> authenticate_subprotocol_token(PairingState& state, const std::string& ticket,
                                                                std::string_view request_path) {
  auto taken = state.take_ticket(ticket);
  if (!taken) return std::nullopt;
  if (state.clock().mono_now() >= taken->expires_at || taken->transport_path != request_path) return std::nullopt;
  return lookup_mobile_token(state, taken->mobile_token);
}

std::optional<std::string_view> bearer_token(std::optional<std::string_view> authorization) {
  if (!authorization || !is_visible_ascii(*authorization) || authorization->size() < 7 ||
      !authorization->starts_with("Bearer ")) {
    return std::nullopt;
  }
  return core::trim(authorization->substr(7));
}

namespace {

struct MobileChecker {
  std::shared_ptr<PairingState> pairing;
  std::string email;

  AuthSession session_for(const MobileTokenRecord& device) const {
    const auto now = static_cast<std::int64_t>(pairing->now_unix());
    AuthSession s;
    s.sub = "mobile:" + core::sha256_hex(device.token);
    s.email = email;
    s.provider = std::string(kMobileSessionProvider);
    s.name = device.client_name;
    s.issued_at = core::DateTime{std::chrono::sys_seconds(std::chrono::seconds(now)), 0};
    s.expires_at = core::DateTime{std::chrono::sys_seconds(std::chrono::seconds(now + kMobileSessionSeconds)), 0};
    return s;
  }

  // The ticket of the voice transport upgrade, when the request may carry one.
  std::optional<std::string> presented_ticket(const http::Request& request) const {
    if (request.method != "GET" || request.route_traits().own_credential != kVoiceTransportCredential ||
        !is_trusted_app_origin(request.headers)) {
      return std::nullopt;
    }
    auto protocols = request.headers.get("sec-websocket-protocol");
    if (!protocols || !is_visible_ascii(*protocols)) return std::nullopt;
    std::string_view rest = *protocols;
    while (true) {
      const auto comma = rest.find(',');
      std::string_view entry = core::trim(rest.substr(0, comma));
      if (entry.starts_with(kMobileAuthProtocolPrefix)) {
        return std::string(entry.substr(kMobileAuthProtocolPrefix.size()));
      }
      if (comma == std::string_view::npos) return std::nullopt;
      rest.remove_prefix(comma + 1);
    }
  }

  static void strip_ticket(http::Request& request) {
    std::string kept;
    std::string_view rest = request.headers.get("sec-websocket-protocol").value_or("");
    while (true) {
      const auto comma = rest.find(',');
      std::string_view entry = core::trim(rest.substr(0, comma));
      if (!entry.starts_with(kMobileAuthProtocolPrefix)) {
        if (!kept.empty()) kept += ", ";
        kept += entry;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    request.headers.set("sec-websocket-protocol", std::move(kept));
  }

  asio::awaitable<std::optional<AuthSession>> operator()(http::Request& request) const {
    std::optional<MobileTokenRecord> device;
    if (auto token = bearer_token(request.headers.get("authorization"))) device = lookup_mobile_token(*pairing, *token);
    // The ticket is spent whenever it is presented, even when the bearer
    // token already admitted the caller.
    std::optional<MobileTokenRecord> ticket_device;
    if (auto ticket = presented_ticket(request)) {
      ticket_device = authenticate_subprotocol_token(*pairing, *ticket, request.path());
    }
    if (!device) device = ticket_device;
    if (!device) co_return std::nullopt;
    if (ticket_device) strip_ticket(request);
    request.insert_extension(MobileBearerAuth{});
    co_return session_for(*device);
  }
};

}  // namespace

CredentialChecker mobile_credential_checker(const AuthState& state) {
  // The set has no order of its own; its first member stays the same for
  // the whole run.
  std::string email = state.config.allowed_emails.empty() ? std::string(kMobileSessionDefaultEmail)
                                                          : *state.config.allowed_emails.begin();
  return MobileChecker{state.pairing, std::move(email)};
}

}  // namespace ombrel::auth
