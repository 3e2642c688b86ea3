#pragma once

// The shape check of a ChatGPT voice offer's session description: one audio
// section and at most one data-channel section after it, each with the DTLS
// role "actpass", nothing the browser clients of this service do not send in
// the places the backend relies on. Purely textual; the offer is passed on
// unchanged when it passes.

#include <cstddef>
#include <string_view>

namespace ombrel::voice {

inline constexpr std::size_t kSdpOfferMinBytes = 50;
inline constexpr std::size_t kSdpOfferMaxBytes = 16384;
inline constexpr std::size_t kSdpLineMaxBytes = 1024;

// True when `sdp` is an offer of that shape. Pure, allocation-free.
bool validate_sdp_offer(std::string_view sdp);

}  // namespace ombrel::voice
