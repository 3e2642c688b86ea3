"""The kanban module stand-in (tovrin_cli.kanban_db) against what the bridge script relies on."""
import importlib.util
import json
import os
import subprocess

from .helpers import FAKES, FakeHomeCase

BRIDGE_SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(FAKES))), "src", "embedded",
                             "kanban_bridge.py")


def load_bridge_script():
    spec = importlib.util.spec_from_file_location("kanban_bridge_for_selftest", BRIDGE_SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# Run by the install's interpreter with the install on the module path, as the bridge runs.
PROBE = r'''
import dataclasses, json, sys
from tovrin_cli import kanban_db as k
names = sorted(n for n in dir(k) if not n.startswith("__"))
out = {"names": names}
k.init_db(board="ops")
conn = k.connect(board="ops")
task = k.get_task(conn, "t1")
out["asdict"] = dataclasses.asdict(task)
try:
    with k.write_txn(conn):
        conn.execute("UPDATE tasks SET title = ? WHERE id = ?", ("changed", "t1"))
        raise RuntimeError("undo")
except RuntimeError:
    pass
out["title_after_rollback"] = conn.execute("SELECT title FROM tasks WHERE id = ?", ("t1",)).fetchone()["title"]
with k.write_txn(conn):
    conn.execute("UPDATE tasks SET priority = ? WHERE id = ?", (1, "t1"))
out["rowcount"] = conn.rowcount
out["priority_after_commit"] = [dict(r) for r in conn.execute("SELECT id, priority FROM tasks ORDER BY id")]
out["runs"] = [dataclasses.asdict(r) for r in k.list_runs(conn, "t1")]
out["summaries"] = k.latest_summaries(conn, ["t1", "t2"])
conn.close()
conn.close()
out["closed"] = conn.closed
try:
    k.create_task(conn, title="after close")
except Exception as exc:
    out["after_close"] = type(exc).__name__
json.dump(out, sys.stdout)
'''

SPEC = {"kanban": {"current": "ops", "boards": {"ops": {
    "name": "Ops",
    "tasks": [{"id": "t1", "title": "First", "assignee": "alpha"}, {"id": "t2", "status": "done"}],
    "links": [["t2", "t1"]],
    "runs": [{"task_id": "t1", "summary": "half way", "metadata": {"exit_code": 3}}],
    "events": [{"task_id": "t1", "kind": "created", "payload": {"source": "fixture"}}],
    "comments": [{"task_id": "t1", "body": "hello"}],
}, "old": {"archived": True}}}}


class KanbanModule(FakeHomeCase):
    spec = SPEC

    def probe(self, script, rules=(), env=None):
        self.rules(*rules)
        proc = subprocess.run([self.paths["python"][0], "-c", script],
                              env=dict(self.env, PYTHONPATH=self.paths["install"], **(env or {})),
                              capture_output=True, text=True, timeout=60)
        return proc

    def module_calls(self, function=None):
        return [r["details"] for r in self.calls("module", "call")
                if r["details"].get("module") == "tovrin_cli.kanban_db"
                and (function is None or r["details"].get("function") == function)]

    def test_offers_what_the_bridge_script_requires(self):
        script = load_bridge_script()
        proc = self.probe(PROBE)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        out = json.loads(proc.stdout)
        required = script.REQUIRED_PUBLIC_API + script.REQUIRED_PRIVATE_HELPERS + [
            "connect", "reclaim_task", "add_comment", "read_worker_log", "worker_log_path"]
        self.assertEqual([n for n in required if n not in out["names"]], [])
        self.assertEqual(len(script.REQUIRED_PUBLIC_API), 30)
        task = out["asdict"]
        for field in ("id", "title", "body", "status", "assignee", "tenant", "priority", "created_at",
                      "started_at", "completed_at", "last_failure_error", "block_kind"):
            self.assertIn(field, task)
        self.assertEqual((task["id"], task["title"], task["status"], task["assignee"], task["priority"]),
                         ("t1", "First", "todo", "alpha", 3))
        self.assertEqual(out["title_after_rollback"], "First")
        self.assertEqual(out["priority_after_commit"], [{"id": "t1", "priority": 1}, {"id": "t2", "priority": 3}])
        self.assertEqual(out["rowcount"], 1)
        self.assertEqual([set(r) for r in out["runs"]], [set(script.RUN_KEYS)])
        self.assertEqual(out["runs"][0]["metadata"], {"exit_code": 3})
        self.assertEqual(out["summaries"], {"t1": "half way"})
        self.assertTrue(out["closed"])
        self.assertEqual(out["after_close"], "ProgrammingError")
        closes = self.module_calls("connection.close")
        self.assertEqual([c["already_closed"] for c in closes], [False, True])
        self.assertIn({"module": "tovrin_cli.kanban_db", "function": "init_db", "args": [], "kwargs": {"board": "ops"}},
                      self.module_calls())
        self.assertIn("SELECT title FROM tasks WHERE id = ?",
                      [c["sql"] for c in self.module_calls("connection.execute")])

    def test_boards_live_in_files_of_their_own(self):
        proc = self.probe(r'''
import json, sys
from tovrin_cli import kanban_db as k
out = {"current": k.get_current_board(), "exists": [k.board_exists(s) for s in ("ops", "old", "nope", "default")]}
out["listed"] = [b["slug"] for b in k.list_boards()]
out["all"] = [b["slug"] for b in k.list_boards(include_archived=True)]
out["created"] = k.create_board("New Board", name="N")["slug"]
k.write_board_metadata("new-board", description="d")
out["switched"] = k.set_current_board("new-board")
out["removed"] = k.remove_board("new-board", archive=False)
out["after_remove"] = k.get_current_board()
out["slugs"] = [k._normalize_board_slug(v) for v in (None, "", "  Ops ")]
try:
    k._normalize_board_slug("../x")
except ValueError as exc:
    out["refused"] = str(exc)
json.dump(out, sys.stdout)
''')
        self.assertEqual(proc.returncode, 0, proc.stderr)
        out = json.loads(proc.stdout)
        self.assertEqual(out["current"], "ops")
        self.assertEqual(out["exists"], [True, False, False, True])
        self.assertEqual(out["listed"], ["default", "ops"])
        self.assertEqual(out["all"], ["default", "old", "ops"])
        self.assertEqual((out["created"], out["switched"]), ("new-board", "new-board"))
        self.assertEqual(out["removed"], {"slug": "new-board", "archived": False, "deleted": True})
        self.assertEqual(out["after_remove"], "default")
        self.assertEqual(out["slugs"], [None, "", "ops"])
        self.assertEqual(out["refused"], "invalid board slug: '../x'")
        root = os.path.join(self.paths["tovrin_home"], "kanban", "boards")
        self.assertTrue(os.path.isfile(os.path.join(root, "ops", "kanban.db")))
        self.assertFalse(os.path.exists(os.path.join(root, "new-board")))

    def test_fault_switches(self):
        module = {"surface": "module", "match": {"module": "tovrin_cli.kanban_db", "event": "import"}}
        cases = [
            ("missing names", [dict(module, do={"missing_attrs": ["list_boards", "add_comment"]})],
             "print(hasattr(k, 'list_boards'), hasattr(k, 'add_comment'), hasattr(k, 'get_task'))",
             "False False True"),
            ("raise on import", [dict(module, do={"raise": {"type": "ImportError", "message": "broken"}})],
             "pass", "ImportError: broken"),
            ("raise on call with a code and a class",
             [{"surface": "module", "match": {"module": "tovrin_cli.kanban_db", "function": "get_task"},
               "do": {"raise": {"type": "TimeoutError", "message": "slow", "code": "not_found",
                                "class": "BoardTimeout"}}}],
             "try:\n    k.get_task(None, 'x')\nexcept k.BoardTimeout as e:\n"
             "    print(type(e).__name__, isinstance(e, TimeoutError), e.code, e)",
             "BoardTimeout True not_found slow"),
        ]
        for name, rules, code, want in cases:
            with self.subTest(name):
                proc = self.probe("from tovrin_cli import kanban_db as k\n" + code, rules)
                self.assertIn(want, proc.stdout + proc.stderr)


class KanbanTaskFunctions(FakeHomeCase):
    spec = {"kanban": {"boards": {"ops": {
        "tasks": [{"id": "p", "status": "done"}, {"id": "run", "status": "running", "current_run_id": 1},
                  {"id": "blk", "status": "blocked"}, {"id": "todo"}],
        "runs": [{"id": 1, "task_id": "run", "status": "running"}],
        "links": [["p", "todo"]],
    }}}}

    def test_status_functions_answer_whether_they_changed_the_task(self):
        proc = subprocess.run([self.paths["python"][0], "-c", r'''
import json, sys
from tovrin_cli import kanban_db as k
c = k.connect(board="ops")
steps = [
    ("unblock todo", k.unblock_task(c, "todo")),
    ("unblock blk", k.unblock_task(c, "blk")),
    ("reclaim todo", k.reclaim_task(c, "todo", reason="r")),
    ("reassign run", k.reassign_task(c, "run", "beta")),
    ("reassign run first", k.reassign_task(c, "run", "beta", reclaim_first=True, reason="r")),
    ("recompute", k.recompute_ready(c)),
    ("complete todo", k.complete_task(c, "todo", result="ok", summary="s")),
    ("archive missing", k.archive_task(c, "missing")),
    ("archive p", k.archive_task(c, "p")),
    ("block archived", k.block_task(c, "p", reason="x")),
    ("new", k.create_task(c, title="child", parents=["todo"], idempotency_key="k1") ==
            k.create_task(c, title="again", idempotency_key="k1")),
]
rows = {r["id"]: [r["status"], r["assignee"]] for r in c.execute("SELECT id, status, assignee FROM tasks")}
kinds = [e.kind for e in k.list_events(c, "run")]
run = k.list_runs(c, "run")[0]
json.dump({"steps": steps, "rows": rows, "kinds": kinds, "run": [run.outcome, run.ended_at is not None]}, sys.stdout)
'''], env=dict(self.env, PYTHONPATH=self.paths["install"]), capture_output=True, text=True, timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        out = json.loads(proc.stdout)
        self.assertEqual(out["steps"], [["unblock todo", False], ["unblock blk", True], ["reclaim todo", False],
                                        ["reassign run", False], ["reassign run first", True], ["recompute", 1],
                                        ["complete todo", True], ["archive missing", False], ["archive p", True],
                                        ["block archived", False], ["new", True]])
        rows = out["rows"]
        del rows[[i for i in rows if i.startswith("t_")][0]]
        self.assertEqual(rows, {"p": ["archived", None], "run": ["ready", "beta"], "blk": ["ready", None],
                                "todo": ["done", None]})
        self.assertEqual(out["kinds"], ["reclaimed", "reassigned"])
        self.assertEqual(out["run"], ["reclaimed", True])
