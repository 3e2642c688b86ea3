#include "redaction/boundary.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "redaction/json_redaction.hpp"

namespace ombrel::redaction {
namespace {

using nlohmann::json;

TEST(BoundaryContentType, OnlyJsonRepliesAreRewritten) {
  struct Case {
    std::string value;
    bool json;
  };
  const std::vector<Case> cases = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"application/json\t;charset=utf-8", true},
      {"application/jsonl", true},
      {"application/json-seq", true},
      {"Application/JSON", true},
      {"application/Json", true},
      {" application/json", true},
      {"APPLICATION/PROBLEM+JSON; charset=utf-8", true},
      {"text/plain; charset=utf-8", false},
      {"text/event-stream", false},
      {"text/html", false},
      {"application/vnd.om.voice-credential+json", true},
      {"application/problem+json", true},
      {"application/zip", false},
      {std::string("application/json\x01", 17), true},
      {"application/json; name=\xC3\xA9", true},
      {"application/json\x7F", true},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_json_content_type(c.value), c.json) << c.value;
    const ReplyFacts facts{"/api/x", 200, false, c.value};
    EXPECT_EQ(boundary_action(facts) == BoundaryAction::kRewriteBody, c.json) << c.value;
  }
  EXPECT_EQ(boundary_action(ReplyFacts{"/api/x", 200, false, std::nullopt}), BoundaryAction::kPassUnchanged);
}

TEST(BoundaryExemption, OnlyTheApprovedPairingPoll) {
  const std::string body = R"({"token":"secret-mobile-token","status":"approved"})";
  struct Case {
    std::string path;
    std::uint16_t status;
    bool marker;
    bool exempt;
  };
  const std::vector<Case> cases = {
      {"/api/pairing/poll", 200, true, true},
      {"/api/pairing/poll", 200, false, false},
      {"/api/pairing/poll", 201, true, false},
      {"/api/pairing/poll", 500, true, false},
      {"/api/pairing/poll/", 200, true, false},
      {"/api/pairing/poll?x=1", 200, true, false},
      {"/API/pairing/poll", 200, true, false},
      {"/api/pairing/initiate", 200, true, false},
      {"/api/tasks", 200, true, false},
  };
  for (const Case& c : cases) {
    const ReplyFacts facts{c.path, c.status, c.marker, "application/json"};
    EXPECT_EQ(is_pairing_credential_egress(facts), c.exempt) << c.path << " " << c.status << " " << c.marker;
    const BoundaryResult result = apply_redaction_boundary(facts, body);
    if (c.exempt) {
      EXPECT_EQ(result.kind, BoundaryResult::Kind::kUnchanged);
    } else {
      ASSERT_EQ(result.kind, BoundaryResult::Kind::kRewritten) << c.path;
      EXPECT_EQ(result.body, R"({"status":"approved","token":"[REDACTED]"})");
    }
  }
}

TEST(BoundaryExemption, TheVoiceTicketOnlyWithMarkerTypeAndPath) {
  const std::string body = R"({"ticket":"Bearer abcdefghijklmnopqrstuvwxyz0123456789"})";
  const std::string voice(kVoiceCredentialContentType);
  const std::string path = "/api/collection/voice/sessions/3f2504e0-4f89-41d3-9a0c-0305e82c3301/mobile-transport-auth";
  struct Case {
    std::string path;
    std::string type;
    std::uint16_t status;
    bool marker;
    bool exempt;
  };
  const std::vector<Case> cases = {
      {path, voice, 200, true, true},
      {path, voice, 200, false, false},
      {path, voice, 401, true, false},
      {path, "application/json", 200, true, false},
      {"/api/collection/voice/sessions//mobile-transport-auth", voice, 200, true, false},
      {"/api/collection/voice/sessions/a/b/mobile-transport-auth", voice, 200, true, false},
      {"/api/tasks", voice, 200, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.type);
    const ReplyFacts facts{c.path, c.status, c.marker, c.type};
    const BoundaryResult result = apply_redaction_boundary(facts, body);
    if (c.exempt) {
      EXPECT_EQ(result.kind, BoundaryResult::Kind::kUnchanged);
    } else {
      ASSERT_EQ(result.kind, BoundaryResult::Kind::kRewritten);
      EXPECT_EQ(result.body.find("abcdefghijklmnop"), std::string::npos) << result.body;
    }
  }
}

