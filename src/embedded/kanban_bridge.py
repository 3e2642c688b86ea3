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
