// HTTP/2 with prior knowledge on the server's port, driven by real clients
// (curl, h2load and nghttp from nghttp2-client) run as child processes.

#include "http/sse.hpp"
#include "http/server/static_files.hpp"
#include "http/websocket/websocket.hpp"
#include "redaction/stream_text.hpp"

#include "support/wait.hpp"
#include "server_fixture.hpp"
#include "support/child_process.hpp"
#include "support/raw_h2.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ombrel::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::ChildProcess;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

void wait_for(const std::atomic<bool>& flag) {
  ombrel::test::wait_or_throw([&] { return flag.load(); }, "a flag the server sets");
}

// The full path of a client program (child processes are started without a
// shell); empty when it is not installed.
std::string find_tool(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/bin:/usr/local/bin";
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    auto candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// Starts a client with an empty environment (no proxy settings, no rc files).
std::unique_ptr<ChildProcess> start_tool(const std::string& name, const std::vector<std::string>& args) {
  std::string program = find_tool(name);
  if (program.empty()) throw std::runtime_error(name + " is not installed (scripts/install-deps installs it)");
  return std::make_unique<ChildProcess>(program, args, std::map<std::string, std::string>{});
}

struct ToolRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

ToolRun run_tool(const std::string& name, const std::vector<std::string>& args) {
  auto child = start_tool(name, args);
  // A guard against a hang, not a timing check.
  auto status = child->wait(60s);
  return {status ? status->code : -1, child->out(), child->err()};
}

struct CurlReply {
  int exit_code = -1;
  std::string protocol;  // "HTTP/2"
  int status = 0;
  std::string head;      // header lines, lower-case names as received
  std::string body;
  std::string err;

  std::optional<std::string> header(std::string_view name) const {
    std::istringstream lines(head);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (colon != std::string::npos && line.substr(0, colon) == name) {
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        return value;
      }
    }
    return std::nullopt;
  }
};

