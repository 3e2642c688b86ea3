#include "tasks/notes.hpp"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "core/crypto/crypto.hpp"
#include "http/json_payload.hpp"
#include "http/routing/route_binder.hpp"
#include "json/codec.hpp"
#include "redaction/registry.hpp"
#include "store/app_store.hpp"
#include "store/service.hpp"
#include "tasks/listing_limit.hpp"

namespace ombrel::tasks {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNoteSaveFailed = "Could not save note changes";
constexpr std::string_view kNoteTooLarge =
    "Note is too large to show: each of its texts must stay within redaction's limits (1 MiB, 10,000 masked "
    "credentials)";

core::DateTime note_time(const core::Clock& clock) { return core::DateTime::from_time_point(clock.wall_now()); }

// Every note text is shown back through redaction, which gives up on texts
// past its limits: such a note could be stored but never read.
std::optional<http::Reply> refuse_unshowable(std::initializer_list<std::string_view> texts) {
  for (std::string_view text : texts) {
    if (!redaction::fits_display_redaction(text)) return http::error_response(413, kNoteTooLarge);
  }
  return std::nullopt;
}

std::string_view text_of(const std::optional<std::string>& text) { return text ? *text : std::string_view(); }

http::Reply note_not_found(std::string_view id) {
  return http::error_response(404, "Note not found: " + std::string(id));
}

// Commits a change to the notes, on disk before the reply. A failed write
// leaves the change in memory, where the listing shows it, for the next
// save that succeeds.
template <class F>
asio::awaitable<store::Committed<store::CommitValue<F>>> commit_notes(const NotesContext& ctx, F mutation,
                                                                      std::string_view reason) {
  co_return co_await ctx.store->commit(std::move(mutation), store::Durability::sync, reason);
}

}  // namespace

std::string notes_listing_text(const records::NoteMap& notes, std::size_t limit) {
  std::vector<const records::Note*> order;
  order.reserve(notes.size());
  for (const auto& [id, note] : notes) order.push_back(&note);
  // Notes equal in both keys have no order of their own.
  std::sort(order.begin(), order.end(), [](const records::Note* a, const records::Note* b) {
    if (a->pinned != b->pinned) return a->pinned;
    return a->updated_at > b->updated_at;
  });
  return bounded_listing_text(order, limit);
}

// Written under the read lock: other readers go on, and writing the text
// from the table costs less than copying every note out first.
asio::awaitable<http::Reply> list_notes(const NotesContext& ctx) {
  std::string text;
  {
    auto locked = co_await ctx.store->store()->read();
    text = notes_listing_text(locked->notes);
  }
  co_return http::json_reply(std::move(text));
}

asio::awaitable<http::Reply> create_note(const NotesContext& ctx, const http::Request& request) {
  auto payload = http::read_json_payload<records::CreateNotePayload>(request);
  if (!payload) co_return std::move(payload.error());
  if (auto refused = refuse_unshowable({payload->title, payload->content, text_of(payload->agent_id)})) {
    co_return std::move(*refused);
  }
  records::Note note;
  note.id = core::uuid_v4();
  note.title = std::move(payload->title);
  note.content = std::move(payload->content);
  note.agent_id = std::move(payload->agent_id);
  note.created_at = note_time(*ctx.clock);
  note.updated_at = note.created_at;
  auto committed = co_await commit_notes(
      ctx, [&](store::AppStore& store) { store.notes.insert_or_assign(note.id, note); }, "create_note");
  if (!committed.saved) co_return http::error_response(500, kNoteSaveFailed);
  co_return http::json_reply(json::to_text(note));
}

asio::awaitable<http::Reply> update_note(const NotesContext& ctx, const http::Request& request) {
  const std::string id(request.param("note_id").value_or(""));
  auto payload = http::read_json_payload<records::UpdateNotePayload>(request);
  if (!payload) co_return std::move(payload.error());
  if (auto refused = refuse_unshowable({text_of(payload->title), text_of(payload->content)})) {
    co_return std::move(*refused);
  }
  auto committed = co_await commit_notes(
      ctx,
      [&](store::AppStore& store) -> store::Mutated<std::optional<records::Note>> {
        auto found = store.notes.find(id);
        if (found == store.notes.end()) return store::unchanged(std::nullopt);
        records::Note& note = found->second;
        if (payload->title) note.title = std::move(*payload->title);
        if (payload->content) note.content = std::move(*payload->content);
        if (payload->seen_by_agent) note.seen_by_agent = *payload->seen_by_agent;
        if (payload->pinned) note.pinned = *payload->pinned;
        note.updated_at = note_time(*ctx.clock);
        return {note};
      },
      "update_note");
  if (!committed.value) co_return note_not_found(id);
  if (!committed.saved) co_return http::error_response(500, kNoteSaveFailed);
  co_return http::json_reply(json::to_text(*committed.value));
}

asio::awaitable<http::Reply> delete_note(const NotesContext& ctx, const http::Request& request) {
  const std::string id(request.param("note_id").value_or(""));
  auto committed = co_await commit_notes(
      ctx,
      [&](store::AppStore& store) {
        const bool erased = store.notes.erase(id) != 0;
        return store::Mutated{erased, erased};
      },
      "delete_note");
  if (!committed.value) co_return note_not_found(id);
  if (!committed.saved) co_return http::error_response(500, kNoteSaveFailed);
  co_return http::empty_reply(204);
}

void register_note_routes(http::Router& router, NotesContext ctx) {
  auto shared = std::make_shared<const NotesContext>(std::move(ctx));
  const auto bind = http::route_binder(shared);
  // The listing is the one note route an account's owner relays.
  http::RouteTraits relayed;
  relayed.in_owner_broker_set = true;
  router.get("/api/notes", [shared](http::Request&) { return list_notes(*shared); }, relayed);
  router.post("/api/notes", bind(&create_note));
  router.patch("/api/notes/:note_id", bind(&update_note));
  router.del("/api/notes/:note_id", bind(&delete_note));
}

}  // namespace ombrel::tasks
