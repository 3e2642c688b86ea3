"""The platform's kanban boards: one SQLite file per board under <platform home>/kanban.

  kanban/current                     the current board's slug (absent: the default board)
  kanban/boards/<slug>/board.json    metadata {slug, name, description, icon, created_at, archived}
  kanban/boards/<slug>/kanban.db     tasks, task_events, task_comments, task_links, task_runs
  kanban/boards/<slug>/logs/<id>.log worker logs

The functions here are what tovrin_cli.kanban_db offers (modules.py wraps each one so
that calls are logged and can be scripted). Task functions take the connection first.
Connections log every execute and close to the call log.
"""
import contextlib
import dataclasses
import json
import os
import re
import shutil
import sqlite3
import time
import uuid
from typing import Any, List, Optional

from . import base

MODULE = "tovrin_cli.kanban_db"
DEFAULT_BOARD = "default"
BUSY_TIMEOUT_SECONDS = 10.0
_SLUG = re.compile(r"^[a-z0-9][a-z0-9_-]{0,63}$")

SCHEMA = """
CREATE TABLE IF NOT EXISTS tasks (
  id TEXT PRIMARY KEY, title TEXT, body TEXT, status TEXT NOT NULL, assignee TEXT,
  priority INTEGER NOT NULL DEFAULT 3, tenant TEXT, created_by TEXT, created_at INTEGER NOT NULL,
  started_at INTEGER, completed_at INTEGER, current_run_id INTEGER, claim_lock TEXT, claim_expires INTEGER,
  worker_pid INTEGER, model_override TEXT, last_failure_error TEXT, idempotency_key TEXT,
  workspace_kind TEXT, workspace_path TEXT, skills TEXT, result TEXT, block_reason TEXT,
  lifecycle_state TEXT, consecutive_failures INTEGER NOT NULL DEFAULT 0, max_retries INTEGER, block_kind TEXT);
CREATE TABLE IF NOT EXISTS task_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT, task_id TEXT NOT NULL, run_id INTEGER, kind TEXT NOT NULL,
  payload TEXT, created_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS idx_task_events_task ON task_events (task_id, id);
CREATE TABLE IF NOT EXISTS task_comments (
  id INTEGER PRIMARY KEY AUTOINCREMENT, task_id TEXT NOT NULL, author TEXT, body TEXT NOT NULL,
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS task_links (
  parent_id TEXT NOT NULL, child_id TEXT NOT NULL, PRIMARY KEY (parent_id, child_id));
CREATE TABLE IF NOT EXISTS task_runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT, task_id TEXT NOT NULL, profile TEXT, step_key TEXT, status TEXT,
  claim_lock TEXT, claim_expires INTEGER, worker_pid INTEGER, max_runtime_seconds INTEGER,
  last_heartbeat_at INTEGER, started_at INTEGER, ended_at INTEGER, outcome TEXT, exit_kind TEXT,
  exit_code INTEGER, summary TEXT, metadata TEXT, error TEXT);
"""


@dataclasses.dataclass
class Task:
    id: str
    title: Optional[str]
    body: Optional[str]
    status: str
    assignee: Optional[str]
    priority: int
    tenant: Optional[str]
    created_by: Optional[str]
    created_at: int
    started_at: Optional[int]
    completed_at: Optional[int]
    current_run_id: Optional[int]
    claim_lock: Optional[str]
    claim_expires: Optional[int]
    worker_pid: Optional[int]
    model_override: Optional[str]
    last_failure_error: Optional[str]
    idempotency_key: Optional[str]
    workspace_kind: Optional[str]
    workspace_path: Optional[str]
    skills: Optional[List[Any]]
    result: Optional[str]
    block_reason: Optional[str]
    lifecycle_state: Optional[str]
    consecutive_failures: int
    max_retries: Optional[int]
    block_kind: Optional[str]


