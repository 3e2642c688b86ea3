"""The sessions share: state.db presets and values, the lock helper, SessionDB, Bot Chat chains,
transcripts and profile routes."""
import json
import os
import signal
import sqlite3
import stat
import subprocess
import time
import unittest

from selftest.helpers import FAKES, PY, FakeHomeCase
from tovrin_fake import base, statedb_presets

DELETE_SCRIPT = "\n".join([
    "from pathlib import Path",
    "import sys",
    "from tovrin_state import SessionDB",
    "db = SessionDB(Path(sys.argv[1]))",
    "try:",
    "    sys.exit(0 if db.delete_session(sys.argv[2], sessions_dir=Path(sys.argv[3])) else 3)",
    "finally:",
    "    db.close()",
])

BOT_CHAT_ROOT = """SELECT id
FROM sessions
WHERE title = ?1
  AND parent_session_id IS NULL
  AND COALESCE(archived, 0) = 0
  AND lower(trim(COALESCE(source, ''))) NOT IN ('tool', 'kanban')
ORDER BY id ASC
LIMIT 2"""

BOT_CHAT_CHILD = """SELECT child.id
FROM sessions parent
JOIN sessions child ON child.parent_session_id = parent.id
WHERE parent.id = ?1
  AND parent.end_reason = 'compression'
  AND lower(trim(COALESCE(parent.source, ''))) NOT IN ('tool', 'kanban')
  AND json_extract(COALESCE(child.model_config, '{}'), '$._branched_from') IS NULL
  AND json_extract(COALESCE(child.model_config, '{}'), '$._delegate_from') IS NULL
  AND lower(trim(COALESCE(child.source, ''))) NOT IN ('tool', 'kanban')
ORDER BY
  CASE
    WHEN child.end_reason = 'compression' THEN 0
    WHEN child.ended_at IS NULL THEN 1
    ELSE 2
  END,
  COALESCE(child.last_activity_at, child.ended_at, child.started_at, 0) DESC,
  child.started_at DESC,
  child.id DESC
LIMIT 1"""

# Fixed statements other readers run on the same files; `full` must prepare every one.
FIXED_STATEMENTS = [
    "SELECT COALESCE(MAX(id), 0) FROM messages",
    "SELECT model, billing_provider FROM sessions WHERE id = ?1",
    "SELECT id, role, content, tool_calls, tool_name, reasoning, reasoning_content FROM messages "
    "WHERE session_id = ?1 AND id > ?2 ORDER BY id ASC LIMIT ?3",
    "SELECT role, content, reasoning, reasoning_content, reasoning_details, codex_reasoning_items, tool_calls, "
    "tool_name FROM messages WHERE session_id = ?1 AND COALESCE(timestamp, 0) >= ?2 AND COALESCE(active, 1) != 0 "
    "ORDER BY COALESCE(timestamp, 0) ASC, id ASC",
    "SELECT tool_name FROM messages WHERE session_id = ?1 AND role = 'tool' AND tool_name IS NOT NULL "
    "ORDER BY id LIMIT 100",
    "SELECT model, billing_provider, billing_base_url FROM sessions WHERE id = ?1",
    "SELECT 1 FROM sessions WHERE id = ?1 LIMIT 1",
    "SELECT 1 FROM messages WHERE session_id = ?1 LIMIT 1",
    "SELECT EXISTS(SELECT 1 FROM sessions WHERE id = ?1)",
    BOT_CHAT_ROOT,
    BOT_CHAT_CHILD,
]


def open_ro(path):
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=0)
    db.execute("PRAGMA busy_timeout = 0")
    return db


def columns(path, table):
    db = open_ro(path)
    try:
        return [row[1] for row in db.execute('PRAGMA table_info("%s")' % table)]
    finally:
        db.close()


