#pragma once

// The account route contract, written once. ROW(method, path, capability,
// streaming, query keys...) is expanded twice: into the built-in JSON
// document that the account side reads and into the compiled table that the
// owner side searches, so the two can never hold different rows. SEP goes
// between rows. Methods and streaming kinds are bare words, so they can be
// both spelled as text and named as enumerators; the query keys are string
// literals, spelled in the document exactly as written here.

// clang-format off
#define OMBREL_ACCOUNT_CONTRACT_ROUTES(ROW, SEP) \
  ROW(GET, "/api/fleet/inventory", "account.interface.read", no, "gateway_id", "profile_name") SEP \
  ROW(GET, "/api/config", "account.interface.read", no) SEP \
  ROW(GET, "/api/activity", "account.interface.read", no, "limit") SEP \
  ROW(GET, "/api/notes", "account.interface.read", no) SEP \
  ROW(GET, "/api/agents", "account.agents.read", no) SEP \
  ROW(POST, "/api/agents", "account.agents.control", no) SEP \
  ROW(POST, "/api/agents/discover", "account.agents.control", no) SEP \
  ROW(PATCH, "/api/agents/:agent_id", "account.agents.control", no) SEP \
  ROW(DELETE, "/api/agents/:agent_id", "account.agents.control", no) SEP \
  ROW(GET, "/api/models/catalog", "account.agents.read", no, "agent_id") SEP \
  ROW(GET, "/api/groups", "account.agents.read", no) SEP \
  ROW(POST, "/api/groups", "account.agents.control", no) SEP \
  ROW(PATCH, "/api/groups/:group_id", "account.agents.control", no) SEP \
  ROW(DELETE, "/api/groups/:group_id", "account.agents.control", no) SEP \
  ROW(POST, "/api/agents/group", "account.agents.control", no) SEP \
  ROW(GET, "/api/skills", "account.skills.read", no, "agent_id") SEP \
  ROW(GET, "/api/slash-commands", "account.skills.read", no, "agent_id") SEP \
  ROW(GET, "/api/cron-jobs", "account.cron.read", no) SEP \
  ROW(POST, "/api/cron-jobs", "account.cron.control", no) SEP \
  ROW(PATCH, "/api/cron-jobs/:job_id", "account.cron.control", no) SEP \
  ROW(DELETE, "/api/cron-jobs/:job_id", "account.cron.control", no) SEP \
  ROW(GET, "/api/cron-jobs/:job_id/runs", "account.cron.read", no) SEP \
  ROW(POST, "/api/cron-jobs/:job_id/run", "account.cron.control", no) SEP \
  ROW(GET, "/api/cron-jobs/:job_id/notepad", "account.cron.read", no) SEP \
  ROW(PUT, "/api/cron-jobs/:job_id/notepad", "account.cron.control", no) SEP \
  ROW(DELETE, "/api/cron-jobs/:job_id/notepad", "account.cron.control", no) SEP \
  ROW(GET, "/api/sessions", "account.sessions.read", no, "agent_id", "limit", "include_archived") SEP \
  ROW(POST, "/api/sessions", "account.sessions.control", no) SEP \
  ROW(GET, "/api/sessions/stats", "account.sessions.read", no) SEP \
  ROW(GET, "/api/chat-v3/sessions", "account.sessions.read", no, "agent_id", "limit", "include_archived") SEP \
  ROW(GET, "/api/chat-v3/sessions/scan-state", "account.sessions.read", no) SEP \
  ROW(GET, "/api/sessions/:session_id", "account.sessions.read", no) SEP \
  ROW(PATCH, "/api/sessions/:session_id", "account.sessions.control", no) SEP \
  ROW(DELETE, "/api/sessions/:session_id", "account.sessions.control", no) SEP \
  ROW(GET, "/api/sessions/:session_id/messages", "account.sessions.read", no) SEP \
  ROW(POST, "/api/sessions/generate-name", "account.sessions.control", no) SEP \
  ROW(POST, "/api/sessions/:session_id/generate-context-summary", "account.sessions.control", no) SEP \
  ROW(POST, "/api/messages", "account.sessions.control", no) SEP \
  ROW(POST, "/api/messages/steer", "account.sessions.control", no) SEP \
  ROW(POST, "/api/messages/stream", "account.sessions.control", sse) SEP \
  ROW(GET, "/api/chat-runs", "account.sessions.read", no, "session_id") SEP \
  ROW(GET, "/api/chat-runs/:run_id/events", "account.sessions.read", sse, "after") SEP \
  ROW(GET, "/api/tovrin/approvals", "account.approvals.read", no, "session_id", "profile") SEP \
  ROW(GET, "/api/tovrin/approvals/events", "account.approvals.read", sse, "session_id", "profile") SEP \
  ROW(POST, "/api/tovrin/approvals/resolve", "account.approvals.control", no) SEP \
  ROW(GET, "/api/tasks", "account.kanban.read", no, "board") SEP \
  ROW(POST, "/api/tasks", "account.kanban.control", no, "board") SEP \
  ROW(GET, "/api/tasks/progress", "account.kanban.read", no, "board") SEP \
  ROW(PATCH, "/api/tasks/:task_id", "account.kanban.control", no, "board") SEP \
  ROW(DELETE, "/api/tasks/:task_id", "account.kanban.control", no, "board") SEP \
  ROW(GET, "/api/tasks/:task_id/activity", "account.kanban.read", no, "board") SEP \
  ROW(GET, "/api/kanban/board", "account.kanban.read", no, "board") SEP \
  ROW(GET, "/api/kanban/boards", "account.kanban.read", no) SEP \
  ROW(GET, "/api/kanban/stats", "account.kanban.read", no, "board") SEP \
  ROW(GET, "/api/kanban/assignees", "account.kanban.read", no, "board") SEP \
  ROW(GET, "/api/kanban/events", "account.kanban.read", no, "board", "since", "limit") SEP \
  ROW(GET, "/api/kanban/diagnostics", "account.kanban.read", no, "board") SEP \
  ROW(GET, "/api/kanban/council-runs", "account.kanban.read", no, "board") SEP \
  ROW(GET, "/api/kanban/tasks/:task_id", "account.kanban.read", no, "board") SEP \
  ROW(GET, "/api/kanban/tasks/:task_id/log", "account.kanban.read", no, "board") SEP \
  ROW(GET, "/api/kanban/tasks/:task_id/attachments", "account.kanban.read", no, "board") SEP \
  ROW(POST, "/api/kanban/tasks/bulk", "account.kanban.control", no, "board") SEP \
  ROW(POST, "/api/kanban/specify-draft", "account.kanban.control", no, "board") SEP \
  ROW(POST, "/api/kanban/tasks/:task_id/comments", "account.kanban.control", no, "board") SEP \
  ROW(POST, "/api/kanban/tasks/:task_id/link", "account.kanban.control", no, "board") SEP \
  ROW(POST, "/api/kanban/tasks/:task_id/unlink", "account.kanban.control", no, "board") SEP \
  ROW(POST, "/api/kanban/tasks/:task_id/specify", "account.kanban.control", no, "board") SEP \
  ROW(POST, "/api/kanban/tasks/:task_id/reassign", "account.kanban.control", no, "board") SEP \
  ROW(POST, "/api/kanban/tasks/:task_id/reclaim", "account.kanban.control", no, "board") SEP \
  ROW(POST, "/api/kanban/tasks/:task_id/attachments", "account.kanban.control", no, "board") SEP \
  ROW(GET, "/api/collection/voice/capability", "account.voice.read", no) SEP \
  ROW(POST, "/api/collection/voice/sessions", "account.voice.control", no) SEP \
  ROW(GET, "/api/collection/voice/sessions/current", "account.voice.read", no) SEP \
  ROW(DELETE, "/api/collection/voice/sessions/:id", "account.voice.control", no) SEP \
  ROW(GET, "/api/collection/voice/sessions/:id/events", "account.voice.read", no, "after") SEP \
  ROW(POST, "/api/collection/voice/sessions/:id/screen", "account.voice.control", no) SEP \
  ROW(POST, "/api/collection/voice/sessions/:id/context", "account.voice.control", no) SEP \
  ROW(POST, "/api/collection/voice/sessions/:id/actions/:request_id", "account.voice.control", no) SEP \
  ROW(POST, "/api/collection/voice/direct", "account.voice.control", no) SEP \
  ROW(POST, "/api/collection/voice/sessions/:id/handoff", "account.voice.control", no) SEP \
  ROW(POST, "/api/collection/voice/sessions/:id/transcript", "account.voice.control", no) SEP \
  ROW(POST, "/api/collection/voice/sessions/:id/credential", "account.voice.control", no) SEP \
  ROW(GET, "/api/collection/voice/sessions/:id/config", "account.voice.read", no) SEP \
  ROW(GET, "/api/collection/voice/sessions/:id/transport", "account.voice.control", web_socket)
// clang-format on
