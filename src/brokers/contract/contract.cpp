#include "brokers/contract/contract.hpp"

#include "brokers/contract/contract_rows.hpp"
#include "json/record.hpp"

#include <algorithm>
#include <cstdlib>

// Unknown keys are ignored and every key is required: the document is ours,
// so a missing key can only be a broken build.
template <>
struct ombrel::json::Record<ombrel::brokers::Route> {
  using T = ombrel::brokers::Route;
  static constexpr std::string_view name = "Route";
  static constexpr FieldInfo fields[] = {
      field<&T::method>("method"),        field<&T::path>("path"),
      field<&T::capability>("capability"), field<&T::streaming>("streaming"),
      field<&T::query_keys>("query_keys"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::brokers::Route);

template <>
struct ombrel::json::Record<ombrel::brokers::AccountContract> {
  using T = ombrel::brokers::AccountContract;
  static constexpr std::string_view name = "AccountContract";
  static constexpr FieldInfo fields[] = {
      field<&T::version>("version"),
      field<&T::routes>("routes"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::brokers::AccountContract);

namespace ombrel::brokers {

namespace {

// The document: stringizing the query-key literals spells them as JSON texts.
#define OMBREL_CONTRACT_DOCUMENT_ROW(method, path, capability, streaming, ...)                    \
  "{\"method\":\"" #method "\",\"path\":\"" path "\",\"capability\":\"" capability "\",\"streaming\":\"" #streaming \
  "\",\"query_keys\":[" #__VA_ARGS__ "]}"
#define OMBREL_CONTRACT_DOCUMENT_SEP ","

constexpr std::string_view kDocument =
    "{\"version\":2,\"routes\":[" OMBREL_ACCOUNT_CONTRACT_ROUTES(OMBREL_CONTRACT_DOCUMENT_ROW,
                                                                 OMBREL_CONTRACT_DOCUMENT_SEP) "]}";

#undef OMBREL_CONTRACT_DOCUMENT_ROW
#undef OMBREL_CONTRACT_DOCUMENT_SEP

constexpr ContractStreaming streaming_no = ContractStreaming::none;
constexpr ContractStreaming streaming_sse = ContractStreaming::sse;
constexpr ContractStreaming streaming_web_socket = ContractStreaming::web_socket;

template <class... K>
constexpr ContractQueryKeys query_keys(K... keys) {
  static_assert(sizeof...(K) <= kMaxContractQueryKeys);
  return ContractQueryKeys{{std::string_view(keys)...}, sizeof...(K)};
}

#define OMBREL_CONTRACT_TABLE_ROW(method, path, capability, streaming, ...) \
  AccountContractRoute{#method, path, capability, streaming_##streaming, query_keys(__VA_ARGS__)}
#define OMBREL_CONTRACT_TABLE_SEP ,

constexpr AccountContractRoute kTable[] = {
    OMBREL_ACCOUNT_CONTRACT_ROUTES(OMBREL_CONTRACT_TABLE_ROW, OMBREL_CONTRACT_TABLE_SEP)};

#undef OMBREL_CONTRACT_TABLE_ROW
#undef OMBREL_CONTRACT_TABLE_SEP

static_assert(std::size(kTable) == kAccountContractRouteCount);

}  // namespace

std::string_view account_contract_document() { return kDocument; }

std::expected<AccountContract, std::string> parse_account_contract(std::string_view document) {
  auto parsed = json::from_text<AccountContract>(document);
  if (!parsed) return std::unexpected("embedded account broker contract is unreadable: " + parsed.error().message);
  if (parsed->version != kAccountContractVersion) {
    return std::unexpected(std::string("embedded account broker contract version must be 2"));
  }
  return std::move(*parsed);
}

const std::expected<AccountContract, std::string>& load_account_contract() {
  // Initialised once; concurrent first callers wait for it.
  static const std::expected<AccountContract, std::string> contract = parse_account_contract(kDocument);
  return contract;
}

const AccountContract& account_contract() {
  const auto& contract = load_account_contract();
  if (!contract) std::abort();
  return *contract;
}

bool account_contract_has_capability(std::string_view capability) {
  const auto& routes = account_contract().routes;
  return std::any_of(routes.begin(), routes.end(), [&](const Route& r) { return r.capability == capability; });
}

std::span<const AccountContractRoute> account_contract_routes() { return kTable; }

bool contract_table_has_capability(std::string_view capability) {
  return std::any_of(std::begin(kTable), std::end(kTable),
                     [&](const AccountContractRoute& r) { return r.capability == capability; });
}

}  // namespace ombrel::brokers
