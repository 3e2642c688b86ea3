// Both ends of the broker exchange against independent Python peers: our
// client functions against a fake owner that plays scripted (and broken)
// frames, and a fake account client against our owner functions.

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "brokers/protocol.hpp"
#include "core/crypto/crypto.hpp"
#include "core/text/encoding.hpp"
#include "json/writer.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"
#include "wire_fixture.hpp"

namespace ombrel::brokers {
namespace {

namespace asio = boost::asio;
using namespace test_wire;
using json::Value;

const std::string kPython = "/usr/bin/python3";
const std::map<std::string, std::string> kPeerEnv{{"PYTHONDONTWRITEBYTECODE", "1"}, {"LC_ALL", "C.UTF-8"}};

std::string peer_script(const char* name) { return test::source_dir() + "/tests/fakes/broker/" + name; }

// The clock both ends judge freshness by: the wall clock of the moment, never
// moving on its own, so no deadline passes unless a test moves it.
void catch_up(core::ManualClock& clock) { clock.set_wall(std::chrono::system_clock::now()); }

struct InteropExchange {
  std::vector<records::Frame> frames;
  std::string failure;
};

// Our client's side of one exchange, reading frames until the last one or
// the first failure.
asio::awaitable<InteropExchange> client_exchange(BrokerSocket& s, core::Clock& clock, std::string challenge_override) {
  InteropExchange out;
  auto challenge = co_await read_challenge(s, kKey, clock);
  if (!challenge) {
    out.failure = challenge.error().message;
    co_return out;
  }
  const records::WireRequestParts parts{"acct-\xc3\xa9", "user:ana", "account.notes.read", "POST",
                                        "/api/notes/caf\xc3\xa9?q=a/b", "{\"x\":\"\\u0001\"}"};
  auto request = records::build_wire_request(
      kKey, challenge_override.empty() ? challenge->challenge : challenge_override, parts, unix_seconds_or_zero(clock));
  if (auto sent = co_await write_wire_request(s, request, clock); !sent) {
    out.failure = sent.error().message;
    co_return out;
  }
  for (std::uint64_t sequence = 0;; ++sequence) {
    auto f = co_await read_response_frame(s, kKey, request.request_id, sequence,
                                          sequence == 0 ? kStartFrameMaxBytes : kResponseFrameMaxBytes,
                                          sequence == 0 ? 120s : 30s, clock);
    if (!f) {
      out.failure = f.error().message;
      co_return out;
    }
    out.frames.push_back(std::move(*f));
    const auto& last = out.frames.back();
    if (last.type == records::kFrameEnd || last.type == records::kFrameError || last.status == 101) co_return out;
  }
}

class AgainstFakeOwner : public SocketPairTest {
 protected:
  void start_owner(const std::string& script) {
    owner_ = std::make_unique<test::ChildProcess>(
        kPython,
        std::vector<std::string>{peer_script("fake_owner.py"), socket_path_, core::base64_encode(kKey), script,
                                 log_path_},
        kPeerEnv);
    ASSERT_TRUE(owner_->wait_for_stdout("ready", 60s)) << owner_->err();
    client.connect(asio::local::stream_protocol::endpoint(socket_path_));
    catch_up(clock);
  }

  std::vector<Value> owner_log() {
    std::ifstream in(log_path_);
    std::vector<Value> events;
    // A line still being written does not parse yet; it is read next time.
    for (std::string line; std::getline(in, line);) {
      if (auto event = json::parse(line)) events.push_back(std::move(*event));
    }
    return events;
  }

  // The owner's verdict on our request, once it has judged it.
  Value owner_verdict() {
    test::wait_or_throw(
        [&] {
          for (const auto& e : owner_log())
            if (e["event"] == "request") return true;
          return false;
        },
        "the fake owner's verdict");
    for (const auto& e : owner_log())
      if (e["event"] == "request") return e;
    return {};
  }

  test::TempDir dir_;
  std::string socket_path_ = (dir_.path() / "owner.sock").string();
  std::string log_path_ = (dir_.path() / "owner.log").string();
  std::unique_ptr<test::ChildProcess> owner_;
  BrokerSocket client{ctx.io()};
};

TEST_F(AgainstFakeOwner, OneFullExchange) {
  start_owner(R"({"frames":[{"type":"start","status":200,"content_type":"application/json"},
                 {"type":"data","payload":"{\"notes\":[]}"},{"type":"end"}]})");
  auto got = run(client_exchange(client, clock, ""));
  EXPECT_EQ(got.failure, "");
  ASSERT_EQ(got.frames.size(), 3u);
  EXPECT_EQ(got.frames[0].status, 200);
  EXPECT_EQ(got.frames[0].content_type, "application/json");
  EXPECT_EQ(core::base64_decode(got.frames[1].payload_base64).value(), "{\"notes\":[]}");
  EXPECT_EQ(got.frames[2].type, "end");