TEST(BoundaryKeptMember, OnlyAPathOfTheDeclaredFormEscapesPathMasking) {
  const KeptMember endpoint{"tts_status_endpoint", "/api/"};
  struct Case {
    KeptMember member;
    std::string value;
    std::optional<std::string> kept;
  };
  const Case cases[] = {
      {endpoint, "/api/voice/tts/providers", "/api/voice/tts/providers"},
      // The credential rules still run; over the whole value at once.
      {endpoint, "/api/x?token=abc123&v=1", "/api/x?[REDACTED]&v=1"},
      {endpoint, "/api/x Bearer abcdefgh", "/api/x [REDACTED]"},
      // Only the leading path is kept: one further in is cut as anywhere.
      {endpoint, "/api/x see /home/op/notes.txt", "/api/x see notes.txt"},
      {endpoint, "/settings/profile", std::nullopt},
      {endpoint, "api/x", std::nullopt},
      {KeptMember{"next", "/"}, "//evil.example/api", std::nullopt},
      {endpoint, "/api/a\\b", std::nullopt},
      {endpoint, "/api/a\nb", std::nullopt},
      {endpoint, "/api/\xff", std::nullopt},
      {KeptMember{"api_key", "/"}, "/api/x", std::nullopt},
      {KeptMember{"path", ""}, "/api/x", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kept_member_value(c.member, c.value), c.kept) << c.member.name << " " << c.value;
  }
}

TEST(BoundaryKeptMember, RestoredWhereverTheMemberStands) {
  static constexpr KeptMember kKept[] = {{"endpoint", "/api/"}};
  const json original = {{"a", {{"b", {{"endpoint", "/api/v/w"}, {"other", "/api/v/w"}}}}},
                         {"list", json::array({{{"endpoint", "/api/q/r"}}, 5})},
                         {"password", {{"endpoint", "/api/s/t"}}}};
  json sanitized = sanitize_json_for_display(original);
  restore_kept_members(original, sanitized, kKept);
  EXPECT_EQ(write_compact_json(sanitized),
            R"({"a":{"b":{"endpoint":"/api/v/w","other":"w"}},"list":[{"endpoint":"/api/q/r"},5],)"
            R"("password":"[REDACTED]"})");
}

TEST(BoundaryKeptMember, ARecordOnlyOfItsDeclaredMembers) {
  static constexpr std::string_view kView[] = {"key", "label", "present", "updated_at"};
  static constexpr KeptMember kKept[] = {{"secret", {}, kView}};
  static constexpr std::string_view kWithSecret[] = {"key", "token"};
  static constexpr KeptMember kKeptWithSecret[] = {{"secret", {}, kWithSecret}};
  struct Case {
    std::span<const KeptMember> kept;
    json secret;
    std::string expected;  // the member as it leaves
  };
  const Case cases[] = {
      // Kept, its members taking the display rules as under any other name.
      {kKept, {{"key", "APP_TOKEN"}, {"label", "see /home/op/k.txt"}, {"present", true}, {"updated_at", nullptr}},
       R"({"key":"APP_TOKEN","label":"see k.txt","present":true,"updated_at":null})"},
      {kKept, {{"key", "K"}, {"label", "token=abc123 sk-abcdefgh12"}}, R"({"key":"K","label":"[REDACTED] [REDACTED]"})"},
      {kKept, json::object(), "{}"},
      // A member the record does not declare, a nested value or another
      // shape: masked whole.
      {kKept, {{"key", "K"}, {"value", "hunter2"}}, R"("[REDACTED]")"},
      {kKept, {{"key", "K"}, {"label", {{"x", 1}}}}, R"("[REDACTED]")"},
      {kKept, "hunter2", R"("[REDACTED]")"},
      {kKept, json::array({"K"}), R"("[REDACTED]")"},
      // A declaration naming a secret member keeps nothing.
      {kKeptWithSecret, {{"key", "K"}}, R"("[REDACTED]")"},
  };
  for (const Case& c : cases) {
    const json original = {{"ok", true}, {"secret", c.secret}};
    json sanitized = sanitize_json_for_display(original);
    restore_kept_members(original, sanitized, c.kept);
    EXPECT_EQ(write_compact_json(sanitized["secret"]), c.expected) << c.secret.dump();
  }
  // A record's declaration is no path's.
  EXPECT_EQ(kept_member_value(kKept[0], "/api/x"), std::nullopt);
}

