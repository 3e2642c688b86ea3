# Ombrel's kanban bridge: one JSON request on standard input, one operation
# against the platform's kanban module, one JSON line on standard output.
# Whatever happens, exactly one line is written and the exit status is 0.
# Runs on the platform's interpreter, which may be older than ours: the
# syntax stays within Python 3.9. SQL runs only with "?" parameters.
import dataclasses
import datetime
import json
import os
import re
import sys
import traceback

BOARD_COLUMNS = ["triage", "todo", "scheduled", "ready", "running", "blocked", "review", "done"]
REQUIRED_PUBLIC_API = [
    "DEFAULT_BOARD", "board_exists", "create_board", "init_db", "list_tasks", "create_task", "get_task",
    "assign_task", "reassign_task", "complete_task", "block_task", "unblock_task", "archive_task",
    "recompute_ready", "list_comments", "list_events", "list_runs", "latest_summary", "latest_summaries",
    "write_txn", "task_age", "link_tasks", "unlink_tasks", "specify_triage_task", "remove_board",
    "set_current_board", "get_current_board", "list_boards", "list_profiles_on_disk", "write_board_metadata",
]
REQUIRED_PRIVATE_HELPERS = ["_normalize_board_slug", "_end_run"]
FAILURE_MODES = [
    "bridge_error", "decode_error", "bad_request", "not_found", "dependency_blocked", "running_claim_owned",
    "invalid_transition", "private_api_drift",
]
CANONICAL_LIFECYCLE_FIELDS = [
    "lifecycle_state", "last_worker_pid", "last_exit_kind", "last_exit_code", "consecutive_failures",
    "max_retries", "next_retry_at", "recovery_owner", "recovery_action", "error_category", "block_kind",
]
VERSION_ASSUMPTIONS = [
    "Ombrel runs against the same Tovrin Agent Python environment selected by TOVRIN_HOME",
    "tovrin_cli.kanban_db remains importable from TOVRIN_HOME/tovrin-agent on PYTHONPATH",
    "Kanban board storage and task status semantics remain compatible with Tovrin Agent 2026-05-era kanban_db",
]


class BridgeRefusal(Exception):
    """A refusal the bridge decides itself; `code` is the answer's failure code."""

    def __init__(self, message, code="error"):
        super().__init__(message)
        self.code = code or "error"


# The platform's tovrin_cli.kanban_db, set by load_kanban_module().
kanban_db = None
# Where the answer goes: standard output as the process found it. main()
# points descriptor 1 (and sys.stdout) at standard error, so nothing the
# module or a child process prints can land beside the answer.
_answer_stream = sys.stdout


def _claim_stdout():
    global _answer_stream
    sys.stdout.flush()
    _answer_stream = os.fdopen(os.dup(1), "w", encoding="utf-8", errors="replace")
    os.dup2(2, 1)
    sys.stdout = sys.stderr


_SURROGATE = re.compile("[\ud800-\udfff]")


def _utf8(text):
    # A lone surrogate (an undecodable file name, say) cannot be written as UTF-8.
    return _SURROGATE.sub("\ufffd", text)


def _as_text(value):
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).decode("utf-8", "replace")
    return _utf8(str(value))


