#pragma once

// Start-up loading: the store file becomes the in-memory store, or the start
// is refused. The service never runs on an empty store while a store file it
// cannot use is on disk, since the next save would overwrite it: an
// unreadable file refuses the start, an unparsable one is first copied aside.
// A store that loads is repaired once (run events moved to and from the
// durable log, events of runs finished a week ago dropped, old logs pruned,
// attachments reconciled with their files).
//
// Runs before the store handle and any other task exist; plain blocking I/O.

#include <string>
#include <string_view>

#include "core/time/clock.hpp"
#include "core/error.hpp"
#include "store/handle.hpp"
#include "store/logs/run_events.hpp"

namespace ombrel::store {

// The store at `store_path`, loaded and repaired. The error's message is
// what start-up writes after "[FATAL] " before ending with status 78. The
// run-event counts the repairs learn go into `run_events`, the registry the
// store's service then uses.
core::Result<AppStore> load_store_at(const std::string& store_path, const core::Clock& clock,
                                     RunEventRegistry& run_events);

// store.json.corrupt-SECONDS beside the store (0 before 1970).
std::string quarantine_copy_path(std::string_view store_path, core::Clock::WallTime now);

// Removes temporary files that saves cut short by a crash left beside the
// store (each save writes a temporary file of its own).
void remove_stale_store_temps(std::string_view store_path);

}  // namespace ombrel::store