@dataclasses.dataclass
class TaskEvent:
    id: int
    task_id: str
    run_id: Optional[int]
    kind: str
    payload: Any
    created_at: int


@dataclasses.dataclass
class TaskComment:
    id: int
    task_id: str
    author: Optional[str]
    body: str
    created_at: int


@dataclasses.dataclass
class TaskRun:
    id: int
    task_id: str
    profile: Optional[str]
    step_key: Optional[str]
    status: Optional[str]
    claim_lock: Optional[str]
    claim_expires: Optional[int]
    worker_pid: Optional[int]
    max_runtime_seconds: Optional[int]
    last_heartbeat_at: Optional[int]
    started_at: Optional[int]
    ended_at: Optional[int]
    outcome: Optional[str]
    exit_kind: Optional[str]
    exit_code: Optional[int]
    summary: Optional[str]
    metadata: Any
    error: Optional[str]


TASK_COLUMNS = [f.name for f in dataclasses.fields(Task)]
RUN_COLUMNS = [f.name for f in dataclasses.fields(TaskRun)]


class KanbanError(ValueError):
    """What the stand-in refuses (unknown board or task, bad slug, a link cycle)."""


def _now():
    return int(time.time())


# ---- boards -----------------------------------------------------------------------------------

def platform_home():
    value = os.environ.get("TOVRIN_HOME", "")
    return value if value else base.agent_root()


def kanban_root():
    return os.path.join(platform_home(), "kanban")


def board_dir(slug):
    return os.path.join(kanban_root(), "boards", slug)


def board_db_path(slug):
    return os.path.join(board_dir(slug), "kanban.db")


def _normalize_board_slug(value):
    """None stays None; blanks give ""; otherwise lower case with blanks as "-".
    Anything that could leave the boards folder ("/", "..", a leading ".") is refused."""
    if value is None:
        return None
    text = str(value).strip().lower()
    if not text:
        return ""
    text = re.sub(r"\s+", "-", text)
    if not _SLUG.match(text):
        raise KanbanError("invalid board slug: %r" % value)
    return text


def _slug_or_current(board):
    slug = _normalize_board_slug(board)
    return slug if slug else get_current_board()


def _read_meta(slug):
    try:
        with open(os.path.join(board_dir(slug), "board.json")) as f:
            meta = json.load(f)
        return meta if isinstance(meta, dict) else None
    except (OSError, ValueError):
        return None


def _write_meta(slug, meta):
    path = os.path.join(board_dir(slug), "board.json")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(meta, f, sort_keys=True)
    os.replace(tmp, path)


def _default_meta(slug):
    return {"slug": slug, "name": slug, "description": None, "icon": None, "created_at": _now(), "archived": False}


def board_exists(slug):
    slug = _normalize_board_slug(slug)
    if not slug:
        return False
    if slug == DEFAULT_BOARD:
        return True
    meta = _read_meta(slug)
    return meta is not None and not meta.get("archived")


def _ensure_schema(slug):
    os.makedirs(board_dir(slug), exist_ok=True)
    db = sqlite3.connect(board_db_path(slug), timeout=BUSY_TIMEOUT_SECONDS)
    try:
        db.executescript(SCHEMA)
    finally:
        db.close()


def create_board(slug, name=None, description=None, icon=None):
    slug = _normalize_board_slug(slug)
    if not slug:
        raise KanbanError("board slug is empty")
    existing = _read_meta(slug)
    if existing is not None and not existing.get("archived"):
        raise KanbanError("board '%s' already exists" % slug)
    meta = _default_meta(slug)
    meta.update({"name": name if name else slug, "description": description, "icon": icon})
    _ensure_schema(slug)
    _write_meta(slug, meta)
    return dict(meta)


def write_board_metadata(slug, name=None, description=None, icon=None):
    slug = _normalize_board_slug(slug)
    meta = _read_meta(slug) or (_default_meta(slug) if slug == DEFAULT_BOARD else None)
    if meta is None:
        raise KanbanError("board '%s' does not exist" % slug)
    for key, value in (("name", name), ("description", description), ("icon", icon)):
        if value is not None:
            meta[key] = value
    _write_meta(slug, meta)
    return dict(meta)