def _jsonable(value):
    """`value` with what JSON cannot hold as text: keys of other kinds, NaN and
    the infinities, lone surrogates."""
    if isinstance(value, dict):
        return {_as_text(key): _jsonable(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [_jsonable(item) for item in value]
    if isinstance(value, float) and (value != value or value in (float("inf"), float("-inf"))):
        return str(value)
    if isinstance(value, str):
        return _utf8(value)
    return value


def _answer(obj):
    try:
        line = json.dumps(obj, default=_as_text, allow_nan=False, ensure_ascii=False)
        line.encode("utf-8")
    except (TypeError, ValueError):  # UnicodeEncodeError is a ValueError
        line = json.dumps(_jsonable(obj), default=_as_text, allow_nan=False, ensure_ascii=False)
    try:
        _answer_stream.write(line + "\n")
        _answer_stream.flush()
    except (OSError, ValueError):
        pass  # nobody is reading any more
    sys.exit(0)


def ok(value):
    _answer({"ok": True, "value": value})


def fail(message, code="error"):
    _answer({"ok": False, "error": _as_text(message), "code": code})


def _code_of(exc):
    code = getattr(exc, "code", None)
    if code is None:
        return "error"
    return code if isinstance(code, (str, int, float, bool)) else _as_text(code)


def load_kanban_module():
    """Imports the platform module; a failure is the answer, before the request is read."""
    global kanban_db
    try:
        from tovrin_cli import kanban_db as module
    except (Exception, SystemExit) as exc:
        traceback.print_exc(file=sys.stderr)
        fail("failed to import tovrin_cli.kanban_db: %s" % exc, "bridge_error")
    kanban_db = module


def native_connect():
    connect = getattr(kanban_db, "connect", None)
    if connect is not None:
        return connect
    from tovrin_cli.kanban_db_connect import connect
    return connect


def _quoted_list(names):
    return "[" + ", ".join("'%s'" % name for name in names) + "]"


def contract_object():
    return {
        "boundary": "temporary-tovrin-kanban-adapter",
        "version_assumptions": list(VERSION_ASSUMPTIONS),
        "required_public_api": list(REQUIRED_PUBLIC_API),
        "required_private_helpers": list(REQUIRED_PRIVATE_HELPERS),
        "canonical_lifecycle_fields": list(CANONICAL_LIFECYCLE_FIELDS),
        "failure_modes": list(FAILURE_MODES),
        "private_api_drift_checked": True,
    }


def check_private_contract():
    public = [name for name in REQUIRED_PUBLIC_API if not hasattr(kanban_db, name)]
    private = [name for name in REQUIRED_PRIVATE_HELPERS if not hasattr(kanban_db, name)]
    try:
        connect = native_connect()
    except Exception:  # noqa: BLE001 - no connect function is drift
        connect = None
    if not callable(connect):
        public.append("connect")
    if public or private:
        raise BridgeRefusal("Tovrin kanban_db contract drift: missing public=%s, private=%s"
                            % (_quoted_list(public), _quoted_list(private)), "private_api_drift")
    return contract_object()


def resolve_board(board, allow_create=False):
    """The board slug an op runs on; None leaves the choice to the module."""
    check_private_contract()
    if board is None or board == "":
        return None
    slug = kanban_db._normalize_board_slug(board)
    if slug and slug != kanban_db.DEFAULT_BOARD and not kanban_db.board_exists(slug):
        if not allow_create:
            raise BridgeRefusal("board '%s' does not exist" % slug, "bad_request")
        kanban_db.create_board(slug)
    return slug


def conn_for(board):
    kanban_db.init_db(board=board)
    return native_connect()(board=board)


def _close_quietly(conn):
    try:
        conn.close()
    except Exception:  # noqa: BLE001 - an op may have closed it already
        traceback.print_exc(file=sys.stderr)


# ---- Task changes and task specification -------------------------------------------------------
# The platform's own task functions where it has one (assign, complete, block,
# unblock, archive, reclaim, reassign, create); direct statements inside its
# write transaction for the rest, each leaving a task event marked "ombrel".

OMBREL_SOURCE = "ombrel"
PRIORITY_WORDS = {"low": 1, "medium": 3, "high": 5, "critical": 9}
DEFAULT_PRIORITY = 3
DIRECT_STATUSES = ("todo", "triage", "scheduled", "review")
PARENT_STATUSES_SQL = "SELECT t.status FROM tasks t JOIN task_links l ON l.parent_id = t.id WHERE l.child_id = ?"
STATUS_EVENT_SQL = "INSERT INTO task_events (task_id, run_id, kind, payload, created_at) VALUES (?, ?, 'status', ?, ?)"
EVENT_SQL = "INSERT INTO task_events (task_id, run_id, kind, payload, created_at) VALUES (?, ?, ?, ?, ?)"
RUNNING_TARGET_MESSAGE = "Cannot set status to 'running' directly; use dispatcher claim path"
RUNNING_TASK_MESSAGE = ("Cannot move a running task directly; complete, block, archive, or reclaim it through "
                        "Kanban semantics")
PARENTS_NOT_DONE_MESSAGE = "Cannot move task to ready until all parent tasks are done"
BLOCK_REASON_MESSAGE = "block reason is required when moving a task to blocked"


def _epoch_seconds():
    import time
    return int(time.time())


def _payload_of(request):
    """The request's payload: absent, null or another empty value counts as an empty object."""
    payload = request.get("payload")
    if not payload:
        return {}
    if not isinstance(payload, dict):
        raise BridgeRefusal("payload must be a JSON object, not %s" % type(payload).__name__)
    return payload


def _insert_event(conn, task_id, kind, payload):
    conn.execute(EVENT_SQL, (task_id, None, kind, json.dumps(payload), _epoch_seconds()))


def priority_int(value):
    """The stored priority number of a requested priority: integers as given, the four words, else 3."""
    if isinstance(value, int) and not isinstance(value, bool):
        return value
    if isinstance(value, str):
        return PRIORITY_WORDS.get(value, DEFAULT_PRIORITY)
    return DEFAULT_PRIORITY


def model_override_value(payload):
    """(whether to set the model override, the value to set)."""
    if "model_override" not in payload:
        return False, None
    value = payload["model_override"]
    if value is None:
        return True, None
    if isinstance(value, str):
        return True, value.strip() or None
    raise BridgeRefusal("model_override must be a string or null", "bad_request")


def set_model_override(conn, task_id, value):
    with kanban_db.write_txn(conn):
        conn.execute("UPDATE tasks SET model_override = ? WHERE id = ?", (value, task_id))
        _insert_event(conn, task_id, "model_override", {"model_override": value, "source": OMBREL_SOURCE})


class _NoRowChanged(Exception):
    """Leaves a direct change's transaction without storing anything."""


def set_status_direct(conn, task_id, new_status):
    """Moves a task that the platform has no function for; answers whether exactly one row changed."""
    try:
        with kanban_db.write_txn(conn):
            row = conn.execute("SELECT status FROM tasks WHERE id = ?", (task_id,)).fetchone()
            if row is None:
                return False
            if row["status"] == "running":
                raise BridgeRefusal(RUNNING_TASK_MESSAGE, "running_claim_owned")
            if new_status == "ready":
                parents = [r["status"] for r in conn.execute(PARENT_STATUSES_SQL, (task_id,)).fetchall()]
                if any(status != "done" for status in parents):
                    raise BridgeRefusal(PARENTS_NOT_DONE_MESSAGE, "dependency_blocked")
            changed = conn.execute("UPDATE tasks SET status = ?, claim_lock = NULL, claim_expires = NULL, "
                                   "worker_pid = NULL WHERE id = ?", (new_status, task_id)).rowcount
            if changed != 1:
                raise _NoRowChanged()
            conn.execute(STATUS_EVENT_SQL, (task_id, None, json.dumps({"status": new_status, "source": OMBREL_SOURCE}),
                                            _epoch_seconds()))
    except _NoRowChanged:
        return False
    if new_status == "ready":
        kanban_db.recompute_ready(conn)
    return True


def _apply_status(conn, task, task_id, payload, status):
    if status == "done":
        changed = kanban_db.complete_task(conn, task_id, result=payload.get("result"), summary=payload.get("summary"))
    elif status == "blocked":
        reason = payload.get("block_reason") or payload.get("blockers")
        if not reason:
            raise BridgeRefusal(BLOCK_REASON_MESSAGE, "bad_request")
        changed = kanban_db.block_task(conn, task_id, reason=reason)
    elif status == "ready" and getattr(task, "status", None) == "blocked":
        changed = kanban_db.unblock_task(conn, task_id)
    elif status == "ready":
        changed = set_status_direct(conn, task_id, "ready")
    elif status == "archived":
        changed = kanban_db.archive_task(conn, task_id)
    elif status == "schedule":
        changed = set_status_direct(conn, task_id, "scheduled")
    elif status in DIRECT_STATUSES:
        changed = set_status_direct(conn, task_id, status)
    elif status == "running":
        raise BridgeRefusal(RUNNING_TARGET_MESSAGE, "running_claim_owned")
    else:
        raise BridgeRefusal("unknown status: {}".format(status), "bad_request")
    if not changed:
        raise BridgeRefusal("status transition to {!r} refused".format(status), "invalid_transition")


def _edit_title_and_body(conn, task_id, title, body):
    with kanban_db.write_txn(conn):
        columns, values = [], []
        if title is not None:
            title = str(title).strip()
            if not title:
                raise BridgeRefusal("title cannot be empty", "bad_request")
            columns.append("title = ?")
            values.append(title)
        if body is not None:
            columns.append("body = ?")
            values.append(body)
        conn.execute("UPDATE tasks SET %s WHERE id = ?" % ", ".join(columns), tuple(values) + (task_id,))
        _insert_event(conn, task_id, "edited", {"source": OMBREL_SOURCE})


def apply_update(conn, task_id, payload):
    """Applies an update payload step by step, each step stored on its own: a refusal
    leaves the earlier steps in place. Answers the task as the platform gives it now."""
    task = kanban_db.get_task(conn, task_id)
    if task is None:
        raise BridgeRefusal("task {} not found".format(task_id), "not_found")
    if "assignee" in payload or "agent_id" in payload:
        assignee = payload["assignee"] if "assignee" in payload else payload["agent_id"]
        kanban_db.assign_task(conn, task_id, assignee or None)
    if payload.get("status") is not None:
        _apply_status(conn, task, task_id, payload, payload["status"])
    if payload.get("priority") is not None:
        number = priority_int(payload["priority"])
        with kanban_db.write_txn(conn):
            conn.execute("UPDATE tasks SET priority = ? WHERE id = ?", (number, task_id))
            _insert_event(conn, task_id, "reprioritized", {"priority": number, "source": OMBREL_SOURCE})
    title = payload.get("title")
    body = payload["body"] if "body" in payload else payload.get("description")
    if title is not None or body is not None:
        _edit_title_and_body(conn, task_id, title, body)
    wanted, value = model_override_value(payload)
    if wanted:
        set_model_override(conn, task_id, value)
    return kanban_db.get_task(conn, task_id)


def create_task_from_payload(conn, payload):
    """Creates a task from a create payload and answers its id. A model override or a
    status refused after creation leaves the task on the board."""
    status = payload.get("status") or "ready"
    task_id = kanban_db.create_task(
        conn,
        title=payload.get("title"),
        body=payload.get("body") or payload.get("description"),
        assignee=payload.get("assignee") or payload.get("agent_id"),
        created_by=OMBREL_SOURCE,
        tenant=payload.get("tenant") or payload.get("department"),
        priority=priority_int(payload.get("priority")),
        triage=status == "triage",
        parents=payload.get("parents") or [],
        idempotency_key=payload.get("idempotency_key"),
        workspace_kind=payload.get("workspace_kind") or "scratch",
        workspace_path=payload.get("workspace_path"),
        skills=payload.get("skills"),
    )
    wanted, value = model_override_value(payload)
    if wanted and value is not None:
        set_model_override(conn, task_id, value)
    if status not in ("ready", "triage"):
        apply_update(conn, task_id, {"status": status, "blockers": payload.get("blockers")})
    return task_id


def _task_view_after_change(conn, task):
    """The view `create` and `update` answer: the task's latest summary, no updated-at time."""
    task_id = task_field(task, "id")
    return ombrel_task(task, None, conn, {task_id: kanban_db.latest_summary(conn, task_id)})


def op_create(request, board, conn):
    task_id = create_task_from_payload(conn, _payload_of(request))
    return _task_view_after_change(conn, kanban_db.get_task(conn, task_id))


def op_update(request, board, conn):
    return _task_view_after_change(conn, apply_update(conn, request.get("task_id"), _payload_of(request)))


def op_delete(request, board, conn):
    task_id = request.get("task_id")
    return {"archived": bool(kanban_db.archive_task(conn, task_id)), "id": task_id}


def op_bulk(request, board, conn):
    """Each id on its own: what one id changed stays, whatever happens to the next."""
    results = []
    archive = bool(request.get("archive"))
    for task_id in request.get("ids") or []:
        try:
            if archive:
                kanban_db.archive_task(conn, task_id)
            else:
                apply_update(conn, task_id, _payload_of(request))
            results.append({"id": task_id, "ok": True})
        except Exception as exc:  # noqa: BLE001 - reported for this id only
            results.append({"id": task_id, "ok": False, "error": _as_text(exc)})
    return {"results": results}


def op_reclaim(request, board, conn):
    payload = _payload_of(request)
    reason = payload.get("reason") or "ombrel reclaim"
    return {"reclaimed": bool(kanban_db.reclaim_task(conn, request.get("task_id"), reason=reason))}


def op_reassign(request, board, conn):
    payload = _payload_of(request)
    profile = payload["profile"] if "profile" in payload else payload.get("assignee")
    done = kanban_db.reassign_task(conn, request.get("task_id"), profile,
                                   reclaim_first=bool(payload.get("reclaim_first")),
                                   reason=payload.get("reason") or "ombrel reassign")
    return {"reassigned": bool(done)}


SPECIFY_BOARD_VARIABLE = "TOVRIN_KANBAN_BOARD"


def op_specify(request, board, conn):
    """The platform's specifier on one stored task. It opens its own board connections,
    so ours is closed first; it finds the board in the environment for the call only."""
    author = _payload_of(request).get("author") or None
    _close_quietly(conn)
    saved = os.environ.get(SPECIFY_BOARD_VARIABLE)
    os.environ[SPECIFY_BOARD_VARIABLE] = board if board else kanban_db.DEFAULT_BOARD
    try:
        from tovrin_cli import kanban_specify
        outcome = kanban_specify.specify_task(request.get("task_id"), author=author)
    finally:
        if saved is None:
            os.environ.pop(SPECIFY_BOARD_VARIABLE, None)
        else:
            os.environ[SPECIFY_BOARD_VARIABLE] = saved
    return {"ok": bool(getattr(outcome, "ok", False)), "task_id": getattr(outcome, "task_id", None),
            "reason": getattr(outcome, "reason", None), "new_title": getattr(outcome, "new_title", None)}


DRAFT_TASK_ID = "unsaved-draft"
DRAFT_PURPOSE = "triage_specifier"
DRAFT_TITLE_LIMIT = 400
DRAFT_BODY_LIMIT = 4000
DRAFT_DEFAULT_TIMEOUT = 120


def _draft_refused(reason):
    return {"ok": False, "reason": reason}


def _draft_timeout(value):
    """Seconds for the model call; text that is no integer raises, inside the call's guard."""
    return (int(value) if value else 0) or DRAFT_DEFAULT_TIMEOUT


def _completion_text(response):
    try:
        content = response.choices[0].message.content
    except (AttributeError, IndexError, KeyError, TypeError):
        return ""
    return content if isinstance(content, str) else ""


def _draft_from_answer(specifier, title, body, text):
    blob = specifier._extract_json_blob(text)
    if not isinstance(blob, dict):
        if not text.strip():
            return _draft_refused("LLM returned an empty response")
        return {"ok": True, "title": title, "body": text.strip(), "reason": "specified"}
    new_title, new_body = blob.get("title"), blob.get("body")
    new_title = new_title.strip() if isinstance(new_title, str) and new_title.strip() else title
    new_body = new_body if isinstance(new_body, str) and new_body.strip() else body
    if new_title == title and new_body == body:
        return _draft_refused("LLM response missing title and body")
    return {"ok": True, "title": new_title, "body": new_body, "reason": "specified"}


def specify_draft(title, body, timeout):
    """One model pass over a draft that has no task yet, with the specifier's own prompts.
    Whatever keeps the model from answering is a reason in the reply, not a failure."""
    try:
        from agent.auxiliary_client import get_text_auxiliary_client
        from tovrin_cli import kanban_specify as specifier
    except Exception:  # noqa: BLE001 - any import failure means no client
        traceback.print_exc(file=sys.stderr)
        return _draft_refused("auxiliary client unavailable")
    try:
        client, model = get_text_auxiliary_client(DRAFT_PURPOSE)
    except Exception:  # noqa: BLE001
        traceback.print_exc(file=sys.stderr)
        return _draft_refused("auxiliary client unavailable")
    if client is None or not model:
        return _draft_refused("no auxiliary client configured")
    user = specifier._USER_TEMPLATE.format(task_id=DRAFT_TASK_ID,
                                           title=specifier._truncate(title, DRAFT_TITLE_LIMIT),
                                           body=specifier._truncate(body or "(no body)", DRAFT_BODY_LIMIT))
    try:
        response = client.chat.completions.create(
            model=model,
            messages=[{"role": "system", "content": specifier._SYSTEM_PROMPT}, {"role": "user", "content": user}],
            temperature=0.3, max_tokens=1500, timeout=_draft_timeout(timeout))
    except Exception as exc:  # noqa: BLE001 - the class name is the reason
        traceback.print_exc(file=sys.stderr)
        return _draft_refused("LLM error: " + type(exc).__name__)
    return _draft_from_answer(specifier, title, body, _completion_text(response))


def op_specify_draft(request, board, conn):
    payload = _payload_of(request)
    title = payload.get("title")
    title = "" if title is None else title.strip()  # a title of another type fails the op
    body = payload.get("body")
    if not isinstance(body, str):
        body = payload.get("description")
    if not isinstance(body, str):
        body = ""
    if not title:
        raise BridgeRefusal("title is required", "bad_request")
    _close_quietly(conn)  # the draft never touches the board
    return specify_draft(title, body, payload.get("timeout"))


EVENT_KEYS = ("id", "task_id", "kind", "payload", "created_at", "run_id")
COMMENT_KEYS = ("id", "task_id", "author", "body", "created_at")
RUN_KEYS = ("id", "task_id", "profile", "step_key", "status", "claim_lock", "claim_expires", "worker_pid",
            "max_runtime_seconds", "last_heartbeat_at", "started_at", "ended_at", "outcome", "exit_kind",
            "exit_code", "summary", "metadata", "error")


def event_dict(event):
    return {key: getattr(event, key, None) for key in EVENT_KEYS}


def comment_dict(comment):
    return {key: getattr(comment, key, None) for key in COMMENT_KEYS}


def run_dict(run):
    out = {key: getattr(run, key, None) for key in RUN_KEYS}
    metadata = out["metadata"]
    fallback = metadata if isinstance(metadata, dict) else {}
    if not out["exit_kind"]:
        out["exit_kind"] = fallback.get("exit_kind")
    if out["exit_code"] is None:
        out["exit_code"] = fallback.get("exit_code")
    return out


# ---- The task view, blocker text and CI lifecycle, links and comments ------------------------
# `task_dict` and `ombrel_task` are the two shapes in which a task leaves the
# bridge; every op that shows a task builds them here.

LIFECYCLE_TRANSITION_KINDS = [
    "archived", "block_loop_detected", "blocked", "changes_requested", "claimed", "completed", "created",
    "crashed", "dependency_wait", "failed", "gave_up", "promoted", "protocol_violation", "rate_limited",
    "reclaimed", "reconciled", "review_changes_requested", "review_reopened", "review_requested",
    "review_submitted", "scheduled", "spawn_failed", "spawned", "stale", "timed_out", "unblocked",
    "worker_exit_reconciled",
    # pre-merge CI
    "validation_started", "validation_passed", "validation_failed", "review_wait_started",
    # post-merge build and deploy, then live verification
    "post_merge_build_started", "post_merge_build_passed", "post_merge_build_failed",
    "live_verification_started", "live_verification_passed", "live_verification_failed",
]
_TRANSITION_SQL = (
    "SELECT id, kind, payload, created_at, run_id FROM task_events WHERE task_id = ? AND kind IN (%s) "
    "ORDER BY created_at DESC, id DESC LIMIT 1" % ", ".join("?" * len(LIFECYCLE_TRANSITION_KINDS)))
_TRANSITION_KINDS_BOUND = sorted(LIFECYCLE_TRANSITION_KINDS)

# Raw status -> the status shown; all but "schedule" carry a warning.
LEGACY_TASK_STATUSES = {
    "schedule": "scheduled", "review_requested": "review", "in_progress": "running", "failed": "blocked",
    "cancelled": "archived", "canceled": "archived",
}
COMPATIBILITY_WARNING = ("Legacy task status '{raw}' is not canonical; Ombrel displays it as '{status}'. "
                         "Inspect Tovrin task runs and diagnostics before changing it.")
TASK_VIEW_TAGS = ["tovrin-kanban"]
TASK_VIEW_SOURCE = "Tovrin Kanban"
LOG_TAIL_DEFAULT = 100000
LOG_TAIL_MAX = 2000000
WORKER_LOG_UNAVAILABLE = "Tovrin worker log helpers unavailable"

BLOCKER_FALLBACK = "Blocked \u2014 no reason recorded"
GENERIC_BLOCKER_CANDIDATES = frozenset([
    "blocked", "blocker", "blockers", "blocking", "failed", "failure", "fail", "error", "exception", "stuck",
    "task blocked", "null", "none", "n/a", "na", "unknown", "initial_status",
])
_GENERIC_EDGES = " .!?:;[](){}<>\"'`"
EVENT_BLOCKER_KEYS = ("reason", "block_reason", "summary", "error", "message", "blockers")
SUMMARY_BLOCKER_RE = re.compile(r"\b(blocked by|error|failure|failed|missing|requires?|review-required)\b", re.I)

BODY_SECTION_LABELS = frozenset([
    "notes", "note", "details", "detail", "source", "sources", "result", "results", "summary", "status",
    "assignee", "owner", "priority", "tags", "skills", "acceptance criteria", "links", "dependencies",
    "dependency", "children", "parents", "blocker", "blockers", "blocked by", "blocked reason", "block reason",
    "created by", "ask", "exact ask", "decision needed", "decision required", "human decision", "action needed",
    "approval needed", "clear condition", "impact", "evidence", "next step", "next steps",
    "why no worker is assigned", "durable follow-up", "idempotency", "predecessor lineage",
])
# No owner is named to the bridge, so the two owner-addressed ask labels are left out.
HUMAN_ASK_SECTION_LABELS = [
    "exact ask", "ask", "decision needed", "decision required", "human decision", "human decision required",
    "human gate", "needs input", "question", "open question", "action needed", "action required",
    "approval needed", "approval required", "sign-off needed", "sign off needed", "signoff needed",
]
BLOCKER_SECTION_LABELS = [
    "blockers", "blocker", "blocked by", "blocked reason", "block reason", "blocked", "blocked on", "blocking",
    "waiting on", "gate",
]
BODY_SECTION_LABEL_RE = re.compile(r"^([A-Za-z][A-Za-z0-9 _/()'.,-]{0,72}?)\s*:\s*(.*)$")
MARKDOWN_PREFIX_RE = re.compile(r"^(?:[-*+\u2022]\s+|\d+[.)]\s+|>\s*|#{1,6}\s+)+")
MARKDOWN_EMPHASIS_RE = re.compile(r"^(?:\*{1,3}|_{1,3}|`{1,3}|~{2})\s*")

CI_LIFECYCLE_STATES = [
    "validation_pending", "validation_success", "validation_failed", "review_wait",
    "post_merge_build_pending", "post_merge_build_success", "post_merge_build_failed",
    "live_verification_pending", "live_verification_success", "live_verification_failed",
]
LIFECYCLE_STATE_BY_TRANSITION = {
    "validation_started": "validation_pending", "validation_passed": "validation_success",
    "validation_failed": "validation_failed", "review_wait_started": "review_wait",
    "post_merge_build_started": "post_merge_build_pending", "post_merge_build_passed": "post_merge_build_success",
    "post_merge_build_failed": "post_merge_build_failed", "live_verification_started": "live_verification_pending",
    "live_verification_passed": "live_verification_success",
    "live_verification_failed": "live_verification_failed",
}
HUMAN_BLOCK_KINDS = ("needs_input", "capability")
LIVE_VERIFICATION_RE = re.compile(
    r"\b(live\s+(?:check|checks|verification|verify|probe|probes|health)|health\s*(?:check|probe)|smoke\s+test"
    r"|authenticated\s+(?:check|smoke))\b", re.I)
POST_MERGE_RE = re.compile(
    r"\b(post-?merge|main\s+(?:build|branch)|release\s+build|deploy(?:ment|ed|s|ing)?|publish(?:ed|es|ing)?"
    r"|r2\s+publication)\b", re.I)
PRE_MERGE_RE = re.compile(
    r"\b(jenkins|github\s+actions|pull\s+request|pre-?merge|review-?required|branch\s+(?:check|build|job)"
    r"|required\s+(?:check|status)|pr[-\s]?(?:\d+|check|build|validation|job|gate)"
    r"|(?:pr|ci)\s+(?:validation|check|build|status))\b", re.I)
REVIEW_GATE_RE = re.compile(
    r"\b(review[-\s]?required|review[-\s]?wait|awaiting\s+review|waiting\s+on\s+review|needs\s+review"
    r"|pending\s+review)\b", re.I)
CI_FAILURE_RE = re.compile(
    r"\b(fail(?:ed|ure|s)?|error(?:ed)?|timed?\s*out|timeout|unstable|aborted|cancelled|canceled|nonzero"
    r"|red\s+build)\b", re.I)
CI_GATE_SUBJECT_RE = re.compile(
    r"^\s*(?:external\s+)?(?:jenkins\s+(?:pr|validation|main\s+build|build)|github\s+actions\b|ci\b"
    r"|pr[-\s]?(?:\d+|check|build|validation|job|gate)\b|pull\s+request|pre-?merge|post-?merge"
    r"|review[-\s]?(?:required|wait)|awaiting\s+review|waiting\s+on\s+review|release\s+build"
    r"|deploy(?:ment|ed|s|ing)?\b|publish(?:ed|es|ing)?\b|live\s+(?:check|verification|verify|probe|health)"
    r"|health\s*(?:check|probe)|smoke\s+test)", re.I)

DEPENDENCY_STATES = {"done": "done", "archived": "archived", "running": "running", "ready": "ready",
                     "blocked": "blocked"}
_LINKED_TASK_COLUMNS = ("id", "title", "status", "assignee", "priority", "created_at", "started_at",
                        "completed_at", "current_run_id")
_LINKED_TASK_SQL = "SELECT %s FROM tasks WHERE id = ?" % ", ".join(_LINKED_TASK_COLUMNS)
# A set union (UNION, not UNION ALL), so a cycle of links ends; ancestors
# without a task row drop out at the join.
_UNFINISHED_ANCESTORS_SQL = (
    "WITH RECURSIVE ancestors(id) AS ("
    "SELECT parent_id FROM task_links WHERE child_id = ? "
    "UNION SELECT l.parent_id FROM task_links l JOIN ancestors a ON l.child_id = a.id) "
    "SELECT t.id AS id, t.status AS status FROM ancestors a JOIN tasks t ON t.id = a.id "
    "WHERE t.status IS NOT NULL AND t.status NOT IN (?, ?) ORDER BY t.id")


def _rows(conn, sql, params=()):
    return conn.execute(sql, tuple(params)).fetchall()


def _one(conn, sql, params=()):
    return conn.execute(sql, tuple(params)).fetchone()


def _decoded_payload(payload):
    """Stored text holding JSON decodes; text that does not parse stays text; anything else as stored."""
    if isinstance(payload, str):
        try:
            return json.loads(payload)
        except ValueError:
            return payload
    return payload


def is_set(value):
    """Present and none of null, false, zero, "", [] or {}."""
    if value is None or value is False:
        return False
    if isinstance(value, bool):
        return True
    if isinstance(value, (int, float)) and value == 0:
        return False
    if isinstance(value, (str, list, tuple, dict)) and len(value) == 0:
        return False
    return True


def _first_set(mapping, keys, default=None):
    for key in keys:
        value = mapping.get(key)
        if is_set(value):
            return value
    return default


# -- reading a task in whatever form it comes --

def task_field(task, name, default=None):
    if task is None:
        return default
    keys = getattr(task, "keys", None)
    if callable(keys):
        try:
            if name in keys():
                return task[name]
        except Exception:  # noqa: BLE001 - a form that cannot say falls through
            pass
    if isinstance(task, dict):
        return task.get(name, default)
    return getattr(task, name, default)


def nonempty_text(value):
    if value is None:
        return None
    text = str(value).strip()
    return text if text else None


def generic_blocker_candidate(value):
    text = nonempty_text(value)
    if text is None:
        return True
    normalised = re.sub(r"\s+", " ", text).strip().lower().strip(_GENERIC_EDGES)
    return normalised in GENERIC_BLOCKER_CANDIDATES


def non_generic_blocker_text(value):
    return None if generic_blocker_candidate(value) else nonempty_text(value)


specific_blocker_text = non_generic_blocker_text


def strip_markdown_emphasis(text):
    return str(text).replace("**", "").replace("__", "").strip()


# -- blocker text from a task's body --

def section_label(line):
    """(label, value, decorated) when the line is a section header, else None."""
    text = str(line).strip()
    if not text:
        return None
    prefix = MARKDOWN_PREFIX_RE.match(text)
    decorated = prefix is not None or text.startswith("*") or text.startswith("_")
    if prefix is not None:
        text = text[prefix.end():]
    emphasis = MARKDOWN_EMPHASIS_RE.match(text)
    if emphasis is not None:
        text = text[emphasis.end():]
    match = BODY_SECTION_LABEL_RE.match(text.strip())
    if match is None:
        return None
    label = re.sub(r"\s+", " ", match.group(1)).strip().lower().split("(", 1)[0].strip()
    if not label:
        return None
    return label, strip_markdown_emphasis(match.group(2)), decorated


def body_sections(body):
    """(label, text) of every section in body order; each header starts its own, so sections may overlap."""
    lines = str(body).splitlines()
    headers = [section_label(line) for line in lines]
    sections = []
    for start, header in enumerate(headers):
        if header is None:
            continue
        label, value, _ = header
        collected = [value] if value else []
        for index in range(start + 1, len(lines)):
            other = headers[index]
            if other is not None and (other[2] or other[0] in BODY_SECTION_LABELS):
                break
            collected.append(strip_markdown_emphasis(lines[index]))
        while collected and not collected[-1].strip():
            collected.pop()
        text = "\n".join(collected).strip()
        if text:
            sections.append((label, text))
    return sections


def extract_blockers_from_body(body):
    if body is None or str(body) == "":
        return None
    first = {}
    for label, text in body_sections(body):
        first.setdefault(label, text)
    for labels in (HUMAN_ASK_SECTION_LABELS, BLOCKER_SECTION_LABELS):
        for label in labels:
            if first.get(label):
                return first[label]
    return None


# -- blocker text from what the platform recorded --

def _event_candidates(kind, payload):
    if payload is None or payload == "":
        return []
    decoded = _decoded_payload(payload)
    if isinstance(decoded, dict):
        if (nonempty_text(kind) == "blocked" or nonempty_text(decoded.get("status")) == "blocked"
                or any(key in decoded for key in EVENT_BLOCKER_KEYS)):
            return [decoded.get(key) for key in EVENT_BLOCKER_KEYS]
        return []
    return [str(decoded)]


def latest_event_blocker(conn, task_id):
    rows = _rows(conn, "SELECT kind, payload FROM task_events WHERE task_id = ? "
                       "ORDER BY created_at DESC, id DESC LIMIT 25", (task_id,))
    for row in rows:
        for candidate in _event_candidates(row["kind"], row["payload"]):
            text = non_generic_blocker_text(candidate)
            if text is not None:
                return text
    return None


def latest_run_blocker(conn, task_id):
    try:
        runs = list(kanban_db.list_runs(conn, task_id))
    except Exception:  # noqa: BLE001 - a task whose runs cannot be listed has none
        traceback.print_exc(file=sys.stderr)
        return None
    # Stable: runs equal in both keys keep the module's order.
    runs.sort(key=lambda run: (task_field(run, "ended_at") or 0, task_field(run, "id") or 0), reverse=True)
    for run in runs:
        for candidate in (task_field(run, "summary"), task_field(run, "error")):
            text = non_generic_blocker_text(candidate)
            if text is not None:
                return text
    return None


def summary_blocker_text(summary):
    text = non_generic_blocker_text(summary)
    return text if text is not None and SUMMARY_BLOCKER_RE.search(text) else None


def parent_blockers(conn, task_id):
    rows = _rows(conn, "SELECT t.title AS title, t.status AS status FROM task_links l "
                       "JOIN tasks t ON t.id = l.parent_id WHERE l.child_id = ? "
                       "AND (t.status IS NULL OR t.status != ?) ORDER BY t.created_at, t.id", (task_id, "done"))
    items = ["%s (%s)" % (row["title"], row["status"]) for row in rows]
    if not items:
        return None
    if len(items) == 1:
        return "Blocked by parent task: " + items[0]
    return "Blocked by parent tasks: " + "; ".join(items)


def blocker_text_for(task, status, conn, summaries=None):
    if status != "blocked":
        return None
    task_id = task_field(task, "id")
    text = non_generic_blocker_text(task_field(task, "last_failure_error"))
    if text is None:
        text = latest_event_blocker(conn, task_id)
    if text is None:
        text = latest_run_blocker(conn, task_id)
    if text is None and summaries is not None:
        text = summary_blocker_text(summaries.get(task_id))
    if text is None:
        text = non_generic_blocker_text(extract_blockers_from_body(task_field(task, "body")))
    if text is None:
        text = parent_blockers(conn, task_id)
    return text if text is not None else BLOCKER_FALLBACK


def _lowered(value):
    return str(value).strip().lower() if is_set(value) else ""


def ci_lifecycle_state_for(task, status, conn, summaries=None, latest_transition=None):
    transition = latest_transition if isinstance(latest_transition, dict) else {}
    payload = transition.get("payload")
    payload = payload if isinstance(payload, dict) else {}
    explicit = _lowered(payload.get("lifecycle_state"))
    if explicit in CI_LIFECYCLE_STATES:
        return explicit
    kind = _lowered(transition.get("kind"))
    if kind in LIFECYCLE_STATE_BY_TRANSITION:
        return LIFECYCLE_STATE_BY_TRANSITION[kind]
    if status != "blocked":
        return None
    text = blocker_text_for(task, status, conn, summaries)
    if kind in ("blocked", "block_loop_detected"):
        block_kind = nonempty_text(payload.get("kind")) or nonempty_text(task_field(task, "block_kind")) or ""
        reason = non_generic_blocker_text(payload.get("reason")) or text
        if block_kind.lower() in HUMAN_BLOCK_KINDS or not CI_GATE_SUBJECT_RE.match(reason):
            return "human_blocked"
        text = reason
    failed = CI_FAILURE_RE.search(text) is not None
    if LIVE_VERIFICATION_RE.search(text):
        return "live_verification_failed" if failed else "live_verification_pending"
    if POST_MERGE_RE.search(text):
        return "post_merge_build_failed" if failed else "post_merge_build_pending"
    if REVIEW_GATE_RE.search(text):
        return "review_wait"
    if PRE_MERGE_RE.search(text):
        return "validation_failed" if failed else "validation_pending"
    return None


# -- links --

def linked_task_summary(conn, task_id):
    row = _one(conn, _LINKED_TASK_SQL, (task_id,))
    if row is None:
        return {"id": task_id, "missing": True, "dependency_state": "missing"}
    out = {column: row[column] for column in _LINKED_TASK_COLUMNS}
    if out["status"] is None or out["status"] == "":
        out["status"] = "unknown"
    out["dependency_state"] = DEPENDENCY_STATES.get(out["status"], "not_ready")
    return out


def links_for(conn, task_id):
    parents = [row["parent_id"] for row in
               _rows(conn, "SELECT parent_id FROM task_links WHERE child_id = ? ORDER BY parent_id", (task_id,))]
    children = [row["child_id"] for row in
                _rows(conn, "SELECT child_id FROM task_links WHERE parent_id = ? ORDER BY child_id", (task_id,))]
    parent_tasks = [linked_task_summary(conn, parent) for parent in parents]
    child_tasks = [linked_task_summary(conn, child) for child in children]
    unfinished = [{"id": row["id"], "status": row["status"]}
                  for row in _rows(conn, _UNFINISHED_ANCESTORS_SQL, (task_id, "done", "archived"))]
    return {
        "parents": parents,
        "children": children,
        "parent_tasks": parent_tasks,
        "child_tasks": child_tasks,
        "blocked_by_parent": bool(unfinished),
        "ready_state": "blocked_by_parent" if unfinished else "dependency_clear",
        "unfinished_parent_count": len(unfinished),
        "unfinished_ancestors": unfinished,
    }


# -- the two task shapes --

def latest_transition_for(conn, task_id):
    row = _one(conn, _TRANSITION_SQL, [task_id] + _TRANSITION_KINDS_BOUND)
    if row is None:
        return None
    return {"id": int(row["id"]), "kind": row["kind"], "payload": _decoded_payload(row["payload"]),
            "created_at": row["created_at"], "run_id": row["run_id"]}


def _record_fields(task):
    if dataclasses.is_dataclass(task) and not isinstance(task, type):
        return dataclasses.asdict(task)
    if isinstance(task, dict):
        return dict(task)
    keys = getattr(task, "keys", None)
    if callable(keys):
        return {key: task[key] for key in keys()}
    return dict(vars(task))


def _count(conn, sql, task_id):
    return int(_one(conn, sql, (task_id,))["n"])


def task_dict(task, conn, summaries=None):
    task_id = task_field(task, "id")
    out = _record_fields(task)
    for field in CANONICAL_LIFECYCLE_FIELDS:
        if field not in out:
            out[field] = None
    out["age"] = kanban_db.task_age(task)
    if summaries is not None:
        out["latest_summary"] = summaries.get(task_id)
    out["comment_count"] = _count(conn, "SELECT COUNT(*) AS n FROM task_comments WHERE task_id = ?", task_id)
    out["link_counts"] = {
        "parents": _count(conn, "SELECT COUNT(*) AS n FROM task_links WHERE child_id = ?", task_id),
        "children": _count(conn, "SELECT COUNT(*) AS n FROM task_links WHERE parent_id = ?", task_id),
    }
    out["links"] = links_for(conn, task_id)
    transition = latest_transition_for(conn, task_id)
    out["latest_transition"] = transition
    state = ci_lifecycle_state_for(task, task_field(task, "status"), conn, summaries, transition)
    if state:
        out["lifecycle_state"] = state
    return out


def priority_word(priority):
    value = 0 if priority is None else int(priority)
    if value >= 9:
        return "critical"
    if value >= 5:
        return "high"
    if value >= 3:
        return "medium"
    return "low"


def time_text(value):
    """Epoch seconds as UTC text, whole seconds; null, 0 or empty is null."""
    if value is None or value == 0 or value == "":
        return None
    seconds = int(float(value))
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def ombrel_task(task, updated_at=None, conn=None, summaries=None):
    raw = task_field(task, "status")
    status = LEGACY_TASK_STATUSES.get(raw, raw) if isinstance(raw, str) else raw
    priority = priority_word(task_field(task, "priority"))
    kanban = task_dict(task, conn, summaries)
    warning = None
    if status != raw:
        kanban["legacy_task_status"] = raw
        if raw != "schedule":
            warning = COMPATIBILITY_WARNING.format(raw=raw, status=status)
            kanban["compatibility_warning"] = warning
    if raw == "blocked":
        blockers = blocker_text_for(task, raw, conn, summaries)
    elif status == "blocked":
        blockers = warning
    else:
        blockers = None
    newest = None
    for value in (updated_at, task_field(task, "completed_at"), task_field(task, "started_at"),
                  task_field(task, "created_at")):
        if value is not None and value != 0 and value != "":
            newest = value
            break
    return {
        "id": task_field(task, "id"),
        "title": task_field(task, "title"),
        "description": task_field(task, "body"),
        "status": status,
        "priority": priority,
        "tags": list(TASK_VIEW_TAGS),
        "agent_id": task_field(task, "assignee"),
        "session_id": None,
        "source": TASK_VIEW_SOURCE,
        "department": task_field(task, "tenant"),
        "blockers": blockers,
        "notion_url": None,
        "created_at": time_text(task_field(task, "created_at")),
        "updated_at": time_text(newest),
        "completed_at": time_text(task_field(task, "completed_at")),
        "due_at": None,
        "kanban": kanban,
    }


def latest_event_map(conn):
    """Task id -> the time of its newest event."""
    rows = _rows(conn, "SELECT task_id, MAX(created_at) AS updated_at FROM task_events GROUP BY task_id")
    return {row["task_id"]: row["updated_at"] for row in rows}


# -- ops --

def _task_or_refuse(conn, task_id):
    task = kanban_db.get_task(conn, task_id)
    if task is None:
        raise BridgeRefusal("task {} not found".format(task_id), "not_found")
    return task


def op_list_tasks(request, board, conn):
    tasks = list(kanban_db.list_tasks(conn, include_archived=bool(request.get("include_archived"))))
    summaries = kanban_db.latest_summaries(conn, [task_field(task, "id") for task in tasks]) or {}
    updated = latest_event_map(conn)
    return [ombrel_task(task, updated.get(task_field(task, "id")), conn, summaries) for task in tasks]


def op_detail(request, board, conn):
    task_id = request.get("task_id")
    task = _task_or_refuse(conn, task_id)
    kanban = task_dict(task, conn, {task_id: kanban_db.latest_summary(conn, task_id)})
    view = ombrel_task(task, None, conn, {task_id: kanban_db.latest_summary(conn, task_id)})
    return {
        "task": kanban,
        "ombrel_task": view,
        "comments": [comment_dict(c) for c in kanban_db.list_comments(conn, task_id)],
        "events": [event_dict(e) for e in kanban_db.list_events(conn, task_id)],
        "links": links_for(conn, task_id),
        "runs": [run_dict(r) for r in kanban_db.list_runs(conn, task_id)],
    }


def log_tail_limit(tail):
    value = 0 if tail is None or tail == "" else int(tail)
    return min(max(value or LOG_TAIL_DEFAULT, 1), LOG_TAIL_MAX)


def worker_log_for(task_id, board, tail):
    if not (hasattr(kanban_db, "read_worker_log") and hasattr(kanban_db, "worker_log_path")):
        return {"available": False, "reason": WORKER_LOG_UNAVAILABLE}
    limit = log_tail_limit(tail)
    content = kanban_db.read_worker_log(task_id, tail_bytes=limit, board=board)
    path = kanban_db.worker_log_path(task_id, board=board)
    size = os.path.getsize(path) if os.path.exists(path) else 0
    return {"available": True, "task_id": task_id, "path": str(path), "exists": content is not None,
            "size_bytes": size, "content": content if content is not None else "", "truncated": size > limit}


def op_log(request, board, conn):
    task_id = request.get("task_id")
    _task_or_refuse(conn, task_id)
    worker_log = worker_log_for(task_id, board, request.get("tail"))
    return {
        "events": [event_dict(e) for e in kanban_db.list_events(conn, task_id)],
        "comments": [comment_dict(c) for c in kanban_db.list_comments(conn, task_id)],
        "runs": [run_dict(r) for r in kanban_db.list_runs(conn, task_id)],
        "worker_log": worker_log,
    }


def op_comment(request, board, conn):
    payload = _payload_of(request)
    kanban_db.add_comment(conn, request.get("task_id"), author=_first_set(payload, ("author",), "ombrel"),
                          body=_first_set(payload, ("body",), ""))
    return {"ok": True}


def link_pair(request):
    """(parent, child) of a link or unlink request; a child in the payload wins over the path's task."""
    payload = _payload_of(request)
    parent = _first_set(payload, ("parent_id", "parent"))
    child = _first_set(payload, ("child_id", "child"), request.get("task_id"))
    if not is_set(parent) or not is_set(child):
        raise BridgeRefusal("parent_id and child_id are required", "bad_request")
    return parent, child


def op_link(request, board, conn):
    parent, child = link_pair(request)
    kanban_db.link_tasks(conn, parent, child)
    return {"ok": True, "links": links_for(conn, child)}


def op_unlink(request, board, conn):
    parent, child = link_pair(request)
    removed = kanban_db.unlink_tasks(conn, parent, child)
    return {"ok": bool(removed), "links": links_for(conn, child)}


def op_private_api_contract(request):
    return check_private_contract()


# ---- Boards, diagnostics, council runs, events and the platform's command line ----

def _entry_slug(entry):
    for key in ("slug", "id", "name"):
        value = entry.get(key)
        if value:
            return value
    return None


def board_counts(slug):
    """Tasks of one listed board by status, archived and legacy statuses included; None for a
    listed board that no longer passes the existence check (an archived one), so that one board
    cannot make the whole list fail."""
    check_private_contract()
    board = kanban_db._normalize_board_slug(slug)
    if board and board != kanban_db.DEFAULT_BOARD and not kanban_db.board_exists(board):
        return None
    conn = conn_for(board)
    try:
        rows = conn.execute("SELECT status, COUNT(*) AS count FROM tasks GROUP BY status").fetchall()
        return {row["status"]: row["count"] for row in rows}
    finally:
        _close_quietly(conn)


def op_boards(request, board):
    entries = []
    for entry in kanban_db.list_boards(include_archived=True):
        if isinstance(entry, dict):
            entry = dict(entry)
            slug = _entry_slug(entry)
            counts = board_counts(slug) if slug else None
            if counts is not None:
                entry["counts"] = counts
        entries.append(entry)
    return {"current": kanban_db.get_current_board(), "boards": entries}


def op_create_board(request, board):
    payload = _payload_of(request)
    slug = payload.get("slug") or payload.get("name")
    if not slug:
        raise BridgeRefusal("board slug is required", "bad_request")
    created = kanban_db.create_board(slug, name=payload.get("name"), description=payload.get("description"),
                                     icon=payload.get("icon"))
    return {"board": created, "current": kanban_db.get_current_board(),
            "boards": kanban_db.list_boards(include_archived=True)}


def op_update_board(request, board):
    requested = request.get("slug")
    slug = kanban_db._normalize_board_slug(requested)
    if not slug or not kanban_db.board_exists(slug):
        raise BridgeRefusal("board '%s' does not exist" % requested, "not_found")
    payload = _payload_of(request)
    metadata = kanban_db.write_board_metadata(slug, name=payload.get("name"), description=payload.get("description"),
                                              icon=payload.get("icon"))
    return {"board": metadata}


def op_delete_board(request, board):
    slug = kanban_db._normalize_board_slug(request.get("slug"))
    return kanban_db.remove_board(slug, archive=not request.get("delete"))


def op_switch_board(request, board):
    slug = kanban_db._normalize_board_slug(request.get("slug"))
    if slug and slug != kanban_db.DEFAULT_BOARD and not kanban_db.board_exists(slug):
        raise BridgeRefusal("board '%s' does not exist" % slug, "bad_request")
    kanban_db.set_current_board(slug or kanban_db.DEFAULT_BOARD)
    return {"current": kanban_db.get_current_board()}


def assignee_counts(conn):
    """Open tasks per assignee and status; every profile on disk is listed, "unassigned" last."""
    entries = {}
    for profile in kanban_db.list_profiles_on_disk():
        entries[profile] = {"profile": profile, "counts": {}, "total": 0}
    rows = conn.execute("SELECT COALESCE(assignee, '') AS assignee, status, COUNT(*) AS count FROM tasks "
                        "WHERE status != 'archived' GROUP BY COALESCE(assignee, ''), status").fetchall()
    for row in rows:
        name = row["assignee"] or "unassigned"
        entry = entries.setdefault(name, {"profile": name, "counts": {}, "total": 0})
        entry["counts"][row["status"]] = row["count"]
        entry["total"] += row["count"]
    return sorted(entries.values(), key=lambda e: (e["profile"] == "unassigned", e["profile"]))


def op_stats(request, board, conn):
    rows = conn.execute("SELECT status, COUNT(*) AS count FROM tasks GROUP BY status").fetchall()
    oldest = conn.execute("SELECT MIN(created_at) AS oldest FROM tasks WHERE status = 'ready'").fetchone()
    return {
        "by_status": {row["status"]: row["count"] for row in rows},
        "assignees": assignee_counts(conn),
        "oldest_ready_at": oldest["oldest"] if oldest is not None else None,
        "board": board if board else kanban_db.get_current_board(),
    }


def op_assignees(request, board, conn):
    return {"assignees": assignee_counts(conn), "profiles": kanban_db.list_profiles_on_disk()}


def board_columns(include_archived):
    """The board view's column names in order; "archived" comes last, only when archived tasks are shown."""
    return BOARD_COLUMNS + ["archived"] if include_archived else list(BOARD_COLUMNS)


def column_for(status, columns):
    """The column a stored status is shown in: legacy statuses by their display status, else triage."""
    shown = LEGACY_TASK_STATUSES.get(status, status) if isinstance(status, str) else status
    return shown if shown in columns else "triage"


def op_board(request, board, conn):
    include_archived = bool(request.get("include_archived"))
    tasks = list(kanban_db.list_tasks(conn, tenant=request.get("tenant"), include_archived=include_archived))
    summaries = kanban_db.latest_summaries(conn, [task_field(task, "id") for task in tasks]) or {}
    updated = latest_event_map(conn)
    names = board_columns(include_archived)
    cards = {name: [] for name in names}
    for task in tasks:
        card = ombrel_task(task, updated.get(task_field(task, "id")), conn, summaries)
        cards[column_for(task_field(task, "status"), names)].append(card)
    tenants = conn.execute("SELECT DISTINCT tenant FROM tasks WHERE tenant IS NOT NULL ORDER BY tenant").fetchall()
    assignees = conn.execute("SELECT DISTINCT assignee FROM tasks WHERE assignee IS NOT NULL "
                             "AND status != 'archived' ORDER BY assignee").fetchall()
    latest = conn.execute("SELECT COALESCE(MAX(id), 0) AS m FROM task_events").fetchone()
    return {
        "columns": [{"name": name, "tasks": cards[name]} for name in names],
        "counts": {name: len(cards[name]) for name in names},
        "tenants": [row["tenant"] for row in tenants],
        "assignees": [row["assignee"] for row in assignees],
        "latest_event_id": int(latest["m"]) if latest is not None else 0,
        "now": _epoch_seconds(),
        "board": board if board else kanban_db.get_current_board(),
        "boards": kanban_db.list_boards(include_archived=True),
    }


MERGE_TRANSITION_KINDS = ["completed", "merged", "merge_completed", "github_pr_merged"]
DEPLOY_PUBLISH_KINDS = [
    "post_merge_build_started", "post_merge_build_passed", "post_merge_build_failed", "deploy_started",
    "deploy_finished", "deployed", "publish_started", "publish_finished", "published", "release_started",
    "released", "live_verification_started", "live_verification_passed", "live_verification_failed",
]
ACTIVE_PR_MARKERS = ("active_pr", "respawn_guarded", "review-required")


def _open_tasks(conn):
    return conn.execute("SELECT * FROM tasks WHERE status != 'archived'").fetchall()


def default_diagnostic_action(task_id):
    return {"kind": "cli_hint", "label": "Copy kanban command",
            "payload": {"command": "tovrin kanban show %s --json" % task_id}}


def add_diagnostic(entries, task, kind, title, detail, severity, now, actions=None, data=None):
    """Adds one of the script's diagnostics to the task's entry, unless the entry has that kind already."""
    entry = next((e for e in entries if e["task_id"] == task["id"]), None)
    if entry is None:
        entry = {"task_id": task["id"], "task_title": task["title"], "task_status": task["status"],
                 "task_assignee": task["assignee"], "diagnostics": []}
        entries.append(entry)
    if any(isinstance(d, dict) and d.get("kind") == kind for d in entry["diagnostics"]):
        return
    entry["diagnostics"].append({
        "kind": kind, "title": title, "detail": detail, "severity": severity, "count": 1, "last_seen_at": now,
        "actions": actions if actions else [default_diagnostic_action(task["id"])],
        "data": data if data is not None else {},
    })


def _task_text(task):
    parts = [task[key] if task[key] is not None else "" for key in ("title", "body", "last_failure_error")]
    return " ".join(str(part) for part in parts).lower()


def pre_merge_deploy_violation(conn, task_id):
    """Whether a deploy or publish transition comes before the task's merge (or without one)."""
    rows = conn.execute("SELECT kind FROM task_events WHERE task_id = ? ORDER BY created_at ASC, id ASC",
                        (task_id,)).fetchall()
    kinds = [(row["kind"] or "").strip().lower() for row in rows]
    merge = next((i for i, kind in enumerate(kinds) if kind in MERGE_TRANSITION_KINDS), None)
    deploy = next((i for i, kind in enumerate(kinds)
                   if kind in DEPLOY_PUBLISH_KINDS or kind.startswith("post_merge_build")), None)
    if deploy is None:
        return False
    return merge is None or deploy < merge


def _dispatcher_stopped():
    return "0" in (os.environ.get("TOVRIN_KANBAN_DISPATCHER_RUNNING"), os.environ.get("TOVRIN_GATEWAY_RUNNING"))


VALIDATION_GATE_STATES = ("validation_pending", "validation_failed")
DEPLOY_GATE_STATES = ("post_merge_build_pending", "post_merge_build_failed", "live_verification_pending",
                      "live_verification_failed")
REVIEW_GATE_MARKERS = ("review-required", "pr review", "pull request", "merge")


def _age_seconds(task, now):
    """Seconds since the task was created; a task without a creation time (or one in the future) is 0 old."""
    created = task_field(task, "created_at")
    if created is None:
        return 0
    try:
        return max(0, now - int(float(created)))
    except (TypeError, ValueError):
        return 0


def _ci_gate_diagnostic(task, kind, title, detail, phase, label, state, age, recovery):
    actions = [{"kind": "reprobe_ci", "label": label, "payload": {"task_id": task["id"], "phase": phase}},
               default_diagnostic_action(task["id"])]
    data = {"phase": phase, "lifecycle_state": state, "age_seconds": age, "recovery_action": recovery}
    return kind, title, detail, actions, data


def _stale_gate(task, blocker, state, age):
    """The first stale gate a blocked task sits at, as (kind, title, detail, actions, data), else None."""
    if state in VALIDATION_GATE_STATES:
        return _ci_gate_diagnostic(
            task, "stale_validation_gate", "Pre-merge CI validation gate",
            blocker or "Pre-merge Jenkins PR validation has no terminal result yet.", "pre_merge",
            "Re-probe PR check", state, age, "Re-probe the terminal PR check before routing to triage.")
    if state in DEPLOY_GATE_STATES:
        return _ci_gate_diagnostic(
            task, "stale_deploy_gate", "Post-merge deployment gate",
            blocker or "Post-merge release/deploy or live verification is not terminal.", "post_merge",
            "Re-probe main build / live check", state, age,
            "Re-probe the post-merge build and live verification separately.")
    lowered = (blocker or "").lower()
    if any(marker in lowered for marker in REVIEW_GATE_MARKERS):
        return "stale_review_gate", "Stale review gate", blocker, None, {"age_seconds": age}
    return None


def _add_blocked_diagnostics(entries, conn, task, now):
    """The fallback-blocker and stale CI/review gate checks of one blocked task."""
    blocker = blocker_text_for(task, "blocked", conn)
    transition = latest_transition_for(conn, task["id"])
    state = ci_lifecycle_state_for(task, "blocked", conn, latest_transition=transition)
    if blocker == BLOCKER_FALLBACK:
        add_diagnostic(entries, task, "blocked_generic_fallback", "Blocked without specific reason",
                       BLOCKER_FALLBACK, "warning", now)
    gate = _stale_gate(task, blocker, state, _age_seconds(task, now))
    if gate is not None:
        kind, title, detail, actions, data = gate
        add_diagnostic(entries, task, kind, title, detail, "warning", now, actions=actions, data=data)


def _add_parent_diagnostic(entries, conn, task, now):
    links = links_for(conn, task["id"])
    count = links["unfinished_parent_count"]
    if count <= 0:
        return
    kind = "todo_parent_backlog" if task["status"] == "todo" else "parent_blocker_chain"
    add_diagnostic(entries, task, kind, "Parent dependency blocker",
                   "Waiting on %d unfinished ancestor task(s)." % count, "warning", now,
                   data={"parents": links["unfinished_ancestors"]})


def enrich_diagnostics_payload(entries, conn, board):
    import time
    tasks = _open_tasks(conn)
    now = int(time.time())
    rows = conn.execute("SELECT status, COUNT(*) AS count FROM tasks WHERE status != 'archived' "
                        "GROUP BY status").fetchall()
    by_status = {row["status"]: row["count"] for row in rows}
    ready = [task for task in tasks if task["status"] == "ready"]
    ready_count, running_count = by_status.get("ready", 0), by_status.get("running", 0)
    if ready and ready_count > 0 and running_count == 0:
        add_diagnostic(entries, ready[0], "dispatcher_spawn_stalled", "Ready queue not spawning",
                       "Ready queue has tasks but no workers are currently running.", "error", now,
                       data={"board": board, "ready_count": ready_count, "running_count": running_count})
    if ready and _dispatcher_stopped():
        add_diagnostic(entries, ready[0], "dispatcher_stopped", "Dispatcher stopped",
                       "Dispatcher/gateway signals indicate kanban work may not spawn.", "critical", now,
                       data={"board": board})
    for task in tasks:
        if task["status"] == "blocked":
            _add_blocked_diagnostics(entries, conn, task, now)
        if task["status"] == "ready" and any(marker in _task_text(task) for marker in ACTIVE_PR_MARKERS):
            add_diagnostic(entries, task, "active_pr_guard", "Active PR guard",
                           "Ready task appears suppressed by an active PR/review respawn guard.", "warning", now)
        if pre_merge_deploy_violation(conn, task["id"]):
            add_diagnostic(
                entries, task, "pre_merge_deploy_violation", "Deploy/publish evidence before merge",
                "A deploy/publish (or live verification) transition appears before the merge transition; the "
                "Jenkins PR job must skip deploy/publish stages before merge.", "critical", now,
                data={"phase": "pre_merge", "recovery_action": "Require the Jenkins PR job to skip deploy/publish "
                      "stages, then re-verify at the exact merge head SHA."})
        _add_parent_diagnostic(entries, conn, task, now)


def diagnostics_for(conn, board):
    from tovrin_cli import kanban_diagnostics
    entries = []
    for task in _open_tasks(conn):
        events = conn.execute("SELECT * FROM task_events WHERE task_id = ? ORDER BY id", (task["id"],)).fetchall()
        runs = conn.execute("SELECT * FROM task_runs WHERE task_id = ? ORDER BY id", (task["id"],)).fetchall()
        found = [item.to_dict() for item in kanban_diagnostics.compute_task_diagnostics(task, events, runs)]
        if found:
            entries.append({"task_id": task["id"], "task_title": task["title"], "task_status": task["status"],
                            "task_assignee": task["assignee"], "diagnostics": found})
    enrich_diagnostics_payload(entries, conn, board)
    return {"diagnostics": entries, "count": sum(len(entry["diagnostics"]) for entry in entries)}


def op_diagnostics(request, board, conn):
    try:
        return diagnostics_for(conn, board)
    except Exception as exc:  # noqa: BLE001 - nothing partial is answered
        traceback.print_exc(file=sys.stderr)
        raise BridgeRefusal("diagnostics unavailable: %s" % exc, "unavailable")


COUNCIL_MARKER = "[agent-council:topology] "


def council_topology(body):
    """The topology of the first marker line holding an object with a text root_id, else None."""
    for line in str(body or "").splitlines():
        at = line.find(COUNCIL_MARKER)
        if at < 0:
            continue
        try:
            value = json.loads(line[at + len(COUNCIL_MARKER):].strip())
        except ValueError:
            continue
        if not isinstance(value, dict) or not isinstance(value.get("root_id"), str):
            continue
        workers = value.get("worker_ids")
        return {
            "root_id": value["root_id"],
            "worker_ids": [w for w in workers if isinstance(w, str)] if isinstance(workers, list) else [],
            "verifier_id": value.get("verifier_id") if isinstance(value.get("verifier_id"), str) else None,
            "synthesizer_id": value.get("synthesizer_id") if isinstance(value.get("synthesizer_id"), str) else None,
        }
    return None


def council_runs_for(conn):
    rows = conn.execute("SELECT task_id, body, MAX(created_at) AS comment_at FROM task_comments WHERE body LIKE ? "
                        "GROUP BY task_id ORDER BY comment_at DESC", ("%" + COUNCIL_MARKER + "%",)).fetchall()
    runs = []
    for row in rows:
        task = conn.execute("SELECT id, title, status, created_at FROM tasks WHERE id = ?",
                            (row["task_id"],)).fetchone()
        if task is None:
            continue
        topology = council_topology(row["body"])
        if topology is None:
            continue
        runs.append({"task_id": task["id"], "title": task["title"], "status": task["status"],
                     "created_at": task["created_at"], "comment_at": row["comment_at"], "topology": topology})
    runs.sort(key=lambda run: run["comment_at"] or run["created_at"] or 0, reverse=True)
    return runs


def op_council_runs(request, board, conn):
    return {"runs": council_runs_for(conn)}


def op_events(request, board, conn):
    since = int(request.get("since") or 0)
    limit = int(request.get("limit") or 200)  # below 0: every event after `since`
    rows = conn.execute("SELECT * FROM task_events WHERE id > ? ORDER BY id ASC LIMIT ?", (since, limit)).fetchall()
    events = []
    for row in rows:
        event = {key: row[key] for key in EVENT_KEYS}
        event["payload"] = json.loads(row["payload"]) if row["payload"] else None
        events.append(event)
    return {"events": events}


# op -> (seconds, whether the task id is the first argument, whether the payload may set the limit)
CLI_OPS = {
    "swarm": (60, False, False),
    "decompose": (60, True, False),
    "schedule": (60, True, False),
    "promote": (30, True, False),
    "notify_subscribe": (30, False, False),
    "notify_list": (30, False, False),
    "notify_unsubscribe": (30, False, False),
    "watch": (120, False, True),
    "tail": (30, True, True),
    "context": (30, True, True),
    "gc": (60, False, False),
}
DISPATCH_SECONDS = 10
CLI_MAX_SECONDS = 120
_FLAG_KEY = re.compile(r"[A-Za-z0-9_-]+")


def tovrin_executable():
    return os.environ.get("TOVRIN_BIN") or "tovrin"


def duration_scale():
    """OMBREL_TEST_DURATION_SCALE, a number in (0, 1]; anything else is 1."""
    try:
        scale = float(os.environ.get("OMBREL_TEST_DURATION_SCALE", ""))
    except ValueError:
        return 1.0
    return scale if 0.0 < scale < 1.0 else 1.0


class _Terminated(BaseException):
    """SIGTERM while the tool runs: the runner is ending this bridge run."""


class _ToolStop:
    """The runner's SIGTERM while the tool runs. Raised out of the signal handler only once the
    tool's pid is held: raised inside Popen it would lose the pid of a tool already started, and
    its group would outlive the bridge. Until then the stop is only noted, and `arm` raises it."""

    def __init__(self):
        self.armed = False
        self.requested = False

    def handle(self, signum, frame):
        self.requested = True
        if self.armed:
            self.armed = False
            raise _Terminated()

    def arm(self):
        # Armed before the look at `requested`: a stop arriving between the two raises from
        # the handler, and one that came earlier raises here.
        self.armed = True
        if self.requested:
            self.armed = False
            raise _Terminated()


def run_tool(argv, seconds):
    """Runs the platform's tool in a session of its own: a time-out ends its whole group,
    workers it started included. Answers (status, stdout, stderr) as text."""
    import signal
    import subprocess
    # The tool's group is not the bridge's, so the runner's stop does not reach it: the
    # bridge ends the group itself when it is told to stop.
    stop = _ToolStop()
    previous = signal.signal(signal.SIGTERM, stop.handle)
    try:
        return _run_tool_group(argv, seconds, stop)
    finally:
        signal.signal(signal.SIGTERM, previous)


def _run_tool_group(argv, seconds, stop):
    import signal
    import subprocess
    try:
        child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 start_new_session=True)
    except BaseException:
        if stop.requested:
            raise _Terminated()
        raise
    try:
        stop.arm()
        scale = duration_scale()
        out, err = child.communicate(timeout=seconds * scale if scale < 1.0 else seconds)
    except BaseException:
        try:
            os.killpg(child.pid, signal.SIGKILL)
        except OSError:
            pass
        try:
            child.communicate(timeout=5)
        except Exception:  # noqa: BLE001 - a descendant outside the group may hold the pipes
            pass
        child.kill()
        child.wait()
        raise
    return child.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")


def command_result(argv, returncode, out, err, out_tail, err_tail):
    return {"available": returncode == 0, "command": argv, "returncode": returncode,
            "stdout": out[-out_tail:], "stderr": err[-err_tail:]}


def op_dispatch(request, board, conn):
    argv = [tovrin_executable(), "kanban", "dispatch", "--once"]
    if board:
        argv += ["--board", board]
    try:
        return command_result(argv, *run_tool(argv, DISPATCH_SECONDS), 4000, 4000)
    except Exception as exc:  # noqa: BLE001 - dispatch answers every failure as a value
        return {"available": False, "command": argv, "error": str(exc)}


def _as_option_text(value):
    return value if isinstance(value, str) else json.dumps(value) if isinstance(value, (dict, list)) else str(value)


def cli_timeout(payload, seconds):
    value = payload.get("timeout")
    if value in (None, 0, ""):
        value = payload.get("seconds")
    if value in (None, 0, ""):
        return seconds
    if isinstance(value, str):
        return int(value.strip())
    return int(value)


def kanban_cli_argv(op, request, board, payload):
    argv = [tovrin_executable(), "kanban", op.replace("_", "-")]
    task_id = request.get("task_id")
    if task_id is None:
        task_id = payload.get("task_id")
    task_text = "" if task_id is None else _as_option_text(task_id)
    if CLI_OPS[op][1] and task_text:
        # A leading "-" would make the task id an option of the tool (--board=x).
        if task_text.startswith("-"):
            raise BridgeRefusal("kanban task id cannot begin with '-'", "bad_request")
        argv.append(task_text)
    extra = payload.get("args") or payload.get("argv")
    if isinstance(extra, list):
        argv += [_as_option_text(item) for item in extra]
    flags = payload.get("flags")
    if isinstance(flags, dict):
        for key in sorted(flags):
            if not isinstance(key, str) or not _FLAG_KEY.fullmatch(key):
                raise BridgeRefusal("invalid kanban command flag: %s" % key, "bad_request")
            value = flags[key]
            if value is None or value is False:
                continue
            argv.append("--" + key.replace("_", "-"))
            if value is not True:
                argv.append(_as_option_text(value))
    if board:
        argv += ["--board", board]
    return argv


def kanban_cli(op, request, board):
    seconds, _, payload_limit = CLI_OPS[op]
    payload = _payload_of(request)
    argv = kanban_cli_argv(op, request, board, payload)
    if payload_limit:
        seconds = cli_timeout(payload, seconds)
    seconds = max(1, min(CLI_MAX_SECONDS, seconds))
    return command_result(argv, *run_tool(argv, seconds), 12000, 8000)


def _cli_op(op):
    def handler(request, board, conn):
        return kanban_cli(op, request, board)
    handler.__name__ = "op_" + op
    return handler


# When an op runs: before the board is resolved, after it without a
# connection, or with the board's connection.
BEFORE_BOARD = "before_board"
NO_CONNECTION = "no_connection"
CONNECTION = "connection"

# Every op, in the order the ops are matched: name -> (phase, handler). A
# handler takes (request), (request, board) or (request, board, conn) by its
# phase and returns the answer's value. New ops are added here and nowhere else.
OPS = {
    "private_api_contract": (BEFORE_BOARD, op_private_api_contract),
    "list_tasks": (CONNECTION, op_list_tasks),
    "detail": (CONNECTION, op_detail),
    "comment": (CONNECTION, op_comment),
    "link": (CONNECTION, op_link),
    "unlink": (CONNECTION, op_unlink),
    "log": (CONNECTION, op_log),
    "boards": (NO_CONNECTION, op_boards),
    "create_board": (NO_CONNECTION, op_create_board),
    "update_board": (NO_CONNECTION, op_update_board),
    "delete_board": (NO_CONNECTION, op_delete_board),
    "switch_board": (NO_CONNECTION, op_switch_board),
    "council_runs": (CONNECTION, op_council_runs),
    "stats": (CONNECTION, op_stats),
    "assignees": (CONNECTION, op_assignees),
    "diagnostics": (CONNECTION, op_diagnostics),
    "events": (CONNECTION, op_events),
    "dispatch": (CONNECTION, op_dispatch),
    "swarm": (CONNECTION, _cli_op("swarm")),
    "decompose": (CONNECTION, _cli_op("decompose")),
    "schedule": (CONNECTION, _cli_op("schedule")),
    "promote": (CONNECTION, _cli_op("promote")),
    "notify_subscribe": (CONNECTION, _cli_op("notify_subscribe")),
    "notify_list": (CONNECTION, _cli_op("notify_list")),
    "notify_unsubscribe": (CONNECTION, _cli_op("notify_unsubscribe")),
    "watch": (CONNECTION, _cli_op("watch")),
    "tail": (CONNECTION, _cli_op("tail")),
    "context": (CONNECTION, _cli_op("context")),
    "gc": (CONNECTION, _cli_op("gc")),
    "create": (CONNECTION, op_create),
    "update": (CONNECTION, op_update),
    "delete": (CONNECTION, op_delete),
    "specify": (CONNECTION, op_specify),
    "specify_draft": (CONNECTION, op_specify_draft),
    "reassign": (CONNECTION, op_reassign),
    "bulk": (CONNECTION, op_bulk),
    "reclaim": (CONNECTION, op_reclaim),
    "board": (CONNECTION, op_board),
}


def dispatch(request):
    op = request.get("op")
    phase, handler = OPS.get(op, (None, None)) if isinstance(op, str) else (None, None)
    if phase == BEFORE_BOARD:
        ok(handler(request))
    # A relayed caller sends "allow_create_board": false: creating a task then
    # never creates the board it names.
    allow_create = op == "create" and request.get("allow_create_board") is not False
    board = resolve_board(request.get("board"), allow_create=allow_create)
    if phase == NO_CONNECTION:
        ok(handler(request, board))
    conn = conn_for(board)
    try:
        if phase != CONNECTION:
            raise BridgeRefusal("unknown op: {}".format(op), "bad_request")
        ok(handler(request, board, conn))
    finally:
        _close_quietly(conn)


def main():
    _claim_stdout()
    load_kanban_module()
    try:
        dispatch(json.loads(sys.stdin.buffer.read()))
    except Exception as exc:  # noqa: BLE001 - every failure becomes the one answer
        traceback.print_exc(file=sys.stderr)
        fail(exc, _code_of(exc))
    fail("bridge op gave no answer")


if __name__ == "__main__":
    main()
