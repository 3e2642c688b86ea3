#pragma once

// Python scripts the service carries as text and hands to the agent
// platform's interpreter. Each is compiled in from src/embedded/<name>.py.

#include <string_view>

namespace ombrel::embedded {

// One JSON request on standard input, one reply line on standard output:
// connectors, plugin settings, the configuration editor and the
// environment catalogue of the installed platform.
std::string_view ops_bridge_script();

// The texts every Ombrel plugin inside the platform shares: the Quick
// Conversations guidance and the voice session tool's name, description and
// schema. Carried at the top of each plugin module.
std::string_view plugin_shared_script();

// The body of the "ombrel-service" plugin module (after the shared texts).
std::string_view service_plugin_script();

// The model catalogue of one profile: the inventory's providers with the
// models verified for that profile, one JSON line on standard output.
std::string_view model_catalog_script();

// The body of the "ombrel-stream-bridge" plugin module written into each
// chat run's reasoning bridge (after the shared texts).
std::string_view stream_bridge_plugin_script();

// Whether a provider and model accept images, as the platform's image
// routing decides for the profile in TOVRIN_HOME: prints "yes" or "no".
std::string_view vision_probe_script();

// The quick worker: one long-lived process per agent profile answering
// short spoken questions (and whether a model sees images), one JSON request
// per line on standard input, one JSON reply per line on its reply channel.
std::string_view quick_worker_script();

// The kanban bridge: one JSON request on standard input, one operation on
// the platform's kanban module, one JSON line on standard output. Passed
// whole after "-c", so the build refuses it at 131,072 bytes or more.
std::string_view kanban_bridge_script();

// The platform's effective skills of the profile in TVO_BROKER_PROFILE: one
// compact JSON array on standard output. Passed whole after "-c".
std::string_view skill_surface_script();

// The next-run refresh of the root home's job file: normalises each job as
// the platform's scheduler expects and asks cron.jobs for missing next runs,
// saving through cron.jobs only when something changed. Passed after "-c".
std::string_view cron_next_run_script();

// The API key of the platform's xAI sign-in: {"api_key": text} on standard
// output ("" when the sign-in gives none). Run as a file.
std::string_view xai_sign_in_script();

// The skills hub's search: the platform's unified search for the query in
// its first argument, one JSON array of hub entries on standard output.
// Passed whole after "-c".
std::string_view skills_hub_search_script();

// The skills hub's paged catalogue: page, size and source filter as its
// arguments, one JSON object {page, size, total, total_pages, items} on
// standard output. Passed whole after "-c".
std::string_view skills_hub_browse_script();

}  // namespace ombrel::embedded