std::vector<std::string> curl_args(std::uint16_t port, const std::string& target, std::vector<std::string> extra) {
  std::vector<std::string> args{"-q", "--http2-prior-knowledge", "-sS", "--max-time", "60"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("http://127.0.0.1:" + std::to_string(port) + target);
  return args;
}

// `curl -i` over HTTP/2 with prior knowledge.
CurlReply curl(std::uint16_t port, const std::string& target, std::vector<std::string> extra = {}) {
  extra.insert(extra.begin(), "-i");
  auto run = run_tool("curl", curl_args(port, target, std::move(extra)));
  CurlReply reply;
  reply.exit_code = run.exit_code;
  reply.err = run.err;
  std::string rest = run.out;
  do {  // informational heads (100 Continue) come first
    auto end = rest.find("\r\n\r\n");
    std::string head = rest.substr(0, end);
    rest = end == std::string::npos ? "" : rest.substr(end + 4);
    auto first_line_end = head.find("\r\n");
    std::istringstream status_line(head.substr(0, first_line_end));
    status_line >> reply.protocol >> reply.status;
    reply.head = first_line_end == std::string::npos ? "" : head.substr(first_line_end + 2);
  } while (reply.status >= 100 && reply.status < 200);
  reply.body = rest;
  return reply;
}

// What h2load reports as "requests: N total, N started, N done, N succeeded".
int h2load_succeeded(const std::string& output) {
  auto at = output.find("requests:");
  if (at == std::string::npos) return -1;
  auto line = output.substr(at, output.find('\n', at) - at);
  auto succeeded = line.find(" succeeded");
  if (succeeded == std::string::npos) return -1;
  auto start = line.rfind(' ', succeeded - 1);
  return std::stoi(line.substr(start + 1, succeeded - start - 1));
}

// An SSE stream whose events the test releases one at a time; the source is
// marked as ended when the transport lets go of it.
struct EventSource {
  std::atomic<int> released{0};
  std::atomic<bool> source_ended{false};
  static constexpr int kEvents = 3;
};

Handler sse_handler(std::shared_ptr<EventSource> source, std::optional<std::chrono::milliseconds> keep_alive) {
  return [source, keep_alive](Request&) -> asio::awaitable<Reply> {
    struct Mark {
      std::shared_ptr<EventSource> source;
      int produced = 0;
      ~Mark() { source->source_ended = true; }
    };
    auto mark = std::make_shared<Mark>();
    mark->source = source;
    co_return sse_reply(
        [mark]() -> asio::awaitable<std::optional<SseEvent>> {
          int n = ++mark->produced;
          while (mark->source->released.load() < n) co_await sleep_for(1ms);
          if (n > EventSource::kEvents) co_return std::nullopt;
          co_return SseEvent().event("tick").data(
              ombrel::redaction::redact_stream_text("event " + std::to_string(n)));
        },
        keep_alive);
  };
}

// The first `group` requests wait until all of them are inside the
// application at once; later ones pass. Records how many were in at most and
// over how many connections.
struct Together {
  explicit Together(int g) : group(g) {}
  const int group;
  std::mutex mutex;
  int arrived = 0;
  int in_flight = 0;
  int peak = 0;
  std::set<std::uint16_t> ports;
};

Handler together_handler(std::shared_ptr<Together> t) {
  return [t](Request& request) -> asio::awaitable<Reply> {
    {
      std::lock_guard lock(t->mutex);
      ++t->arrived;
      t->peak = std::max(t->peak, ++t->in_flight);
      t->ports.insert(request.remote_port);
    }
    while (true) {
      {
        std::lock_guard lock(t->mutex);
        if (t->arrived >= t->group) {
          --t->in_flight;
          break;
        }
      }
      co_await sleep_for(1ms);
    }
    co_return text_reply(200, "together");
  };
}

class Http2 : public test::ServerFixture {
 protected:
  Router app() {
    Router r;
    r.get("/health", [](Request&) -> asio::awaitable<Reply> { co_return text_reply(200, "ok"); });
    r.get("/json", [](Request&) -> asio::awaitable<Reply> {
      Reply reply = json_reply(R"({"items":[1,2,3],"name":"ombrel"})");
      reply.headers.set("X-Custom-Header", "mixed case name");
      co_return reply;
    });
    r.post("/echo", [](Request& req) -> asio::awaitable<Reply> {
      auto body = read_body(req);
      if (!body) co_return std::move(body.error());
      co_return text_reply(200, std::string(*body));
    });
    // What the application sees of the transport.
    r.get("/seen", [](Request& req) -> asio::awaitable<Reply> {
      co_return text_reply(200, std::to_string(req.version) + "|" +
                                    std::string(req.headers.get("host").value_or("-")) + "|" +
                                    std::string(req.headers.get("cookie").value_or("-")) + "|" + req.remote_ip);
    });
    r.post("/trailers", [](Request& req) -> asio::awaitable<Reply> {
      co_return text_reply(200, std::to_string(req.body.size()) + " " +
                                    std::string(req.headers.get("x-trailer").value_or("no trailer")));
    });
    r.get("/ws", [](Request& req) -> asio::awaitable<Reply> {
      co_return websocket_upgrade(req, [](WebSocket&) -> asio::awaitable<void> { co_return; });
    });
    r.get("/events", sse_handler(events, 20ms));
    r.get("/quiet-events", sse_handler(quiet_events, std::nullopt));
    r.get("/slow", [this](Request&) -> asio::awaitable<Reply> {
      slow_started = true;
      while (!slow_release.load()) co_await sleep_for(1ms);
      co_return text_reply(200, "finished");
    });
    r.get("/together", together_handler(together));
    r.get("/cancellable", [this](Request&) -> asio::awaitable<Reply> {
      cancellable_started = true;
      try {
        while (!slow_release.load()) co_await sleep_for(1ms);
      } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) cancellable_cancelled = true;
        throw;
      }
      co_return text_reply(200, "finished");
    });
    r.get("/injected", [](Request&) -> asio::awaitable<Reply> {
      Reply reply = empty_reply(307);
      reply.headers.set("location", std::string("/next\r\nset-cookie: a=1\0b", 24));
      co_return reply;
    });
    Router small;
    small.post("/small", [](Request& req) -> asio::awaitable<Reply> {
      auto body = read_body(req);
      if (!body) co_return std::move(body.error());
      co_return text_reply(200, "got " + std::to_string(body->size()));
    });
    small.body_limit(16);
    r.merge(std::move(small));
    r.fallback(static_files(dist.path()));
    return r;
  }

  std::uint16_t port() const { return server_->port(); }

  test::TempDir dist;
  std::shared_ptr<EventSource> events = std::make_shared<EventSource>();
  std::shared_ptr<EventSource> quiet_events = std::make_shared<EventSource>();
  std::shared_ptr<Together> together = std::make_shared<Together>(4);
  std::atomic<bool> slow_started{false};
  std::atomic<bool> slow_release{false};
  std::atomic<bool> cancellable_started{false};
  std::atomic<bool> cancellable_cancelled{false};
};

