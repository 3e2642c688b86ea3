// The signed messages of the broker exchange: golden MACs computed by an
// independent implementation, the receivers' decoding rules, freshness,
// nonces, tampering and the response frames, over real socket pairs.

#include "brokers/protocol.hpp"

#include <boost/asio/read.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crypto/crypto.hpp"
#include "core/text/encoding.hpp"
#include "json/writer.hpp"
#include "support/test_paths.hpp"
#include "wire_fixture.hpp"

namespace ombrel::brokers {
namespace {

namespace asio = boost::asio;
using namespace test_wire;
using json::Value;

const records::WireRequestParts kParts{"acct-1", "user:ana", "account.notes.read", "GET", "/api/notes", ""};

std::string b64_of(std::size_t n, char fill = 'n') { return core::base64_encode(std::string(n, fill)); }

records::Challenge signed_challenge(std::string text, std::int64_t timestamp) {
  records::Challenge c{records::kBrokerProtocolVersion, std::move(text), timestamp, ""};
  c.mac = records::sign_broker_array(kKey, records::challenge_mac_array(c));
  return c;
}

records::Frame signed_frame(std::string request_id, std::uint64_t sequence, std::string type,
                            std::optional<std::uint16_t> status = std::nullopt,
                            std::optional<std::string> content_type = std::nullopt, std::string payload = "") {
  records::Frame f{records::kBrokerProtocolVersion, std::move(request_id), sequence, std::move(type), status,
                   std::move(content_type), core::base64_encode(payload), ""};
  f.mac = records::sign_broker_tuple(kKey, records::frame_mac_tuple(f));
  return f;
}

std::string verdict(const core::Result<void>& r) { return r ? "" : r.error().message; }
template <class T>
std::string verdict(const core::Result<T>& r) {
  return r ? "" : r.error().message;
}

// The same members as an array in table order.
std::string as_array(const std::string& object_text) {
  auto members = json::parse_ordered(object_text);
  EXPECT_TRUE(members.has_value());
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (auto& [key, value] : members->items()) items.push_back(value);
  return json::dump(items);
}

std::string with_version(std::string text, std::string_view version) {
  const std::string from = R"({"version":2,)";
  EXPECT_EQ(text.rfind(from, 0), 0u);
  return text.replace(0, from.size(), R"({"version":)" + std::string(version) + ",");
}

struct DecodeCase {
  std::string name;
  std::string body;
  std::string expected;  // "" when accepted
};

// The decoding rules every receiver applies, with its own texts.
std::vector<DecodeCase> decode_cases(const std::string& good, const std::string& decode_error,
                                     const std::string& version_error) {
  std::string extra = good;
  extra.insert(extra.size() - 1, R"(,"extra":1)");
  return {
      {"compact object", good, ""},
      {"white space around the value", " \n" + good + "\t ", ""},
      {"array form", as_array(good), ""},
      {"an extra member", extra, decode_error},
      {"a repeated member", R"({"version":2,)" + good.substr(1), decode_error},
      {"trailing text", good + " x", decode_error},
      {"version 3", with_version(good, "3"), version_error},
      {"version 256", with_version(good, "256"), decode_error},
  };
}

class Messages : public SocketPairTest {
 protected:
  std::string challenge_verdict(const std::string& body) {
    send_frame(body);
    return verdict(run(read_challenge(near, kKey, clock)));
  }

  std::string request_verdict(const std::string& body, std::string_view challenge) {
    send_frame(body);
    auto request = run(read_wire_request(near, clock, deadline_after(clock, kHandshakeWindow)));
    if (!request) return request.error().message;
    return verdict(check_wire_request(*request, kKey, challenge, clock));
  }

