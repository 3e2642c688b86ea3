#pragma once

// The update status model: one gateway's three evidence outcomes become one
// row per profile, saying which evidence was usable, why not, what is
// current, what an update would install and restart, and how the latest
// attempt ended. Pure: it reads nothing, keeps nothing and never fails; a
// stale or failed receipt adds a warning and changes nothing else.

#include <chrono>
#include <string_view>
#include <vector>

#include "core/time/time.hpp"
#include "fleet/updates/update_client.hpp"
#include "records/fleet.hpp"

namespace ombrel::fleet {

// A receipt older than this (to the nanosecond) is stale.
inline constexpr std::chrono::seconds kReceiptFreshness{30 * 24 * 60 * 60};

// "receipt-" and the first 8 bytes of SHA-256(started_at "\n" finished_at
// "\n" outcome) in lower-case hex: the name of a receipt that gives none.
std::string derived_receipt_identifier(std::string_view started_at, std::string_view finished_at,
                                       std::string_view outcome);

// Rows in the order of target.profile_names, each observed at `observed_at`.
std::vector<records::UpdateObservabilityRow> build_update_status(const UpdateTarget& target,
                                                                 const UpdateFetchOutcome& check,
                                                                 const UpdateFetchOutcome& plan,
                                                                 const UpdateFetchOutcome& receipt,
                                                                 core::DateTime observed_at);

}  // namespace ombrel::fleet
