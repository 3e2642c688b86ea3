#pragma once

// The agent platform's job schedule (one of three shapes) and the small fixed
// choices that request bodies carry: approval decisions, MCP operations and
// speech providers, with the bodies of their own that carry them here.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "json/codec.hpp"
#include "json/held_value.hpp"
#include "json/record.hpp"

namespace ombrel::records {

// ---------------------------------------------------------------------------
// Schedules in the agent platform's job files. Each shape must be a JSON
// object; the array form that records otherwise accept would make a bare
// list look like a schedule.

struct TovrinCronSchedule {
  std::string expr;  // kept as given
};

struct TovrinIntervalSchedule {
  std::uint32_t minutes = 0;
};

// Any other value (null, a string, an object of neither shape, ...), kept as
// the file holds it: a schedule the service does not model must not make the
// whole job file unreadable.
struct TovrinOtherSchedule {
  json::HeldValue value;
};

// Tried in this order: an object with a valid `expr` is a cron schedule even
// when it also holds `minutes`; whatever fits neither is kept as it is.
struct TovrinSchedule : std::variant<TovrinCronSchedule, TovrinIntervalSchedule, TovrinOtherSchedule> {
  using variant::variant;
};

// ---------------------------------------------------------------------------
// Choices read from request bodies. Spellings are exact; there are no aliases.

enum class ApprovalDecision : std::uint8_t { approve, deny };
enum class McpOperation : std::uint8_t { install, enable, disable, reauth };
enum class TtsProvider : std::uint8_t { openai, google, lemonfox, kitten };

// Body of POST /api/tovrin/approvals/resolve. Refuses unknown keys.
struct TovrinApprovalDecisionPayload {
  std::string approval_id;
  std::string profile;
  std::string session_id;
  std::string run_id;
  ApprovalDecision decision = ApprovalDecision::deny;
};

// Body of POST /api/voice/tts.
struct TtsRequest {
  std::string text;
  TtsProvider provider = TtsProvider::openai;
  std::optional<std::string> voice;
  std::optional<std::string> format;
  std::optional<float> speed;
  std::optional<std::string> language;  // used by the google provider only
};

}  // namespace ombrel::records

namespace ombrel::json {

namespace detail {
// A record that must be given as a JSON object (no array form).
template <class T>
struct ObjectOnlyRecordCodec {
  static constexpr RecordInfo kInfo{Record<T>::name, std::span<const FieldInfo>(Record<T>::fields), false};
  static std::string expected() { return std::string("struct ").append(Record<T>::name); }

  static void read(Reader& r, T& out) {
    if (r.peek() != '{') r.invalid_type(expected());
    read_record(r, kInfo, &out);
  }
  static void from_value(const Value& v, T& out) {
    if (!is_object(v)) throw_data(msg::invalid_type(msg::given_value(v), expected()));
    record_from_value(v, kInfo, &out);
  }
  static void write(Writer& w, const T& v) { write_record(w, kInfo, &v); }
  static void to_value(const T& v, Value& out) { record_to_value(kInfo, &v, out); }
};
}  // namespace detail

template <>
struct Codec<records::TovrinOtherSchedule> {
  static void read(Reader& r, records::TovrinOtherSchedule& out) { Codec<Value>::read(r, out.value); }
  static void from_value(const Value& v, records::TovrinOtherSchedule& out) { Codec<Value>::from_value(v, out.value); }
  static void write(Writer& w, const records::TovrinOtherSchedule& v) { Codec<Value>::write(w, v.value); }
  static void to_value(const records::TovrinOtherSchedule& v, Value& out) { Codec<Value>::to_value(v.value, out); }
};

template <>
struct Untagged<records::TovrinSchedule> {
  static constexpr std::string_view name = "TovrinSchedule";
};

template <>
struct Choice<records::ApprovalDecision> {
  static constexpr Spelling<records::ApprovalDecision> spellings[] = {
      {records::ApprovalDecision::approve, "approve"},
      {records::ApprovalDecision::deny, "deny"},
  };
};

template <>
struct Choice<records::McpOperation> {
  static constexpr Spelling<records::McpOperation> spellings[] = {
      {records::McpOperation::install, "install"},
      {records::McpOperation::enable, "enable"},
      {records::McpOperation::disable, "disable"},
      {records::McpOperation::reauth, "reauth"},
  };
};

template <>
struct Choice<records::TtsProvider> {
  static constexpr Spelling<records::TtsProvider> spellings[] = {
      {records::TtsProvider::openai, "openai"},
      {records::TtsProvider::google, "google"},
      {records::TtsProvider::lemonfox, "lemonfox"},
      {records::TtsProvider::kitten, "kitten"},
  };
};

}  // namespace ombrel::json

OMBREL_JSON_DECLARE_CODEC(ombrel::records::TovrinCronSchedule);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::TovrinIntervalSchedule);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::TovrinApprovalDecisionPayload);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::TtsRequest);