  const Value verdict = owner_verdict();
  EXPECT_EQ(verdict["verdict"], "ok");
  EXPECT_EQ(verdict["request"]["path"], "/api/notes/caf\xc3\xa9?q=a/b");
  EXPECT_EQ(verdict["request"]["identity"], "acct-\xc3\xa9");
  EXPECT_EQ(core::base64_decode(verdict["request"]["body_base64"].get<std::string>()).value(),
            "{\"x\":\"\\u0001\"}");
}

TEST_F(AgainstFakeOwner, ScriptedFrames) {
  struct Case {
    const char* name;
    std::string frames;  // after a start frame
    std::string failure;
    std::string last_type;
  };
  const Case cases[] = {
      {"a stream cut off", R"({"type":"data","payload":"event"},{"type":"error","payload":"stream limit"})", "",
       "error"},
      {"null members left out", R"({"type":"data","payload":"x","leave_out_nulls":true},{"type":"end"})", "", "end"},
      {"a wrong sequence", R"({"type":"data","sequence":2})", "response request/sequence mismatch", "start"},
      {"another request's id", R"({"type":"data","request_id":"other"})", "response request/sequence mismatch",
       "start"},
      {"a bad MAC", R"({"type":"data","bad_mac":true})", "frame authentication failed", "start"},
      {"an oversized frame", R"({"oversized":393217})", "frame size", "start"},
      {"a hang-up inside a frame", R"({"raw":"\u0000\u0000\u0000\u0010{"})", "early eof", "start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.mkdir(c.name);
    socket_path_ = (dir_.path() / c.name / "owner.sock").string();
    log_path_ = (dir_.path() / c.name / "owner.log").string();
    client = BrokerSocket(ctx.io());
    start_owner(R"({"frames":[{"type":"start","status":200,"content_type":"text/event-stream"},)" + c.frames + "]}");
    auto got = run(client_exchange(client, clock, ""));
    EXPECT_EQ(got.failure, c.failure);
    ASSERT_FALSE(got.frames.empty());
    EXPECT_EQ(got.frames.back().type, c.last_type);
    if (c.last_type == "error") EXPECT_EQ(core::base64_decode(got.frames.back().payload_base64).value(), "stream limit");
    client.close();
    EXPECT_TRUE(owner_->wait(60s).has_value());
  }
}

TEST_F(AgainstFakeOwner, AStalledFrameEndsAtItsDeadline) {
  start_owner(R"({"frames":[{"type":"start","status":200,"content_type":"text/plain"},{"stall":true}]})");
  auto pending = ctx.spawn(client_exchange(client, clock, ""));
  // The wait for frame 1 is the only one of 30 seconds.
  test::wait_or_throw(
      [&] { return clock.sleeper_count() == 1 && clock.next_deadline() == clock.mono_now() + 30s; },
      "the wait for the first data frame");
  clock.advance(30s);
  auto got = test::get(pending);
  EXPECT_EQ(got.failure, "frame timeout");
  ASSERT_EQ(got.frames.size(), 1u);
}

TEST_F(AgainstFakeOwner, ASwitchedConnectionCarriesRawBytesAfterTheStartFrame) {
  start_owner(R"({"frames":[{"type":"start","status":101,"content_type":"application/vnd.om.owner-voice"},
                 {"raw":"voice bytes"}]})");
  auto got = run(client_exchange(client, clock, ""));
  EXPECT_EQ(got.failure, "");
  ASSERT_EQ(got.frames.size(), 1u);
  EXPECT_EQ(got.frames[0].content_type, "application/vnd.om.owner-voice");
  // The frame reader took nothing past the start frame.
  std::string rest(11, '\0');
  asio::read(client, asio::buffer(rest));
  EXPECT_EQ(rest, "voice bytes");
}

TEST_F(AgainstFakeOwner, ARequestSignedForAnotherChallengeIsRefusedWithoutAFrame) {
  start_owner(R"({"frames":[{"type":"start","status":200,"content_type":"text/plain"},{"type":"end"}]})");
  auto got = run(client_exchange(client, clock, core::base64_encode(std::string(32, 'o'))));
  EXPECT_EQ(got.failure, "unexpected end of file");
  EXPECT_TRUE(got.frames.empty());
  EXPECT_EQ(owner_verdict()["verdict"], "invalid envelope");
}

// --- the fake client against our owner functions -----------------------------

struct OwnerOutcome {
  std::string failure;
  records::WireRequest request;
};

