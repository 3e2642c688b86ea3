"""state.db fixtures: schema presets, typed values, seed sets, Bot Chat chains and the bulk generator.

A profile spec's `state_db` is built here (see ../README.md, "state.db fixtures"):

  {"preset": name, "columns": {table: [name | [name, declaration]] | null}, "sql": [statements],
   "journal_mode": "delete" | "wal", "wal_writer_open": bool,
   "sessions": [rows], "messages": [rows], "seed": [seed set names], "bulk": {...}}

Value columns are declared without a type, so a value keeps the kind it was given:
a JSON integer is stored as INTEGER, a number with a fraction as REAL, a string as TEXT;
{"integer": n}, {"real": x}, {"text": s}, {"blob_b64": b} and null force a kind; any other
object or list is stored as its JSON text.
"""
import base64
import json
import os
import random

from . import statedb

# Every sessions column the service's readers name, in one table.
SESSIONS_FULL = ["id", "session_id", "title", "display_name", "source", "chat_id", "model", "billing_provider",
                 "billing_base_url", "origin_json", "metadata", "meta", "started_at", "created_at", "ended_at",
                 "last_activity_at", "updated_at", "last_updated", "active", "archived", "message_count",
                 "parent_session_id", "end_reason", "model_config"]
MESSAGES_FULL = ["id", "session_id", "role", "content", "api_content", "timestamp", "created_at", "reasoning",
                 "reasoning_content", "reasoning_details", "codex_reasoning_items", "tool_calls", "tool_name",
                 "active"]
TIME_COLUMNS = ("updated_at", "last_updated", "last_activity_at", "ended_at", "created_at", "started_at",
                "timestamp")

KEYS = {"sessions": {"id": "TEXT PRIMARY KEY"}, "messages": {"id": "INTEGER PRIMARY KEY AUTOINCREMENT"}}


def _table(names, table, keys=True, **declared):
    out = []
    for name in names:
        decl = declared.get(name, KEYS[table].get(name, "") if keys else "")
        out.append((name, decl))
    return out


def _without(names, *dropped):
    return [n for n in names if n not in dropped]


def _schema_presets():
    full = {"sessions": _table(SESSIONS_FULL, "sessions"), "messages": _table(MESSAGES_FULL, "messages")}
    legacy = [("session_id", "TEXT PRIMARY KEY")] + _table(_without(SESSIONS_FULL, "id", "session_id"), "sessions")
    return {
        # The schema every profile gets unless a preset is named (typed columns, as the platform declares them).
        "basic": {"sessions": list(statedb.SESSION_COLUMNS), "messages": list(statedb.MESSAGE_COLUMNS)},
        "full": full,
        "legacy_session_id_only": {"sessions": legacy, "messages": full["messages"]},
        "no_source": {"sessions": _table(_without(SESSIONS_FULL, "source"), "sessions"),
                      "messages": full["messages"]},
        "no_active": {"sessions": _table(_without(SESSIONS_FULL, "active"), "sessions"),
                      "messages": _table(_without(MESSAGES_FULL, "active"), "messages")},
        # Neither a time column nor an id: readers fall back to rowid; sessions are found by session_id.
        "no_order_columns": {"sessions": _table(_without(SESSIONS_FULL, "id", *TIME_COLUMNS), "sessions"),
                             "messages": _table(_without(MESSAGES_FULL, "id", *TIME_COLUMNS), "messages")},
        "no_billing_base_url": {"sessions": _table(_without(SESSIONS_FULL, "billing_base_url"), "sessions"),
                                "messages": full["messages"]},
        "upper_case_columns": {"sessions": [("ID", "TEXT PRIMARY KEY"), ("Title", "")],
                               "messages": full["messages"]},
        "no_sessions_table": {"messages": full["messages"]},
        "messages_without_session_id": {"sessions": full["sessions"],
                                        "messages": _table(_without(MESSAGES_FULL, "session_id"), "messages")},
        "no_primary_key": {"sessions": _table(SESSIONS_FULL, "sessions", keys=False),
                           "messages": _table(MESSAGES_FULL, "messages", keys=False)},
    }


