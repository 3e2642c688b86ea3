// The request-body reader (first line: the Content-Type header, the rest:
// the body) into every record a route or the sign-in provider's replies are
// read into. A body that reads round-trips through the writer; one that does
// not gives the 400/415/422 rejection and nothing else.

#include "fuzz_check.hpp"
#include "json/body.hpp"
#include "json/codec.hpp"
#include "records/auth/auth.hpp"
#include "records/auth/exposure.hpp"

namespace {

template <class T>
void read_as(std::string_view content_type, std::string_view body) {
  using namespace ombrel;
  auto read = json::read_json_body<T>(content_type, body);
  if (!read) {
    const unsigned status = read.error().status;
    FUZZ_CHECK(status == 400 || status == 415 || status == 422);
    FUZZ_CHECK(!read.error().body.empty());
    FUZZ_CHECK((status == 415) == !json::is_json_content_type(content_type));
    return;
  }
  const std::string written = json::to_text(*read);
  auto again = json::from_text<T>(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(json::to_text(*again) == written);
}

}  // namespace

OMBREL_FUZZ_TARGET {
  using namespace ombrel;
  auto [content_type, body] = fuzz::split_first_line(fuzz::as_text(data, size));
  read_as<records::PasswordLoginPayload>(content_type, body);
  read_as<records::InitiatePayload>(content_type, body);
  read_as<records::PollPayload>(content_type, body);
  read_as<records::ApprovePayload>(content_type, body);
  read_as<records::DenyPayload>(content_type, body);
  read_as<records::RevokePayload>(content_type, body);
  read_as<records::RedactionRequest>(content_type, body);
  read_as<records::RemoteSettingsTestPayload>(content_type, body);
  read_as<records::TokenResponse>(content_type, body);
  read_as<records::IdTokenClaims>(content_type, body);
  read_as<records::Jwks>(content_type, body);
  read_as<records::JwtHeader>(content_type, body);
  read_as<records::OidcDiscovery>(content_type, body);
  return 0;
}
