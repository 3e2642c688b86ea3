#include "http/error_debug.hpp"
#include "http/url/query_records.hpp"
#include "http/reply.hpp"
#include "http/sse.hpp"
#include "redaction/stream_text.hpp"

#include "support/async.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace ombrel::http {
namespace {

namespace asio = boost::asio;
using test::run_sync;

// --- query records ---------------------------------------------------------

template <class Record>
std::string error_of(std::string_view query) {
  auto r = parse_query<Record>(query);
  return r ? std::string("<ok>") : r.error();
}

TEST(QueryRecords, FailureMessagesTable) {
  struct Case {
    std::string (*parse)(std::string_view);
    const char* query;
    const char* error;  // "<ok>" when the query fits
  };
  const Case cases[] = {
      {&error_of<SessionListQuery>, "limit=", "cannot parse integer from empty string"},
      {&error_of<SessionListQuery>, "limit=+", "invalid digit found in string"},
      {&error_of<SessionListQuery>, "limit=-5", "invalid digit found in string"},
      {&error_of<SessionListQuery>, "limit=1x", "invalid digit found in string"},
      {&error_of<SessionListQuery>, "limit=%201", "invalid digit found in string"},
      {&error_of<SessionListQuery>, "limit=18446744073709551615", "<ok>"},
      {&error_of<SessionListQuery>, "limit=18446744073709551616", "number too large to fit in target type"},
      {&error_of<SessionListQuery>, "limit=%2B7&include_archived=true", "<ok>"},
      // "+" is a space in a query string.
      {&error_of<SessionListQuery>, "limit=+7", "invalid digit found in string"},
      {&error_of<SessionListQuery>, "include_archived=True", "provided string was not `true` or `false`"},
      {&error_of<SessionListQuery>, "include_archived", "provided string was not `true` or `false`"},
      {&error_of<SessionListQuery>, "unknown=x&&&agent_id=", "<ok>"},
      {&error_of<KanbanBoardQuery>, "board=a&board=b", "duplicate field `board`"},
      // A duplicate is reported before its value is looked at.
      {&error_of<KanbanBoardQuery>, "include_archived=true&include_archived=bad", "duplicate field `include_archived`"},
      {&error_of<ManagedFileQuery>, "gateway_id=g&profile_name=p&root_id=r", "missing field `relative_path`"},
      {&error_of<ManagedFileQuery>, "gateway_id=g&profile_name=p&root_id=r&relative_path=", "<ok>"},
      {&error_of<ManagedFileQuery>, "", "missing field `gateway_id`"},
      {&error_of<KanbanEventsQuery>, "since=-5&limit=-9223372036854775808", "<ok>"},
      {&error_of<KanbanEventsQuery>, "since=-9223372036854775809", "number too small to fit in target type"},
      {&error_of<KanbanEventsQuery>, "since=9223372036854775808", "number too large to fit in target type"},
      {&error_of<KanbanEventsQuery>, "since=-", "invalid digit found in string"},
      {&error_of<TaskProgressQuery>, "ids=a&after_event_id=-5", "invalid digit found in string"},
      // Reading stops at the first failure, in query order.
      {&error_of<TaskProgressQuery>, "after_event_id=x", "invalid digit found in string"},
      {&error_of<BoardDeleteQuery>, "delete=yes", "provided string was not `true` or `false`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.parse(c.query), c.error) << c.query;
}

TEST(QueryRecords, ValuesAreDecodedAndAbsentKeysStayEmpty) {
  auto board = parse_query<KanbanBoardQuery>("board=two+words&tenant=two%20words");
  ASSERT_TRUE(board.has_value());
  EXPECT_EQ(board->board, "two words");
  EXPECT_EQ(board->tenant, "two words");
  EXPECT_FALSE(board->include_archived.has_value());

  auto text = parse_query<ChatRunsQuery>("session_id=%E2%9C%93%ff%41%zz%4");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->session_id, "\xE2\x9C\x93\xEF\xBF\xBD" "A%zz%4");

  auto empty_value = parse_query<ChatRunsQuery>("session_id");
  ASSERT_TRUE(empty_value.has_value());
  EXPECT_EQ(empty_value->session_id, "");

  auto keys_decode_too = parse_query<LimitQuery>("li%6Dit=4");
  ASSERT_TRUE(keys_decode_too.has_value());
  EXPECT_EQ(keys_decode_too->limit, 4u);

  EXPECT_FALSE(parse_query<BoardDeleteQuery>("")->delete_board);
  EXPECT_TRUE(parse_query<BoardDeleteQuery>("delete=true")->delete_board);
  EXPECT_FALSE(parse_query<LimitQuery>("")->limit.has_value());
}

TEST(QueryRecords, RejectionIsAPlainText400) {
  Request request("GET", "/api/sessions?limit=");
  auto q = read_query<SessionListQuery>(request);
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().status, 400);
  EXPECT_EQ(q.error().content_type().value_or(""), "text/plain; charset=utf-8");
  EXPECT_EQ(q.error().buffered_body(), "Failed to deserialize query string: cannot parse integer from empty string");
  Request fine("GET", "/api/sessions?limit=2");
  EXPECT_EQ(read_query<SessionListQuery>(fine)->limit, 2u);
}

// --- error and JSON replies -----------------------------------------------

TEST(Replies, ErrorResponseEscapesExactly) {
  struct Case {
    std::string message;
    std::string body;
  };
  const Case cases[] = {
      {"", R"({"error":""})"},
      {"plain / text", R"({"error":"plain / text"})"},
      {"q\"b\\", R"({"error":"q\"b\\"})"},
      {"\b\f\n\r\t", R"({"error":"\b\f\n\r\t"})"},
      {std::string("\x00\x01\x1f", 3), R"({"error":"\u0000\u0001\u001f"})"},
      {"\x7f \xC3\xA9 \xE2\x80\xA8", "{\"error\":\"\x7f \xC3\xA9 \xE2\x80\xA8\"}"},
      // Always valid JSON: ill-formed UTF-8 becomes U+FFFD.
      {"bad \xff end", "{\"error\":\"bad \xEF\xBF\xBD end\"}"},
  };
  for (const auto& c : cases) {
    Reply reply = error_response(404, c.message);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.content_type().value_or(""), "application/json");
    EXPECT_EQ(reply.buffered_body(), c.body);
  }
}