class StateDbPresets(FakeHomeCase):
    preset = None
    spec = {"profiles": {
        "full": {"state_db": {"preset": "full", "seed": ["value_kinds"]}},
        "legacy": {"state_db": {"preset": "legacy_session_id_only", "sessions": [{"session_id": "s1"}]}},
        "upper": {"state_db": {"preset": "upper_case_columns", "sessions": [{"id": "s1", "title": "T"}]}},
        "noorder": {"state_db": {"preset": "no_order_columns", "seed": ["sources"]}},
        "nobase": {"state_db": {"preset": "no_billing_base_url"}},
        "nosessions": {"state_db": {"preset": "no_sessions_table"}},
        "nosid": {"state_db": {"preset": "messages_without_session_id"}},
        "nopk": {"state_db": {"preset": "no_primary_key", "sessions": [{"id": "d"}, {"id": "d"}]}},
        "nosource": {"state_db": {"preset": "no_source"}},
        "noactive": {"state_db": {"preset": "no_active"}},
        "override": {"state_db": {"preset": "full", "columns": {"sessions": ["id", ["title", "TEXT"]],
                                                                  "messages": None}}},
        "oneoff": {"state_db": {"sql": ["CREATE TABLE sessions (sid TEXT, n)"], "sessions": [{"sid": "a", "n": 1}]}},
        "empty": {"state_db": {"preset": "empty_file"}},
        "corrupt": {"state_db": {"preset": "corrupt"}},
        "dir": {"state_db": {"preset": "directory"}},
        "link": {"state_db": {"preset": "symlink_to_file", "sessions": [{"id": "linked"}]}},
        "dangling": {"state_db": {"preset": "dangling_symlink"}},
        "wal_open": {"state_db": {"preset": "full", "journal_mode": "wal", "wal_writer_open": True,
                                  "sessions": [{"id": "w1"}]}},
        "wal_closed": {"state_db": {"preset": "full", "journal_mode": "wal", "sessions": [{"id": "w1"}]}},
    }}

    def db(self, profile):
        return os.path.join(self.paths["profiles"][profile], "state.db")

    def test_schemas(self):
        full_sessions = columns(self.db("full"), "sessions")
        for wanted in ("id", "session_id", "display_name", "chat_id", "metadata", "meta", "last_activity_at",
                       "last_updated", "parent_session_id", "end_reason", "model_config", "billing_base_url"):
            self.assertIn(wanted, full_sessions)
        self.assertIn("api_content", columns(self.db("full"), "messages"))
        cases = [("legacy", "sessions", "id", False), ("legacy", "sessions", "session_id", True),
                 ("noorder", "sessions", "updated_at", False), ("noorder", "sessions", "id", False),
                 ("noorder", "messages", "timestamp", False), ("noorder", "messages", "id", False),
                 ("nobase", "sessions", "billing_base_url", False), ("nosid", "messages", "session_id", False),
                 ("nosource", "sessions", "source", False), ("noactive", "sessions", "active", False),
                 ("noactive", "messages", "active", False)]
        for profile, table, column, present in cases:
            with self.subTest(profile=profile, column=column):
                self.assertEqual(column in columns(self.db(profile), table), present)
        self.assertEqual(columns(self.db("upper"), "sessions"), ["ID", "Title"])
        self.assertEqual(columns(self.db("nosessions"), "sessions"), [])
        self.assertEqual(columns(self.db("override"), "sessions"), ["id", "title"])
        self.assertEqual(columns(self.db("override"), "messages"), [])
        self.assertEqual(columns(self.db("oneoff"), "sessions"), ["sid", "n"])
        pk = {row[1]: row[5] for row in open_ro(self.db("full")).execute('PRAGMA table_info("messages")')}
        self.assertEqual(pk["id"], 1)
        dup = open_ro(self.db("nopk")).execute("SELECT COUNT(*) FROM sessions WHERE id = 'd'").fetchone()[0]
        self.assertEqual(dup, 2)

    def test_every_schema_preset_has_exactly_its_declared_columns(self):
        for preset, tables in statedb_presets.SCHEMAS.items():
            path = os.path.join(self.tmp, "preset-%s.db" % preset)
            statedb_presets.build(path, {"preset": preset})
            for table in ("sessions", "messages"):
                with self.subTest(preset=preset, table=table):
                    declared = [c[0] for c in tables.get(table) or ()]
                    self.assertEqual(columns(path, table), declared)

    def test_fixed_statements_prepare_on_full(self):
        db = open_ro(self.db("full"))
        for statement in FIXED_STATEMENTS:
            with self.subTest(statement=statement[:40]):
                db.execute("EXPLAIN " + statement, ("x",) * statement.count("?"))
        with self.assertRaisesRegex(sqlite3.OperationalError, "no such column: billing_base_url"):
            open_ro(self.db("nobase")).execute(FIXED_STATEMENTS[5], ("x",))

    def test_value_kinds(self):
        db = open_ro(self.db("full"))
        cases = [("t-int", "started_at", "integer"), ("t-real", "started_at", "real"),
                 ("t-text", "started_at", "text"), ("t-ms", "started_at", "integer"),
                 ("t-ms-real", "started_at", "real"), ("arch-int-1", "archived", "integer"),
                 ("arch-text-1", "archived", "text"), ("arch-true", "archived", "text"),
                 ("arch-null", "archived", "null"), ("active-null", "active", "null"),
                 ("origin-object", "origin_json", "text"), ("origin-integer", "origin_json", "integer"),
                 ("t-int", "session_id", "text")]
        for session_id, column, kind in cases:
            with self.subTest(session_id=session_id, column=column):
                got = db.execute('SELECT typeof("%s") FROM sessions WHERE id = ?' % column, (session_id,)).fetchone()
                self.assertEqual(got, (kind,))
        ms = db.execute("SELECT started_at FROM sessions WHERE id = 't-ms'").fetchone()[0]
        self.assertEqual(len(str(ms)), 13)
        ids = {r[0] for r in db.execute("SELECT id FROM sessions WHERE trim(id, ' ' || char(9, 10)) = 'blank'")}
        self.assertEqual(len(ids), 4)
        self.assertTrue({"../x", ".hidden", ""} <= {r[0] for r in db.execute("SELECT id FROM sessions")})
        origin = db.execute("SELECT origin_json FROM sessions WHERE id = 'origin-object'").fetchone()[0]
        self.assertEqual(json.loads(origin)["chat_id"], "1001")
        forced = statedb_presets.sql_value
        self.assertEqual([forced({"real": 1}), forced({"text": "1"}), forced({"blob_b64": "AAE="}), forced(None)],
                         [1.0, "1", b"\x00\x01", None])
        self.assertIsInstance(forced({"real": 1}), float)

    def test_file_presets(self):
        self.assertEqual(os.path.getsize(self.db("empty")), 0)
        self.assertEqual(open_ro(self.db("empty")).execute("SELECT COUNT(*) FROM sqlite_master").fetchone(), (0,))
        with self.assertRaisesRegex(sqlite3.DatabaseError, "file is not a database"):
            open_ro(self.db("corrupt")).execute('PRAGMA table_info("sessions")').fetchall()
        self.assertTrue(os.path.isdir(self.db("dir")))
        self.assertTrue(os.path.islink(self.db("link")) and os.path.isfile(self.db("link")))
        self.assertEqual(open_ro(self.db("link")).execute("SELECT id FROM sessions").fetchall(), [("linked",)])
        self.assertTrue(os.path.islink(self.db("dangling")) and not os.path.exists(self.db("dangling")))

    def test_wal_read_only_with_and_without_side_files(self):
        opened, closed = self.db("wal_open"), self.db("wal_closed")
        for path, side_files in ((opened, True), (closed, False)):
            with self.subTest(side_files=side_files):
                self.assertEqual(os.path.exists(path + "-wal"), side_files)
                self.assertEqual(os.path.exists(path + "-shm"), side_files)
                db = open_ro(path)
                self.assertEqual(db.execute("PRAGMA journal_mode").fetchone(), ("wal",))
                self.assertEqual(db.execute("SELECT id FROM sessions").fetchall(), [("w1",)])
                db.close()
        self.assertGreater(os.path.getsize(opened + "-wal"), 0)  # the row lives in the WAL

    def test_state_db_dump_command(self):
        out = subprocess.run([PY, "-m", "tovrin_fake.fixture", "state-db-dump", self.db("full")], cwd=FAKES,
                             capture_output=True, text=True, check=True).stdout
        dump = json.loads(out)
        self.assertTrue(any(s.startswith("CREATE TABLE sessions") or s.startswith('CREATE TABLE "sessions"')
                            for s in dump["schema"]))
        row = next(r for r in dump["tables"]["sessions"] if r["id"]["value"] == "t-real")
        self.assertEqual(row["started_at"], {"type": "real", "value": 1700000000.25})
        self.assertEqual(dump["journal_mode"], "delete")