  std::string frame_verdict(const std::string& body, std::string_view request_id, std::uint64_t sequence) {
    send_frame(body);
    return verdict(run(read_response_frame(near, kKey, request_id, sequence, kResponseFrameMaxBytes, 30s, clock)));
  }
};

TEST(GoldenVectors, TuplesAndMacsMatchAnIndependentImplementation) {
  std::ifstream in(test::source_dir() + "/tests/fakes/broker/golden_vectors.json");
  ASSERT_TRUE(in.good());
  std::stringstream text;
  text << in.rdbuf();
  const Value golden = json::parse(text.str()).value();
  const std::string key = core::base64_decode(golden["key_base64"].get<std::string>()).value();
  ASSERT_EQ(key.size(), 32u);
  ASSERT_EQ(golden["vectors"].size(), 7u);
  for (const Value& v : golden["vectors"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    const Value& f = v["fields"];
    const std::string kind = v["kind"].get<std::string>();
    std::string tuple;
    if (kind == "challenge") {
      records::Challenge c{2, f["challenge"].get<std::string>(), f["timestamp"].get<std::int64_t>(), ""};
      tuple = json::dump(records::challenge_mac_array(c));
    } else if (kind == "request") {
      Value members = f;
      members["version"] = 2;
      members["mac"] = "";
      auto request = json::from_value<records::WireRequest>(members).value();
      tuple = json::dump(records::wire_request_mac_array(request, v["challenge"].get<std::string>()));
    } else {
      Value members = f;
      members["version"] = 2;
      members["mac"] = "";
      tuple = records::frame_mac_tuple(json::from_value<records::Frame>(members).value());
    }
    const std::string expected_bytes = core::base64_decode(v["tuple_base64"].get<std::string>()).value();
    EXPECT_EQ(tuple, expected_bytes);
    const std::string mac = v["mac"].get<std::string>();
    EXPECT_EQ(records::sign_broker_tuple(key, tuple), mac);
    EXPECT_TRUE(verify_mac(key, tuple, mac).has_value());
    EXPECT_EQ(verdict(verify_mac(std::string(32, '\0'), tuple, mac)), "frame authentication failed");
  }
}

TEST(ResponseFrameEncoding, WritesTheCodecsFrameAndItsMacFrameAfterFrame) {
  // One encoder, as one connection uses it: every frame, whatever came
  // before it, is the record codec's text of the frame signed on its own.
  std::string binary;
  for (int b = 0; b < 256; ++b) binary.push_back(static_cast<char>(b));
  struct Case {
    std::string name;
    std::string request_id;
    std::uint64_t sequence;
    std::string type;
    std::optional<std::uint16_t> status;
    std::optional<std::string> content_type;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {"start", "0b7c4d2e-5f60-4a71-8b92-a3b4c5d6e7f8", 0, "start", 200, "text/event-stream", ""},
      {"data of every byte", "0b7c4d2e-5f60-4a71-8b92-a3b4c5d6e7f8", 1, "data", std::nullopt, std::nullopt, binary},
      {"one byte", "r", 2, "data", std::nullopt, std::nullopt, "x"},
      {"two bytes", "r", 3, "data", std::nullopt, std::nullopt, "xy"},
      {"texts needing escapes", "id\"\\\n\x01", 7, "da\tta", 0, std::string("a\"b\x1f\xC3\xA9"), "{}"},
      {"largest numbers", "r", UINT64_MAX, "end", 65535, std::nullopt, ""},
      {"a full chunk", "r", 9, "data", std::nullopt, std::nullopt, std::string(kResponseChunkBytes, 'q')},
      // Each frame type keeps its own texts: a start frame after the others,
      // for another status and content type, must not reuse the first's.
      {"another start", "r", 10, "start", 404, "application/json", ""},
      {"an error after the end", "r", 11, "error", std::nullopt, std::nullopt, "stream limit"},
  };
  ResponseFrameEncoder encoder(kKey);
  std::string stream;
  std::string expected_stream;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    records::Frame f{records::kBrokerProtocolVersion, c.request_id, c.sequence, c.type, c.status, c.content_type,
                     core::base64_encode(c.payload), ""};
    f.mac = records::sign_broker_tuple(kKey, records::frame_mac_tuple(f));
    const std::string expected = prefixed(json::to_text(f));
    std::string out = "kept";
    ASSERT_TRUE(encoder.append(out, {c.request_id, c.sequence, c.type, c.status, c.content_type, c.payload}));
    EXPECT_EQ(out, "kept" + expected);
    stream += out.substr(4);
    expected_stream += expected;
    // The reader's checks accept it as it stands.
    auto read = check_response_frame(std::string_view(out).substr(8), kKey, c.request_id, c.sequence);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(core::base64_decode(read->payload_base64).value(), c.payload);
  }
  EXPECT_EQ(stream, expected_stream);
}

std::string hex_of(char c) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto b = static_cast<unsigned char>(c);
  return {kDigits[b >> 4], kDigits[b & 0xF]};
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(ResponseFrameChecking, TheOwnersFormAndEveryOtherFormReadAlike) {
  // The connection's checker reads the owner's own form without the record
  // codec; whatever the text, it must agree with check_response_frame.
  const std::string id = "0b7c4d2e-5f60-4a71-8b92-a3b4c5d6e7f8";
  const std::string data = json::to_text(signed_frame(id, 3, "data", std::nullopt, std::nullopt, "ab\ncd"));
  const std::string start = json::to_text(signed_frame(id, 3, "start", 200, "text/event-stream"));
  const std::string payload = signed_frame(id, 3, "data", std::nullopt, std::nullopt, "ab\ncd").payload_base64;
  const std::string mac = signed_frame(id, 3, "data", std::nullopt, std::nullopt, "ab\ncd").mac;
  struct Case {
    std::string name;
    std::string body;
    std::string verdict;
  };
  const std::vector<Case> cases = {
      {"the owner's form", data, ""},
      {"a start frame", start, ""},
      {"spaces", replaced(replaced(data, "\"type\":", "\"type\" : "), "{", "{ "), ""},
      {"members reordered",
       replaced(replaced(data, "\"version\":2,", ""), "\"status\":null,", "\"status\":null,\"version\":2,"), ""},
      {"status and content type left out", replaced(data, "\"status\":null,\"content_type\":null,", ""), ""},
      {"an escaped payload character", replaced(data, "\"payload_base64\":\"" + payload.substr(0, 1),
                                                "\"payload_base64\":\"\\u00" + hex_of(payload[0])), ""},
      {"an escaped request id character", replaced(data, "\"request_id\":\"0", "\"request_id\":\"\\u0030"), ""},
      {"another version", replaced(data, "\"version\":2", "\"version\":3"), "response request/sequence mismatch"},
      {"a version past its type", replaced(data, "\"version\":2", "\"version\":258"), "invalid frame JSON"},
      {"a leading zero", replaced(data, "\"sequence\":3", "\"sequence\":03"), "invalid frame JSON"},
      {"a sequence past 64 bits", replaced(data, "\"sequence\":3", "\"sequence\":18446744073709551619"),
       "invalid frame JSON"},
      {"another sequence", replaced(data, "\"sequence\":3", "\"sequence\":4"), "response request/sequence mismatch"},
      {"another request", replaced(data, "\"request_id\":\"0", "\"request_id\":\"1"),
       "response request/sequence mismatch"},
      {"a status past its type", replaced(start, "\"status\":200", "\"status\":65736"), "invalid frame JSON"},
      {"a changed status", replaced(start, "\"status\":200", "\"status\":201"), "frame authentication failed"},
      {"a changed type", replaced(data, "\"type\":\"data\"", "\"type\":\"date\""), "frame authentication failed"},
      {"a type beyond ASCII", replaced(data, "\"type\":\"data\"", "\"type\":\"d\xC3\xA4ta\""),
       "frame authentication failed"},
      {"an unknown member", replaced(data, "{", "{\"extra\":1,"), "invalid frame JSON"},
      {"text after the frame", data + " x", "invalid frame JSON"},
      {"an unfinished frame", data.substr(0, data.size() - 1), "invalid frame JSON"},
      {"a MAC not Base64", replaced(data, "\"mac\":\"" + mac.substr(0, 1), "\"mac\":\"*"), "invalid MAC encoding"},
      {"a short MAC", replaced(data, "\"mac\":\"" + mac, "\"mac\":\"" + core::base64_encode(std::string(31, 'm'))),
       "frame authentication failed"},
  };
  ResponseFrameChecker checker(kKey);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reference = check_response_frame(c.body, kKey, id, 3);
    EXPECT_EQ(verdict(reference), c.verdict);
    const auto seen = checker.check(c.body, id, 3);
    ASSERT_EQ(verdict(seen), verdict(reference));
    if (!reference) continue;
    EXPECT_EQ(json::to_text(*seen), json::to_text(*reference));
    const auto view = checker.check_view(c.body, id, 3);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->type, reference->type);
    EXPECT_EQ(view->status, reference->status);
    EXPECT_EQ(view->content_type, reference->content_type);
    EXPECT_EQ(view->payload_base64, reference->payload_base64);
  }
}

