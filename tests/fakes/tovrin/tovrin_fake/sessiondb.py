"""The platform's `tovrin_state` module: `SessionDB` over one profile's state.db.

    db = SessionDB(path)
    db.delete_session(session_id, sessions_dir=Path) -> bool
    db.close()

Default deletion: False when no sessions row has that id; otherwise the row, the session's
messages and `session_<id>.json` / `<id>.json` in sessions_dir go, and the answer is True.
Rules of surface "module" (module "tovrin_state", function "SessionDB", "delete_session" or
"close") script it: {"return": false}, {"raise": {...}}, {"signal": "SIGKILL"}, {"sleep": n},
{"hang": true}. Every call is logged with its arguments, paths as text.

A database path or sessions folder outside the HOME this install was built for is refused with
PermissionError, so a wrong argument can never touch a file elsewhere.
"""
import json
import os

from . import base, modules, plays

MODULE = "tovrin_state"


def fixture_home():
    """HOME of the fixture: the install lives at HOME/.tovrin/tovrin-agent."""
    return os.path.realpath(os.path.dirname(os.path.dirname(base.install_dir())))


def _inside_home(path):
    home = fixture_home()
    real = os.path.realpath(os.fspath(path))
    return real == home or real.startswith(home.rstrip("/") + "/")


def _plain(value):
    if isinstance(value, os.PathLike):
        return os.fspath(value)
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    if isinstance(value, dict):
        return {str(k): _plain(v) for k, v in value.items()}
    return value


def _call(function, default, args, kwargs, path):
    args, kwargs = _plain(list(args)), _plain(dict(kwargs))
    ctx = {"module": MODULE, "function": function, "event": "call", "args": args, "kwargs": kwargs}
    rule = modules._control().take("module", ctx)
    details = dict(ctx)
    details.pop("event")
    details["db"] = path
    base.log(json.loads(json.dumps({"kind": "call", "surface": "module", "rule": rule.get("id") if rule else None,
                                    "details": details}, default=repr)))
    rest = plays.run(rule.get("do")) if rule else {}
    if "raise" in rest:
        modules._raise(rest["raise"])
    if "return" in rest:
        return rest["return"]
    return default()


class SessionDB:
    def __init__(self, db_path=None, *args, **kwargs):
        self._path = os.fspath(db_path) if db_path is not None else None
        self._db = None
        _call("SessionDB", self._open, (db_path,) + args, kwargs, self._path)

    def _open(self):
        import sqlite3
        if self._path is None:
            raise TypeError("SessionDB needs the path of a state.db")
        if not _inside_home(self._path):
            raise PermissionError("refusing a database outside the fixture HOME: %s" % self._path)
        if not os.path.isfile(self._path):
            raise FileNotFoundError("no state.db at %s" % self._path)
        self._db = sqlite3.connect(self._path, timeout=5.0)

    def delete_session(self, session_id, *args, **kwargs):
        return _call("delete_session", lambda: self._delete(session_id, *args, **kwargs), (session_id,) + args,
                     kwargs, self._path)

    def _delete(self, session_id, sessions_dir=None):
        if sessions_dir is not None and not _inside_home(sessions_dir):
            raise PermissionError("refusing a sessions folder outside the fixture HOME: %s" % os.fspath(sessions_dir))
        db = self._db
        columns = {row[1].lower() for row in db.execute('PRAGMA table_info("sessions")')}
        key = "id" if "id" in columns else "session_id" if "session_id" in columns else None
        if key is None:
            raise RuntimeError("the sessions table has no id column")
        if db.execute('SELECT 1 FROM sessions WHERE "%s" = ? LIMIT 1' % key, (session_id,)).fetchone() is None:
            return False
        with db:
            db.execute('DELETE FROM sessions WHERE "%s" = ?' % key, (session_id,))
            message_columns = {row[1].lower() for row in db.execute('PRAGMA table_info("messages")')}
            if "session_id" in message_columns:
                db.execute("DELETE FROM messages WHERE session_id = ?", (session_id,))
        if sessions_dir is not None:
            folder = os.path.realpath(os.fspath(sessions_dir))
            for name in ("session_%s.json" % session_id, "%s.json" % session_id):
                path = os.path.join(folder, name)
                # An id such as "../x" must not reach a file beside the folder.
                if os.path.dirname(os.path.realpath(path)) != folder:
                    continue
                if os.path.isfile(path) and not os.path.islink(path):
                    os.unlink(path)
        return True

    def close(self, *args, **kwargs):
        def default():
            if self._db is not None:
                self._db.close()
                self._db = None
        return _call("close", default, args, kwargs, self._path)
