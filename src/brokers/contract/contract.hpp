#pragma once

// The account route contract: the fixed routes an account-mode instance may
// relay to its owner's instance, each with the one capability a caller needs,
// how its reply streams and the query keys it accepts. It is carried twice
// with the same rows in the same order: as a JSON document built into the
// program, read by the account side, and as a compiled table, read by the
// owner side. Both are made from the one list in contract_rows.hpp.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/codec.hpp"

namespace ombrel::brokers {

inline constexpr std::uint8_t kAccountContractVersion = 2;
inline constexpr std::size_t kAccountContractRouteCount = 84;

// One row of the document.
struct Route {
  std::string method;      // upper case: GET, POST, PATCH, PUT, DELETE
  std::string path;        // pattern; a piece beginning ":" is a parameter
  std::string capability;  // "account." area "." level
  std::vector<std::string> query_keys;
  std::string streaming;  // "no", "sse" or "web_socket"
};

struct AccountContract {
  std::uint8_t version = 0;
  std::vector<Route> routes;
};

// The built-in document, exactly as the program carries it.
std::string_view account_contract_document();

// Reads a contract document; a failure is a text beginning "embedded account
// broker contract".
std::expected<AccountContract, std::string> parse_account_contract(std::string_view document);

// The built-in document, read on the first call (callers arriving meanwhile
// wait for it) and kept: the contract, or why the document is broken, which
// only a broken build gives. Start-up asks before anything reads the contract
// and refuses to run on the error.
const std::expected<AccountContract, std::string>& load_account_contract();

// The built-in contract, shared. Reached with a broken document (only where
// start-up's check did not come first), it stops the process.
const AccountContract& account_contract();

// Whether a route of the document needs `capability`.
bool account_contract_has_capability(std::string_view capability);

// ---------------------------------------------------------------------------
// The compiled table.

enum class ContractStreaming { none, sse, web_socket };

inline constexpr std::size_t kMaxContractQueryKeys = 3;

struct ContractQueryKeys {
  std::array<std::string_view, kMaxContractQueryKeys> keys{};
  std::size_t count = 0;
};

struct AccountContractRoute {
  std::string_view method;
  std::string_view path;
  std::string_view capability;
  ContractStreaming streaming = ContractStreaming::none;
  ContractQueryKeys keys;

  std::span<const std::string_view> query_keys() const { return {keys.keys.data(), keys.count}; }
};

// Every row, in contract order.
std::span<const AccountContractRoute> account_contract_routes();

// Whether a row of the compiled table needs `capability`.
bool contract_table_has_capability(std::string_view capability);

// Capabilities beginning with this mark the voice routes.
inline constexpr std::string_view kVoiceCapabilityPrefix = "account.voice.";

}  // namespace ombrel::brokers

OMBREL_JSON_DECLARE_CODEC(ombrel::brokers::Route);
OMBREL_JSON_DECLARE_CODEC(ombrel::brokers::AccountContract);
