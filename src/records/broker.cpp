#include "records/broker.hpp"

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "json/writer.hpp"

namespace ombrel::records {

json::Value challenge_mac_array(const Challenge& c) {
  return json::Value::array({std::string(kBrokerChallengeLabel), kBrokerProtocolVersion, c.challenge, c.timestamp});
}

json::Value wire_request_mac_array(const WireRequest& r, std::string_view challenge) {
  return json::Value::array({
      std::string(kBrokerRequestLabel),
      std::string(challenge),
      kBrokerProtocolVersion,
      r.request_id,
      r.timestamp,
      r.identity,
      r.principal,
      r.capability,
      r.method,
      r.path,
      r.body_base64,
  });
}

std::string sign_broker_array(std::string_view key, const json::Value& array) {
  const auto digest = core::hmac_sha256(key, json::dump(array));
  return core::base64_encode(core::digest_bytes(digest));
}

WireRequest build_wire_request(std::string_view transport_key, std::string_view challenge,
                               const WireRequestParts& parts, std::int64_t unix_seconds) {
  WireRequest r;
  r.version = kBrokerProtocolVersion;
  r.request_id = core::uuid_v4();
  r.timestamp = unix_seconds < 0 ? 0 : unix_seconds;
  r.identity = parts.identity;
  r.principal = parts.principal;
  r.capability = parts.capability;
  r.method = parts.method;
  r.path = parts.path;
  r.body_base64 = core::base64_encode(parts.body);
  r.mac = sign_broker_array(transport_key, wire_request_mac_array(r, challenge));
  return r;
}

}  // namespace ombrel::records