def remove_board(slug, archive=True):
    slug = _normalize_board_slug(slug)
    if slug == DEFAULT_BOARD:
        raise KanbanError("the default board cannot be removed")
    meta = _read_meta(slug) if slug else None
    if meta is None:
        raise KanbanError("board '%s' does not exist" % slug)
    if archive:
        meta["archived"] = True
        _write_meta(slug, meta)
    else:
        shutil.rmtree(board_dir(slug))
    if _read_current() == slug:
        os.unlink(os.path.join(kanban_root(), "current"))
    return {"slug": slug, "archived": bool(archive), "deleted": not archive}


def list_boards(include_archived=False):
    boards = {DEFAULT_BOARD: _read_meta(DEFAULT_BOARD) or _default_meta(DEFAULT_BOARD)}
    try:
        names = sorted(os.listdir(os.path.join(kanban_root(), "boards")))
    except OSError:
        names = []
    for name in names:
        meta = _read_meta(name)
        if meta is not None and (include_archived or not meta.get("archived")):
            boards[name] = meta
    current = get_current_board()
    return [dict(meta, slug=slug, is_current=(slug == current)) for slug, meta in boards.items()]


def _read_current():
    try:
        with open(os.path.join(kanban_root(), "current")) as f:
            return f.read().strip()
    except OSError:
        return None


def get_current_board():
    slug = _read_current()
    return slug if slug and board_exists(slug) else DEFAULT_BOARD


def set_current_board(slug):
    slug = _normalize_board_slug(slug) or DEFAULT_BOARD
    if not board_exists(slug):
        raise KanbanError("board '%s' does not exist" % slug)
    os.makedirs(kanban_root(), exist_ok=True)
    path = os.path.join(kanban_root(), "current")
    with open(path + ".tmp", "w") as f:
        f.write(slug + "\n")
    os.replace(path + ".tmp", path)
    return slug


def list_profiles_on_disk():
    root = base.agent_root()
    names = ["default"]
    try:
        entries = sorted(os.listdir(os.path.join(root, "profiles")))
    except OSError:
        entries = []
    names += [e for e in entries if not e.startswith(".") and os.path.isdir(os.path.join(root, "profiles", e))
              and e != "default"]
    return names


def init_db(board=None):
    """Makes the board's database ready (the default board is made on first use)."""
    slug = _slug_or_current(board)
    if slug != DEFAULT_BOARD and not board_exists(slug):
        raise KanbanError("board '%s' does not exist" % slug)
    if slug == DEFAULT_BOARD and _read_meta(slug) is None:
        _write_meta(slug, _default_meta(slug))
    _ensure_schema(slug)
    return board_db_path(slug)


# ---- the connection ---------------------------------------------------------------------------

class KanbanConnection:
    """SQL with "?" parameters; rows by column name; close may run any number of times."""

    def __init__(self, slug, path):
        self.board = slug
        self.path = path
        self.closed = False
        self._db = sqlite3.connect(path, timeout=BUSY_TIMEOUT_SECONDS, isolation_level=None)
        self._db.row_factory = sqlite3.Row
        self._db.execute("PRAGMA busy_timeout = %d" % int(BUSY_TIMEOUT_SECONDS * 1000))
        self._cursor = None

    def _log(self, function, details):
        record = {"module": MODULE, "function": "connection." + function, "board": self.board}
        record.update(details)
        base.log({"kind": "call", "surface": "module", "rule": None, "details": record})

    @property
    def in_transaction(self):
        return self._db.in_transaction

    def execute(self, sql, params=()):
        self._log("execute", {"sql": sql, "params": [base.text(p) if isinstance(p, bytes) else p for p in params]})
        if self.closed:
            raise sqlite3.ProgrammingError("Cannot operate on a closed database.")
        self._cursor = self._db.execute(sql, tuple(params))
        return self._cursor

    def fetchone(self):
        return self._cursor.fetchone() if self._cursor is not None else None

    def fetchall(self):
        return self._cursor.fetchall() if self._cursor is not None else []

    def __iter__(self):
        return iter(self.fetchall())

    @property
    def rowcount(self):
        return self._cursor.rowcount if self._cursor is not None else -1

    def commit(self):
        if self._db.in_transaction:
            self._db.execute("COMMIT")

    def rollback(self):
        if self._db.in_transaction:
            self._db.execute("ROLLBACK")

    def close(self):
        self._log("close", {"already_closed": self.closed})
        if not self.closed:
            self.closed = True
            self._db.close()


