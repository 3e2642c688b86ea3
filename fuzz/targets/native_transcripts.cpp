// The agent platform's own sessions as the native readers take them: the
// input is a transcript file's text, and the same document's scalar members
// stand for the text columns of a state.db session row and, for each
// message object, of a message row. Beyond "no crash" it checks that
// - every chat message converted from a transcript belongs to the session
//   and holds valid UTF-8 text, at a time with a nanosecond part below a
//   second;
// - the text redaction shared by the native readers never lets a credential
//   planted after the input out.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/text/text.hpp"
#include "fuzz_check.hpp"
#include "json/codec.hpp"
#include "tovrin/native/native_messages.hpp"
#include "tovrin/native/native_records.hpp"
#include "tovrin/native_text.hpp"

namespace {

using namespace ombrel;
using tovrin::NativeDoc;

constexpr std::string_view kSessionId = "20260101_120000_abcdef";

// The row a state.db table would give for an object of scalars: text,
// integers, reals and NULL columns.
tovrin::StateDbRow row_of(const NativeDoc& object) {
  tovrin::StateDbRow row;
  for (const auto& [key, value] : object.items()) {
    if (value.is_string()) row[key] = value.get<std::string>();
    else if (value.is_number_integer()) row[key] = value.get<std::int64_t>();
    else if (value.is_number_float()) row[key] = value.get<double>();
    else if (value.is_null()) row[key] = std::monostate{};
    else row[key] = value.dump();
  }
  return row;
}

void check_messages(const NativeDoc& transcript) {
  const core::DateTime fallback{std::chrono::sys_seconds(std::chrono::seconds(1'800'000'000)), 0};
  for (const records::Message& message : tovrin::convert_native_messages(transcript, kSessionId, fallback)) {
    FUZZ_CHECK(message.session_id == kSessionId);
    FUZZ_CHECK(core::is_valid_utf8(message.content));
    FUZZ_CHECK(message.created_at.nanos < 1'000'000'000);
  }
  (void)tovrin::native_transcript_stats(transcript, kSessionId, fallback);
  (void)tovrin::latest_message_time(transcript);
}

}  // namespace

OMBREL_FUZZ_TARGET {
  const std::string_view text = fuzz::as_text(data, size);

  if (auto doc = json::parse_ordered(text)) {
    check_messages(*doc);
    if (doc->is_object()) {
      (void)tovrin::native_metadata_from_row(row_of(*doc));
      NativeDoc from_rows = NativeDoc::object();
      from_rows["messages"] = NativeDoc::array();
      if (auto messages = doc->find("messages"); messages != doc->end() && messages->is_array()) {
        for (const NativeDoc& element : *messages) {
          if (element.is_object()) from_rows["messages"].push_back(tovrin::native_message_object(row_of(element)));
          (void)tovrin::native_message_timestamp(element);
        }
      }
      check_messages(from_rows);
    }
  }
  (void)tovrin::reasoning_text_from_json(text);
  FUZZ_CHECK(core::is_valid_utf8(tovrin::sanitize_native_text(text)) || !core::is_valid_utf8(text));

  const std::string token = fuzz::planted_token(text);
  const std::string planted = std::string(text) + "\nAuthorization: Bearer " + token + "\n";
  FUZZ_CHECK(tovrin::redact_secrets_in_text(planted).find(token) == std::string::npos);
  return 0;
}
