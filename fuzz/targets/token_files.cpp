// The private files read back at start-up: the paired devices' tokens, the
// signed-out sessions and the operator credentials text. A token or session
// list that reads writes (in the form saved) and reads back the same; the
// credentials reader only ever gives a non-empty password found in the text.

#include "auth/credentials.hpp"
#include "auth/pairing/pairing.hpp"
#include "auth/sessions/revoked_sessions.hpp"
#include "fuzz_check.hpp"
#include "json/codec.hpp"

OMBREL_FUZZ_TARGET {
  using namespace ombrel;
  const std::string_view text = fuzz::as_text(data, size);

  if (auto tokens = json::from_text<auth::MobileTokensFile>(text)) {
    const std::string written = auth::mobile_tokens_text(tokens->tokens);
    auto again = json::from_text<auth::MobileTokensFile>(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->tokens == tokens->tokens);
  }

  if (auto revoked = json::from_text<auth::RevokedSessionsFile>(text)) {
    const std::string written = json::to_text(*revoked);
    auto again = json::from_text<auth::RevokedSessionsFile>(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(json::to_text(*again) == written);
  }

  if (auto password = auth::password_from_credentials_text(text)) {
    FUZZ_CHECK(!password->empty());
    FUZZ_CHECK(text.find(*password) != std::string_view::npos);
  }
  return 0;
}