SCHEMAS = _schema_presets()
FILE_PRESETS = ("empty_file", "corrupt", "directory", "symlink_to_file", "dangling_symlink")
PRESETS = tuple(SCHEMAS) + FILE_PRESETS


class StateDbError(ValueError):
    pass


# ---- typed values ---------------------------------------------------------------------------------

KIND_KEYS = ("integer", "real", "text", "blob_b64")


def sql_value(value):
    """A fixture value as the Python value sqlite3 stores with the intended kind."""
    if value is None or isinstance(value, (int, float, str)):
        return int(value) if isinstance(value, bool) else value
    if isinstance(value, dict) and len(value) == 1:
        (kind, inner), = value.items()
        if kind == "integer":
            return int(inner)
        if kind == "real":
            return float(inner)
        if kind == "text":
            return inner if isinstance(inner, str) else json.dumps(inner)
        if kind == "blob_b64":
            return base64.b64decode(inner)
    return json.dumps(value, ensure_ascii=False)


# ---- building ---------------------------------------------------------------------------------------

def _columns_of(db, table):
    return [row[1] for row in db.execute('PRAGMA table_info("%s")' % table)]


def _create_schema(db, tables):
    for table, columns in tables.items():
        if columns is None:
            continue
        parts = []
        for column in columns:
            name, decl = (column, "") if isinstance(column, str) else (column[0], column[1] if len(column) > 1 else "")
            parts.append(('"%s" %s' % (name, decl)).strip())
        db.execute('CREATE TABLE "%s" (%s)' % (table, ", ".join(parts)))


def insert_rows(db, table, rows, strict=True):
    """Inserts fixture rows; keys match columns ignoring case. Unknown keys are an error unless not strict."""
    columns = _columns_of(db, table)
    if not columns:
        if rows and strict:
            raise StateDbError("state.db has no table %r for the rows given" % table)
        return
    by_lower = {c.lower(): c for c in columns}
    fill_session_id = table == "sessions" and "id" in by_lower and "session_id" in by_lower
    for row in rows:
        names, values = [], []
        given = {k.lower() for k in row}
        for key, value in row.items():
            column = by_lower.get(key.lower())
            if column is None:
                if strict:
                    raise StateDbError("table %s has no column %r" % (table, key))
                continue
            names.append(column)
            values.append(sql_value(value))
        if fill_session_id and "session_id" not in given and "id" in given:
            # A table with both columns is looked up by session_id: a row named by id alone is found by it too.
            names.append(by_lower["session_id"])
            values.append(sql_value(row[next(k for k in row if k.lower() == "id")]))
        db.execute('INSERT INTO "%s" (%s) VALUES (%s)' % (table, ", ".join('"%s"' % n for n in names),
                                                          ", ".join("?" * len(names))), values)


def _write_file_preset(path, preset, spec):
    if preset == "empty_file":
        open(path, "wb").close()
    elif preset == "corrupt":
        rng = random.Random(spec.get("random_seed", 20))
        data = bytes(rng.getrandbits(8) for _ in range(4096))
        with open(path, "wb") as f:
            f.write(b"not sqlite " + data)  # never the 16-byte SQLite header
    elif preset == "directory":
        os.makedirs(path)
    elif preset == "symlink_to_file":
        target = os.path.join(os.path.dirname(path), "state-target.db")
        inner = dict(spec, preset=spec.get("target_preset", "full"))
        build(target, inner)
        os.symlink(os.path.basename(target), path)
    elif preset == "dangling_symlink":
        os.symlink("state-missing.db", path)