class LockHelper(FakeHomeCase):
    preset = None
    spec = {"root": {"state_db": {"preset": "full", "sessions": [{"id": "s1"}]}}}

    def test_lock_and_release(self):
        path = os.path.join(self.paths["tovrin_home"], "state.db")
        proc = subprocess.Popen([PY, "-m", "tovrin_fake.sqlite_lock", path, "--seconds", "30"], cwd=FAKES,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.procs.append(proc)
        self.assertEqual(proc.stdout.readline(), b"LOCKED\n")
        with self.assertRaisesRegex(sqlite3.OperationalError, "database is locked"):
            open_ro(path).execute("SELECT id FROM sessions").fetchall()
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(10), 0)
        self.assertEqual(open_ro(path).execute("SELECT id FROM sessions").fetchall(), [("s1",)])
        self.assertEqual(columns(path, "_tovrin_fake_lock"), [])  # the pending write was rolled back

    def test_hold_ends_by_itself(self):
        path = os.path.join(self.paths["tovrin_home"], "state.db")
        start = time.monotonic()
        done = subprocess.run([PY, "-m", "tovrin_fake.sqlite_lock", path, "--seconds", "0.3"], cwd=FAKES,
                              capture_output=True, timeout=10)
        self.assertEqual((done.returncode, done.stdout), (0, b"LOCKED\n"))
        self.assertLess(time.monotonic() - start, 5)