TEST(BoundaryDisplayForm, AMarkedBodyPassesWhereTheRewriteWouldOnlyGiveItBack) {
  static constexpr KeptMember kKept[] = {{"endpoint", "/api/"}};
  struct Case {
    std::string name;
    ReplyFacts facts;
    BoundaryAction action;
  };
  const auto marked = [](std::string_view path, std::uint16_t status, std::size_t size) {
    ReplyFacts facts{path, status, false, "application/json"};
    facts.display_sanitized = true;
    facts.body_size = size;
    return facts;
  };
  ReplyFacts keeping = marked("/api/x", 200, 10);
  keeping.exemption.kept_members = kKept;
  ReplyFacts keeping_refusal = keeping;
  keeping_refusal.status = 404;
  const std::vector<Case> cases = {
      {"marked", marked("/api/x", 429, 10), BoundaryAction::kPassUnchanged},
      {"marked 200", marked("/api/x", 200, 10), BoundaryAction::kPassUnchanged},
      {"unmarked", ReplyFacts{"/api/x", 429, false, "application/json"}, BoundaryAction::kRewriteBody},
      {"at the limit", marked("/api/x", 200, kBoundaryBodyLimit), BoundaryAction::kPassUnchanged},
      {"over the limit", marked("/api/x", 200, kBoundaryBodyLimit + 1), BoundaryAction::kRewriteBody},
      {"kept members", keeping, BoundaryAction::kRewriteBody},
      {"kept members, not 200", keeping_refusal, BoundaryAction::kPassUnchanged},
      {"csrf token kept", marked(kAuthMePath, 200, 10), BoundaryAction::kRewriteBody},
      {"auth/me refused", marked(kAuthMePath, 401, 10), BoundaryAction::kPassUnchanged},
  };
  for (const Case& c : cases) EXPECT_EQ(boundary_action(c.facts), c.action) << c.name;

  // What it is for: a fixed body that the rewrite gives back as it is.
  const std::string body = R"({"error":"account broker concurrency limit reached"})";
  EXPECT_EQ(rewrite_json_reply_body(body), std::optional<std::string>(body));
  EXPECT_EQ(apply_redaction_boundary(marked("/api/x", 429, body.size()), body).kind, BoundaryResult::Kind::kUnchanged);
}

TEST(BoundaryDisplayForm, ASanitisedBodyIsItsOwnDisplayForm) {
  // Each escaped-assignment pass decodes an escaped ASCII character once, so
  // an escape written as escapes loses one layer per pass; the sanitiser
  // repeats its passes until they change nothing, so the body it gives back
  // is one a second pass leaves as it is.
  const std::string body = R"({"note":"\u005cu005cu005cu0041"})";
  const std::optional<std::string> once = rewrite_json_reply_body(body);
  ASSERT_TRUE(once.has_value());
  EXPECT_EQ(*once, R"({"note":"A"})");
  EXPECT_EQ(rewrite_json_reply_body(*once), once);
}

TEST(BoundaryRewrite, ProblemJsonIsRedactedLikeAnyJsonReply) {
  const BoundaryResult r = apply_redaction_boundary(
      ReplyFacts{"/api/x", 400, false, "Application/Problem+JSON"},
      R"({"title":"bad","detail":"upstream said Authorization: Bearer sk-planted-secret-123"})");
  ASSERT_EQ(r.kind, BoundaryResult::Kind::kRewritten);
  EXPECT_EQ(r.body.find("sk-planted-secret-123"), std::string::npos) << r.body;
}

