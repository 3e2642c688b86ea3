#include "records/broker.hpp"

#include <nlohmann/json.hpp>

#include "core/crypto/crypto.hpp"
#include "core/text/encoding.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

// The field tables: only this file instantiates the codec for them.
template <>
struct ombrel::json::Record<ombrel::records::Challenge> {
  using T = ombrel::records::Challenge;
  static constexpr std::string_view name = "Challenge";
  static constexpr bool deny_unknown_fields = true;
  static constexpr FieldInfo fields[] = {
      field<&T::version>("version"),
      field<&T::challenge>("challenge"),
      field<&T::timestamp>("timestamp"),
      field<&T::mac>("mac"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::Challenge);

template <>
struct ombrel::json::Record<ombrel::records::WireRequest> {
  using T = ombrel::records::WireRequest;
  static constexpr std::string_view name = "WireRequest";
  static constexpr bool deny_unknown_fields = true;
  static constexpr FieldInfo fields[] = {
      field<&T::version>("version"),       field<&T::request_id>("request_id"), field<&T::timestamp>("timestamp"),
      field<&T::identity>("identity"),     field<&T::principal>("principal"),   field<&T::capability>("capability"),
      field<&T::method>("method"),         field<&T::path>("path"),             field<&T::body_base64>("body_base64"),
      field<&T::mac>("mac"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::WireRequest);

template <>
struct ombrel::json::Record<ombrel::records::Frame> {
  using T = ombrel::records::Frame;
  static constexpr std::string_view name = "Frame";
  static constexpr bool deny_unknown_fields = true;
  static constexpr FieldInfo fields[] = {
      field<&T::version>("version"),   field<&T::request_id>("request_id"),
      field<&T::sequence>("sequence"), field<&T::type>("type"),
      field<&T::status>("status"),     field<&T::content_type>("content_type"),
      field<&T::payload_base64>("payload_base64"), field<&T::mac>("mac"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::Frame);

template <>
struct ombrel::json::Record<ombrel::records::VoiceEnvelope> {
  using T = ombrel::records::VoiceEnvelope;
  static constexpr std::string_view name = "VoiceEnvelope";
  static constexpr bool deny_unknown_fields = true;
  static constexpr FieldInfo fields[] = {
      field<&T::expires_at>("expires_at"),
      field<&T::body_base64>("body_base64"),
      field<&T::ticket>("ticket"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::VoiceEnvelope);

template <>
struct ombrel::json::Record<ombrel::records::VoiceToolRequest> {
  using T = ombrel::records::VoiceToolRequest;
  static constexpr std::string_view name = "VoiceToolRequest";
  static constexpr bool deny_unknown_fields = true;
  static constexpr FieldInfo fields[] = {
      field<&T::request_id>("request_id"),
      field<&T::op>("op"),
      field<&T::session_id>("session_id"),
      field<&T::agent_id>("agent_id"),
      field<&T::run_id>("run_id"),
      field<&T::name>("name"),
      field<&T::content>("content"),
      field<&T::offset>("offset"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::VoiceToolRequest);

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

std::string frame_mac_tuple(const Frame& f) {
  std::string out;
  out.reserve(f.payload_base64.size() + f.request_id.size() + f.type.size() +
              (f.content_type ? f.content_type->size() : 0) + 96);
  json::Writer w(out);
  w.begin_array();
  w.element();
  w.string(kBrokerResponseLabel);
  w.element();
  w.unsigned_integer(kBrokerProtocolVersion);
  w.element();
  w.string(f.request_id);
  w.element();
  w.unsigned_integer(f.sequence);
  w.element();
  w.string(f.type);
  w.element();
  if (f.status) {
    w.unsigned_integer(*f.status);
  } else {
    w.null();
  }
  w.element();
  if (f.content_type) {
    w.string(*f.content_type);
  } else {
    w.null();
  }
  w.element();
  w.string(f.payload_base64);
  w.end_array();
  return out;
}

std::string encode_voice_envelope(const VoiceEnvelope& e) { return json::dump(json::to_value(e)); }

std::string sign_broker_tuple(std::string_view key, std::string_view tuple) {
  return core::base64_encode(core::digest_bytes(core::hmac_sha256(key, tuple)));
}

std::string sign_broker_array(std::string_view key, const json::Value& array) {
  return sign_broker_tuple(key, json::dump(array));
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
