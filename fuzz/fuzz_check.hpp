#pragma once
// What every fuzz target shares: the entry point's signature, the input as
// text, and a check that stops the run with the failing condition (libFuzzer
// and the replay main both treat the abort as a crash and keep the input).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "core/time/budget_clock.hpp"

#define OMBREL_FUZZ_TARGET extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)

#define FUZZ_CHECK(condition)                                                                \
  do {                                                                                       \
    if (!(condition)) {                                                                      \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                          \
    }                                                                                        \
  } while (0)

namespace ombrel::fuzz {

// Budgets of CPU-bound work (redaction's, for one) count the thread's CPU
// time here, as in the tests: on a busy machine a pass could otherwise run
// past its budget on the wall clock alone and give another outcome for the
// same input, which the fuzzer would report as a finding. Each target is
// one file, so this runs once, before the first input.
namespace {
[[maybe_unused]] const bool kBudgetsOnCpuTime = (core::count_thread_cpu_time_for_budgets(), true);
}  // namespace

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits the input at its first line feed: a header-like first part (a
// content type, a header value) and the rest. Without a line feed the first
// part is the whole input and the rest is empty.
inline std::pair<std::string_view, std::string_view> split_first_line(std::string_view text) {
  const auto nl = text.find('\n');
  if (nl == std::string_view::npos) return {text, {}};
  return {text.substr(0, nl), text.substr(nl + 1)};
}

// A credential to plant after the input, made from the input so that the
// input cannot hold a copy of it: a fixed token is soon learnt by the fuzzer
// and written into the input, where a copy that is not a credential by any
// rule may rightly survive (for example the middle of something that looks
// like a JWT only until the planted line changes how its end is read).
inline std::string planted_token(std::string_view input) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : input) hash = (hash ^ c) * 1099511628211ull;
  std::string token = "Pl4nt";
  for (int i = 0; i < 20; ++i) {
    hash ^= hash >> 29;
    hash *= 0xbf58476d1ce4e5b9ull;
    token.push_back(kAlphabet[(hash >> 32) % kAlphabet.size()]);
  }
  return token;
}

}  // namespace ombrel::fuzz