def build(path, spec):
    """Builds one state.db from its spec (see the module's docstring)."""
    import sqlite3
    spec = dict(spec or {})
    preset = spec.get("preset", "basic")
    if preset not in PRESETS:
        raise StateDbError("unknown state_db preset %r" % preset)
    if os.path.lexists(path):
        if os.path.isdir(path) and not os.path.islink(path):
            os.rmdir(path)
        else:
            os.unlink(path)
    if preset in FILE_PRESETS:
        _write_file_preset(path, preset, spec)
        return
    mode = spec.get("journal_mode", "delete").lower()
    if mode not in ("delete", "wal"):
        raise StateDbError("journal_mode must be delete or wal")
    tables = dict(SCHEMAS[preset])
    for table, columns in (spec.get("columns") or {}).items():
        tables[table] = columns
    open_writer = mode == "wal" and spec.get("wal_writer_open")
    if open_writer:
        # The schema is written and closed first; the rows then come from a writer that never closes,
        # so they stay in -wal beside -shm as while the platform runs.
        _fill(path, tables, dict(spec, sessions=[], messages=[], seed=[], bulk=None), mode)
        pid = os.fork()
        if pid == 0:
            try:
                db = sqlite3.connect(path, isolation_level=None)
                db.execute("PRAGMA journal_mode = WAL")
                _fill_rows(db, spec)
            except BaseException:
                os._exit(1)
            os._exit(0)  # no close: no checkpoint, the -wal and -shm files stay
        _, status = os.waitpid(pid, 0)
        if status != 0:
            raise StateDbError("the open WAL writer failed")
        return
    _fill(path, tables, spec, mode)


def _fill(path, tables, spec, mode):
    import sqlite3
    db = sqlite3.connect(path, isolation_level=None)
    try:
        db.execute("PRAGMA journal_mode = %s" % mode.upper())
        db.execute("PRAGMA synchronous = OFF")  # fixtures need no durability
        db.execute("BEGIN")
        if spec.get("sql") is not None:
            for statement in spec["sql"]:
                db.execute(statement)
        else:
            _create_schema(db, tables)
        db.execute("COMMIT")
        _fill_rows(db, spec)
    finally:
        db.close()


def _fill_rows(db, spec):
    db.execute("BEGIN")
    for name in spec.get("seed") or ():
        if name not in SEEDS:
            raise StateDbError("unknown seed set %r" % name)
        sessions, messages = SEEDS[name]()
        insert_rows(db, "sessions", sessions, strict=False)
        insert_rows(db, "messages", messages, strict=False)
    insert_rows(db, "sessions", spec.get("sessions") or ())
    insert_rows(db, "messages", spec.get("messages") or ())
    if spec.get("bulk"):
        bulk_insert(db, **spec["bulk"])
    db.execute("COMMIT")


# ---- seed sets --------------------------------------------------------------------------------------

def _pair(session_id, when=1700000000, **extra):
    """A user and an assistant message of one session."""
    return [dict({"session_id": session_id, "role": "user", "content": "Question of %s" % session_id,
                  "timestamp": when}, **extra),
            dict({"session_id": session_id, "role": "assistant", "content": "Answer of %s" % session_id,
                  "timestamp": when}, **extra)]


def seed_times():
    values = {"t-int": 1700000000, "t-real": 1700000000.25, "t-text": "1700000000", "t-ms": 1700000000250,
              "t-ms-real": 1700000000250.0, "t-ms-text": "1700000000250", "t-boundary": 10000000000,
              "t-above-boundary": 10000000001, "t-rfc3339": "2024-01-02T03:04:05+01:00",
              "t-local": "2024-01-02 03:04:05", "t-garbage": "yesterday"}
    sessions, messages = [], []
    for session_id, value in values.items():
        sessions.append({"id": session_id, "title": "Times " + session_id, "source": "cli", "started_at": value,
                         "created_at": value, "updated_at": value, "last_activity_at": value})
        messages += _pair(session_id, value, created_at=value)
    return sessions, messages


def seed_archived():
    values = {"arch-int-1": 1, "arch-text-1": "1", "arch-true": "TRUE", "arch-no": "no", "arch-int-0": 0,
              "arch-real": 1.0, "arch-null": None}
    sessions = [{"id": k, "title": "Archived " + k, "source": "cli", "archived": v, "started_at": 1700000000}
                for k, v in values.items()]
    return sessions, [m for k in values for m in _pair(k)]


def seed_active():
    sessions = [{"id": "active-0", "title": "Inactive", "active": 0, "started_at": 1700000000},
                {"id": "active-null", "title": "Active unknown", "active": None, "started_at": 1700000000},
                {"id": "active-1", "title": "Active", "active": 1, "started_at": 1700000000}]
    messages = _pair("active-1") + [
        {"session_id": "active-1", "role": "user", "content": "dropped: active 0", "timestamp": 1700000001,
         "active": 0},
        {"session_id": "active-1", "role": "assistant", "content": "kept by readers of whole rows: active NULL",
         "timestamp": 1700000002, "active": None}]
    return sessions, messages