class SessionDeletion(FakeHomeCase):
    preset = None
    spec = {"root": {"state_db": {"preset": "full", "sessions": [{"id": "s1"}, {"id": "s2"}],
                                  "messages": [{"session_id": "s1", "role": "user", "content": "hi"},
                                               {"session_id": "s2", "role": "user", "content": "keep"}]},
                     "transcripts": [{"id": "s1"}, {"id": "s1", "form": "bare"}, {"id": "s2"}]}}

    def run_script(self, session_id, db=None, sessions_dir=None):
        root = self.paths["tovrin_home"]
        env = dict(self.env, PYTHONPATH=self.paths["install"])
        return subprocess.run([self.paths["python"][0], "-c", DELETE_SCRIPT, db or os.path.join(root, "state.db"),
                               session_id, sessions_dir or os.path.join(root, "sessions")],
                              env=env, capture_output=True, timeout=30)

    def test_script_is_the_one_the_service_runs(self):
        self.assertEqual(len(DELETE_SCRIPT.encode()), 222)

    def test_default_deletes_row_messages_and_transcripts(self):
        self.assertEqual(self.run_script("s1").returncode, 0)
        root = self.paths["tovrin_home"]
        db = open_ro(os.path.join(root, "state.db"))
        self.assertEqual(db.execute("SELECT id FROM sessions").fetchall(), [("s2",)])
        self.assertEqual(db.execute("SELECT session_id FROM messages").fetchall(), [("s2",)])
        self.assertEqual(os.listdir(os.path.join(root, "sessions")), ["session_s2.json"])
        self.assertEqual(self.run_script("s1").returncode, 3)
        call = [c for c in self.calls("module") if c["details"].get("function") == "delete_session"][0]
        self.assertEqual(call["details"]["args"], ["s1"])
        self.assertEqual(call["details"]["kwargs"], {"sessions_dir": os.path.join(root, "sessions")})

    def test_scripted_outcomes(self):
        match = {"module": "tovrin_state", "function": "delete_session"}
        cases = [({"return": False}, 3), ({"raise": {"type": "RuntimeError", "message": "boom"}}, 1),
                 ({"signal": "SIGKILL"}, -signal.SIGKILL), ({"sleep": 0.2, "return": True}, 0)]
        for do, code in cases:
            with self.subTest(do=do):
                self.rules({"id": "r", "surface": "module", "match": match, "do": do})
                self.assertEqual(self.run_script("s2").returncode, code)
        self.assertEqual(len(open_ro(os.path.join(self.paths["tovrin_home"], "state.db"))
                             .execute("SELECT id FROM sessions").fetchall()), 2)  # scripted answers delete nothing

    def test_hang_ends_at_the_lifetime_cap(self):
        self.rules({"id": "h", "surface": "module", "match": {"function": "delete_session"}, "do": {"hang": True}},
                   lifetime=1)
        start = time.monotonic()
        self.assertEqual(self.run_script("s2").returncode, -signal.SIGALRM)
        self.assertLess(time.monotonic() - start, 10)

    def test_paths_outside_home_are_refused(self):
        outside = os.path.join(self.tmp, "elsewhere")
        os.makedirs(outside)
        statedb_presets.build(os.path.join(outside, "state.db"), {"preset": "full", "sessions": [{"id": "s1"}]})
        with open(os.path.join(outside, "session_s1.json"), "w") as f:
            f.write("{}")
        refused_db = self.run_script("s1", db=os.path.join(outside, "state.db"))
        refused_dir = self.run_script("s1", sessions_dir=outside)
        self.assertEqual((refused_db.returncode, refused_dir.returncode), (1, 1))
        self.assertIn(b"PermissionError", refused_db.stderr + refused_dir.stderr)
        self.assertTrue(os.path.exists(os.path.join(outside, "session_s1.json")))
        self.assertEqual(open_ro(os.path.join(outside, "state.db")).execute("SELECT id FROM sessions").fetchall(),
                         [("s1",)])