TEST(Replies, ErrorResponseRedactsItsMessageWithNoSetUp) {
  Reply reply = error_response(ApiError{502, "upstream said token=abc in /srv/conf/app.yaml"});
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.buffered_body(), R"({"error":"upstream said [REDACTED] in app.yaml"})");
}

TEST(Replies, JsonReplyAndSerialiserFailure) {
  Reply ok = json_result_reply(std::string(R"({"a":1})"), "", 201);
  EXPECT_EQ(ok.status, 201);
  EXPECT_EQ(ok.content_type().value_or(""), "application/json");
  Reply failed = json_result_reply(std::nullopt, "key must be a string");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.content_type().value_or(""), "text/plain; charset=utf-8");
  EXPECT_EQ(failed.buffered_body(), "key must be a string");
  EXPECT_EQ(json_result_reply(std::nullopt, "x", 418).status, 418);
}

// --- SSE ---------------------------------------------------------------------

TEST(Sse, EventFramingKeepsFieldOrderAndSplitsDataLines) {
  SseEvent ev;
  ev.event("delta").id("7").data("line one\nline two");
  EXPECT_EQ(ev.encode(), "event: delta\nid: 7\ndata: line one\ndata: line two\n\n");
  EXPECT_EQ(SseEvent().data("").encode(), "data: \n\n");
  EXPECT_EQ(SseEvent().data("a\n").encode(), "data: a\ndata: \n\n");
  EXPECT_EQ(SseEvent().data(R"({"k":1})").event("x").encode(), "data: {\"k\":1}\nevent: x\n\n");
  // A queued event counts by its length: its text holds no more than that.
  const std::string large =
      SseEvent().event("output").data(redaction::redact_stream_text(std::string(100'000, 'a') + "\r\nb")).encode();
  EXPECT_EQ(large.size(), 100'000u + 30u);
  EXPECT_LE(large.capacity(), large.size() + 16);

  Reply reply = sse_reply([]() -> asio::awaitable<std::optional<SseEvent>> { co_return std::nullopt; },
                          kSseKeepAliveInterval);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers.get("content-type").value_or(""), "text/event-stream");
  EXPECT_EQ(reply.headers.get("cache-control").value_or(""), "no-cache");
  ASSERT_NE(reply.stream_body(), nullptr);
  EXPECT_EQ(reply.stream_body()->keep_alive, std::chrono::milliseconds(15000));
  EXPECT_EQ(reply.stream_body()->keep_alive_text, ":\n\n");
}

struct RunEvent {
  std::string run_id;
  std::uint64_t id;
  std::string type;
};

RunEventAccess<RunEvent> run_event_access() {
  return {
      [](const RunEvent& e) -> std::string_view { return e.run_id; },
      [](const RunEvent& e) { return e.id; },
      [](const RunEvent& e) { return e.type == "done"; },
      [](const RunEvent& e) {
        return SseEvent().event(e.type).id(std::to_string(e.id)).data(ombrel::redaction::redact_stream_text(e.run_id));
      },
  };
}

// A live receiver fed from a prepared script.
struct ScriptedLive {
  std::shared_ptr<std::deque<LiveRunItem<RunEvent>>> items;
  std::shared_ptr<int> pulls = std::make_shared<int>(0);
  asio::awaitable<LiveRunItem<RunEvent>> operator()() {
    ++*pulls;
    if (items->empty()) co_return LiveRunItem<RunEvent>::closed();
    auto item = std::move(items->front());
    items->pop_front();
    co_return item;
  }
};

std::vector<std::string> drain(EventStream stream) {
  return run_sync([](EventStream s) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto ev = co_await s()) out.push_back(ev->encode());
    co_return out;
  }(std::move(stream)));
}

std::string frame(const RunEvent& e) { return run_event_access().to_sse(e).encode(); }

TEST(Sse, ChatRunStreamReplaysThenFollowsTheLiveChannel) {
  using Item = LiveRunItem<RunEvent>;
  auto items = std::make_shared<std::deque<Item>>(std::deque<Item>{
      Item::of({"r1", 2, "delta"}),  // not newer than the cursor
      Item::of({"r2", 9, "delta"}),  // another run
      Item::of({"r1", 4, "delta"}),
      Item::lagged(3),
      Item::of({"r1", 4, "delta"}),  // already sent
      Item::of({"r1", 5, "done"}),
      Item::of({"r1", 6, "delta"}),  // after done: never read
  });
  ScriptedLive live{items};
  std::vector<RunEvent> stored = {{"r1", 1, "status"}, {"r0", 2, "delta"}};  // replay does not filter
  auto frames = drain(chat_run_event_stream("r1", stored, 3, live, run_event_access()));
  std::vector<std::string> expected = {
      frame({"r1", 1, "status"}), frame({"r0", 2, "delta"}), frame({"r1", 4, "delta"}),
      "event: status\ndata: {\"message\":\"Run event stream lagged; reload to replay durable events\","
      "\"recoverable\":true}\n\n",
      frame({"r1", 5, "done"}),
  };
  EXPECT_EQ(frames, expected);
  EXPECT_EQ(items->size(), 1u);
}

TEST(Sse, ChatRunStreamEndsAtAStoredDoneWithoutTouchingTheLiveChannel) {
  ScriptedLive live{std::make_shared<std::deque<LiveRunItem<RunEvent>>>()};
  std::vector<RunEvent> stored = {{"r1", 1, "delta"}, {"r1", 2, "done"}, {"r1", 3, "delta"}};
  auto frames = drain(chat_run_event_stream("r1", stored, 0, live, run_event_access()));
  EXPECT_EQ(frames, (std::vector<std::string>{frame(stored[0]), frame(stored[1])}));
  EXPECT_EQ(*live.pulls, 0);
  // A closed live channel ends the stream after the replay.
  ScriptedLive closed{std::make_shared<std::deque<LiveRunItem<RunEvent>>>()};
  EXPECT_EQ(drain(chat_run_event_stream("r1", {{"r1", 1, "delta"}}, 0, closed, run_event_access())).size(), 1u);
  EXPECT_EQ(*closed.pulls, 1);
}

TEST(Sse, ChannelStreamYieldsInOrderUntilTheChannelEnds) {
  auto queue = std::make_shared<std::deque<SseEvent>>();
  queue->push_back(SseEvent().data("one"));
  queue->push_back(SseEvent().data("two"));
  auto stream = channel_event_stream([queue]() -> asio::awaitable<std::optional<SseEvent>> {
    if (queue->empty()) co_return std::nullopt;
    auto ev = queue->front();
    queue->pop_front();
    co_return ev;
  });
  EXPECT_EQ(drain(stream), (std::vector<std::string>{"data: one\n\n", "data: two\n\n"}));
}

TEST(Sse, DriveStreamResponseConsumesEveryFrame) {
  auto produced = std::make_shared<int>(0);
  Reply reply = sse_reply([produced]() -> asio::awaitable<std::optional<SseEvent>> {
    // Yield to the executor between events, as a real source would.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (*produced == 5) co_return std::nullopt;
    ++*produced;
    co_return SseEvent().data("x");
  });
  run_sync(drive_stream_response(std::move(reply)));
  EXPECT_EQ(*produced, 5);
  // Not a stream: nothing to drive.
  run_sync(drive_stream_response(text_reply(200, "x")));
}

}  // namespace
}  // namespace ombrel::http

TEST(ApiErrorDebug, QuotesTheMessageWithEscapes) {
  EXPECT_EQ(ombrel::http::api_error_debug({500, "disk \"full\"\n\tat C:\\x\x01"}),
            "ApiError(500, \"disk \\\"full\\\"\\n\\tat C:\\\\x\\u{1}\")");
  EXPECT_EQ(ombrel::http::api_error_debug({404, "Session not found: a"}), "ApiError(404, \"Session not found: a\")");
}

TEST(ApiErrorDebug, RecordFormNamesMessageThenStatus) {
  EXPECT_EQ(ombrel::http::api_error_record_debug({502, "bad \"gateway\"\n"}),
            "ApiError { message: \"bad \\\"gateway\\\"\\n\", status: 502 }");
}