def seed_sources():
    sessions = [{"id": "src-telegram", "source": "telegram", "chat_id": "1001", "title": "From Telegram"},
                {"id": "src-telegram-routed", "source": "telegram", "chat_id": "1002", "title": "Routed chat"},
                {"id": "src-ombrel", "source": "ombrel", "title": "From Ombrel"},
                {"id": "src-cron", "source": "cron", "title": "Cron run"},
                {"id": "src-scheduler", "source": "scheduler", "title": "Scheduler run"},
                {"id": "src-cli", "source": "cli", "title": "From the command line"},
                {"id": "src-null", "source": None, "title": "No source"}]
    for i, row in enumerate(sessions):
        row.update(started_at=1700000000 + i, updated_at=1700000100 + i, active=1, archived=0)
    return sessions, [m for s in sessions for m in _pair(s["id"], 1700000000)]


def seed_origin_json():
    sessions = [{"id": "origin-object", "origin_json": {"platform": "telegram", "chat_id": "1001"}},
                {"id": "origin-cron", "origin_json": {"job_id": "daily-digest", "schedule": "0 7 * * *"}},
                {"id": "origin-not-json", "origin_json": "not json"},
                {"id": "origin-null-metadata-object", "origin_json": None, "metadata": {"automation": True}},
                {"id": "origin-integer", "origin_json": 7}]
    return sessions, []


def seed_blank_ids():
    ids = ["blank", " blank", "blank ", "\tblank\n"]
    return [{"id": i, "title": "Blank %d" % n, "source": "cli"} for n, i in enumerate(ids)], \
        [m for i in ids for m in _pair(i)]


def seed_unsafe_ids():
    ids = ["../x", ".hidden", "", "a/b", "native:default:x"]
    return [{"id": i, "title": "Unsafe %d" % n, "source": "cli"} for n, i in enumerate(ids)], \
        [m for i in ids for m in _pair(i)]


def seed_value_kinds():
    out = ([], [])
    for fn in (seed_times, seed_archived, seed_active, seed_sources, seed_origin_json, seed_blank_ids,
               seed_unsafe_ids):
        sessions, messages = fn()
        out[0].extend(sessions)
        out[1].extend(messages)
    return out


# Bot Chat: the root is the only active, unarchived "Bot Chat" row without a parent; compression
# continues it into a child.

def _bot(session_id, parent=None, end_reason=None, started=1700000000, ended=None, activity=None, **extra):
    row = {"id": session_id, "title": "Bot Chat" if parent is None else "Bot Chat (continued)",
           "source": "ombrel", "parent_session_id": parent, "end_reason": end_reason, "started_at": started,
           "ended_at": ended, "last_activity_at": activity, "archived": 0, "active": 1}
    row.update(extra)
    return row


def seed_bot_chat():
    """R -> C1 -> C2 by compression; R also has a newer branched and a newer delegated child, and
    C1 a tool child; an archived and a tool-source "Bot Chat" root are not roots."""
    sessions = [
        _bot("bc-root", end_reason="compression", started=1700000000, ended=1700000100),
        _bot("bc-c1", "bc-root", "compression", started=1700000100, ended=1700000200),
        _bot("bc-c2", "bc-c1", started=1700000200),
        _bot("bc-branch", "bc-root", started=1700000900, activity=1700009000,
             model_config={"_branched_from": "bc-root"}),
        _bot("bc-delegate", "bc-root", started=1700000900, activity=1700009000,
             model_config={"_delegate_from": "bc-root"}),
        _bot("bc-c1-tool", "bc-c1", "compression", started=1700000900, source="tool"),
        _bot("bc-archived-root", started=1700000000, archived=1),
        _bot("bc-tool-root", started=1700000000, source=" Tool "),
    ]
    return sessions, [m for s in sessions[:3] for m in _pair(s["id"], s["started_at"])]


