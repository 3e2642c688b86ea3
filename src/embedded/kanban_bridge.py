# Ombrel's kanban bridge: one JSON request on standard input, one operation
# against the platform's kanban module, one JSON line on standard output.
# Whatever happens, exactly one line is written and the exit status is 0.
import json
import sys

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

# Ops that work on the boards themselves, without a database connection.
BOARD_MANAGEMENT_OPS = ("boards", "create_board", "update_board", "delete_board", "switch_board")
# Op name -> function(request, board, conn); filled by the ops below.
OPS = {}
BOARD_OPS = {}


class BridgeRefusal(Exception):
    def __init__(self, message, code="error"):
        super().__init__(message)
        self.code = code


def _emit(obj):
    sys.stdout.write(json.dumps(obj, default=str) + "\n")
    sys.stdout.flush()
    sys.exit(0)


def ok(value):
    _emit({"ok": True, "value": value})


def fail(message, code="error"):
    _emit({"ok": False, "error": str(message), "code": code})


try:
    from tovrin_cli import kanban_db
except BaseException as exc:  # noqa: BLE001 - any import failure is the platform's
    fail("failed to import tovrin_cli.kanban_db: %s" % exc, "bridge_error")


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
        "version_assumptions": VERSION_ASSUMPTIONS,
        "required_public_api": REQUIRED_PUBLIC_API,
        "required_private_helpers": REQUIRED_PRIVATE_HELPERS,
        "canonical_lifecycle_fields": CANONICAL_LIFECYCLE_FIELDS,
        "failure_modes": FAILURE_MODES,
        "private_api_drift_checked": True,
    }


def check_private_contract():
    public = [name for name in REQUIRED_PUBLIC_API if not hasattr(kanban_db, name)]
    private = [name for name in REQUIRED_PRIVATE_HELPERS if not hasattr(kanban_db, name)]
    try:
        connect = native_connect()
    except Exception:  # noqa: BLE001 - a missing connect function is drift
        connect = None
    if not callable(connect):
        public.append("connect")
    if public or private:
        raise BridgeRefusal("Tovrin kanban_db contract drift: missing public=%s, private=%s"
                            % (_quoted_list(public), _quoted_list(private)), "private_api_drift")
    return contract_object()


def resolve_board(board, allow_create=False):
    check_private_contract()
    if board is None or board == "":
        return None
    slug = kanban_db._normalize_board_slug(board)
    if slug and slug != kanban_db.DEFAULT_BOARD and not kanban_db.board_exists(slug):
        if allow_create:
            kanban_db.create_board(slug)
        else:
            raise BridgeRefusal("board '%s' does not exist" % slug, "bad_request")
    return slug


def conn_for(board):
    kanban_db.init_db(board=board)
    return native_connect()(board=board)


def event_dict(event):
    return {key: getattr(event, key, None) for key in ("id", "task_id", "kind", "payload", "created_at", "run_id")}


def comment_dict(comment):
    return {key: getattr(comment, key, None) for key in ("id", "task_id", "author", "body", "created_at")}


def run_dict(run):
    metadata = getattr(run, "metadata", None)
    fallback = metadata if isinstance(metadata, dict) else {}
    exit_kind = getattr(run, "exit_kind", None)
    if not exit_kind:
        exit_kind = fallback.get("exit_kind")
    exit_code = getattr(run, "exit_code", None)
    if exit_code is None:
        exit_code = fallback.get("exit_code")
    out = {}
    for key in ("id", "task_id", "profile", "step_key", "status", "claim_lock", "claim_expires", "worker_pid",
                "max_runtime_seconds", "last_heartbeat_at", "started_at", "ended_at", "outcome"):
        out[key] = getattr(run, key, None)
    out["exit_kind"] = exit_kind
    out["exit_code"] = exit_code
    for key in ("summary", "metadata", "error"):
        out[key] = getattr(run, key, None)
    return out


def dispatch(request):
    op = request.get("op")
    if op == "private_api_contract":
        ok(check_private_contract())
    board = resolve_board(request.get("board"), allow_create=(op == "create"))
    if op in BOARD_MANAGEMENT_OPS and op in BOARD_OPS:
        ok(BOARD_OPS[op](request, board))
    conn = conn_for(board)
    try:
        handler = OPS.get(op)
        if handler is None:
            raise BridgeRefusal("unknown op: %s" % op, "bad_request")
        ok(handler(request, board, conn))
    finally:
        try:
            conn.close()
        except Exception:  # noqa: BLE001 - an op may have closed it already
            pass


def main():
    try:
        request = json.loads(sys.stdin.read())
        dispatch(request)
    except SystemExit:
        raise
    except BaseException as exc:  # noqa: BLE001 - every failure becomes the one answer
        fail(str(exc), getattr(exc, "code", "error"))


main()
