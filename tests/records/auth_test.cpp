// Sign-in records: what the OpenID Connect provider sends, the sign-in
// cookie, and the password and mobile pairing bodies.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/codec.hpp"
#include "record_table.hpp"
#include "records/auth/auth.hpp"

namespace {

namespace json = ombrel::json;
namespace rec = ombrel::records;
using record_table::expect_refusals;
using record_table::expect_writes;

TEST(AuthRecords, IdTokenClaims) {
  expect_writes<rec::IdTokenClaims>({
      {"claims beyond the ten are skipped; absent optionals written as null, in field order",
       R"({"email":"a@b.example","iat":1767222000,"aud":"client","exp":1767225600,"sub":"u1",)"
       R"("email_verified":true,"iss":"https://id.example","x":{"deep":[1,{"y":null}]}})",
       R"({"iss":"https://id.example","sub":"u1","aud":"client","azp":null,"exp":1767225600,)"
       R"("email":"a@b.example","email_verified":true,"name":null,"picture":null,"nonce":null})"},
      {"a one-element audience list stays a list",
       R"({"iss":"i","sub":"s","aud":["client"],"exp":1})",
       R"({"iss":"i","sub":"s","aud":["client"],"azp":null,"exp":1,"email":null,"email_verified":null,"name":null,"picture":null,"nonce":null})"},
      {"an empty audience list is read, not refused",
       R"({"iss":"i","sub":"s","aud":[],"exp":-5,"email":null})",
       R"({"iss":"i","sub":"s","aud":[],"azp":null,"exp":-5,"email":null,"email_verified":null,"name":null,"picture":null,"nonce":null})"},
      {"array form in field order: name, picture, then nonce",
       R"(["i","s",["a","b"],"p",9223372036854775807,"e",false,"N","pic","n"])",
       R"({"iss":"i","sub":"s","aud":["a","b"],"azp":"p","exp":9223372036854775807,"email":"e","email_verified":false,"name":"N","picture":"pic","nonce":"n"})"},
  });
  expect_refusals<rec::IdTokenClaims>({
      {"aud is required", R"({"iss":"i","sub":"s","exp":1})", "missing field `aud` at line 1 column 29"},
      {"email_verified takes only the literals",
       R"({"iss":"i","sub":"s","aud":"c","exp":1,"email_verified":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 62"},
      {"exp with a fraction", R"({"iss":"i","sub":"s","aud":"c","exp":1.0})",
       "invalid type: floating point `1.0`, expected i64 at line 1 column 40"},
      {"exp with an exponent", R"({"iss":"i","sub":"s","aud":"c","exp":1e9})",
       "invalid type: floating point `1000000000.0`, expected i64 at line 1 column 40"},
      {"exp beyond 64 signed bits", R"({"iss":"i","sub":"s","aud":"c","exp":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 56"},
      {"an audience list holding a number", R"({"iss":"i","sub":"s","aud":["c",1],"exp":1})",
       "data did not match any variant of untagged enum Audience at line 1 column 34"},
      {"a null audience", R"({"iss":"i","sub":"s","aud":null,"exp":1})",
       "data did not match any variant of untagged enum Audience at line 1 column 31"},
      {"the array form needs azp's element even though azp may be null", R"(["i","s","c"])",
       "invalid length 3, expected struct IdTokenClaims with 10 elements at line 1 column 13"},
      {"a claim given twice", R"({"iss":"a","iss":"b"})", "duplicate field `iss` at line 1 column 16"},
      {"nothing but white space after the payload", R"({"iss":"i","sub":"s","aud":"c","exp":1} x)",
       "trailing characters at line 1 column 41"},
  });
}

TEST(AuthRecords, KeySet) {
  expect_writes<rec::Jwks>({
      {"entries without kid read; unknown members skipped at both levels",
       R"({"keys":[{"kty":"RSA","n":"0vx7","e":"AQAB","use":"sig"},{"kid":"k2","kty":"EC","alg":"ES256","crv":"P-256"}],"x":1})",
       R"({"keys":[{"kid":null,"kty":"RSA","alg":null,"n":"0vx7","e":"AQAB"},{"kid":"k2","kty":"EC","alg":"ES256","n":null,"e":null}]})"},
      {"an empty key set", R"({"keys":[]})", R"({"keys":[]})"},
  });
  expect_refusals<rec::Jwks>({
      {"keys is required", R"({"other":[]})", "missing field `keys` at line 1 column 12"},
      {"kty is required in each entry", R"({"keys":[{"kid":"a"}]})", "missing field `kty` at line 1 column 20"},
      {"keys given twice", R"({"keys":[],"keys":[]})", "duplicate field `keys` at line 1 column 17"},
      // One key still says "elements": the same wording for every length.
      {"the key set's array form", "[]", "invalid length 0, expected struct Jwks with 1 elements at line 1 column 2"},
      {"an entry's array form", R"({"keys":[[]]})",
       "invalid length 0, expected struct Jwk with 5 elements at line 1 column 11"},
      {"keys must be a list", R"({"keys":{}})", "invalid type: map, expected a sequence at line 1 column 8"},
  });
}

TEST(AuthRecords, ProviderDocuments) {
  expect_writes<rec::JwtHeader>({
      {"kid may be absent; typ is skipped", R"({"alg":"RS256","typ":"JWT"})", R"({"alg":"RS256","kid":null})"},
  });
  expect_writes<rec::TokenResponse>({
      {"only id_token is kept", R"({"access_token":"at","id_token":"a.b.c","refresh_token":"rt","token_type":"Bearer"})",
       R"({"id_token":"a.b.c"})"},
  });
  expect_refusals<rec::TokenResponse>({
      {"id_token is required", R"({"access_token":"at"})", "missing field `id_token` at line 1 column 21"},
  });
  expect_writes<rec::OidcDiscovery>({
      {"the algorithm list defaults to empty; other members skipped",
       R"({"issuer":"https://id.example","authorization_endpoint":"https://id.example/a","token_endpoint":"https://id.example/t",)"
       R"("jwks_uri":"https://id.example/k","scopes_supported":["openid"]})",
       R"({"issuer":"https://id.example","authorization_endpoint":"https://id.example/a","token_endpoint":"https://id.example/t",)"
       R"("jwks_uri":"https://id.example/k","id_token_signing_alg_values_supported":[]})"},
  });
  expect_refusals<rec::OidcDiscovery>({
      {"a null algorithm list is not the default",
       R"({"issuer":"i","authorization_endpoint":"a","token_endpoint":"t","jwks_uri":"k","id_token_signing_alg_values_supported":null})",
       "invalid type: null, expected a sequence at line 1 column 123"},
      {"jwks_uri is required", R"({"issuer":"i","authorization_endpoint":"a","token_endpoint":"t"})",
       "missing field `jwks_uri` at line 1 column 64"},
  });
}

TEST(AuthRecords, SignInCookieAndPasswordBody) {
  expect_writes<rec::PkceState>({
      {"members in cookie order", R"({"exp":1767225600,"next":"/chat","verifier":"v","nonce":"n","state":"s"})",
       R"({"state":"s","nonce":"n","verifier":"v","next":"/chat","exp":1767225600})"},
  });
  expect_refusals<rec::PkceState>({
      {"all five members are required", R"({"state":"s","nonce":"n","verifier":"v","next":"/"})",
       "missing field `exp` at line 1 column 51"},
  });
  expect_writes<rec::PasswordLoginPayload>({
      {"every field defaults to empty", "{}", R"({"username":"","password":"","next":""})"},
      {"array form may stop early", R"(["op","pw"])", R"({"username":"op","password":"pw","next":""})"},
  });
  expect_refusals<rec::PasswordLoginPayload>({
      {"null is not the empty default", R"({"username":"op","password":null})",
       "invalid type: null, expected a string at line 1 column 32"},
      {"a field given twice", R"({"next":"/","next":"/x"})", "duplicate field `next` at line 1 column 18"},
  });
}

TEST(AuthRecords, PairingBodies) {
  expect_writes<rec::InitiatePayload>({
      {"client_name defaults to empty; extra keys dropped", R"({"verifier":"v","device":"x"})",
       R"({"client_name":"","verifier":"v"})"},
  });
  expect_refusals<rec::InitiatePayload>({
      {"verifier is required", R"({"client_name":"phone"})", "missing field `verifier` at line 1 column 23"},
  });
  expect_writes<rec::RevokePayload>({
      {"no token named", "{}", R"({"token":null})"},
      {"a null token is none", R"({"token":null})", R"({"token":null})"},
      {"a token", R"({"token":"dev-1"})", R"({"token":"dev-1"})"},
  });
  expect_refusals<rec::PollPayload>({
      {"pairing_id is required", R"({"verifier":"v"})", "missing field `pairing_id` at line 1 column 16"},
  });
}

// The type names that 422 replies carry for each body.
template <class T>
void expect_type_name(const char* name) {
  auto r = json::from_text<T>("0");
  ASSERT_FALSE(r.has_value()) << name;
  EXPECT_EQ(r.error().message, std::string("invalid type: integer `0`, expected struct ") + name);
}

TEST(AuthRecords, TypeNamesInErrors) {
  expect_type_name<rec::IdTokenClaims>("IdTokenClaims");
  expect_type_name<rec::Jwks>("Jwks");
  expect_type_name<rec::Jwk>("Jwk");
  expect_type_name<rec::JwtHeader>("JwtHeader");
  expect_type_name<rec::TokenResponse>("TokenResponse");
  expect_type_name<rec::OidcDiscovery>("OidcDiscovery");
  expect_type_name<rec::PkceState>("PkceState");
  expect_type_name<rec::PasswordLoginPayload>("PasswordLoginPayload");
  expect_type_name<rec::InitiatePayload>("InitiatePayload");
  expect_type_name<rec::PollPayload>("PollPayload");
  expect_type_name<rec::ApprovePayload>("ApprovePayload");
  expect_type_name<rec::DenyPayload>("DenyPayload");
  expect_type_name<rec::RevokePayload>("RevokePayload");
}

}  // namespace
