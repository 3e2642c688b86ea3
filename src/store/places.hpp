#pragma once

// Every file and folder the service keeps in its own data folder, one
// function each: nothing else joins their names. Those the store keeps
// beside its file are named from the store file's path, the rest from the
// data folder's. Lexical only; nothing here touches a file.

#include <filesystem>
#include <string>
#include <string_view>

namespace ombrel::store {

inline constexpr std::string_view kRunEventsDirName = "chat-run-events";
inline constexpr std::string_view kAttachmentDirName = "chat-attachments";
// The voice calls file's name, for the temporary files its rewrites leave.
inline constexpr std::string_view kVoiceCallsFileName = "voice-active-calls";
// The mobile tokens file's name, which its quarantined copies carry.
inline constexpr std::string_view kMobileTokensFileName = "mobile-tokens.json";

// <data folder>/store.json
std::string store_file(std::string_view data_dir);
// chat-run-events beside the store file, and one run's log in it.
std::string run_events_dir(std::string_view store_path);
std::string run_events_log_path(std::string_view store_path, std::string_view run_id);
// chat-attachments beside the store file.
std::string attachment_dir(std::string_view store_path);

// <data folder>/chat-attachments, where a launch's attachments are written.
std::string launch_attachments_dir(std::string_view data_dir);
// <data folder>/children
std::filesystem::path child_ledger_dir(std::string_view data_dir);
// <data folder>/terminal-tabs.json
std::string terminal_tabs_file(std::string_view data_dir);
// <data folder>/voice-active-calls
std::string voice_calls_file(std::string_view data_dir);
// <data folder>/mobile-tokens.json
std::string mobile_tokens_file(std::string_view data_dir);
// <data folder>/deploy-status.json
std::string deploy_status_file(std::string_view data_dir);
// <data folder>/kanban-attachments/<task id>, and the attachments.json in
// such a folder. The task id is checked by the caller.
std::string kanban_attachments_dir(std::string_view data_dir, std::string_view task_id);
std::string kanban_attachments_manifest(std::string_view task_dir);
// Sign-in's files in the folder it keeps them in (the data folder when one
// is configured, else the service's private folder): the generated operator
// credentials, the session secret and the revoked sessions.
std::string operator_credentials_file(std::string_view dir);
std::string session_secret_file(std::string_view dir);
std::string revoked_sessions_file(std::string_view dir);

}  // namespace ombrel::store
