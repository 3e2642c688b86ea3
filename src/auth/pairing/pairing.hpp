#pragma once

// Mobile pairing state: the pending device-code requests, the paired devices'
// bearer tokens (kept in mobile-tokens.json of the data folder) and the
// single-use voice transport tickets.
//
// Locks: the pending requests sit behind one asynchronous reader-writer lock
// (both tables together, so the approval may keep them locked while it saves
// the token file on the blocking pool). The token and ticket tables each have
// a std::shared_mutex held only for the map operation. Saving the token file
// is serialised by its own mutex, taken before the token table's lock, so an
// older copy never replaces a newer one on disk.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "auth/state.hpp"
#include "core/time/clock.hpp"
#include "core/error.hpp"
#include "core/async/rw_lock.hpp"
#include "json/codec.hpp"
#include "store/places.hpp"

namespace ombrel::auth {

inline constexpr std::string_view kMobileTokenPrefix = "om_mob_";
inline constexpr std::string_view kMobileAuthProtocolPrefix = "om-mobile-auth.";
inline constexpr std::string_view kMobileSessionProvider = "mobile-pairing";
// The address of a mobile session when no allowed e-mail is configured.
inline constexpr std::string_view kMobileSessionDefaultEmail = "operator@ombrel.localhost";
inline constexpr std::string_view kDefaultMobileClientName = "Mobile Device";
inline constexpr std::string_view kUserCodeAlphabet = "BCDFGHJKLMNPQRSTVWXYZ23456789";

inline constexpr std::chrono::seconds kPairingLifetime{300};
inline constexpr std::chrono::seconds kPairingPollInterval{2};
inline constexpr std::chrono::seconds kVoiceTicketLifetime{30};
inline constexpr std::int64_t kMobileSessionSeconds = 31536000;
inline constexpr std::size_t kVerifierMinChars = 16;
inline constexpr std::size_t kVerifierMaxChars = 128;
inline constexpr std::size_t kClientNameMaxChars = 64;
// The shortest revocation prefix: what the devices list shows of a token.
inline constexpr std::size_t kTokenPrefixChars = 14;
inline constexpr std::size_t kMaxVoiceTickets = 64;
// Initiation is public: these keep an anonymous caller from growing memory.
inline constexpr std::size_t kMaxPendingPairings = 100;
inline constexpr std::size_t kMaxInitiationsPerWindow = 10;
inline constexpr std::chrono::seconds kInitiationWindow{60};
inline constexpr std::size_t kMaxInitiationAddresses = 1024;

// One paired device.
struct MobileTokenRecord {
  std::string token;
  std::string client_name;
  std::uint64_t created_at_unix = 0;
  std::uint64_t last_used_unix = 0;

  bool operator==(const MobileTokenRecord&) const = default;
};

using MobileTokenTable = std::unordered_map<std::string, MobileTokenRecord>;

// The form of mobile-tokens.json.
struct MobileTokensFile {
  MobileTokenTable tokens;
};

enum class PairingStatus { Pending, Approved, Denied };

struct PendingPairing {
  std::string pairing_id;
  // As shown to the device: "XXXX-XXXX".
  std::string user_code;
  // Trimmed; the device polls with exactly this text.
  std::string verifier;
  std::string client_name;
  PairingStatus status = PairingStatus::Pending;
  // The token issued by the approval, while the request is Approved.
  std::string token;
  core::Clock::MonoTime expires_at{};
};

// Both tables of pending requests, always locked together.
struct PendingPairings {
  std::unordered_map<std::string, PendingPairing> by_id;
  // Normalised user code -> pairing id.
  std::unordered_map<std::string, std::string> by_code;
};

struct VoiceTransportTicket {
  std::string mobile_token;
  std::string transport_path;
  core::Clock::MonoTime expires_at{};
};

// Initiations per client address in a sliding window, with a bounded number
// of addresses remembered.
class InitiationLimiter {
 public:
  explicit InitiationLimiter(core::Clock& clock) : clock_(clock) {}
  // Counts one initiation from `address`; false when it goes over the limit
  // (or no more addresses can be remembered).
  bool admit(const std::string& address);

 private:
  core::Clock& clock_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::deque<core::Clock::MonoTime>> addresses_;
};

class PairingState {
 public:
  PairingState(std::filesystem::path data_dir, core::Clock& clock);

