// The reply boundary against a plain reference of what it must send: parse
// the body into a value, sanitise the value, write it compactly; for the
// session answer, parse that once more and put the token back when it has
// the token's form. The boundary gets there in one pass over the body, so
// both are run over real replies (as their handlers write them, members in
// declaration order), the fuzz target's inputs and the token's edge cases,
// and must agree byte for byte and in the redaction counters.

#include "redaction/boundary.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "redaction/json_redaction.hpp"
#include "redaction/registry.hpp"
#include "support/test_paths.hpp"

namespace ombrel::redaction {
namespace {

using nlohmann::json;

bool has_token_form(const std::string& s) {
  if (s.size() != 43) return false;
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// What the boundary sends for a JSON reply it rewrites, the long way round.
BoundaryResult reference_boundary(const ReplyFacts& facts, std::string_view body) {
  const BoundaryResult failed{BoundaryResult::Kind::kFailed, std::string(kBoundaryFailureBody)};
  if (body.size() > kBoundaryBodyLimit) return failed;
  const std::optional<json> value = parse_json_text(body);
  if (!value) return failed;
  std::string rewritten = write_compact_json(sanitize_json_for_display(*value));
  if (facts.status == 200 && facts.request_path == kAuthMePath && value->is_object()) {
    const auto member = value->find("csrf_token");
    if (member != value->end() && member->is_string() && has_token_form(member->get_ref<const std::string&>())) {
      json after = *parse_json_text(rewritten);
      after["csrf_token"] = *member;
      rewritten = write_compact_json(after);
    }
  }
  return {BoundaryResult::Kind::kRewritten, std::move(rewritten)};
}

using CounterDelta = std::array<std::uint64_t, 5>;

template <class Run>
CounterDelta counted(Run&& run) {
  const RedactionCounters before = RedactionRegistry::global().counters();
  run();
  const RedactionCounters after = RedactionRegistry::global().counters();
  return {after.redaction_calls_total - before.redaction_calls_total,
          after.redaction_failures_total - before.redaction_failures_total,
          after.redaction_matches_total - before.redaction_matches_total, after.input_bytes - before.input_bytes,
          after.output_bytes - before.output_bytes};
}

ReplyFacts json_reply(std::string_view path, std::uint16_t status, std::size_t size) {
  ReplyFacts facts;
  facts.request_path = path;
  facts.status = status;
  facts.content_type = "application/json";
  facts.body_size = size;
  return facts;
}

// The boundary and the reference agree on `body` as the answer of each path
// and status that decides anything. The redaction calls are those of the
// plain rewrite of the same body, the kept token's included: it is still
// sanitised before it is put back. (The reference counts differently where
// the rewrite has read part of a body it then refuses, or a name that a
// later one of the same object replaces.)
void expect_same_as_reference(const std::string& body, const std::string& label) {
  struct Exchange {
    std::string_view path;
    std::uint16_t status;
  };
  const CounterDelta plain_counts = counted([&] { (void)rewrite_json_reply_body(body); });
  for (const Exchange& e : {Exchange{kAuthMePath, 200}, Exchange{kAuthMePath, 401}, Exchange{"/api/sessions", 200}}) {
    const ReplyFacts facts = json_reply(e.path, e.status, body.size());
    BoundaryResult got;
    const CounterDelta got_counts = counted([&] { got = apply_redaction_boundary(facts, body); });
    const BoundaryResult want = reference_boundary(facts, body);
    ASSERT_EQ(got.kind, want.kind) << label << " " << e.path << " " << e.status;
    ASSERT_EQ(got.body, want.body) << label << " " << e.path << " " << e.status;
    ASSERT_EQ(got_counts, plain_counts) << label << " " << e.path << " " << e.status;
  }
}

std::vector<std::filesystem::path> files_in(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  return files;
}

std::string read_whole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(BoundaryCorpus, RepliesMatchTheReference) {
  const std::filesystem::path folder = std::filesystem::path(test::source_dir()) / "tests/redaction/replies";
  const auto replies = files_in(folder);
  ASSERT_GE(replies.size(), 5u);
  for (const auto& file : replies) {
    const std::string body = read_whole(file);
    ASSERT_FALSE(body.empty()) << file;
    expect_same_as_reference(body, file.filename().string());
  }
  // The listing as its handler writes it is not yet in display form, so the
  // comparison above is over a real rewrite, not a copy.
  const std::string agents = read_whole(folder / "agents.json");
  EXPECT_NE(apply_redaction_boundary(json_reply("/api/agents", 200, agents.size()), agents).body, agents);
}

TEST(BoundaryCorpus, FuzzInputsMatchTheReference) {
  const auto inputs = files_in(std::filesystem::path(test::source_dir()) / "fuzz/corpus/redaction_json");
  ASSERT_GT(inputs.size(), 100u);
  for (const auto& file : inputs) expect_same_as_reference(read_whole(file), file.filename().string());
}

// The session answer keeps its token only where and as the reference does.
TEST(BoundaryCorpus, SessionTokenEdgeCases) {
  // 43 base64url characters that the key rules take for an OpenAI key.
  const std::string key_like = "sk-" + std::string(40, 'A');
  const std::string shorter = key_like.substr(0, 42);
  const std::string escaped = "\\u0073k-" + std::string(40, 'A');
  const std::vector<std::string> bodies = {
      R"({"csrf_token":")" + key_like + R"(","name":"Operator"})",
      R"({"name":"Operator","csrf_token":")" + escaped + R"("})",
      R"({"csrf_token":")" + shorter + R"("})",
      R"({"csrf_token":")" + key_like + R"(x"})",
      R"({"csrf_token":")" + key_like + R"(","csrf_token":"token=abc"})",
      R"({"csrf_token":"token=abc","csrf_token":")" + key_like + R"("})",
      R"({"csrf_token":42,"token":")" + key_like + R"("})",
      R"({"session":{"csrf_token":")" + key_like + R"("}})",
      R"([{"csrf_token":")" + key_like + R"("}])",
      R"( { "csrf_token" : ")" + key_like + R"(" } )",
      R"({"csrf_token":")" + key_like + R"(")",
  };
  for (const std::string& body : bodies) expect_same_as_reference(body, body);

  // The reference itself, held to what it is for.
  const std::string first = bodies[0];
  EXPECT_EQ(apply_redaction_boundary(json_reply(kAuthMePath, 200, first.size()), first).body,
            R"({"csrf_token":")" + key_like + R"(","name":"Operator"})");
  EXPECT_EQ(apply_redaction_boundary(json_reply("/api/sessions", 200, first.size()), first).body,
            R"({"csrf_token":"[REDACTED]","name":"Operator"})");
  EXPECT_EQ(apply_redaction_boundary(json_reply(kAuthMePath, 200, bodies[1].size()), bodies[1]).body,
            R"({"csrf_token":")" + key_like + R"(","name":"Operator"})");
}

}  // namespace
}  // namespace ombrel::redaction