def find_bot_chat(path):
    """The two Bot Chat statements walked as the service walks them (at most 100 steps)."""
    db = open_ro(path)
    try:
        roots = [r[0] for r in db.execute(BOT_CHAT_ROOT, ("Bot Chat",)) if isinstance(r[0], str)]
        if len(roots) != 1:
            return "ambiguous" if roots else None
        current, visited = roots[0], {roots[0]}
        for _ in range(100):
            row = db.execute(BOT_CHAT_CHILD, (current,)).fetchone()
            if row is None or not isinstance(row[0], str) or row[0] in visited:
                break
            visited.add(row[0])
            current = row[0]
        return current
    finally:
        db.close()


class BotChatChains(FakeHomeCase):
    preset = None
    spec = {"profiles": {
        "chain": {"state_db": {"preset": "full", "seed": ["bot_chat"]}},
        "chain_nopk": {"state_db": {"preset": "no_primary_key", "seed": ["bot_chat"]}},
        "two": {"state_db": {"preset": "full", "seed": ["bot_chat_two_roots"]}},
        "cycle": {"state_db": {"preset": "no_primary_key", "seed": ["bot_chat_cycle"]}},
        "long": {"state_db": {"preset": "full", "seed": ["bot_chat_long"]}},
        "order": {"state_db": {"preset": "full", "seed": ["bot_chat_order"]}},
        "padded": {"state_db": {"preset": "full", "seed": ["bot_chat_padded"]}},
    }}

    def test_walks(self):
        cases = [("chain", "bc-c2"), ("chain_nopk", "bc-c2"), ("two", "ambiguous"), ("cycle", "bc-c2"),
                 ("long", "bc-long-100"), ("order", "bc-o5"), ("padded", "bc-root")]
        for profile, resolved in cases:
            with self.subTest(profile=profile):
                self.assertEqual(find_bot_chat(os.path.join(self.paths["profiles"][profile], "state.db")), resolved)

    def test_cycle_needs_a_table_without_primary_key(self):
        with self.assertRaises(sqlite3.IntegrityError):
            statedb_presets.build(os.path.join(self.tmp, "x.db"), {"preset": "full", "seed": ["bot_chat_cycle"]})


class BulkGenerator(unittest.TestCase):
    def test_deterministic_rows_and_kinds(self):
        first = [list(rows) for rows in statedb_presets.bulk_rows(sessions=20, messages=8, seed=7)]
        again = [list(rows) for rows in statedb_presets.bulk_rows(sessions=20, messages=8, seed=7)]
        other = [list(rows) for rows in statedb_presets.bulk_rows(sessions=20, messages=8, seed=8)]
        self.assertEqual(first, again)
        self.assertNotEqual(first[1], other[1])
        self.assertEqual((len(first[0]), len(first[1])), (20, 160))
        roles = [(m[1], m[3] is not None, m[4] is not None, m[5] is not None) for m in first[1][:4]]
        self.assertEqual(roles, [("user", False, False, False), ("assistant", True, False, False),
                                 ("tool", False, True, False), ("assistant", False, False, True)])
        self.assertLessEqual({s[1] for s in first[0]}, set(statedb_presets.DEFAULT_MIX))