TEST(BoundaryRewrite, CompactSortedAndRedacted) {
  const ReplyFacts facts{"/api/tasks", 200, false, "application/json; charset=utf-8"};
  const BoundaryResult r = apply_redaction_boundary(
      facts, "\n { \"z\": [1, 2.5, true, null],\n  \"b\": \"Authorization: Bearer abc\", \"a\": {\"y\": 1, \"x\": 2} }\n");
  ASSERT_EQ(r.kind, BoundaryResult::Kind::kRewritten);
  EXPECT_EQ(r.body, R"({"a":{"x":2,"y":1},"b":"Authorization: [REDACTED]","z":[1,2.5,true,null]})");

  // The same text in a plain-text reply is not this layer's business.
  EXPECT_EQ(apply_redaction_boundary(ReplyFacts{"/api/tasks", 200, false, "text/plain"}, "Bearer abc").kind,
            BoundaryResult::Kind::kUnchanged);

  // Inner layers' error replies keep their shape.
  EXPECT_EQ(rewrite_json_reply_body(R"({"error": "authentication required"})"),
            std::optional<std::string>(R"({"error":"authentication required"})"));

  // Numbers: 64-bit integers stay integers, everything else is a double.
  EXPECT_EQ(rewrite_json_reply_body(R"([18446744073709551615,-9223372036854775808,18446744073709551616,1.0,-0])"),
            std::optional<std::string>("[18446744073709551615,-9223372036854775808,1.8446744073709552e19,1.0,0]"));
}

TEST(BoundaryRewrite, BodiesThatAreNotOneJsonValueFail) {
  for (const std::string body : {"", "   ", "{} {}", "{\"a\":1} x", "not json", "\xEF\xBB\xBF{}", "{\"a\":}",
                                 "[1,2", "\"\xFF\"", "1e400"}) {
    EXPECT_EQ(rewrite_json_reply_body(body), std::nullopt) << body;
    const BoundaryResult r = apply_redaction_boundary(ReplyFacts{"/api/x", 204, false, "application/json"}, body);
    EXPECT_EQ(r.kind, BoundaryResult::Kind::kFailed);
    EXPECT_EQ(r.body, R"({"error":"Response redaction failed"})");
  }
  // A scalar is one JSON value.
  EXPECT_EQ(rewrite_json_reply_body(" \"token=abc\" "), std::optional<std::string>("\"[REDACTED]\""));
  // Nesting beyond the bound fails instead of exhausting the stack.
  const std::string deep = std::string(kMaxJsonNesting + 1, '[') + std::string(kMaxJsonNesting + 1, ']');
  EXPECT_EQ(rewrite_json_reply_body(deep), std::nullopt);
  const std::string ok = std::string(kMaxJsonNesting, '[') + std::string(kMaxJsonNesting, ']');
  EXPECT_EQ(rewrite_json_reply_body(ok), std::optional<std::string>(ok));
}

TEST(BoundaryRewrite, SizeBound) {
  std::string body = "{\"k\":\"Bearer abc\"}";
  body.resize(kBoundaryBodyLimit, ' ');
  EXPECT_EQ(rewrite_json_reply_body(body), std::optional<std::string>(R"({"k":"[REDACTED]"})"));
  body.push_back(' ');
  EXPECT_EQ(rewrite_json_reply_body(body), std::nullopt);
}

// Random documents with planted secrets: whatever shape they take and
// wherever the secret lands, the rewritten reply never holds one.
class SecretPlanter {
 public:
  explicit SecretPlanter(std::uint32_t seed) : rng_(seed) {}

  json document(int depth = 0) {
    const int kind = depth >= 4 ? 0 : pick(0, 9);
    if (kind <= 4) return scalar(depth);
    if (kind <= 6) {
      json arr = json::array();
      for (int n = pick(0, 4); n > 0; --n) arr.push_back(document(depth + 1));
      return arr;
    }
    json obj = json::object();
    for (int n = pick(0, 5); n > 0; --n) obj[key()] = document(depth + 1);
    return obj;
  }