TEST_F(Http2, ServesTheSameApplicationAsHttp11OnTheSamePort) {
  std::string file;
  for (int i = 0; i < 5000; ++i) file += std::to_string(i) + "\n";
  dist.write("index.html", "<!doctype html><title>client</title>");
  dist.write("assets/app.js", file);
  serve(app());

  auto health = curl(port(), "/health");
  EXPECT_EQ(health.exit_code, 0) << health.err;
  EXPECT_EQ(health.protocol, "HTTP/2");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");
  EXPECT_EQ(health.header("content-length").value_or(""), "2");
  EXPECT_TRUE(health.header("date").has_value());

  // Header names go out in lower case (curl refuses others on HTTP/2).
  auto json = curl(port(), "/json");
  EXPECT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.header("content-type").value_or(""), "application/json");
  EXPECT_EQ(json.header("x-custom-header").value_or(""), "mixed case name");
  EXPECT_EQ(json.body, R"({"items":[1,2,3],"name":"ombrel"})");

  auto echo = curl(port(), "/echo", {"--data-binary", "posted over h2"});
  EXPECT_EQ(echo.status, 200);
  EXPECT_EQ(echo.body, "posted over h2");
  // A client that waits for "100 Continue" gets it (else curl would give up
  // after --max-time, long before the generous wait asked for here).
  auto go_ahead =
      curl(port(), "/echo", {"-H", "expect: 100-continue", "--expect100-timeout", "600", "--data-binary", "after 100"});
  EXPECT_EQ(go_ahead.exit_code, 0) << go_ahead.err;
  EXPECT_EQ(go_ahead.body, "after 100");

  // HEAD: the GET handler's length, no body.
  auto head = curl(port(), "/health", {"-I"});
  EXPECT_EQ(head.exit_code, 0) << head.err;
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length").value_or(""), "2");
  EXPECT_EQ(head.body, "");

  // A static file, whole and as a range.
  auto whole = curl(port(), "/assets/app.js");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, file);
  auto range = curl(port(), "/assets/app.js", {"-r", "10-19"});
  EXPECT_EQ(range.exit_code, 0) << range.err;
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.header("content-range").value_or(""), "bytes 10-19/" + std::to_string(file.size()));
  EXPECT_EQ(range.body, file.substr(10, 10));
  auto missing = curl(port(), "/no/such/page");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "<!doctype html><title>client</title>");

  // The request as the application sees it: version 20, the authority as
  // host, cookie fields joined into one line.
  auto seen = curl(port(), "/seen", {"-H", "cookie: a=1", "-H", "cookie: b=2"});
  EXPECT_EQ(seen.body, "20|127.0.0.1:" + std::to_string(port()) + "|a=1; b=2|127.0.0.1");

  // No upgrade on HTTP/2: the WebSocket route refuses as for a plain request.
  auto ws = curl(port(), "/ws");
  EXPECT_EQ(ws.status, 400);
  EXPECT_EQ(ws.body, "Expected a WebSocket upgrade request");

  // HTTP/1.1 on the same port, with a method that starts like the preface.
  auto c = client();
  auto plain = c->post("/echo", "over http/1.1");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "over http/1.1");
  c->send_raw("PRI * HTTP/1.1\r\nhost: x\r\n\r\n");
  EXPECT_EQ(c->read_response().status, 405);
}

TEST_F(Http2, LineBreaksAndNulsInHeaderValuesGoOutAsBlanks) {
  serve(app());
  auto reply = curl(port(), "/injected");
  EXPECT_EQ(reply.exit_code, 0) << reply.err;
  EXPECT_EQ(reply.status, 307);
  EXPECT_EQ(reply.header("location").value_or(""), "/next  set-cookie: a=1 b");
  EXPECT_FALSE(reply.header("set-cookie").has_value());
}