def seed_bot_chat_two_roots():
    return [_bot("bc-root"), _bot("bc-root-2", started=1700000500)], []


def seed_bot_chat_cycle():
    """R -> C1 -> C2, and a row repeating R's id as C2's child: only a table without a primary key holds it."""
    return [_bot("bc-root", end_reason="compression"),
            _bot("bc-c1", "bc-root", "compression", started=1700000100),
            _bot("bc-c2", "bc-c1", "compression", started=1700000200),
            _bot("bc-root", "bc-c2", "compression", started=1700000300)], []


def seed_bot_chat_long():
    """A root and 149 compression continuations: bc-root, bc-long-001 ... bc-long-149."""
    sessions = [_bot("bc-root", end_reason="compression")]
    parent = "bc-root"
    for i in range(1, 150):
        child = "bc-long-%03d" % i
        sessions.append(_bot(child, parent, "compression", started=1700000000 + i))
        parent = child
    return sessions, []


def seed_bot_chat_order():
    """One chain whose every step is decided by one ordering key of the child statement; each losing
    sibling (bc-x*) is a dead end, so the resolved id names the first key read wrongly:
    bc-root -> bc-o1 (compression before a more active ended child) -> bc-o2 (ended_at standing in
    for a missing last_activity_at) -> bc-o3 (later started_at on equal activity) -> bc-o4b (greater
    id on equal times) -> bc-o5 (open before a more active ended child)."""
    sessions = [
        _bot("bc-root", end_reason="compression", started=100, ended=150),
        _bot("bc-o1", "bc-root", "compression", started=150, ended=200, activity=200),
        _bot("bc-x1", "bc-root", "user_exit", started=150, ended=200, activity=9000),
        _bot("bc-o2", "bc-o1", "compression", started=200, ended=900),
        _bot("bc-x2", "bc-o1", "compression", started=200, ended=300, activity=800),
        _bot("bc-o3", "bc-o2", "compression", started=400, ended=500, activity=600),
        _bot("bc-x3", "bc-o2", "compression", started=300, ended=500, activity=600),
        _bot("bc-o4a", "bc-o3", "compression", started=600, ended=700, activity=700),
        _bot("bc-o4b", "bc-o3", "compression", started=600, ended=700, activity=700),
        _bot("bc-o5", "bc-o4b", started=700, activity=710),
        _bot("bc-x5", "bc-o4b", "user_exit", started=700, ended=800, activity=9000),
    ]
    return sessions, []


def seed_bot_chat_padded():
    """The root's source has case and padding (" Ombrel "); roots with the sources " KANBAN " and
    "Tool" are not roots, nor is one titled "bot chat"."""
    return [_bot("bc-root", source=" Ombrel "), _bot("bc-kanban-root", source=" KANBAN "),
            _bot("bc-tool-root", source="Tool"), _bot("bc-lower-root", title="bot chat")], []


SEEDS = {"times": seed_times, "archived": seed_archived, "active": seed_active, "sources": seed_sources,
         "origin_json": seed_origin_json, "blank_ids": seed_blank_ids, "unsafe_ids": seed_unsafe_ids,
         "value_kinds": seed_value_kinds, "bot_chat": seed_bot_chat, "bot_chat_two_roots": seed_bot_chat_two_roots,
         "bot_chat_cycle": seed_bot_chat_cycle, "bot_chat_long": seed_bot_chat_long,
         "bot_chat_order": seed_bot_chat_order, "bot_chat_padded": seed_bot_chat_padded}


# ---- bulk generator ----------------------------------------------------------------------------------

DEFAULT_MIX = {"ombrel": 4, "telegram": 2, "cli": 2, "cron": 1, "scheduler": 1}
BULK_SESSION_COLUMNS = ("id", "source", "title", "model", "billing_provider", "started_at", "updated_at",
                        "message_count", "archived", "active")
BULK_MESSAGE_COLUMNS = ("session_id", "role", "content", "tool_calls", "tool_name", "reasoning", "timestamp",
                        "active")
