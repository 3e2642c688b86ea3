// The outgoing client's limits against a peer that misbehaves on purpose:
// where a failure happened, the body cap (announced and counted), and
// cancelling a transfer from another thread.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "http/client/client.hpp"
#include "support/async.hpp"
#include "support/scripted_peer.hpp"
#include "support/wait.hpp"

namespace ombrel::http {
namespace {

using test::ScriptedPeer;

constexpr std::size_t kCap = 1000;

// The blocking form, and the awaitable one on an io_context of the calling
// thread (the event-loop transfer).
enum class Form { blocking, loop };

std::expected<ClientResponse, FetchFailure> detailed(Form form, const ClientRequest& request,
                                                     const ClientOptions& options) {
  if (form == Form::blocking) return fetch_detailed_blocking(request, options);
  return test::run_sync(fetch_detailed(request, options));
}

std::string head_with(std::string_view fields) { return "HTTP/1.1 200 OK\r\n" + std::string(fields) + "\r\n"; }

std::string chunked(std::size_t size) {
  std::string out;
  char line[32];
  for (std::size_t sent = 0; sent < size;) {
    const std::size_t n = std::min<std::size_t>(300, size - sent);
    std::snprintf(line, sizeof line, "%zx\r\n", n);
    out += line + std::string(n, 'c') + "\r\n";
    sent += n;
  }
  return out + "0\r\n\r\n";
}

struct LimitCase {
  const char* name;
  std::function<void(ScriptedPeer&, int)> reply;
  std::chrono::milliseconds limit;
  bool ok;
  FetchPhase phase = FetchPhase::before_head;
  core::ErrorCode code = core::ErrorCode::unspecified;
  bool oversized = false;
};

TEST(ClientLimits, FailurePhasesAndTheBodyCap) {
  using namespace std::chrono_literals;
  const std::string exact(kCap, 'x');
  const std::vector<LimitCase> cases = {
      {"no head before the limit", [](ScriptedPeer& p, int fd) { p.wait_for_close(fd); }, 300ms, false,
       FetchPhase::before_head, core::ErrorCode::timeout},
      {"body still arriving at the limit",
       [](ScriptedPeer& p, int fd) {
         ScriptedPeer::send_all(fd, head_with("Content-Length: 10\r\n") + "abc");
         p.wait_for_close(fd);
       },
       1500ms, false, FetchPhase::body, core::ErrorCode::timeout},
      {"body cut by the peer",
       [](ScriptedPeer&, int fd) { ScriptedPeer::send_all(fd, head_with("Content-Length: 10\r\n") + "abc"); }, 30s,
       false, FetchPhase::body, core::ErrorCode::io},
      // The peer never sends the announced body: only a refusal from the
      // head alone ends this before the limit.
      {"announced length over the cap",
       [](ScriptedPeer& p, int fd) {
         ScriptedPeer::send_all(fd, head_with("Content-Length: " + std::to_string(kCap + 1) + "\r\n"));
         p.wait_for_close(fd);
       },
       60s, false, FetchPhase::body, core::ErrorCode::invalid_input, true},
      {"announced length at the cap",
       [exact](ScriptedPeer&, int fd) {
         ScriptedPeer::send_all(fd, head_with("Content-Length: " + std::to_string(kCap) + "\r\n") + exact);
       },
       30s, true},
      {"chunked body at the cap",
       [](ScriptedPeer&, int fd) {
         ScriptedPeer::send_all(fd, head_with("Transfer-Encoding: chunked\r\n") + chunked(kCap));
       },
       30s, true},
      {"chunked body over the cap",
       [](ScriptedPeer& p, int fd) {
         ScriptedPeer::send_all(fd, head_with("Transfer-Encoding: chunked\r\n") + chunked(kCap + 1));
         p.wait_for_close(fd);
       },
       30s, false, FetchPhase::body, core::ErrorCode::invalid_input, true},
      {"unannounced body over the cap",
       [](ScriptedPeer&, int fd) {
         ScriptedPeer::send_all(fd, head_with("Connection: close\r\n") + std::string(kCap + 1, 'u'));
       },
       30s, false, FetchPhase::body, core::ErrorCode::invalid_input, true},
  };
  for (Form form : {Form::blocking, Form::loop}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (form == Form::loop ? " (loop)" : " (blocking)"));
      ScriptedPeer peer([&c](ScriptedPeer& p, int fd, const std::string&) { c.reply(p, fd); });
      ClientOptions options;
      options.total_timeout = c.limit;
      options.max_body = kCap;
      auto r = detailed(form, {"GET", peer.url("/body"), {}, ""}, options);
      if (c.ok) {
        ASSERT_TRUE(r) << r.error().error.message;
        EXPECT_EQ(r->body.size(), kCap);
        continue;
      }
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().phase, c.phase);
      EXPECT_EQ(r.error().error.code, c.code) << r.error().error.message;
      EXPECT_EQ(r.error().oversized, c.oversized);
      EXPECT_EQ(r.error().status, c.phase == FetchPhase::body ? 200 : 0);
    }
  }
}