def connect(board=None):
    slug = _slug_or_current(board)
    if slug != DEFAULT_BOARD and not board_exists(slug):
        raise KanbanError("board '%s' does not exist" % slug)
    path = board_db_path(slug)
    if not os.path.exists(path):
        raise KanbanError("kanban database of board '%s' is not initialised" % slug)
    return KanbanConnection(slug, path)


@contextlib.contextmanager
def write_txn(conn):
    """BEGIN IMMEDIATE, then COMMIT, or ROLLBACK when the block raises. Inside an open
    transaction the block joins it."""
    if conn.in_transaction:
        yield conn
        return
    conn.execute("BEGIN IMMEDIATE")
    try:
        yield conn
    except BaseException:
        conn.rollback()
        raise
    conn.commit()


# ---- tasks ------------------------------------------------------------------------------------

def _task_of(row):
    values = {name: row[name] for name in TASK_COLUMNS}
    if values["skills"] is not None:
        try:
            values["skills"] = json.loads(values["skills"])
        except ValueError:
            pass
    return Task(**values)


def _event(conn, task_id, kind, payload=None, run_id=None):
    conn.execute("INSERT INTO task_events (task_id, run_id, kind, payload, created_at) VALUES (?, ?, ?, ?, ?)",
                 (task_id, run_id, kind, json.dumps(payload if payload is not None else {}), _now()))


def get_task(conn, task_id):
    row = conn.execute("SELECT * FROM tasks WHERE id = ?", (task_id,)).fetchone()
    return _task_of(row) if row is not None else None


def list_tasks(conn, tenant=None, include_archived=False, assignee=None, status=None):
    sql, params = "SELECT * FROM tasks WHERE 1 = 1", []
    if tenant is not None:
        sql += " AND tenant = ?"
        params.append(tenant)
    if not include_archived:
        sql += " AND status != 'archived'"
    if assignee is not None:
        sql += " AND assignee = ?"
        params.append(assignee)
    if status is not None:
        sql += " AND status = ?"
        params.append(status)
    return [_task_of(r) for r in conn.execute(sql + " ORDER BY created_at ASC, id ASC", params).fetchall()]


def _parents_done(conn, task_id):
    rows = conn.execute("SELECT t.status FROM task_links l JOIN tasks t ON t.id = l.parent_id WHERE l.child_id = ?",
                        (task_id,)).fetchall()
    return all(r["status"] == "done" for r in rows)


