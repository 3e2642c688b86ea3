#include "store/places.hpp"

#include "store/files.hpp"
#include "store/paths.hpp"
#include "store/logs/run_events.hpp"

namespace ombrel::store {

std::string store_file(std::string_view data_dir) { return join_path(data_dir, "store.json"); }

std::string run_events_dir(std::string_view store_path) { return store_sibling(store_path, kRunEventsDirName); }

std::string run_events_log_path(std::string_view store_path, std::string_view run_id) {
  return join_path(run_events_dir(store_path), run_events_file_name(run_id));
}

std::string attachment_dir(std::string_view store_path) { return store_sibling(store_path, kAttachmentDirName); }

std::string launch_attachments_dir(std::string_view data_dir) { return join_path(data_dir, kAttachmentDirName); }

std::filesystem::path child_ledger_dir(std::string_view data_dir) { return join_path(data_dir, "children"); }

std::string terminal_tabs_file(std::string_view data_dir) { return join_path(data_dir, "terminal-tabs.json"); }

std::string voice_calls_file(std::string_view data_dir) { return join_path(data_dir, kVoiceCallsFileName); }

std::string mobile_tokens_file(std::string_view data_dir) { return join_path(data_dir, kMobileTokensFileName); }

std::string deploy_status_file(std::string_view data_dir) { return join_path(data_dir, "deploy-status.json"); }

std::string kanban_attachments_dir(std::string_view data_dir, std::string_view task_id) {
  return join_path(join_path(data_dir, "kanban-attachments"), task_id);
}

std::string kanban_attachments_manifest(std::string_view task_dir) { return join_path(task_dir, "attachments.json"); }

std::string operator_credentials_file(std::string_view dir) { return join_path(dir, "operator-credentials.txt"); }

std::string session_secret_file(std::string_view dir) { return join_path(dir, "session.secret"); }

std::string revoked_sessions_file(std::string_view dir) { return join_path(dir, "revoked-sessions.json"); }

}  // namespace ombrel::store