  PairingState(const PairingState&) = delete;
  PairingState& operator=(const PairingState&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::filesystem::path tokens_path() const { return store::mobile_tokens_file(data_dir_.string()); }
  core::Clock& clock() const { return clock_; }
  // Wall clock in whole seconds since the epoch; 0 before it.
  std::uint64_t now_unix() const;

  core::RwLocked<PendingPairings> pending;
  InitiationLimiter initiations;

  // --- token table (lock held only inside these) ---

  // A copy of the whole table.
  MobileTokenTable tokens_snapshot() const;
  std::size_t token_count() const;
  // Replaces the record under `key`; no file is written.
  void insert_token(const std::string& key, MobileTokenRecord record);

  // Adds the record under its token and saves the file; when the save fails
  // the record is taken out again. Blocking I/O: run on the blocking pool.
  core::Result<void> add_token_and_persist(MobileTokenRecord record);
  // Removes the device that `token` names (exactly, or by a prefix of at
  // least the displayed length matching exactly one device) and saves the
  // file; when the save fails the device is put back. Gives whether a device
  // was removed. Blocking I/O: run on the blocking pool.
  core::Result<bool> revoke_token_and_persist(std::string_view token);

  // --- ticket table ---

  // Drops expired tickets and the device's earlier ticket, then adds a new
  // one for `transport_path`; nothing when kMaxVoiceTickets remain.
  std::optional<std::string> issue_ticket(const std::string& mobile_token, std::string transport_path);
  // Removes the ticket (it is spent at its first presentation) and gives it
  // back when it was there.
  std::optional<VoiceTransportTicket> take_ticket(const std::string& ticket);

 private:
  friend std::optional<MobileTokenRecord> lookup_mobile_token(PairingState& state, std::string_view token);
  friend core::Result<void> persist_mobile_tokens(PairingState& state);
  core::Result<void> persist_locked();

  std::filesystem::path data_dir_;
  core::Clock& clock_;

  mutable std::shared_mutex tokens_mutex_;
  MobileTokenTable tokens_;

  std::mutex tickets_mutex_;
  std::unordered_map<std::string, VoiceTransportTicket> tickets_;

  // Serialises saves of the token file; taken before tokens_mutex_.
  std::mutex persist_mutex_;
};

// Loads the paired devices from <data_dir>/mobile-tokens.json. A missing file
// gives no devices; a file that cannot be read or parsed is moved aside to
// "mobile-tokens.json.corrupt-<unix seconds>" with a warning line, so that
// the next save does not silently replace the devices it held. Never fails.
std::shared_ptr<PairingState> load_mobile_tokens(std::filesystem::path data_dir, core::Clock& clock);

// The record under exactly `token`, with its last use set to now.
std::optional<MobileTokenRecord> lookup_mobile_token(PairingState& state, std::string_view token);

// "om_mob_" and 64 lower-case hex digits from the secure random source (a
// failing random source ends the process rather than yield a guessable token).
std::string mint_mobile_token();

// Replaces the record under `key` of a table the caller holds.
void insert_mobile_token(MobileTokenTable& table, const std::string& key, MobileTokenRecord record);

// Writes the whole token table (owner-only, atomically) into the private
// data folder. Blocking.
core::Result<void> persist_mobile_tokens(PairingState& state);

// The file's text for a table: pretty JSON, no final newline.
std::string mobile_tokens_text(const MobileTokenTable& table);

// {"client_name", "created_at_unix", "last_used_unix", "token_prefix"}: a
// device as the devices list shows it, without its token.
nlohmann::json paired_device_summary(const MobileTokenRecord& record);

// The ASCII letters (upper-cased) and digits of `code`, in order.
std::string normalize_user_code(std::string_view code);

// Eight characters of kUserCodeAlphabet from the secure random source,
// written "XXXX-XXXX".
std::string generate_user_code();

// Removes every request whose expiry is at or before `now`, from both tables.
void prune_expired_pairings(PendingPairings& tables, core::Clock::MonoTime now);

// Consumes a voice transport ticket presented on `request_path`: the device
// it was issued to when it is unexpired, bound to that path and the device is
// still paired.
std::optional<MobileTokenRecord> authenticate_subprotocol_token(PairingState& state, const std::string& ticket,
                                                                std::string_view request_path);

// The bearer token of an Authorization header value: visible ASCII only,
// "Bearer " exactly, the rest trimmed. Nothing for any other form.
std::optional<std::string_view> bearer_token(std::optional<std::string_view> authorization);

// The device credentials as one checker: a bearer token, and on the voice
// transport upgrade from the app's origin a ticket in the subprotocol list
// (spent even when the bearer token already admitted the caller, and removed
// from the list the inner layers see). Admits the device with a mobile
// session and MobileBearerAuth.
CredentialChecker mobile_credential_checker(const AuthState& state);

}  // namespace ombrel::auth

OMBREL_JSON_DECLARE_CODEC(ombrel::auth::MobileTokenRecord);
OMBREL_JSON_DECLARE_CODEC(ombrel::auth::MobileTokensFile);