def create_task(conn, title=None, body=None, assignee=None, created_by=None, tenant=None, priority=3, triage=False,
                parents=(), idempotency_key=None, workspace_kind="scratch", workspace_path=None, skills=None,
                **_ignored):
    if title is None or not str(title).strip():
        raise KanbanError("task title is required")
    with write_txn(conn):
        if idempotency_key:
            row = conn.execute("SELECT id FROM tasks WHERE idempotency_key = ?", (idempotency_key,)).fetchone()
            if row is not None:
                return row["id"]
        for parent in parents or ():
            if get_task(conn, parent) is None:
                raise KanbanError("parent task %s not found" % parent)
        task_id = "t_" + uuid.uuid4().hex[:12]
        conn.execute("INSERT INTO tasks (id, title, body, status, assignee, priority, tenant, created_by, created_at, "
                     "idempotency_key, workspace_kind, workspace_path, skills) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     (task_id, title, body, "triage" if triage else "todo", assignee, int(priority), tenant,
                      created_by, _now(), idempotency_key, workspace_kind, workspace_path,
                      json.dumps(skills) if skills is not None else None))
        for parent in parents or ():
            conn.execute("INSERT OR IGNORE INTO task_links (parent_id, child_id) VALUES (?, ?)", (parent, task_id))
        if not triage and _parents_done(conn, task_id):
            conn.execute("UPDATE tasks SET status = 'ready' WHERE id = ?", (task_id,))
        _event(conn, task_id, "created", {"created_by": created_by})
    return task_id


def _set_status(conn, task_id, allowed, status, kind, payload=None, extra_sql="", extra_params=()):
    """Moves a task whose status is in `allowed` (None: any but archived); answers whether it moved."""
    with write_txn(conn):
        task = get_task(conn, task_id)
        if task is None or task.status == "archived" or (allowed is not None and task.status not in allowed):
            return False
        conn.execute("UPDATE tasks SET status = ?%s WHERE id = ?" % extra_sql, (status,) + tuple(extra_params) + (task_id,))
        _event(conn, task_id, kind, payload)
    return True


def assign_task(conn, task_id, assignee):
    with write_txn(conn):
        if get_task(conn, task_id) is None:
            raise KanbanError("task %s not found" % task_id)
        conn.execute("UPDATE tasks SET assignee = ? WHERE id = ?", (assignee, task_id))
        _event(conn, task_id, "assigned", {"assignee": assignee})


def complete_task(conn, task_id, result=None, summary=None):
    with write_txn(conn):
        task = get_task(conn, task_id)
        done = _set_status(conn, task_id, None, "done", "completed", {"result": result, "summary": summary},
                           ", completed_at = ?, result = ?, claim_lock = NULL, claim_expires = NULL",
                           (_now(), result))
        if done and task.current_run_id is not None:
            _end_run(conn, task_id, outcome="completed", summary=summary)
    return done


def block_task(conn, task_id, reason=None):
    return _set_status(conn, task_id, None, "blocked", "blocked", {"reason": reason}, ", block_reason = ?", (reason,))


def unblock_task(conn, task_id):
    return _set_status(conn, task_id, ("blocked",), "ready", "unblocked", {}, ", block_reason = NULL")


def archive_task(conn, task_id):
    return _set_status(conn, task_id, None, "archived", "archived", {})


def reclaim_task(conn, task_id, reason=None):
    with write_txn(conn):
        moved = _set_status(conn, task_id, ("running",), "ready", "reclaimed", {"reason": reason},
                            ", claim_lock = NULL, claim_expires = NULL, worker_pid = NULL")
        if moved:
            _end_run(conn, task_id, outcome="reclaimed", error=reason)
    return moved


def reassign_task(conn, task_id, profile, reclaim_first=False, reason=None):
    with write_txn(conn):
        task = get_task(conn, task_id)
        if task is None or task.status == "archived":
            return False
        if task.status == "running":
            if not reclaim_first:
                return False
            reclaim_task(conn, task_id, reason=reason)
        conn.execute("UPDATE tasks SET assignee = ? WHERE id = ?", (profile, task_id))
        _event(conn, task_id, "reassigned", {"profile": profile, "reason": reason})
    return True


def recompute_ready(conn):
    """Moves every todo task whose parents are all done to ready; answers how many moved."""
    moved = 0
    with write_txn(conn):
        for row in conn.execute("SELECT id FROM tasks WHERE status = 'todo' ORDER BY id").fetchall():
            if _parents_done(conn, row["id"]):
                conn.execute("UPDATE tasks SET status = 'ready' WHERE id = ?", (row["id"],))
                _event(conn, row["id"], "promoted", {"reason": "parents done"})
                moved += 1
    return moved


