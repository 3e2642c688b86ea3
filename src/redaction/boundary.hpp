#pragma once

// The decisions of the reply redaction boundary, free of any HTTP framework:
// which replies it rewrites, and what a rewritten JSON body becomes. The
// middleware around it only reads the facts off the reply, collects the body
// when told to, and writes the outcome back.
//
// Every JSON reply (application/json or any "+json" type such as
// application/problem+json, compared without regard to case: the body
// reader's own test) is parsed, passed through `sanitize_json_for_display`
// and written again compactly with object members in byte order. Two
// replies pass unchanged, each only with the credential marker and status
// 200, since each hands a freshly issued credential to its device: the
// answer of "/api/pairing/poll", and the voice transport ticket
// (kVoiceCredentialContentType) of
// "/api/collection/voice/sessions/:id/mobile-transport-auth". Anything that cannot be
// rewritten (too large, unreadable, not exactly one JSON value) becomes the
// failure reply: status 500, {"error":"Response redaction failed"}.
//
// One member is kept as it is: the "csrf_token" of the status 200 answer of
// "/api/auth/me", when it has the token's exact form (43 base64url
// characters). It is a random HMAC, which now and then happens to look like
// a vendor key to the text rules; mangled, it would lock that session out of
// every state-changing request.
//
// A route may declare more of the same on itself (BoundaryExemption, carried
// in its http::RouteTraits): its whole status 200 reply, for a value the
// route has already redacted and that the display rules would only damage;
// or named string members, wherever they stand in its status 200 reply,
// whose value is one of this service's own paths (KeptMember): the display
// rules would cut such a path to its last segment; or named members that
// hold a record of the route's own, whose name alone the display rules would
// mask whole (a secret's catalogue view, named "secret", holds no value).
//
// A reply whose body is known to be its own display form (a fixed text that
// the sanitiser gives back unchanged, such as the account gate's refusals;
// each such text is tested to be one) says so, and passes unchanged where
// the rewrite would give that same text: only a body over the rewrite's
// limit, and a reply that would keep members of its own, still take it. The
// mark is for fixed texts only: sanitising is not idempotent in general (an
// escape that decodes to another escape decodes once per pass), so a body
// sanitised once by its producer still takes the rewrite.
//
// Non-JSON replies are not looked at: server-sent events, HTML, files and
// WebSocket upgrades are redacted by whatever produces them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace ombrel::redaction {

inline constexpr std::size_t kBoundaryBodyLimit = 67'108'864;
inline constexpr std::string_view kPairingPollPath = "/api/pairing/poll";
inline constexpr std::string_view kAuthMePath = "/api/auth/me";
inline constexpr std::string_view kVoiceCredentialContentType = "application/vnd.om.voice-credential+json";
inline constexpr std::uint16_t kBoundaryFailureStatus = 500;
inline constexpr std::string_view kBoundaryFailureContentType = "application/json";
inline constexpr std::string_view kBoundaryFailureBody = R"({"error":"Response redaction failed"})";

// A member the boundary keeps, in one of two forms.
//
// A path: a string member that keeps a path of this service as the route
// wrote it. Only a value that begins with `value_prefix` (itself beginning
// with one "/") is kept, and not all of it is kept as written: the credential
// rules still run over the whole value, and any path after the value's first
// white space is still cut to its last segment. A member whose name the
// sanitiser masks as a secret is never kept; neither is a value with a
// control character or a backslash, nor one that begins with "//" (a host,
// not a path).
//
// A record (`record_members` not empty): a member whose name the sanitiser
// masks whole, holding an object of the route's own record. It is kept as an
// object whose members take the display rules as they would under any other
// name; only an object whose members are all among `record_members`, each a
// string, a boolean, a number or null, is kept, and only when no name in
// `record_members` is itself one the sanitiser masks. So a record that grows
// a member holding a credential is masked whole again until it is declared.
//
// Every other value of the member takes the display rules.
struct KeptMember {
  std::string_view name;
  std::string_view value_prefix;
  std::span<const std::string_view> record_members{};
};

// What a route declares that the boundary leaves as the route made it.
struct BoundaryExemption {
  // The whole status 200 reply passes unchanged.
  bool whole_reply = false;
  // Kept members of a status 200 JSON reply, at any depth.
  std::span<const KeptMember> kept_members{};
};

// The kept form of `value` as a value of `member`, or nothing when the value
// is not of the member's form (see KeptMember).
std::optional<std::string> kept_member_value(const KeptMember& member, std::string_view value);

// In `sanitized`, the display-sanitised form of `original`, every kept
// member's value (at any depth) put back in its kept form. Members inside a
// string holding embedded JSON are not looked at.
void restore_kept_members(const nlohmann::json& original, nlohmann::json& sanitized,
                          std::span<const KeptMember> kept);

// What the boundary needs to know about one exchange.
struct ReplyFacts {
  // The request's URI path without the query, as received.
  std::string_view request_path;
  std::uint16_t status = 200;
  // Whether the reply carried the pairing-credential marker (the middleware
  // removes the marker from every reply, whatever is decided here).
  bool credential_egress_marker = false;
  // The first Content-Type header value, if the reply has one.
  std::optional<std::string_view> content_type;
  // Declared by the route that answered.
  BoundaryExemption exemption{};
  // The body is its own display form (http::Reply's display_sanitized), and
  // its size in bytes.
  bool display_sanitized = false;
  std::size_t body_size = 0;
};

// A Content-Type value the boundary treats as JSON: json::is_json_content_type
// (the body reader's test), or any value whose media type begins with
// "application/json" in any letter case.
bool is_json_content_type(std::string_view value);

// The credential replies that pass unchanged (see above).
bool is_pairing_credential_egress(const ReplyFacts& facts);

enum class BoundaryAction {
  kPassUnchanged,  // send as is, body streaming through
  kRewriteBody,    // collect the body (at most kBoundaryBodyLimit) and rewrite it
};
BoundaryAction boundary_action(const ReplyFacts& facts);

// The rewritten body of a JSON reply, or nothing when the failure reply must
// be sent instead (more than kBoundaryBodyLimit bytes, not one JSON value,
// empty).
std::optional<std::string> rewrite_json_reply_body(std::string_view body);

// Everything together, for a reply whose body is already in memory.
struct BoundaryResult {
  enum class Kind { kUnchanged, kRewritten, kFailed };
  Kind kind = Kind::kUnchanged;
  // The new body for kRewritten; kBoundaryFailureBody for kFailed.
  std::string body;
};
BoundaryResult apply_redaction_boundary(const ReplyFacts& facts, std::string_view body);

}  // namespace ombrel::redaction