TEST(ClientLimits, RefusedConnectionFailsBeforeTheHead) {
  for (Form form : {Form::blocking, Form::loop}) {
    auto r =
        detailed(form, {"GET", "http://127.0.0.1:" + std::to_string(test::unused_loopback_port()) + "/", {}, ""}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().phase, FetchPhase::before_head);
    EXPECT_EQ(r.error().error.code, core::ErrorCode::unavailable);
  }
}

TEST(ClientLimits, AnnouncedOversizeIsReportedWithItsStatusWhenAsked) {
  ScriptedPeer peer([](ScriptedPeer& p, int fd, const std::string&) {
    ScriptedPeer::send_all(fd, "HTTP/1.1 201 Created\r\nContent-Length: 5000\r\n\r\n");
    p.wait_for_close(fd);
  });
  ClientOptions options;
  options.max_body = kCap;
  options.report_oversized_body = true;
  options.total_timeout = std::chrono::seconds(60);
  auto r = fetch_blocking({"GET", peer.url("/"), {}, ""}, options);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 201);
  EXPECT_TRUE(r->body_too_large);
  EXPECT_EQ(r->body, "");
}

enum class CancelAt { before_start, waiting_for_head, during_body };

TEST(ClientLimits, CancelEndsTheTransferInItsPhase) {
  for (Form form : {Form::blocking, Form::loop}) {
    for (CancelAt at : {CancelAt::before_start, CancelAt::waiting_for_head, CancelAt::during_body}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(at)) + (form == Form::loop ? " (loop)" : " (blocking)"));
      ScriptedPeer peer([at](ScriptedPeer& p, int fd, const std::string&) {
        if (at == CancelAt::during_body) ScriptedPeer::send_all(fd, head_with("Content-Length: 100\r\n") + "partial");
        p.wait_for_close(fd);
      });
      FetchCancel cancel;
      ClientOptions options;
      options.total_timeout = std::chrono::seconds(120);
      options.cancel = cancel;
      if (at == CancelAt::before_start) cancel.cancel();
      std::atomic<bool> done{false};
      std::expected<ClientResponse, FetchFailure> result;
      std::thread caller([&] {
        result = detailed(form, {"GET", peer.url("/slow"), {}, ""}, options);
        done = true;
      });
      if (at != CancelAt::before_start) {
        ASSERT_TRUE(test::wait_until([&] { return peer.held.load() == 1; }));
        cancel.cancel();
      }
      const bool ended = test::wait_until([&] { return done.load(); }, std::chrono::seconds(60));
      caller.join();
      ASSERT_TRUE(ended);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().error.code, core::ErrorCode::cancelled);
      // Whether the client had taken in the head when the cancel came is up to
      // the scheduler; without a head it is certain.
      if (at != CancelAt::during_body) EXPECT_EQ(result.error().phase, FetchPhase::before_head);
      EXPECT_EQ(peer.heads().size(), at == CancelAt::before_start ? 0u : 1u);
    }
  }
}

}  // namespace
}  // namespace ombrel::http