def specify_triage_task(conn, task_id, title=None, body=None):
    """Turns a triage task into a todo task, with a new title or body when given."""
    with write_txn(conn):
        task = get_task(conn, task_id)
        if task is None or task.status != "triage":
            return False
        conn.execute("UPDATE tasks SET status = 'todo', title = COALESCE(?, title), body = COALESCE(?, body) "
                     "WHERE id = ?", (title, body, task_id))
        _event(conn, task_id, "specified", {})
    return True


def _end_run(conn, task_id, outcome=None, summary=None, error=None, exit_kind=None, exit_code=None):
    """Closes the task's current run; answers whether there was one."""
    with write_txn(conn):
        task = get_task(conn, task_id)
        if task is None or task.current_run_id is None:
            return False
        conn.execute("UPDATE task_runs SET ended_at = ?, status = 'ended', outcome = ?, summary = COALESCE(?, summary), "
                     "error = COALESCE(?, error), exit_kind = COALESCE(?, exit_kind), "
                     "exit_code = COALESCE(?, exit_code) WHERE id = ?",
                     (_now(), outcome, summary, error, exit_kind, exit_code, task.current_run_id))
        conn.execute("UPDATE tasks SET current_run_id = NULL WHERE id = ?", (task_id,))
    return True


def task_age(task):
    """Seconds since the task was created, never below 0."""
    created = getattr(task, "created_at", None)
    return max(0, _now() - int(created)) if created is not None else None


# ---- comments, events, runs, links ------------------------------------------------------------

def add_comment(conn, task_id, author=None, body=""):
    if body is None or not str(body).strip():
        raise KanbanError("comment body is empty")
    with write_txn(conn):
        if get_task(conn, task_id) is None:
            raise KanbanError("task %s not found" % task_id)
        cur = conn.execute("INSERT INTO task_comments (task_id, author, body, created_at) VALUES (?, ?, ?, ?)",
                           (task_id, author, body, _now()))
        comment_id = cur.lastrowid
        _event(conn, task_id, "commented", {"author": author})
    return comment_id


def list_comments(conn, task_id):
    rows = conn.execute("SELECT id, task_id, author, body, created_at FROM task_comments WHERE task_id = ? "
                        "ORDER BY id", (task_id,)).fetchall()
    return [TaskComment(**dict(r)) for r in rows]


def _json_or_text(value):
    if value is None:
        return None
    try:
        return json.loads(value)
    except ValueError:
        return value


def list_events(conn, task_id):
    rows = conn.execute("SELECT id, task_id, run_id, kind, payload, created_at FROM task_events WHERE task_id = ? "
                        "ORDER BY id", (task_id,)).fetchall()
    return [TaskEvent(**dict(dict(r), payload=_json_or_text(r["payload"]))) for r in rows]


def list_runs(conn, task_id):
    rows = conn.execute("SELECT * FROM task_runs WHERE task_id = ? ORDER BY id", (task_id,)).fetchall()
    return [TaskRun(**{name: (_json_or_text(r[name]) if name == "metadata" else r[name]) for name in RUN_COLUMNS})
            for r in rows]


def latest_summary(conn, task_id):
    row = conn.execute("SELECT summary FROM task_runs WHERE task_id = ? AND summary IS NOT NULL AND summary != '' "
                       "ORDER BY id DESC LIMIT 1", (task_id,)).fetchone()
    return row["summary"] if row is not None else None


def latest_summaries(conn, task_ids):
    out = {}
    for task_id in task_ids or ():
        summary = latest_summary(conn, task_id)
        if summary is not None:
            out[task_id] = summary
    return out