asio::awaitable<OwnerOutcome> owner_exchange(asio::local::stream_protocol::acceptor& acceptor, core::ManualClock& clock) {
  OwnerOutcome out;
  BrokerSocket s = co_await acceptor.async_accept(asio::use_awaitable);
  catch_up(clock);
  const Deadline deadline = deadline_after(clock, kHandshakeWindow);
  auto challenge = co_await issue_challenge(s, kKey, clock, deadline, core::try_random_bytes);
  if (!challenge) {
    out.failure = challenge.error().message;
    co_return out;
  }
  auto request = co_await read_wire_request(s, clock, deadline);
  if (!request) {
    out.failure = request.error().message;
    co_return out;
  }
  out.request = *request;
  if (auto ok = check_wire_request(*request, kKey, *challenge, clock); !ok) {
    out.failure = ok.error().message;
    co_return out;  // closing the connection is the only answer
  }
  const std::string body(300'000, 'z');  // two data frames
  std::vector<ResponseFrameParts> frames{{request->request_id, 0, "start", 200, "text/plain; charset=\xc3\xa9/x", ""}};
  for (std::size_t at = 0; at < body.size(); at += kResponseChunkBytes) {
    frames.push_back({request->request_id, frames.size(), "data", std::nullopt, std::nullopt,
                      std::string_view(body).substr(at, kResponseChunkBytes)});
  }
  frames.push_back({request->request_id, frames.size(), "end", std::nullopt, std::nullopt, ""});
  for (const auto& f : frames) {
    if (auto written = co_await write_response_frame(s, kKey, f, 30s, clock); !written) {
      out.failure = written.error().message;
      co_return out;
    }
  }
  co_return out;
}

class AgainstFakeClient : public SocketPairTest {
 protected:
  // Runs one exchange; returns our owner's outcome and the client's report.
  std::pair<OwnerOutcome, Value> exchange(const std::string& script) {
    asio::local::stream_protocol::acceptor acceptor(ctx.io(), asio::local::stream_protocol::endpoint(socket_path_));
    auto owner = ctx.spawn(owner_exchange(acceptor, clock));
    test::ChildProcess peer(kPython,
                            {peer_script("fake_client.py"), socket_path_, core::base64_encode(kKey), script}, kPeerEnv);
    auto outcome = test::get(owner);
    auto status = peer.wait(60s);
    EXPECT_TRUE(status && status->code == 0) << peer.err();
    auto report = json::parse(peer.out());
    EXPECT_TRUE(report.has_value()) << peer.out() << peer.err();
    ctx.call([&] { acceptor.close(); });
    return {std::move(outcome), report.value_or(Value())};
  }

  test::TempDir dir_;
  std::string socket_path_ = (dir_.path() / "owner.sock").string();
};

constexpr std::string_view kClientRequest =
    R"("identity":"acct-1","principal":"user:ana","capability":"account.notes.write","method":"POST",)"
    R"("path":"/api/notes/caf\u00e9?x=\"/\"","body":"{\"t\":\"\u00e9\u0001\"}")";

TEST_F(AgainstFakeClient, OneFullExchange) {
  auto [outcome, report] = exchange("{" + std::string(kClientRequest) + "}");
  EXPECT_EQ(outcome.failure, "");
  EXPECT_EQ(outcome.request.path, "/api/notes/caf\xc3\xa9?x=\"/\"");
  EXPECT_EQ(core::base64_decode(outcome.request.body_base64).value(), "{\"t\":\"\xc3\xa9\x01\"}");
  EXPECT_EQ(report["request_id"], outcome.request.request_id);
  EXPECT_FALSE(report.contains("error")) << report.dump();
  ASSERT_EQ(report["frames"].size(), 4u);
  EXPECT_EQ(report["frames"][0]["status"], 200);
  EXPECT_EQ(report["frames"][0]["content_type"], "text/plain; charset=\xc3\xa9/x");
  EXPECT_EQ(report["frames"][1]["payload"].get<std::string>().size(), kResponseChunkBytes);
  EXPECT_EQ(report["frames"][2]["payload"].get<std::string>().size(), 300'000 - kResponseChunkBytes);
  EXPECT_EQ(report["frames"][3]["type"], "end");
}

TEST_F(AgainstFakeClient, ATamperedOrReplayedRequestGetsNoFrame) {
  const std::string other_challenge = core::base64_encode(std::string(32, 'o'));
  for (const std::string& extra : {std::string(R"("tamper":{"path":"/api/other"})"), std::string(R"("tamper":{"timestamp":1})"),
                                  R"("sign_challenge":")" + other_challenge + "\""}) {
    SCOPED_TRACE(extra);
    std::filesystem::remove(socket_path_);
    auto [outcome, report] = exchange("{" + std::string(kClientRequest) + "," + extra + "}");
    EXPECT_EQ(outcome.failure, "invalid envelope");
    EXPECT_EQ(report["error"], "unexpected end of file");
    EXPECT_TRUE(report["frames"].empty());
  }
}

}  // namespace
}  // namespace ombrel::brokers