TEST_F(Http2, RequestBodiesOverTheRouteLimitGet413) {
  serve(app());
  auto fits = curl(port(), "/small", {"--data-binary", std::string(16, 'x')});
  EXPECT_EQ(fits.status, 200);
  EXPECT_EQ(fits.body, "got 16");

  // Declared too long: answered without reading the body into memory.
  test::TempDir upload;
  auto big = upload.write("big.bin", std::string(1024 * 1024, 'b'));
  auto over = curl(port(), "/small", {"--data-binary", "@" + big.string()});
  EXPECT_EQ(over.exit_code, 0) << over.err;
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");

  // Without a declared length the limit is found while reading.
  auto undeclared = run_tool("nghttp", {"--no-content-length", "-d", big.string(),
                                        "http://127.0.0.1:" + std::to_string(port()) + "/small"});
  EXPECT_EQ(undeclared.out, "Failed to buffer the request body: length limit exceeded") << undeclared.err;

  // Trailers after the body are ignored, not taken for headers.
  auto small_body = upload.write("small.txt", "twelve bytes");
  auto trailers = run_tool("nghttp", {"-d", small_body.string(), "--trailer", "x-trailer: sent",
                                      "http://127.0.0.1:" + std::to_string(port()) + "/trailers"});
  EXPECT_EQ(trailers.exit_code, 0) << trailers.err;
  EXPECT_EQ(trailers.out, "12 no trailer");

  // The connection is still good after those resets.
  EXPECT_EQ(curl(port(), "/health").body, "ok");
}

TEST_F(Http2, OversizedHeaderListGets431) {
  ServerOptions options;
  options.http2.max_header_list_size = 1024;
  serve(app(), options);
  auto fits = curl(port(), "/health", {"-H", "x-pad: " + std::string(700, 'p')});
  EXPECT_EQ(fits.status, 200);
  auto over = curl(port(), "/health", {"-H", "x-pad: " + std::string(1100, 'p')});
  EXPECT_EQ(over.exit_code, 0) << over.err;
  EXPECT_EQ(over.status, 431);
}

TEST_F(Http2, SseEventsArriveAsTheyAreProduced) {
  serve(app());
  auto stream = start_tool("curl", curl_args(port(), "/quiet-events", {"-N"}));
  quiet_events->released = 1;
  ASSERT_TRUE(stream->wait_for_stdout("event: tick\ndata: event 1\n\n", 60s)) << stream->out() << stream->err();
  // The next event does not exist yet: only the first one has been sent.
  EXPECT_EQ(stream->out(), "event: tick\ndata: event 1\n\n");
  quiet_events->released = 2;
  ASSERT_TRUE(stream->wait_for_stdout("data: event 2\n\n", 60s)) << stream->out();
  quiet_events->released = EventSource::kEvents + 1;  // the third, then the end
  auto status = stream->wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0) << stream->err();
  EXPECT_EQ(stream->out(),
            "event: tick\ndata: event 1\n\nevent: tick\ndata: event 2\n\nevent: tick\ndata: event 3\n\n");

  // While the source is quiet, keep-alive comments flow.
  auto keep_alive = start_tool("curl", curl_args(port(), "/events", {"-N"}));
  events->released = 1;
  ASSERT_TRUE(keep_alive->wait_for_stdout("data: event 1\n\n:\n\n:\n\n", 60s)) << keep_alive->out();
}

TEST_F(Http2, AClientLeavingAStreamEndsItsSource) {
  serve(app());
  {
    auto stream = start_tool("curl", curl_args(port(), "/quiet-events", {"-N"}));
    quiet_events->released = 1;
    ASSERT_TRUE(stream->wait_for_stdout("data: event 1\n\n", 60s)) << stream->err();
  }  // curl is killed
  wait_for(quiet_events->source_ended);
  EXPECT_TRUE(ombrel::test::wait_until([&] { return server_->connection_count() == 0; }))
      << "the connection was not closed";
}

TEST_F(Http2, ConcurrentStreamsOnOneConnectionUpToTheLimit) {
  ServerOptions options;
  options.http2.max_concurrent_streams = 4;
  serve(app(), options);
  // Eight requests at once on one connection; the first four wait until all
  // four are in the application together, which only concurrent streams
  // allow. A fifth stream is never let in while four are open: h2load sends
  // before it has seen the server's settings, so the streams over the limit
  // are refused (REFUSED_STREAM, which h2load counts as errored, not retried).
  auto run = run_tool("h2load", {"-c1", "-m8", "-n8", "http://127.0.0.1:" + std::to_string(port()) + "/together"});
  int succeeded = h2load_succeeded(run.out);
  EXPECT_GE(succeeded, 4) << run.out << run.err;
  EXPECT_NE(run.out.find("status codes: " + std::to_string(succeeded) + " 2xx"), std::string::npos) << run.out;
  std::lock_guard lock(together->mutex);
  EXPECT_EQ(together->arrived, succeeded);
  EXPECT_EQ(together->peak, 4);
  EXPECT_EQ(together->ports.size(), 1u);
}