def _ancestors(conn, task_id):
    seen, todo = set(), [task_id]
    while todo:
        current = todo.pop()
        for r in conn.execute("SELECT parent_id FROM task_links WHERE child_id = ?", (current,)).fetchall():
            if r["parent_id"] not in seen:
                seen.add(r["parent_id"])
                todo.append(r["parent_id"])
    return seen


def link_tasks(conn, parent_id, child_id):
    with write_txn(conn):
        for task_id in (parent_id, child_id):
            if get_task(conn, task_id) is None:
                raise KanbanError("task %s not found" % task_id)
        if parent_id == child_id or child_id in _ancestors(conn, parent_id):
            raise KanbanError("linking %s to %s would make a cycle" % (parent_id, child_id))
        conn.execute("INSERT OR IGNORE INTO task_links (parent_id, child_id) VALUES (?, ?)", (parent_id, child_id))


def unlink_tasks(conn, parent_id, child_id):
    with write_txn(conn):
        cur = conn.execute("DELETE FROM task_links WHERE parent_id = ? AND child_id = ?", (parent_id, child_id))
        return cur.rowcount > 0


def worker_log_path(task_id, board=None):
    name = str(task_id)
    if "/" in name or name.startswith("."):
        raise KanbanError("invalid task id %r" % task_id)
    return os.path.join(board_dir(_slug_or_current(board)), "logs", name + ".log")