class Transcripts(FakeHomeCase):
    preset = None
    spec = {"root": {"transcripts": [
        {"id": "abc"}, {"id": "bare", "form": "bare", "mtime": 1600000000},
        {"id": "other", "session_id": "not-other"}, {"id": "session_abc"},
        {"id": "latin", "variant": "non_utf8"}, {"id": "broken", "variant": "malformed"},
        {"id": "dir", "variant": "directory"}, {"id": "pipe", "variant": "fifo"}, {"id": "big", "variant": "sparse"},
        {"cron": {"job": "digest", "stamp": "20240101_070000"}},
        {"cron": {"job": "digest", "stamp": "20240102_070000", "human_turn": True}}],
        "profile_routes": "mixed"},
        "profiles": {"broken": {"profile_routes": "broken"},
                     "listed": {"config": {"model": {"default": "m"}},
                                "profile_routes": [{"chat_id": "9", "profile": "work"}]}}}

    def path(self, name):
        return os.path.join(self.paths["tovrin_home"], "sessions", name)

    def load(self, name):
        with open(self.path(name), "rb") as f:
            return json.loads(f.read().decode("utf-8"))

    def test_names_and_documents(self):
        doc = self.load("session_abc.json")
        for key in ("messages", "session_start", "provider", "billing_provider", "billing_base_url", "base_url",
                    "model", "last_updated", "updated_at", "created_at"):
            self.assertIn(key, doc)
        keys = {k for m in doc["messages"] if isinstance(m, dict) for k in m}
        for key in ("text", "tool_calls", "reasoning", "reasoning_content", "thinking", "analysis",
                    "reasoning_details", "codex_reasoning_items", "reasoning_items", "summary", "reasoning_summary",
                    "created_at", "timestamp", "time"):
            self.assertIn(key, keys)
        self.assertEqual(self.load("bare.json")["session_id"], "bare")
        self.assertEqual(os.stat(self.path("bare.json")).st_mtime, 1600000000)
        self.assertEqual(self.load("session_other.json")["session_id"], "not-other")
        self.assertTrue(os.path.isfile(self.path("session_session_abc.json")))

    def test_awkward_files(self):
        with self.assertRaises(UnicodeDecodeError):
            self.load("session_latin.json")
        with self.assertRaises(json.JSONDecodeError):
            self.load("session_broken.json")
        self.assertTrue(os.path.isdir(self.path("session_dir.json")))
        self.assertTrue(stat.S_ISFIFO(os.stat(self.path("session_pipe.json")).st_mode))
        st = os.stat(self.path("session_big.json"))
        self.assertGreater(st.st_size, 64 * 1024 * 1024)
        self.assertLess(st.st_blocks * 512, 1024 * 1024)

    def test_cron_transcripts(self):
        plain = self.load("session_cron_digest_20240101_070000.json")
        human = self.load("session_cron_digest_20240102_070000.json")
        self.assertIn("you are running as a scheduled cron job", plain["messages"][0]["content"].lower())
        self.assertEqual([m["role"] for m in plain["messages"]], ["user", "assistant"])
        self.assertEqual([m["role"] for m in human["messages"]], ["user", "assistant", "user", "assistant"])

    def test_profile_routes(self):
        yaml = base.load_yaml_module()
        with open(os.path.join(self.paths["tovrin_home"], "config.yaml")) as f:
            routes = yaml.safe_load(f)["gateway"]["profile_routes"]
        by_chat = [(r["chat_id"], r.get("profile")) for r in routes]
        self.assertIn(("1002", "night"), by_chat)  # !!str tag
        self.assertIn((1003, "work"), by_chat)  # numeric chat id
        self.assertEqual([p for c, p in by_chat if c == "1004"], ["work", "night"])
        self.assertIn(("1005", None), by_chat)
        self.assertIn(("1007", "../x"), by_chat)
        with open(os.path.join(self.paths["tovrin_home"], "config.yaml")) as f:
            self.assertIn("!!str 1002", f.read())
        with self.assertRaises(yaml.YAMLError):
            with open(os.path.join(self.paths["profiles"]["broken"], "config.yaml")) as f:
                yaml.safe_load(f)
        with open(os.path.join(self.paths["profiles"]["listed"], "config.yaml")) as f:
            listed = yaml.safe_load(f)
        self.assertEqual(listed, {"model": {"default": "m"}, "gateway": {"profile_routes": [
            {"chat_id": "9", "profile": "work"}]}})


if __name__ == "__main__":
    unittest.main()
