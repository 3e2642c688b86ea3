# Ombrel's kanban bridge: one JSON request on standard input, one operation
# against the platform's kanban module, one JSON line on standard output.
# Whatever happens, exactly one line is written and the exit status is 0.
# Runs on the platform's interpreter, which may be older than ours: the
# syntax stays within Python 3.9. SQL runs only with "?" parameters.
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
        raise ValueError("payload must be a JSON object, not %s" % type(payload).__name__)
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


def op_private_api_contract(request):
    return check_private_contract()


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
    "delete": (CONNECTION, op_delete),
    "specify": (CONNECTION, op_specify),
    "specify_draft": (CONNECTION, op_specify_draft),
    "reassign": (CONNECTION, op_reassign),
    "bulk": (CONNECTION, op_bulk),
    "reclaim": (CONNECTION, op_reclaim),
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