def read_worker_log(task_id, tail_bytes=None, board=None):
    try:
        with open(worker_log_path(task_id, board=board), "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return None
    if tail_bytes is not None and int(tail_bytes) >= 0:
        data = data[len(data) - min(len(data), int(tail_bytes)):]
    return data.decode("utf-8", "replace")


PUBLIC = ["DEFAULT_BOARD", "board_exists", "create_board", "init_db", "list_tasks", "create_task", "get_task",
          "assign_task", "reassign_task", "complete_task", "block_task", "unblock_task", "archive_task",
          "recompute_ready", "list_comments", "list_events", "list_runs", "latest_summary", "latest_summaries",
          "write_txn", "task_age", "link_tasks", "unlink_tasks", "specify_triage_task", "remove_board",
          "set_current_board", "get_current_board", "list_boards", "list_profiles_on_disk", "write_board_metadata"]
PRIVATE = ["_normalize_board_slug", "_end_run"]
OPTIONAL = ["reclaim_task", "add_comment", "read_worker_log", "worker_log_path"]


def module_namespace():
    """tovrin_cli.kanban_db: the contract's names, connect, the optional functions and the record classes."""
    names = PUBLIC + PRIVATE + OPTIONAL + ["connect"]
    out = {name: globals()[name] for name in names}
    out.update({"Task": Task, "TaskEvent": TaskEvent, "TaskComment": TaskComment, "TaskRun": TaskRun,
                "KanbanError": KanbanError})
    return out


# ---- fixtures ---------------------------------------------------------------------------------

def _insert(db, table, row, json_columns=()):
    row = {k: (json.dumps(v) if k in json_columns and v is not None and not isinstance(v, str) else v)
           for k, v in row.items()}
    columns = list(row)
    db.execute("INSERT INTO %s (%s) VALUES (%s)" % (table, ", ".join(columns), ", ".join("?" * len(columns))),
               [row[c] for c in columns])


def build_fixture(root, spec):
    """The fixture builder's `kanban` section under the agent root `root`:
    {"current": slug, "boards": {slug: {"name", "description", "icon", "archived", "tasks": [rows],
    "events": [rows], "comments": [rows], "links": [[parent, child]], "runs": [rows],
    "logs": {task_id: text}}}}. Rows name table columns; a task row needs only `id`
    (title, status "todo", priority 3 and a creation time are filled in)."""
    saved = os.environ.get("TOVRIN_HOME")
    os.environ["TOVRIN_HOME"] = root
    try:
        paths = {}
        for slug, board in (spec.get("boards") or {}).items():
            board = board or {}
            meta = _default_meta(slug)
            for key in ("name", "description", "icon", "archived", "created_at"):
                if key in board:
                    meta[key] = board[key]
            _ensure_schema(slug)
            _write_meta(slug, meta)
            db = sqlite3.connect(board_db_path(slug))
            try:
                now = _now()
                for task in board.get("tasks", []):
                    row = {"title": task.get("id"), "status": "todo", "priority": 3, "created_at": now}
                    row.update(task)
                    _insert(db, "tasks", row, ("skills",))
                for event in board.get("events", []):
                    _insert(db, "task_events", dict({"created_at": now, "payload": {}}, **event), ("payload",))
                for comment in board.get("comments", []):
                    _insert(db, "task_comments", dict({"created_at": now, "author": "fixture"}, **comment))
                for link in board.get("links", []):
                    pair = link if isinstance(link, dict) else {"parent_id": link[0], "child_id": link[1]}
                    _insert(db, "task_links", pair)
                for run in board.get("runs", []):
                    _insert(db, "task_runs", run, ("metadata",))
                db.commit()
            finally:
                db.close()
            for task_id, text in (board.get("logs") or {}).items():
                os.makedirs(os.path.join(board_dir(slug), "logs"), exist_ok=True)
                with open(os.path.join(board_dir(slug), "logs", task_id + ".log"), "w") as f:
                    f.write(text)
            paths[slug] = board_db_path(slug)
        if spec.get("current"):
            os.makedirs(kanban_root(), exist_ok=True)
            with open(os.path.join(kanban_root(), "current"), "w") as f:
                f.write(spec["current"] + "\n")
        return {"kanban": kanban_root(), "kanban_boards": paths}
    finally:
        if saved is None:
            del os.environ["TOVRIN_HOME"]
        else:
            os.environ["TOVRIN_HOME"] = saved


# ---- latest summaries from the fixture (the task view's summary and blocker steps) -------------
# A board's fixture key "summaries" ({task id: text}) fills a table of the stand-in's own;
# an entry there wins over the newest run summary.

SUMMARY_TABLE = "fixture_task_summaries"
_latest_run_summary = latest_summary


def _fixture_summary(conn, task_id):
    if conn.execute("SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?",
                    (SUMMARY_TABLE,)).fetchone() is None:
        return None
    row = conn.execute("SELECT summary FROM %s WHERE task_id = ?" % SUMMARY_TABLE, (task_id,)).fetchone()
    return row["summary"] if row is not None else None


def latest_summary(conn, task_id):  # noqa: F811 - the fixture's table first, then the runs
    summary = _fixture_summary(conn, task_id)
    return summary if summary is not None else _latest_run_summary(conn, task_id)


_build_board_fixture = build_fixture


def build_fixture(root, spec):  # noqa: F811 - the boards, then their summaries
    paths = _build_board_fixture(root, spec)
    for slug, board in (spec.get("boards") or {}).items():
        summaries = (board or {}).get("summaries")
        if not summaries:
            continue
        db = sqlite3.connect(paths["kanban_boards"][slug])
        try:
            db.execute("CREATE TABLE IF NOT EXISTS %s (task_id TEXT PRIMARY KEY, summary TEXT)" % SUMMARY_TABLE)
            db.executemany("INSERT OR REPLACE INTO %s (task_id, summary) VALUES (?, ?)" % SUMMARY_TABLE,
                           list(summaries.items()))
            db.commit()
        finally:
            db.close()
    return paths


# Indexes a platform board keeps for its per-task reads, so a view of many
# tasks costs what it would on the platform: linear in the tasks shown.
SCHEMA += """
CREATE INDEX IF NOT EXISTS task_events_by_task ON task_events (task_id, created_at);
CREATE INDEX IF NOT EXISTS task_comments_by_task ON task_comments (task_id);
CREATE INDEX IF NOT EXISTS task_links_by_child ON task_links (child_id);
CREATE INDEX IF NOT EXISTS task_runs_by_task ON task_runs (task_id);
"""