_TOOL_CALLS = [json.dumps([{"id": "call_%d" % i, "type": "function",
                            "function": {"name": name, "arguments": json.dumps({"path": "notes/%d.md" % i})}}])
               for i, name in enumerate(("read_file", "search_files", "terminal", "web_search"))]
_TOOLS = ("read_file", "search_files", "terminal", "web_search")
_WORDS = ("plan", "the", "weekly", "review", "draft", "release", "notes", "check", "budget", "report", "ideas",
          "garden", "travel", "invoice", "meeting", "summary")


def bulk_rows(sessions=100, messages=10, seed=0, sources=None, prefix=None, start=1700000000):
    """Deterministic (session rows, message rows) as tuples in BULK_*_COLUMNS order, as generators.

    Messages cycle through a user turn, an assistant turn with tool_calls, a tool result with
    tool_name and an assistant answer with reasoning.
    """
    rng = random.Random(seed)
    mix = sources or DEFAULT_MIX
    names = sorted(mix)
    picks = rng.choices(names, weights=[mix[n] for n in names], k=sessions)
    prefix = prefix if prefix is not None else "bulk-%s-" % seed
    texts = [" ".join(rng.choice(_WORDS) for _ in range(8)) for _ in range(64)]
    offsets = [rng.randrange(64) for _ in range(sessions)]
    ids = ["%s%06d" % (prefix, i) for i in range(sessions)]

    def session_rows():
        for i in range(sessions):
            t = start + i * 60
            yield (ids[i], picks[i], texts[offsets[i]][:40], "fake-model", "fake", t, t + messages, messages, 0, 1)

    def message_rows():
        for i in range(sessions):
            sid, base_time, off = ids[i], start + i * 60, offsets[i]
            for j in range(messages):
                kind = j & 3
                text = texts[(off + j) & 63]
                if kind == 0:
                    yield (sid, "user", text, None, None, None, base_time + j, 1)
                elif kind == 1:
                    yield (sid, "assistant", "", _TOOL_CALLS[(off + j) & 3], None, None, base_time + j, 1)
                elif kind == 2:
                    yield (sid, "tool", text, None, _TOOLS[(off + j) & 3], None, base_time + j, 1)
                else:
                    yield (sid, "assistant", text, None, None, "Reasoning: " + text, base_time + j, 1)

    return session_rows(), message_rows()


def bulk_insert(db, **options):
    """Inserts bulk rows into an open connection (inside the caller's transaction)."""
    session_rows, message_rows = bulk_rows(**options)
    for table, columns, rows in (("sessions", BULK_SESSION_COLUMNS, session_rows),
                                 ("messages", BULK_MESSAGE_COLUMNS, message_rows)):
        present = {c.lower(): c for c in _columns_of(db, table)}
        if not present:
            continue
        keep = [i for i, c in enumerate(columns) if c in present]
        if len(keep) != len(columns):
            rows = (tuple(r[i] for i in keep) for r in rows)
        names = ", ".join('"%s"' % present[columns[i]] for i in keep)
        db.executemany('INSERT INTO "%s" (%s) VALUES (%s)' % (table, names, ", ".join("?" * len(keep))), rows)


# ---- dump ---------------------------------------------------------------------------------------------

def dump_typed(path):
    """The schema and every row, each value with its SQLite type (blobs as base64)."""
    import sqlite3
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    try:
        schema = [sql for (sql,) in db.execute(
            "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid")]
        tables = {}
        names = [n for (n,) in db.execute("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")]
        for table in names:
            if table.startswith("sqlite_"):
                continue
            columns = _columns_of(db, table)
            select = ", ".join('"%s", typeof("%s")' % (c, c) for c in columns)
            rows = []
            for raw in db.execute('SELECT %s FROM "%s" ORDER BY rowid' % (select, table)):
                row = {}
                for i, column in enumerate(columns):
                    value, kind = raw[2 * i], raw[2 * i + 1]
                    if isinstance(value, bytes):
                        value = base64.b64encode(value).decode("ascii")
                    row[column] = {"type": kind, "value": value}
                rows.append(row)
            tables[table] = rows
        return {"journal_mode": db.execute("PRAGMA journal_mode").fetchone()[0], "schema": schema, "tables": tables}
    finally:
        db.close()
