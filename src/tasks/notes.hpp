#pragma once

// The operator's notes: short texts kept in the store's note table, listed
// pinned first and then most recently changed first. Every change is a
// store commit, and the reply waits until it is on disk.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/time/clock.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/routing/router.hpp"
#include "records/activity.hpp"
#include "redaction/boundary.hpp"
#include "store/service.hpp"

namespace ombrel::tasks {

struct NotesContext {
  store::StoreServicePtr store;
  // Stamps created_at and updated_at; required, and must outlive the routes.
  core::Clock* clock = nullptr;
};

// The JSON array of every note: pinned before unpinned, each group by
// updated_at, newest first; cut to `limit` bytes (see listing_limit.hpp).
std::string notes_listing_text(const records::NoteMap& notes, std::size_t limit = redaction::kBoundaryBodyLimit);

boost::asio::awaitable<http::Reply> list_notes(const NotesContext& ctx);
boost::asio::awaitable<http::Reply> create_note(const NotesContext& ctx, const http::Request& request);
boost::asio::awaitable<http::Reply> update_note(const NotesContext& ctx, const http::Request& request);
boost::asio::awaitable<http::Reply> delete_note(const NotesContext& ctx, const http::Request& request);

// GET and POST /api/notes, PATCH and DELETE /api/notes/:note_id.
void register_note_routes(http::Router& router, NotesContext ctx);

}  // namespace ombrel::tasks
