"""The bridge script's blocker text, CI lifecycle and view helpers, imported
from src/embedded/kanban_bridge.py and run against an in-memory SQLite board.

Run by CTest (kanban_bridge_task_view_py) with the system interpreter; the
ops themselves run through the runner in task_view_test.cpp.
"""
import importlib.util
import json
import os
import sqlite3
import types
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "src",
                      "embedded", "kanban_bridge.py")

SCHEMA = """
CREATE TABLE tasks (id TEXT PRIMARY KEY, title TEXT, body TEXT, status TEXT, assignee TEXT, priority INTEGER,
  created_at INTEGER, started_at INTEGER, completed_at INTEGER, current_run_id INTEGER, block_kind TEXT);
CREATE TABLE task_events (id INTEGER PRIMARY KEY AUTOINCREMENT, task_id TEXT, run_id INTEGER, kind TEXT,
  payload TEXT, created_at INTEGER);
CREATE TABLE task_links (parent_id TEXT, child_id TEXT);
"""


def load_script():
    spec = importlib.util.spec_from_file_location("kanban_bridge_view_under_test", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


bridge = load_script()


class Run:
    def __init__(self, **fields):
        self.__dict__.update(fields)


class Board:
    """An in-memory board and a kanban module whose runs come from `runs`."""

    def __init__(self):
        self.conn = sqlite3.connect(":memory:")
        self.conn.row_factory = sqlite3.Row
        self.conn.executescript(SCHEMA)
        self.runs = {}
        self.runs_raise = False
        bridge.kanban_db = types.SimpleNamespace(list_runs=self.list_runs, task_age=lambda task: 7)

    def list_runs(self, conn, task_id):
        if self.runs_raise:
            raise RuntimeError("runs table gone")
        return self.runs.get(task_id, [])

    def task(self, task_id, status="blocked", title=None, created_at=100, **more):
        row = dict(id=task_id, title=title or task_id, status=status, created_at=created_at, **more)
        self.conn.execute("INSERT INTO tasks (%s) VALUES (%s)" % (", ".join(row), ", ".join("?" * len(row))),
                          list(row.values()))
        return row

    def event(self, task_id, kind, payload, created_at=100):
        text = payload if isinstance(payload, str) or payload is None else json.dumps(payload)
        self.conn.execute("INSERT INTO task_events (task_id, kind, payload, created_at) VALUES (?, ?, ?, ?)",
                          (task_id, kind, text, created_at))

    def link(self, parent, child):
        self.conn.execute("INSERT INTO task_links (parent_id, child_id) VALUES (?, ?)", (parent, child))


class TextHelpers(unittest.TestCase):
    def test_generic_candidates(self):
        cases = [
            ("Error.", True), ("Error: disk full", False), ("[N/A]", True), ("  task   BLOCKED!  ", True),
            ("initial_status", True), ("", True), (None, True), ("`none`", True), ("(unknown)", True),
            ("Needs VPN", False), ("blocked by finance", False),
        ]
        for text, generic in cases:
            with self.subTest(text=text):
                self.assertEqual(bridge.generic_blocker_candidate(text), generic)
        # The text kept is the stripped original, not its normalised form.
        self.assertEqual(bridge.non_generic_blocker_text("  Error: disk full \n"), "Error: disk full")
        self.assertIsNone(bridge.non_generic_blocker_text("Error."))

    def test_section_label(self):
        cases = [
            ("**Blocker:** waiting on access", ("blocker", "waiting on access", True)),
            ("- **Decision needed:** pick a vendor", ("decision needed", "pick a vendor", True)),
            ("Blockers: none yet", ("blockers", "none yet", False)),
            ("## Ask", None),
            ("## Ask:", ("ask", "", True)),
            ("*Note*: x", None),
            ("Blocker (current): y", ("blocker", "y", False)),
            ("1. Next   Steps : ship", ("next steps", "ship", True)),
            ("> - Gate: CI", ("gate", "CI", True)),
            ("owner@team: x", None),
            ("   ", None),
            ("(x): y", None),
            ("A" * 73 + ": long", ("a" * 73, "long", False)),
            ("A" * 74 + ": too long", None),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(bridge.section_label(line), expected)

    def test_body_sections_and_the_body_blocker(self):
        three = "Blocker: x\nContext: y\nNote: z"
        self.assertEqual(bridge.body_sections(three), [("blocker", "x\nContext: y"), ("context", "y"), ("note", "z")])
        decorated = "Blocker: x\n  more\n**Clear condition:** done when merged\n"
        self.assertEqual(bridge.body_sections(decorated)[0], ("blocker", "x\nmore"))
        cases = [
            ("ask beats blocker", "Blocker: waiting on the vendor\nother\nAsk: approve the extra budget",
             "approve the extra budget"),
            ("first section of a label", "Blocker: one\nNote: n\nBlocker: two", "one"),
            ("ask of n/a", "Ask: n/a\nBlocker: the vendor", "n/a"),
            ("header value empty, text below", "## Blocked by:\n\n**vendor** access\n\n", "vendor access"),
            ("no label", "just words\nand more", None),
            ("CR and paragraph separators", "Blocker: a\rmore\u2029Note: z", "a\nmore"),
            ("empty", "", None),
            ("null", None, None),
        ]
        for name, body, expected in cases:
            with self.subTest(name):
                self.assertEqual(bridge.extract_blockers_from_body(body), expected)


class ChainSteps(unittest.TestCase):
    def setUp(self):
        self.board = Board()
        self.board.task("t")

    def test_event_candidates(self):
        cases = [
            ("initial_status skipped, an older event used",
             [("blocked", {"reason": "initial_status"}, 200), ("note", {"reason": "Needs a key"}, 100)], "Needs a key"),
            ("a generic reason, then a useful message",
             [("blocked", {"reason": "blocked", "message": "Need sign-off from finance"}, 100)],
             "Need sign-off from finance"),
            ("a plain sentence", [("comment", "waiting for the DNS change", 100)], "waiting for the DNS change"),
            ("a progress-only object", [("progress", {"progress": {"done": 1}}, 100)], None),
            ("status blocked without a key", [("note", {"status": " blocked "}, 100)], None),
            ("a key with a null value makes the object count",
             [("note", {"reason": None, "error": "db locked"}, 100)], "db locked"),
            ("empty and null payloads", [("blocked", "", 100), ("blocked", None, 100)], None),
            ("a number payload", [("note", "42", 100)], "42"),
            ("a tie goes to the higher id",
             [("blocked", {"reason": "first"}, 100), ("blocked", {"reason": "second"}, 100)], "second"),
        ]
        for name, events, expected in cases:
            with self.subTest(name):
                self.board.conn.execute("DELETE FROM task_events")
                for kind, payload, at in events:
                    self.board.event("t", kind, payload, at)
                self.assertEqual(bridge.latest_event_blocker(self.board.conn, "t"), expected)

    def test_only_the_newest_25_events_are_read(self):
        self.board.event("t", "blocked", {"reason": "too old"}, 1)
        for at in range(2, 27):
            self.board.event("t", "note", {"progress": 1}, at)
        self.assertIsNone(bridge.latest_event_blocker(self.board.conn, "t"))

    def test_run_order(self):
        self.board.runs["t"] = [
            Run(id=1, ended_at=50, summary="ended first", error=None),
            Run(id=2, ended_at=None, summary="still open", error=None),
            Run(id=3, ended_at=90, summary="failed", error="OOM killed at step 3"),
            Run(id=4, ended_at=90, summary=None, error=None),
        ]
        self.assertEqual(bridge.latest_run_blocker(self.board.conn, "t"), "OOM killed at step 3")
        self.board.runs["t"] = [Run(id=2, ended_at="", summary="still open", error=None),
                                Run(id=1, ended_at=5, summary="none", error="error")]
        self.assertEqual(bridge.latest_run_blocker(self.board.conn, "t"), "still open")
        self.board.runs_raise = True
        self.assertIsNone(bridge.latest_run_blocker(self.board.conn, "t"))

    def test_summary_pattern(self):
        cases = [("All tests green", None), ("Requires VPN access", "Requires VPN access"),
                 ("needs review-required label", "needs review-required label"), ("Errors everywhere", None),
                 ("Blocked by legal", "Blocked by legal"), ("error", None), (None, None)]
        for summary, expected in cases:
            with self.subTest(summary=summary):
                self.assertEqual(bridge.summary_blocker_text(summary), expected)

    def test_parent_blockers(self):
        self.board.task("p2", status="archived", title="Design", created_at=20)
        self.board.task("p1", status="todo", title="Build API", created_at=10)
        self.board.task("p3", status="done", title="Done one", created_at=5)
        for parent in ("p2", "p1", "p3"):
            self.board.link(parent, "t")
        self.assertEqual(bridge.parent_blockers(self.board.conn, "t"),
                         "Blocked by parent tasks: Build API (todo); Design (archived)")
        self.board.conn.execute("DELETE FROM task_links WHERE parent_id = 'p2'")
        self.assertEqual(bridge.parent_blockers(self.board.conn, "t"), "Blocked by parent task: Build API (todo)")
        self.board.conn.execute("DELETE FROM task_links WHERE parent_id = 'p1'")
        self.assertIsNone(bridge.parent_blockers(self.board.conn, "t"))


class BlockerChain(unittest.TestCase):
    def test_each_step_in_order_down_to_the_fallback(self):
        board = Board()
        board.task("p", status="todo", title="Parent")
        board.link("p", "t")
        board.runs["t"] = [Run(id=1, ended_at=10, summary="Run says: VPN down", error=None)]
        board.event("t", "blocked", {"reason": "Event says: token expired"})
        task = {"id": "t", "status": "blocked", "last_failure_error": "Failure says: disk full",
                "body": "Ask: approve the budget"}
        summaries = {"t": "Blocked by the summary"}
        steps = [
            ("failure error", lambda: None, "Failure says: disk full"),
            ("event", lambda: task.update(last_failure_error="Error."), "Event says: token expired"),
            ("run", lambda: board.conn.execute("DELETE FROM task_events"), "Run says: VPN down"),
            ("summary", lambda: board.runs.clear(), "Blocked by the summary"),
            ("body", lambda: summaries.clear(), "approve the budget"),
            ("parents", lambda: task.update(body="Ask: n/a\nBlocker: ignored"), "Blocked by parent task: Parent (todo)"),
            ("fallback", lambda: board.conn.execute("UPDATE tasks SET status = 'done' WHERE id = 'p'"),
             "Blocked \u2014 no reason recorded"),
        ]
        for name, change, expected in steps:
            with self.subTest(name):
                change()
                self.assertEqual(bridge.blocker_text_for(task, "blocked", board.conn, summaries), expected)
        self.assertIsNone(bridge.blocker_text_for(task, "todo", board.conn, summaries))
        # Without a summaries map the summary step is skipped, not failed.
        self.assertEqual(bridge.blocker_text_for(task, "blocked", board.conn), "Blocked \u2014 no reason recorded")

    def test_task_field_reads_every_form(self):
        board = Board()
        board.task("r", status="todo")
        row = board.conn.execute("SELECT id, status FROM tasks").fetchone()
        self.assertEqual(bridge.task_field(row, "status"), "todo")
        self.assertEqual(bridge.task_field(row, "body", "d"), "d")
        self.assertEqual(bridge.task_field({"body": "b"}, "body"), "b")
        self.assertEqual(bridge.task_field({}, "body", "d"), "d")
        self.assertEqual(bridge.task_field(Run(body="b"), "body"), "b")
        self.assertEqual(bridge.task_field(Run(), "body", "d"), "d")
        self.assertEqual(bridge.task_field(None, "body", "d"), "d")


class CiLifecycle(unittest.TestCase):
    def test_states(self):
        def transition(kind, payload=None):
            return {"id": 1, "kind": kind, "payload": payload if payload is not None else {}, "created_at": 1,
                    "run_id": None}

        cases = [
            ("validation_started in any status", "todo", transition("validation_started"), None, "validation_pending"),
            ("explicit state in capitals", "blocked", transition("claimed", {"lifecycle_state": " REVIEW_WAIT "}),
             None, "review_wait"),
            ("explicit state not canonical", "todo", transition("claimed", {"lifecycle_state": "human_blocked"}),
             None, None),
            ("kind compared after lower-casing", "done", transition(" Post_Merge_Build_Passed "), None,
             "post_merge_build_success"),
            ("Jenkins PR build failed", "blocked", transition("blocked", {"reason": "Jenkins PR build failed"}), None,
             "validation_failed"),
            ("needs_input is human", "blocked",
             transition("blocked", {"reason": "Jenkins PR build failed", "kind": "needs_input"}), None,
             "human_blocked"),
            ("the task's block kind", "blocked", transition("block_loop_detected", {"reason": "CI red build"}),
             {"block_kind": "Capability"}, "human_blocked"),
            ("no CI subject at the start", "blocked", transition("blocked", {"reason": "Waiting for Jenkins"}), None,
             "human_blocked"),
            ("generic reason falls back to the blocker text", "blocked", transition("blocked", {"reason": "blocked"}),
             {"last_failure_error": "deploy failed on prod"}, "post_merge_build_failed"),
            ("post-merge deploy failed", "blocked", transition("claimed"),
             {"last_failure_error": "post-merge deploy failed"}, "post_merge_build_failed"),
            ("live beats post-merge", "blocked", transition("claimed"),
             {"last_failure_error": "Live health check timed out after deploy"}, "live_verification_failed"),
            ("waiting on review", "blocked", None, {"last_failure_error": "waiting on review"}, "review_wait"),
            ("smoke test passed", "blocked", None, {"last_failure_error": "Smoke test passed"},
             "live_verification_pending"),
            ("a hyphenated health-check", "blocked", None, {"last_failure_error": "health-check failing"}, None),
            ("post-merge beats pre-merge", "blocked", None,
             {"last_failure_error": "Jenkins main build on the release branch"}, "post_merge_build_pending"),
            ("pre-merge pending", "blocked", None, {"last_failure_error": "GitHub Actions still running"},
             "validation_pending"),
            ("no CI words", "blocked", transition("claimed"), {"last_failure_error": "Waiting for the vendor"}, None),
            ("not blocked", "running", None, {"last_failure_error": "deploy failed"}, None),
        ]
        for name, status, latest, fields, expected in cases:
            with self.subTest(name):
                board = Board()
                task = dict({"id": "t", "status": status}, **(fields or {}))
                self.assertEqual(bridge.ci_lifecycle_state_for(task, status, board.conn, {}, latest), expected)


class ViewHelpers(unittest.TestCase):
    def test_priority_and_time(self):
        for priority, word in [(12, "critical"), (9, "critical"), (8, "high"), (5, "high"), (4, "medium"),
                               (3, "medium"), (2, "low"), (0, "low"), (-1, "low"), (None, "low")]:
            with self.subTest(priority=priority):
                self.assertEqual(bridge.priority_word(priority), word)
        self.assertIsNone(bridge.time_text(0))
        self.assertIsNone(bridge.time_text(""))
        self.assertEqual(bridge.time_text(1767225600), "2026-01-01T00:00:00Z")
        self.assertEqual(bridge.time_text(1767225600.9), "2026-01-01T00:00:00Z")
        with self.assertRaises(ValueError):
            bridge.priority_word("high")

    def test_log_tail_limit(self):
        for tail, limit in [(None, 100000), ("", 100000), (0, 100000), ("250", 250), (-5, 1), (5000000, 2000000)]:
            with self.subTest(tail=tail):
                self.assertEqual(bridge.log_tail_limit(tail), limit)
        with self.assertRaises(ValueError):
            bridge.log_tail_limit("lots")

    def test_set_values_and_the_link_pair(self):
        for value, expected in [(None, False), (False, False), (0, False), (0.0, False), ("", False), ([], False),
                                ({}, False), (True, True), (" ", True), (7, True), ([0], True)]:
            with self.subTest(value=value):
                self.assertEqual(bridge.is_set(value), expected)
        cases = [
            ({"parent_id": "B"}, ("B", "A")),
            ({"parent": "B", "child": "C"}, ("B", "C")),
            ({"parent_id": "", "parent": "B", "child_id": None, "child": "C"}, ("B", "C")),
            ({"parent_id": 5, "child_id": 0}, (5, "A")),
        ]
        for payload, pair in cases:
            with self.subTest(payload=payload):
                self.assertEqual(bridge.link_pair({"task_id": "A", "payload": payload}), pair)
        for payload in ({"child_id": "C"}, None, [], {"parent_id": False}):
            with self.subTest(payload=payload):
                with self.assertRaises(bridge.BridgeRefusal) as refused:
                    bridge.link_pair({"task_id": "A", "payload": payload})
                self.assertEqual(refused.exception.code, "bad_request")
                self.assertEqual(str(refused.exception), "parent_id and child_id are required")


if __name__ == "__main__":
    unittest.main()