TEST_F(Http2, ManyStreamsOverSeveralConnections) {
  serve(app());
  auto run = run_tool("h2load", {"-c4", "-m16", "-n4000", "http://127.0.0.1:" + std::to_string(port()) + "/health"});
  EXPECT_EQ(h2load_succeeded(run.out), 4000) << run.out << run.err;
  EXPECT_NE(run.out.find("status codes: 4000 2xx"), std::string::npos) << run.out;
}

TEST_F(Http2, ShutdownSendsGoawayAndLetsOpenStreamsFinish) {
  serve(app());
  auto sse = start_tool("curl", curl_args(port(), "/quiet-events", {"-N"}));
  quiet_events->released = 1;
  ASSERT_TRUE(sse->wait_for_stdout("data: event 1\n\n", 60s)) << sse->err();
  // nghttp prints every frame it receives as it arrives.
  auto slow = start_tool("nghttp", {"-v", "http://127.0.0.1:" + std::to_string(port()) + "/slow"});
  wait_for(slow_started);

  server_->shutdown();
  ASSERT_TRUE(slow->wait_for_stdout("recv GOAWAY frame", 60s)) << slow->out();
  EXPECT_NE(slow->out().find("error_code=NO_ERROR"), std::string::npos) << slow->out();
  // The endless stream is ended politely: curl sees a complete reply.
  auto sse_status = sse->wait(60s);
  ASSERT_TRUE(sse_status.has_value());
  EXPECT_EQ(sse_status->code, 0) << sse->err();
  wait_for(quiet_events->source_ended);
  // The request in flight is still answered.
  EXPECT_FALSE(server_->drained());
  slow_release = true;
  auto slow_status = slow->wait(60s);
  ASSERT_TRUE(slow_status.has_value());
  EXPECT_EQ(slow_status->code, 0) << slow->err();
  EXPECT_NE(slow->out().find("finished"), std::string::npos) << slow->out();
  server_->wait();
  EXPECT_EQ(server_->connection_count(), 0u);
}

// Sends raw bytes on a new connection and reads until the server closes it.
// Returns the frames received as (type, GOAWAY error code or 0).
std::vector<std::pair<int, std::uint32_t>> raw_exchange(std::uint16_t port, const std::string& bytes) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  timeval guard{60, 0};  // a hang guard, not a timing check
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  asio::write(socket, asio::buffer(bytes));
  std::string received;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(received), ec);
  EXPECT_EQ(ec, asio::error::eof);
  std::vector<std::pair<int, std::uint32_t>> frames;
  std::size_t at = 0;
  while (at + 9 <= received.size()) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(received[at + i]); };
    std::size_t length = (std::size_t{byte(0)} << 16) | (std::size_t{byte(1)} << 8) | byte(2);
    int type = byte(3);
    std::uint32_t error = 0;
    if (type == 7 && length >= 8) {
      error = (std::uint32_t{byte(13)} << 24) | (std::uint32_t{byte(14)} << 16) | (std::uint32_t{byte(15)} << 8) |
              byte(16);
    }
    frames.emplace_back(type, error);
    at += 9 + length;
  }
  EXPECT_EQ(at, received.size());
  return frames;
}

const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr int kGoaway = 7;

TEST_F(Http2, AnIdleConnectionGetsGoawayAndCloses) {
  ServerOptions options;
  options.idle_timeout = 50ms;
  serve(app(), options);
  // The preface and an empty SETTINGS frame, then nothing.
  auto frames = raw_exchange(port(), kPreface + std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9));
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), std::make_pair(kGoaway, 0u));
}

