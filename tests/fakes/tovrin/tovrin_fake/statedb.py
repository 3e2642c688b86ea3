"""The per-profile session database with the columns Ombrel reads."""
import os

SESSION_COLUMNS = [("id", "TEXT PRIMARY KEY"), ("source", "TEXT"), ("title", "TEXT"), ("model", "TEXT"),
                   ("billing_provider", "TEXT"), ("started_at", "REAL"), ("ended_at", "REAL"),
                   ("message_count", "INTEGER"), ("archived", "INTEGER"), ("model_config", "TEXT"),
                   ("origin_json", "TEXT")]
MESSAGE_COLUMNS = [("id", "INTEGER PRIMARY KEY AUTOINCREMENT"), ("session_id", "TEXT"), ("role", "TEXT"),
                   ("content", "TEXT"), ("tool_calls", "TEXT"), ("tool_name", "TEXT"), ("reasoning", "TEXT"),
                   ("reasoning_content", "TEXT"), ("reasoning_details", "TEXT"),
                   ("codex_reasoning_items", "TEXT"), ("timestamp", "REAL"), ("active", "INTEGER")]


def create(path, sessions=(), messages=()):
    import sqlite3
    fresh = not os.path.exists(path)
    db = sqlite3.connect(path)
    try:
        db.execute("PRAGMA synchronous = OFF")  # fixtures need no durability; this keeps building cheap
        if fresh:
            db.execute("CREATE TABLE sessions (%s)" % ", ".join("%s %s" % c for c in SESSION_COLUMNS))
            db.execute("CREATE TABLE messages (%s)" % ", ".join("%s %s" % c for c in MESSAGE_COLUMNS))
        for table, rows in (("sessions", sessions), ("messages", messages)):
            for row in rows:
                keys = list(row)
                db.execute("INSERT INTO %s (%s) VALUES (%s)" % (table, ", ".join(keys), ", ".join("?" * len(keys))),
                           [row[k] for k in keys])
        db.commit()
    finally:
        db.close()


def dump(path):
    import sqlite3
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    try:
        out = {}
        for (table,) in db.execute("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"):
            if table.startswith("sqlite_"):
                continue
            cursor = db.execute('SELECT * FROM "%s"' % table)
            columns = [d[0] for d in cursor.description]
            out[table] = [dict(zip(columns, row)) for row in cursor]
        return out
    finally:
        db.close()
