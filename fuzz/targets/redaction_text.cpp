// The text redaction engine under every path policy. Its promises: it never
// fails (past its limits it gives the fixed limit text), its output is valid
// UTF-8 within the size limit, what it gives back has nothing left to redact
// (a second pass changes nothing), and a credential written after the input
// never comes out.

#include <cstdint>
#include <string>

#include "core/text.hpp"
#include "fuzz_check.hpp"
#include "redaction/registry.hpp"

namespace {

// The planted token is made from the input, so the input cannot hold a copy
// of it: a fixed token is soon learnt by the fuzzer and written into the
// input, where a copy that is not a credential by any rule may rightly
// survive (for example the middle of something that looks like a JWT only
// until the planted line changes how its end is read).
std::string planted_token(std::string_view input) {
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

}  // namespace

OMBREL_FUZZ_TARGET {
  using namespace ombrel;
  using redaction::PathPolicy;
  const std::string_view text = fuzz::as_text(data, size);

  for (PathPolicy policy : {PathPolicy::None, PathPolicy::Label, PathPolicy::Basename}) {
    const redaction::RedactionOutcome once = redaction::redact_text(text, policy, true);
    FUZZ_CHECK(core::is_valid_utf8(once.text));
    FUZZ_CHECK(once.input_bytes == size);
    FUZZ_CHECK(once.output_bytes == once.text.size());
    FUZZ_CHECK(once.text.size() <= redaction::kMaxRedactionBytes);
    if (once.truncated) {
      FUZZ_CHECK(once.text == redaction::kLimitExceededText);
      continue;
    }
    const redaction::RedactionOutcome twice = redaction::redact_text(once.text, policy, true);
    FUZZ_CHECK(twice.text == once.text);
    FUZZ_CHECK(twice.matches == 0);

    const std::string token = planted_token(text);
    std::string planted(text);
    planted.append("\nAuthorization: Bearer ").append(token).append("\n");
    const redaction::RedactionOutcome hidden = redaction::redact_text(planted, policy, true);
    FUZZ_CHECK(hidden.truncated || hidden.text.find(token) == std::string::npos);
  }
  return 0;
}