TEST_F(Http2, AStreamTheClientTakesNoDataOfIsResetAfterTheWriteTimeout) {
  // Long enough that a busy machine never lets the connection's own small
  // writes or the wait for the request pass either bound: only the stream
  // the client keeps shut can.
  ServerOptions options;
  options.write_timeout = 2s;
  options.idle_timeout = 2s;
  serve(app(), options);
  dist.write("index.html", "<!doctype html><title>client</title>");
  // A window of zero for every stream, then GET / (HPACK: :method GET,
  // :scheme http, :path /, :authority x): the reply head can go out, its
  // body never.
  std::string settings("\x00\x00\x06\x04\x00\x00\x00\x00\x00" "\x00\x04\x00\x00\x00\x00", 15);
  std::string request("\x00\x00\x06\x01\x05\x00\x00\x00\x01" "\x82\x86\x84\x41\x01x", 15);
  auto frames = raw_exchange(port(), kPreface + settings + request);
  constexpr int kHeaders = 1;
  constexpr int kData = 0;
  EXPECT_NE(std::find_if(frames.begin(), frames.end(), [](auto f) { return f.first == kHeaders; }), frames.end());
  EXPECT_EQ(std::find_if(frames.begin(), frames.end(), [](auto f) { return f.first == kData; }), frames.end());
  // The stream is reset; the connection, idle then, gets GOAWAY.
  EXPECT_NE(std::find_if(frames.begin(), frames.end(), [](auto f) { return f.first == 3; }), frames.end());
  EXPECT_EQ(frames.back(), std::make_pair(kGoaway, 0u));
}

using test::RawH2;

// A client that resets its stream has given up on the answer: the handler
// is cancelled, and the connection's other streams carry on.
TEST_F(Http2, AStreamResetWhileItsRequestRunsCancelsTheHandler) {
  serve(app());
  RawH2 client(port());
  client.request(1, "GET", "/cancellable", std::nullopt, 0, true);
  wait_for(cancellable_started);
  client.send(RawH2::frame(3, 0, 1, std::string("\x00\x00\x00\x08", 4)));  // RST_STREAM, CANCEL
  wait_for(cancellable_cancelled);
  client.request(3, "GET", "/health", std::nullopt, 0, true);
  EXPECT_TRUE(ombrel::test::wait_until([&] {
    client.read_for(50ms);
    return client.status(3).has_value();
  }));
  EXPECT_EQ(client.status(3), 200);
}

TEST_F(Http2, AHalfSentBodyIsResetWhatEverPingsKeepComing) {
  ServerOptions options;
  options.body_timeout = 10s;
  options.body_grace = 300ms;
  options.body_min_rate = 1024 * 1024;
  serve(app(), options);
  RawH2 client(port());
  client.request(1, "POST", "/echo", 100000, 10000);
  const auto start = std::chrono::steady_clock::now();
  while (!client.reset(1) && std::chrono::steady_clock::now() - start < 3s) {
    client.ping();
    ASSERT_TRUE(client.read_for(100ms)) << "the whole connection was closed";
  }
  EXPECT_TRUE(client.reset(1)) << "PINGs kept a half-sent body alive";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The connection itself carries on.
  const std::size_t before = client.frames.size();
  client.ping();
  client.read_for(100ms);
  EXPECT_TRUE(std::any_of(client.frames.begin() + static_cast<std::ptrdiff_t>(before), client.frames.end(),
                          [](const RawH2::Frame& f) { return f.type == 6 && (f.flags & 1) != 0; }));
}

TEST_F(Http2, HalfSentBodiesShareOneBudgetPerConnection) {
  ServerOptions options;
  options.http2.connection_body_budget = 100 * 1024;
  serve(app(), options);
  RawH2 client(port());
  // Bodies that may each be up to the route's 2 MiB, never sent whole.
  for (std::uint32_t stream = 1; stream <= 11; stream += 2) client.request(stream, "POST", "/echo", 1'000'000, 30'000);
  client.read_for(300ms);
  EXPECT_EQ(client.status(1), std::nullopt);
  EXPECT_EQ(client.status(7), 503) << "the fourth half body went past the connection's budget";
  EXPECT_TRUE(client.status(9).has_value()) << "answered at once as well";
  // Another connection is not affected.
  RawH2 other(port());
  other.request(1, "POST", "/echo", 5, 5, true);
  other.read_for(300ms);
  EXPECT_EQ(other.status(1), 200);
}

TEST_F(Http2, AProtocolErrorEndsOnlyItsConnection) {
  serve(app());
  const std::string broken[] = {
      // SETTINGS on a stream.
      std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x01", 9),
      // Not SETTINGS first.
      std::string("\x00\x00\x04\x08\x00\x00\x00\x00\x00\x00\x00\x00\x01", 13),
  };
  for (const auto& frame : broken) {
    auto frames = raw_exchange(port(), kPreface + frame);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().first, kGoaway);
    EXPECT_EQ(frames.back().second, 1u);  // PROTOCOL_ERROR
  }
  EXPECT_EQ(curl(port(), "/health").body, "ok");
}

}  // namespace
}  // namespace ombrel::http
