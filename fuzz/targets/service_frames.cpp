// The agent service's JSON-RPC frames as the service client reads them off
// its loopback WebSocket. Each line of the input is one text frame from the
// service, sent while a request of ours waits; a last frame answers that
// request. Beyond "no crash" it checks that
// - no frame ends the connection, and our request gets the first reply that
//   carries its id (a result, or a failure for an "error" member), or the
//   closing answer when none does;
// - every request of the service reaches the chat turn that serves its
//   session in order, with its method, id and params, and every request for
//   a session nobody serves is answered with an error under its own id, in
//   order.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/text/text.hpp"
#include "fuzz_check.hpp"
#include "json/codec.hpp"
#include "support/async.hpp"
#include "support/ws_peer.hpp"
#include "tovrin/agent_service/service_client.hpp"

namespace {

using namespace ombrel;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kServedSession = "served-session";

struct Link {
  test::WsPeer peer;
  test::ContextThread ctx;
  tovrin::TovrinServicePtr service;
  std::shared_ptr<tovrin::ServiceRequestQueue> queue = tovrin::make_service_request_queue();

  Link() {
    auto socket = test::get(ctx.spawn(http::WsClient::connect("127.0.0.1", peer.port(), "/api/ws?token=t")));
    FUZZ_CHECK(socket.has_value());
    auto connection = test::get(ctx.spawn(tovrin::start_service_client(std::move(*socket), core::real_clock())));
    service = std::move(connection.service);
    FUZZ_CHECK(peer.wait_connections(1));
    tovrin::register_session_route(*service, kServedSession, queue);
  }
};

Link& link() {
  static Link* l = new Link();  // lives to the end of the process
  return *l;
}

const Json* member(const Json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

OMBREL_FUZZ_TARGET {
  Link& l = link();
  FUZZ_CHECK(l.service->is_alive());

  std::vector<std::string> frames;
  std::string_view text = fuzz::as_text(data, size);
  while (!text.empty() && frames.size() < 64) {
    const auto nl = text.find('\n');
    // A text frame is UTF-8: the WebSocket layer rightly ends a connection
    // that sends anything else, before the client reads it.
    if (nl != 0) frames.push_back(core::utf8_lossy(text.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }

  auto reply = l.ctx.spawn(tovrin::service_request(l.service, "fuzz.sync", Json::object(), 30s));
  const auto sent = l.peer.next_text(30s);
  FUZZ_CHECK(sent.has_value());
  const std::uint64_t id = Json::parse(*sent)["id"].get<std::uint64_t>();

  std::optional<tovrin::ServiceReply> expected;
  std::vector<Json> unrouted_ids;
  std::vector<tovrin::ServiceRequest> routed;
  for (const std::string& frame_text : frames) {
    l.peer.send_text(frame_text);
    auto frame = ombrel::json::parse(frame_text);
    if (!frame || !frame->is_object()) continue;
    const Json* method = member(*frame, "method");
    const Json* frame_id = member(*frame, "id");
    if (frame_id && frame_id->is_null()) frame_id = nullptr;
    if (method && method->is_string()) {
      if (!frame_id) continue;
      Json params = member(*frame, "params") ? (*frame)["params"] : Json();
      const Json* session = params.is_object() ? member(params, "session_id") : nullptr;
      if (session && session->is_string() && session->get<std::string>() == kServedSession) {
        routed.push_back({method->get<std::string>(), *frame_id, params});
      } else {
        unrouted_ids.push_back(*frame_id);
      }
    } else if (frame_id && frame_id->is_number_unsigned() && frame_id->get<std::uint64_t>() == id && !expected) {
      if (member(*frame, "error")) {
        expected = std::unexpected(tovrin::ServiceError{});
      } else {
        expected = member(*frame, "result") ? (*frame)["result"] : Json();
      }
    }
  }
  l.peer.send_text(Json{{"id", id}, {"result", "sync"}}.dump());

  const tovrin::ServiceReply got = test::get(reply);
  FUZZ_CHECK(l.service->is_alive());
  if (!expected) expected = Json("sync");
  FUZZ_CHECK(got.has_value() == expected->has_value());
  if (got) FUZZ_CHECK(*got == **expected);

  for (const Json& request_id : unrouted_ids) {
    const auto answer = l.peer.next_text(30s);
    FUZZ_CHECK(answer.has_value());
    const Json parsed = Json::parse(*answer);
    FUZZ_CHECK(parsed.contains("error") && parsed["id"] == request_id);
  }
  for (const tovrin::ServiceRequest& want : routed) {
    auto queued = l.queue->try_receive();
    FUZZ_CHECK(queued.has_value());
    FUZZ_CHECK(queued->method == want.method && queued->id == want.id && queued->params == want.params);
  }
  FUZZ_CHECK(!l.queue->try_receive());
  return 0;
}