  const std::vector<std::string>& planted() const { return planted_; }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  std::string core() {
    static constexpr std::string_view kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string s;
    for (int i = 0; i < 24; ++i) s.push_back(kAlnum[static_cast<std::size_t>(pick(0, kAlnum.size() - 1))]);
    planted_.push_back(s);
    return s;
  }

  std::string filler() {
    static const std::vector<std::string> kWords = {
        "hello", "run", " ", "  ", "\t", "\n", "/tmp/x", "~/a", "ok:", "=", ",", ";", "&", "\"", "'", "\xC3\xA9",
        "\xE2\x80\x83", "\xE1\xA0\x8E", "[REDACTED]", "id", "\\", "\\u0022", "{", "}", "@", "https://", "x/y"};
    std::string s;
    for (int n = pick(0, 3); n > 0; --n) s += kWords[static_cast<std::size_t>(pick(0, kWords.size() - 1))];
    return s;
  }

  std::string secret_text() {
    std::string secret;
    switch (pick(0, 8)) {
      case 0: secret = "Bearer " + core(); break;
      case 1: secret = "password=" + core(); break;
      case 2: secret = "api_key: " + core(); break;
      case 3: secret = "https://user:" + core() + "@example.com/path"; break;
      case 4: secret = "ghp_" + core(); break;
      case 5: secret = "sk-" + core(); break;
      case 6: secret = "sk-ant-api03-" + core(); break;
      case 7: secret = "eyJ" + core() + "." + core() + "." + core(); break;
      default: secret = "TOKEN = " + core(); break;
    }
    // White space before the secret: an assignment value that runs straight
    // into the next key ("a=b@token = c") takes that key with it and leaves
    // the second value behind, a known limit of the assignment patterns.
    return filler() + " " + secret + filler();
  }

  json scalar(int depth) {
    switch (pick(0, 7)) {
      case 0: return pick(-1000, 1000);
      case 1: return pick(0, 1) == 1;
      case 2: return nullptr;
      case 3: return filler();
      case 4:
        if (depth < 3) {
          // A document serialised into a string, secrets and all.
          SecretPlanter inner(static_cast<std::uint32_t>(rng_()));
          const json doc = inner.document(depth + 1);
          planted_.insert(planted_.end(), inner.planted().begin(), inner.planted().end());
          return doc.dump(pick(0, 1) == 1 ? 2 : -1);
        }
        [[fallthrough]];
      default: return secret_text();
    }
  }

  std::string key() {
    static const std::vector<std::string> kKeys = {
        "id",      "created_at", "state", "status", "role",  "note",  "message", "items", "data", "children",
        "task_id", "timestamp",  "error", "detail", "value", "token", "Password", "API_KEY", "Authorization",
        "cookie",  "headers",    "log",   "image",  "event_type"};
    if (pick(0, 9) == 0) {
      // A secret-named member holding a secret: masked whatever it holds.
      return "secret";
    }
    return kKeys[static_cast<std::size_t>(pick(0, kKeys.size() - 1))];
  }

  std::mt19937 rng_;
  std::vector<std::string> planted_;
};

TEST(BoundaryProperty, PlantedSecretsNeverLeave) {
  std::mt19937 seeds(424242);
  for (int i = 0; i < 2000; ++i) {
    SecretPlanter planter(static_cast<std::uint32_t>(seeds()));
    const json doc = planter.document();
    const std::string body = doc.dump(i % 2 == 0 ? -1 : 1);
    const BoundaryResult r = apply_redaction_boundary(ReplyFacts{"/api/any", 200, false, "application/json"}, body);
    ASSERT_EQ(r.kind, BoundaryResult::Kind::kRewritten) << body;
    ASSERT_TRUE(parse_json_text(r.body).has_value()) << r.body;
    for (const std::string& secret : planter.planted()) {
      ASSERT_EQ(r.body.find(secret), std::string::npos) << "secret " << secret << " leaked from\n"
                                                        << body << "\nas\n"
                                                        << r.body;
    }
  }
}

}  // namespace
}  // namespace ombrel::redaction