TEST(ResponseFrameChecking, TheChallengeUnderTheCheckersKeyReadsAsCheckChallengeDoes) {
  core::ManualClock clock{core::Clock::WallTime(std::chrono::seconds(kNow))};
  const std::string nonce = b64_of(32);
  const std::string good = json::to_text(signed_challenge(nonce, kNow));
  auto replaced = [](std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  auto forged = signed_challenge(nonce, kNow);
  forged.mac = records::sign_broker_array("another key", records::challenge_mac_array(forged));
  auto negative = signed_challenge(nonce, -5);
  const struct {
    const char* name;
    std::string body;
    std::string verdict;
  } cases[] = {
      {"the owner's form", good, ""},
      {"spaces between members", replaced(good, ",", " , "), ""},
      {"an escaped nonce character", replaced(good, "\"challenge\":\"b", "\"challenge\":\"\\u0062"), ""},
      {"another member", replaced(good, "{", "{\"extra\":1,"), "invalid challenge JSON"},
      {"the timestamp as text", replaced(good, std::to_string(kNow), "\"" + std::to_string(kNow) + "\""),
       "invalid challenge JSON"},
      {"a version past its type", replaced(good, "\"version\":2", "\"version\":258"), "invalid challenge JSON"},
      {"a leading zero", replaced(good, "\"version\":2", "\"version\":02"), "invalid challenge JSON"},
      {"text after it", good + "x", "invalid challenge JSON"},
      {"another version", replaced(good, "\"version\":2", "\"version\":3"), "invalid or stale challenge"},
      {"a timestamp before the epoch", json::to_text(negative), "invalid or stale challenge"},
      {"a changed timestamp", replaced(good, std::to_string(kNow), std::to_string(kNow + 1)),
       "frame authentication failed"},
      {"signed under another key", json::to_text(forged), "frame authentication failed"},
      {"a MAC not Base64", replaced(good, "\"mac\":\"", "\"mac\":\"*"), "invalid MAC encoding"},
      {"a nonce not Base64", replaced(good, "\"challenge\":\"b", "\"challenge\":\"*"), "challenge base64"},
  };
  ResponseFrameChecker checker(kKey);
  const std::string id = "3f2b8c1e-7a4d-4e0f-9b6a-2c5d8e1f0a47";
  const std::string frame = json::to_text(signed_frame(id, 0, "start", 200, "application/json"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reference = check_challenge(c.body, kKey, clock);
    EXPECT_EQ(verdict(reference), c.verdict);
    const auto seen = checker.check_challenge(c.body, clock);
    ASSERT_EQ(verdict(seen), verdict(reference));
    if (reference) EXPECT_EQ(json::to_text(*seen), json::to_text(*reference));
    // The response frames that follow are still checked under the request's
    // own tuple.
    EXPECT_EQ(verdict(checker.check_view(frame, id, 0)), "");
  }
}

TEST(MacVerification, EncodingAndLength) {
  const std::string tuple = R"(["label",2])";
  const std::string mac = records::sign_broker_array(kKey, Value::array({"label", 2}));
  const std::string short_mac = core::base64_encode(core::base64_decode(mac).value().substr(0, 31));
  struct Case {
    const char* name;
    std::string mac;
    std::string expected;
  } cases[] = {
      {"the right MAC", mac, ""},
      {"not Base64", "!!!!", "invalid MAC encoding"},
      {"padding left out", mac.substr(0, 43), "invalid MAC encoding"},
      {"a prefix of the right MAC", short_mac, "frame authentication failed"},
      {"empty", "", "frame authentication failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verdict(verify_mac(kKey, tuple, c.mac)), c.expected);
  }
}

TEST_F(Messages, DecodingRulesOfEachReceiver) {
  const std::string challenge_text = b64_of(32);
  for (const auto& c : decode_cases(json::to_text(signed_challenge(challenge_text, kNow)), "invalid challenge JSON",
                                    "invalid or stale challenge")) {
    SCOPED_TRACE("challenge: " + c.name);
    EXPECT_EQ(challenge_verdict(c.body), c.expected);
  }

  const auto request = records::build_wire_request(kKey, challenge_text, kParts, kNow);
  for (const auto& c : decode_cases(encode_wire_request(request), "invalid frame", "invalid envelope")) {
    SCOPED_TRACE("request: " + c.name);
    EXPECT_EQ(request_verdict(c.body, challenge_text), c.expected);
  }

  const auto frame = signed_frame(request.request_id, 1, "data", std::nullopt, std::nullopt, "{}");
  for (const auto& c : decode_cases(json::to_text(frame), "invalid frame JSON", "response request/sequence mismatch")) {
    SCOPED_TRACE("frame: " + c.name);
    EXPECT_EQ(frame_verdict(c.body, request.request_id, 1), c.expected);
  }
}

TEST_F(Messages, AFrameWithoutStatusAndContentTypeReadsThemAsNull) {
  const auto frame = signed_frame("id-1", 0, "start");
  std::string text = json::to_text(frame);
  const std::string nulls = R"("status":null,"content_type":null,)";
  ASSERT_NE(text.find(nulls), std::string::npos);
  text.erase(text.find(nulls), nulls.size());
  send_frame(text);
  auto got = run(read_response_frame(near, kKey, "id-1", 0, kStartFrameMaxBytes, 120s, clock));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->status, std::nullopt);
  EXPECT_EQ(got->content_type, std::nullopt);

  // Signed with 0 in place of the absent status: the MAC covers null there.
  auto zero = frame;
  zero.status = 0;
  auto forged = frame;
  forged.mac = records::sign_broker_tuple(kKey, records::frame_mac_tuple(zero));
  EXPECT_EQ(frame_verdict(json::to_text(forged), "id-1", 0), "frame authentication failed");
}

TEST_F(Messages, RequestIdAndSequenceAreCheckedBeforeTheMac) {
  auto unsigned_frame = [](std::string id, std::uint64_t sequence) {
    auto f = signed_frame(std::move(id), sequence, "data", std::nullopt, std::nullopt, "x");
    f.mac = b64_of(32, 'z');
    return json::to_text(f);
  };
  EXPECT_EQ(frame_verdict(unsigned_frame("id-1", 2), "id-1", 1), "response request/sequence mismatch");
  EXPECT_EQ(frame_verdict(unsigned_frame("id-2", 1), "id-1", 1), "response request/sequence mismatch");
  EXPECT_EQ(frame_verdict(unsigned_frame("id-1", 1), "id-1", 1), "frame authentication failed");
}

TEST_F(Messages, ClockWindowOnBothEnds) {
  const std::string challenge_text = b64_of(32);
  for (const std::int64_t offset : {-31, -30, 30, 31}) {
    SCOPED_TRACE(offset);
    const bool fresh = offset >= -30 && offset <= 30;
    EXPECT_EQ(timestamp_is_fresh(clock, kNow + offset), fresh);
    EXPECT_EQ(challenge_verdict(json::to_text(signed_challenge(challenge_text, kNow + offset))),
              fresh ? "" : "invalid or stale challenge");
    const auto request = records::build_wire_request(kKey, challenge_text, kParts, kNow + offset);
    EXPECT_EQ(verdict(check_wire_request(request, kKey, challenge_text, clock)), fresh ? "" : "invalid envelope");
  }

  // A clock before the epoch reads as 0 for freshness; the owner refuses to
  // stamp or judge anything with it.
  clock.set_wall(core::Clock::WallTime(-10s));
  EXPECT_EQ(unix_seconds_or_zero(clock), 0);
  EXPECT_TRUE(timestamp_is_fresh(clock, 30));
  EXPECT_TRUE(timestamp_is_fresh(clock, -30));
  EXPECT_FALSE(timestamp_is_fresh(clock, 31));
  EXPECT_FALSE(timestamp_is_fresh(clock, std::numeric_limits<std::int64_t>::min()));
  const auto request = records::build_wire_request(kKey, challenge_text, kParts, 0);
  EXPECT_EQ(verdict(check_wire_request(request, kKey, challenge_text, clock)), "clock unavailable");
  EXPECT_EQ(verdict(run(issue_challenge(near, kKey, clock, deadline_after(clock, kHandshakeWindow),
                                        core::try_random_bytes))),
            "clock unavailable");
}

TEST_F(Messages, ChallengeNonces) {
  const std::string full = b64_of(32);
  ASSERT_EQ(full.back(), '=');
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"31 bytes", b64_of(31), "invalid or stale challenge"},
      {"32 bytes", full, ""},
      {"33 bytes", b64_of(33), "invalid or stale challenge"},
      {"without its =", full.substr(0, full.size() - 1), "challenge base64"},
      {"not Base64", std::string(44, '*'), "challenge base64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(challenge_verdict(json::to_text(signed_challenge(c.text, kNow))), c.expected);
  }
  auto forged = signed_challenge(full, kNow);
  forged.mac = records::sign_broker_array("another key", records::challenge_mac_array(forged));
  EXPECT_EQ(challenge_verdict(json::to_text(forged)), "frame authentication failed");
}

TEST(RequestChecks, EveryMemberIsBoundByTheMac) {
  core::ManualClock clock{core::Clock::WallTime(std::chrono::seconds(kNow))};
  const std::string challenge = b64_of(32, 'c');
  const auto good = records::build_wire_request(kKey, challenge, {"acct", "p", "cap", "POST", "/a?b=1", "body"}, kNow);
  ASSERT_TRUE(check_wire_request(good, kKey, challenge, clock).has_value());

  using Tamper = void (*)(records::WireRequest&);
  const std::pair<const char*, Tamper> tampers[] = {
      {"request_id", [](records::WireRequest& r) { r.request_id[0] = r.request_id[0] == 'a' ? 'b' : 'a'; }},
      {"timestamp", [](records::WireRequest& r) { r.timestamp += 1; }},
      {"identity", [](records::WireRequest& r) { r.identity += "x"; }},
      {"principal", [](records::WireRequest& r) { r.principal = "q"; }},
      {"capability", [](records::WireRequest& r) { r.capability = "cap2"; }},
      {"method", [](records::WireRequest& r) { r.method = "GET"; }},
      {"path", [](records::WireRequest& r) { r.path = "/a?b=2"; }},
      {"body_base64", [](records::WireRequest& r) { r.body_base64 = core::base64_encode("bodz"); }},
      {"mac", [](records::WireRequest& r) { r.mac = core::base64_encode(std::string(32, 'm')); }},
      {"mac of another length", [](records::WireRequest& r) { r.mac = r.mac.substr(0, 40) + "===="; }},
      {"version", [](records::WireRequest& r) { r.version = 3; }},
  };
  for (const auto& [name, tamper] : tampers) {
    SCOPED_TRACE(name);
    auto r = good;
    tamper(r);
    EXPECT_EQ(verdict(check_wire_request(r, kKey, challenge, clock)), "invalid envelope");
  }
  // Signed for another connection's challenge.
  const auto replayed = records::build_wire_request(kKey, b64_of(32, 'd'), {"acct", "p", "cap", "POST", "/", ""}, kNow);
  EXPECT_EQ(verdict(check_wire_request(replayed, kKey, challenge, clock)), "invalid envelope");
  EXPECT_EQ(verdict(check_wire_request(good, "another key", challenge, clock)), "invalid envelope");

  // The request id in each usual UUID form, signed as sent.
  const std::pair<const char*, bool> ids[] = {
      {"3F2B8C1E-7A4D-4E0F-9B6A-2C5D8E1F0A47", true},
      {"3f2b8c1e7a4d4e0f9b6a2c5d8e1f0a47", true},
      {"{3f2b8c1e-7a4d-4e0f-9b6a-2c5d8e1f0a47}", true},
      {"urn:uuid:3f2b8c1e-7a4d-4e0f-9b6a-2c5d8e1f0a47", true},
      {"3f2b8c1e-7a4d-4e0f-9b6a-2c5d8e1f0a4", false},
      {"not-a-uuid", false},
  };
  for (const auto& [id, accepted] : ids) {
    SCOPED_TRACE(id);
    auto r = good;
    r.request_id = id;
    r.mac = records::sign_broker_array(kKey, records::wire_request_mac_array(r, challenge));
    EXPECT_EQ(verdict(check_wire_request(r, kKey, challenge, clock)), accepted ? "" : "invalid envelope");
  }
}

class Handshake : public SocketPairTest {};

asio::awaitable<core::Result<records::WireRequest>> owner_side(BrokerSocket& s, core::Clock& clock) {
  const Deadline deadline = deadline_after(clock, kHandshakeWindow);
  auto challenge = co_await issue_challenge(s, kKey, clock, deadline, core::try_random_bytes);
  if (!challenge) co_return std::unexpected(challenge.error());
  auto request = co_await read_wire_request(s, clock, deadline);
  if (!request) co_return std::unexpected(request.error());
  if (auto ok = check_wire_request(*request, kKey, *challenge, clock); !ok) co_return std::unexpected(ok.error());
  const auto id = request->request_id;
  for (auto [sequence, type, payload] : {std::tuple<std::uint64_t, std::string_view, std::string_view>{0, "start", ""},
                                         {1, "data", "{\"notes\":[]}"}, {2, "end", ""}}) {
    ResponseFrameParts parts{id, sequence, type, std::nullopt, std::nullopt, payload};
    if (sequence == 0) {
      parts.status = 200;
      parts.content_type = "application/json";
    }
    auto written = co_await write_response_frame(s, kKey, parts, 30s, clock);
    if (!written) co_return std::unexpected(written.error());
  }
  co_return request;
}

asio::awaitable<core::Result<std::vector<records::Frame>>> client_side(BrokerSocket& s, core::Clock& clock) {
  auto challenge = co_await read_challenge(s, kKey, clock);
  if (!challenge) co_return std::unexpected(challenge.error());
  auto request = records::build_wire_request(kKey, challenge->challenge, kParts, unix_seconds_or_zero(clock));
  if (auto sent = co_await write_wire_request(s, request, clock); !sent) co_return std::unexpected(sent.error());
  std::vector<records::Frame> frames;
  for (std::uint64_t sequence = 0; frames.empty() || frames.back().type != records::kFrameEnd; ++sequence) {
    auto f = co_await read_response_frame(s, kKey, request.request_id, sequence,
                                          sequence == 0 ? kStartFrameMaxBytes : kResponseFrameMaxBytes, 30s, clock);
    if (!f) co_return std::unexpected(f.error());
    frames.push_back(std::move(*f));
  }
  co_return frames;
}

TEST_F(Handshake, BothEndsInOneProcess) {
  BrokerSocket client{ctx.io()}, owner{ctx.io()};
  asio::local::connect_pair(client, owner);
  auto owner_done = ctx.spawn(owner_side(owner, clock));
  auto frames = run(client_side(client, clock));
  auto request = test::get(owner_done);
  ASSERT_TRUE(request.has_value()) << request.error().message;
  ASSERT_TRUE(frames.has_value()) << frames.error().message;
  EXPECT_EQ(request->path, "/api/notes");
  EXPECT_EQ(request->timestamp, kNow);
  ASSERT_EQ(frames->size(), 3u);
  EXPECT_EQ((*frames)[0].status, 200);
  EXPECT_EQ((*frames)[0].content_type, "application/json");
  EXPECT_EQ(core::base64_decode((*frames)[1].payload_base64).value(), "{\"notes\":[]}");
  EXPECT_EQ((*frames)[2].status, std::nullopt);
}

TEST_F(Handshake, TheChallengeIsTheSignedRecordAsItsCodecWritesIt) {
  auto counting = [](std::span<unsigned char> out) -> core::Result<void> {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(0xF0 + i);
    return {};
  };
  const auto sent = run(issue_challenge(near, kKey, clock, deadline_after(clock, kHandshakeWindow), counting));
  ASSERT_TRUE(sent.has_value());
  std::string nonce;
  for (std::size_t i = 0; i < kNonceBytes; ++i) nonce.push_back(static_cast<char>(0xF0 + i));
  const records::Challenge expected = signed_challenge(core::base64_encode(nonce), kNow);
  EXPECT_EQ(*sent, expected.challenge);
  std::string written(prefixed(json::to_text(expected)).size(), '\0');
  asio::read(far, asio::buffer(written));
  EXPECT_EQ(written, prefixed(json::to_text(expected)));
  EXPECT_EQ(unread_on_near(), 0u);
}

TEST_F(Handshake, RequestMacsAreCheckedOverTheTuplesCompactTextWhateverItsTexts) {
  // Texts the writer escapes or replaces, in every signed member; the owner
  // signs them piece by piece and must agree with the whole tuple's text.
  const std::string challenge = b64_of(32);
  const std::vector<std::string> odd = {"plain",
                                        "quote \" and backslash \\",
                                        "tab\tnew line\n\x01\x1f\x7f",
                                        "caf\xC3\xA9 \xE2\x82\xAC",
                                        "broken \xC3 \xFF utf-8",
                                        ""};
  for (int member = 0; member < 6; ++member) {
    for (const std::string& text : odd) {
      SCOPED_TRACE(std::to_string(member) + ": " + text);
      auto r = records::build_wire_request(kKey, challenge, kParts, kNow);
      std::string* fields[] = {&r.identity, &r.principal, &r.capability, &r.method, &r.path, &r.body_base64};
      *fields[member] = text;
      r.mac = records::sign_broker_array(kKey, records::wire_request_mac_array(r, challenge));
      EXPECT_EQ(verdict(check_wire_request(r, kKey, challenge, clock)), "");
      EXPECT_EQ(verdict(check_wire_request(r, kKey, b64_of(32, 'm'), clock)), "invalid envelope");
      *fields[member] += "x";
      EXPECT_EQ(verdict(check_wire_request(r, kKey, challenge, clock)), "invalid envelope");
    }
  }
  // A challenge text the writer escapes is signed as written, too.
  const std::string odd_challenge = "ch\"al\\le\nnge";
  const auto r = records::build_wire_request(kKey, odd_challenge, kParts, kNow);
  EXPECT_EQ(verdict(check_wire_request(r, kKey, odd_challenge, clock)), "");
}

TEST_F(Handshake, ARequestFrameCutAnywhereIsReadAlike) {
  auto request = records::build_wire_request(kKey, b64_of(32), kParts, kNow);
  request.body_base64 = core::base64_encode(std::string(3000, 'b'));
  const std::string frame = prefixed(encode_wire_request(request));
  for (const std::size_t cut :
       {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{5}, frame.size() / 2, frame.size() - 1}) {
    SCOPED_TRACE(cut);
    auto pending = ctx.spawn(read_wire_request(near, clock, deadline_after(clock, kHandshakeWindow)));
    send_raw(std::string_view(frame).substr(0, cut));
    // The reader takes the first piece before the rest is there.
    ASSERT_TRUE(test::wait_until([&] { return unread_on_near() == 0; }));
    send_raw(std::string_view(frame).substr(cut));
    const auto got = test::get(pending);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(encode_wire_request(*got), encode_wire_request(request));
  }
  // The deadline covers the whole frame, a half-read body included.
  auto pending = ctx.spawn(read_wire_request(near, clock, deadline_after(clock, kHandshakeWindow)));
  send_raw(std::string_view(frame).substr(0, frame.size() / 2));
  ASSERT_TRUE(test::wait_until([&] { return unread_on_near() == 0; }));
  advance_once_waiting(kHandshakeWindow);
  EXPECT_EQ(verdict(test::get(pending)), "request deadline");
  // A deadline already passed reads nothing.
  send_raw(frame);
  EXPECT_EQ(verdict(run(read_wire_request(near, clock, clock.mono_now()))), "request deadline");
  EXPECT_EQ(unread_on_near(), frame.size());
}

// The announced length is the peer's word until the MAC is checked: a
// request that announces the largest size and stops after a few bytes holds
// little while it waits.
TEST_F(Handshake, ARequestIsHeldAsItArrivesNotAsItIsAnnounced) {
  const std::size_t announced = kWireRequestMaxBytes;
  const std::size_t before = resident_bytes();
  auto pending = ctx.spawn(read_wire_request(near, clock, deadline_after(clock, kHandshakeWindow)));
  const std::string length{static_cast<char>(announced >> 24), static_cast<char>((announced >> 16) & 0xFF),
                           static_cast<char>((announced >> 8) & 0xFF), static_cast<char>(announced & 0xFF)};
  send_raw(length + std::string(100, '{'));
  ASSERT_TRUE(test::wait_until([&] { return unread_on_near() == 0; }));
  EXPECT_LT(resident_bytes(), before + (std::size_t{16} << 20)) << "resident growth while 100 bytes have arrived";
  advance_once_waiting(kHandshakeWindow);
  EXPECT_EQ(verdict(test::get(pending)), "request deadline");

  // A request larger than the reader's first piece, sent in pieces, still
  // reads whole.
  auto request = records::build_wire_request(kKey, b64_of(32), kParts, kNow);
  request.body_base64 = core::base64_encode(std::string(300'000, 'b'));
  const std::string frame = prefixed(encode_wire_request(request));
  auto whole = ctx.spawn(read_wire_request(near, clock, deadline_after(clock, kHandshakeWindow)));
  for (std::size_t at = 0; at < frame.size(); at += 50'000) send_raw(std::string_view(frame).substr(at, 50'000));
  const auto got = test::get(whole);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(encode_wire_request(*got), encode_wire_request(request));
}

TEST_F(Handshake, OwnerFailures) {
  auto no_entropy = [](std::span<unsigned char>) -> core::Result<void> { return core::fail("no entropy"); };
  EXPECT_EQ(verdict(run(issue_challenge(near, kKey, clock, deadline_after(clock, kHandshakeWindow), no_entropy))),
            "entropy unavailable");
  EXPECT_EQ(unread_on_near(), 0u);

  // The challenge goes out; the request never comes, or comes unreadable.
  const Deadline deadline = deadline_after(clock, kHandshakeWindow);
  ASSERT_TRUE(run(issue_challenge(near, kKey, clock, deadline, core::try_random_bytes)).has_value());
  std::string challenge_frame(4 + 200, '\0');
  const auto got = far.read_some(asio::buffer(challenge_frame));
  EXPECT_GT(got, 4u);
  auto pending = ctx.spawn(read_wire_request(near, clock, deadline));
  advance_once_waiting(kHandshakeWindow);
  EXPECT_EQ(verdict(test::get(pending)), "request deadline");

  for (const std::string& body : {std::string("{}"), std::string("[2]"), std::string("not json")}) {
    SCOPED_TRACE(body);
    send_frame(body);
    EXPECT_EQ(verdict(run(read_wire_request(near, clock, std::nullopt))), "invalid frame");
  }
  send_raw(std::string(4, '\0'));
  EXPECT_EQ(verdict(run(read_wire_request(near, clock, std::nullopt))), "invalid frame");
  far.close();
  EXPECT_EQ(verdict(run(read_wire_request(near, clock, std::nullopt))), "invalid frame");
  EXPECT_EQ(verdict(run(issue_challenge(near, kKey, clock, std::nullopt, core::try_random_bytes))),
            "connection closed");
}

TEST_F(Handshake, WriterLimitsAndDeadlines) {
  // Just above the limit: refused before a byte is written.
  auto request = records::build_wire_request(kKey, b64_of(32), kParts, kNow);
  const std::size_t others = encode_wire_request(request).size();
  request.body_base64.assign(kWireRequestMaxBytes - others + 1, 'A');
  EXPECT_EQ(verdict(run(write_wire_request(near, request, clock))), "frame too large");
  EXPECT_EQ(ctx.call([&] { return far.available(); }), 0u);

  // Under the limit but larger than the socket buffers, with nobody reading.
  request.body_base64.assign(8 << 20, 'A');
  auto pending = ctx.spawn(write_wire_request(near, request, clock));
  advance_once_waiting(kHandshakeWindow);
  EXPECT_EQ(verdict(test::get(pending)), "write timeout");

  // The frame's parts are views: they must outlive the spawned write.
  const std::string payload(8 << 20, 'p');
  const ResponseFrameParts parts{"id", 1, "data", std::nullopt, std::nullopt, payload};
  auto response = ctx.spawn(write_response_frame(near, kKey, parts, 30s, clock));
  advance_once_waiting(30s);
  EXPECT_EQ(verdict(test::get(response)), "response write deadline");

  // The peer has gone: the owner names it, the client passes the system's
  // text on.
  for (const bool owner : {true, false}) {
    BrokerSocket lone{ctx.io()}, gone{ctx.io()};
    asio::local::connect_pair(lone, gone);
    gone.close();
    if (owner) {
      EXPECT_EQ(verdict(run(write_response_frame(lone, kKey, {"id", 2, "end", std::nullopt, std::nullopt, ""}, 30s,
                                                 clock))),
                "connection closed");
    } else {
      const auto refused = verdict(run(write_wire_request(lone, request, clock)));
      EXPECT_EQ(refused, std::error_code(EPIPE, std::generic_category()).message());
    }
  }
}

TEST(WireTimings, LongWaitsFollowTheDurationScale) {
  const WireTimings scaled = WireTimings{}.scaled(0.01);
  EXPECT_EQ(scaled.response_write, 300ms);
  EXPECT_EQ(scaled.start_frame_wait, 1200ms);
  EXPECT_EQ(scaled.next_frame_wait, 300ms);
  EXPECT_EQ(WireTimings{}.scaled(1.0).start_frame_wait, 120s);
  EXPECT_EQ(WireTimings{}.scaled(1e-9).response_write, 1ms);
}

}  // namespace
}  // namespace ombrel::brokers
