"""The bridge script's board, diagnostics, council-run, event and command-line
functions, imported from src/embedded/kanban_bridge.py and run against an
in-memory board with the stand-in's schema.

Run by CTest (kanban_bridge_boards_py); the ops through the runner are in
board_routes_test.cpp.
"""
import importlib.util
import json
import os
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import types
import unittest
import unittest.mock

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "fakes", "tovrin"))
from tovrin_fake import kanban_store  # noqa: E402

SCRIPT = os.path.join(ROOT, "src", "embedded", "kanban_bridge.py")


def load_script():
    spec = importlib.util.spec_from_file_location("kanban_bridge_boards_under_test", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


bridge = load_script()


def board(tasks=(), events=(), comments=()):
    conn = sqlite3.connect(":memory:")
    conn.row_factory = sqlite3.Row
    conn.executescript(kanban_store.SCHEMA)
    for i, task in enumerate(tasks):
        row = {"title": task["id"], "status": "todo", "created_at": 1000 + i}
        row.update(task)
        conn.execute("INSERT INTO tasks (%s) VALUES (%s)" % (", ".join(row), ", ".join("?" * len(row))),
                     list(row.values()))
    for event in events:
        row = dict({"created_at": 5, "payload": "{}"}, **event)
        conn.execute("INSERT INTO task_events (%s) VALUES (%s)" % (", ".join(row), ", ".join("?" * len(row))),
                     list(row.values()))
    for comment in comments:
        conn.execute("INSERT INTO task_comments (task_id, body, created_at) VALUES (?, ?, ?)", comment)
    return conn


class BoardsModule(unittest.TestCase):
    def setUp(self):
        bridge.kanban_db = types.SimpleNamespace(list_profiles_on_disk=lambda: ["default", "zeta", "alpha"],
                                                 get_current_board=lambda: "default", DEFAULT_BOARD="default")

    def test_assignee_counts_lists_profiles_sorts_unassigned_last_and_skips_archived(self):
        conn = board([{"id": "a"}, {"id": "b", "assignee": "zeta", "status": "ready"},
                      {"id": "c", "assignee": "zeta", "status": "archived"}, {"id": "d", "assignee": "Bob",
                                                                               "status": "done"},
                      {"id": "e", "assignee": "ghost", "status": "archived"}])
        counts = bridge.assignee_counts(conn)
        self.assertEqual([e["profile"] for e in counts], ["Bob", "alpha", "default", "zeta", "unassigned"])
        by_name = {e["profile"]: e for e in counts}
        self.assertEqual(by_name["zeta"], {"profile": "zeta", "counts": {"ready": 1}, "total": 1})
        self.assertEqual(by_name["alpha"], {"profile": "alpha", "counts": {}, "total": 0})
        self.assertEqual(by_name["unassigned"]["counts"], {"todo": 1})
        stats = bridge.op_stats({}, None, conn)
        self.assertEqual(stats["by_status"], {"todo": 1, "ready": 1, "archived": 2, "done": 1})
        self.assertEqual(stats["oldest_ready_at"], 1001)
        self.assertEqual(stats["board"], "default")

    def test_payload_empty_values_and_refusal(self):
        for empty in (None, False, 0, "", [], {}):
            self.assertEqual(bridge._payload_of({"payload": empty}), {})
        with self.assertRaises(bridge.BridgeRefusal) as refused:
            bridge._payload_of({"payload": [1]})
        self.assertEqual(refused.exception.code, "error")


class BoardColumns(unittest.TestCase):
    def test_column_table(self):
        open_columns = bridge.board_columns(False)
        with_archived = bridge.board_columns(True)
        self.assertEqual(open_columns, bridge.BOARD_COLUMNS)
        self.assertEqual(with_archived, bridge.BOARD_COLUMNS + ["archived"])
        self.assertIsNot(open_columns, bridge.BOARD_COLUMNS)
        cases = [
            ("schedule", "scheduled", "scheduled"), ("review_requested", "review", "review"),
            ("in_progress", "running", "running"), ("failed", "blocked", "blocked"),
            ("cancelled", "triage", "archived"), ("canceled", "triage", "archived"),
            ("archived", "triage", "archived"), ("done", "done", "done"), ("someday", "triage", "triage"),
            ("", "triage", "triage"), (None, "triage", "triage"), (3, "triage", "triage"),
        ]
        for status, shown_open, shown_all in cases:
            with self.subTest(status=status):
                self.assertEqual(bridge.column_for(status, open_columns), shown_open)
                self.assertEqual(bridge.column_for(status, with_archived), shown_all)


class MergeCheck(unittest.TestCase):
    def test_table(self):
        cases = [
            (["deployed", "merged"], True),
            (["merged", "deployed"], False),
            (["post_merge_build_custom"], True),
            ([" Deployed ", "COMPLETED"], True),
            (["completed", "released"], False),
            (["created", "blocked"], False),
            (["live_verification_passed"], True),
        ]
        for kinds, violation in cases:
            with self.subTest(kinds=kinds):
                conn = board([{"id": "t"}], [{"task_id": "t", "kind": k, "created_at": 10 + i}
                                             for i, k in enumerate(kinds)])
                self.assertEqual(bridge.pre_merge_deploy_violation(conn, "t"), violation)

    def test_order_is_by_time_then_id(self):
        conn = board([{"id": "t"}], [{"task_id": "t", "kind": "merged", "created_at": 20},
                                     {"task_id": "t", "kind": "deployed", "created_at": 10}])
        self.assertTrue(bridge.pre_merge_deploy_violation(conn, "t"))


class Enrichment(unittest.TestCase):
    def setUp(self):
        self.saved = {k: os.environ.pop(k, None) for k in ("TOVRIN_GATEWAY_RUNNING",
                                                           "TOVRIN_KANBAN_DISPATCHER_RUNNING")}

    def tearDown(self):
        for key, value in self.saved.items():
            os.environ.pop(key, None)
            if value is not None:
                os.environ[key] = value

    def kinds(self, entries):
        return {e["task_id"]: [d["kind"] for d in e["diagnostics"]] for e in entries}

    def test_dispatcher_checks(self):
        three_ready = [{"id": "r1", "status": "ready"}, {"id": "r2", "status": "ready"},
                       {"id": "r3", "status": "ready"}, {"id": "x", "status": "archived"}]
        cases = [
            ("three ready none running", three_ready, {}, {"r1": ["dispatcher_spawn_stalled"]}),
            ("a running task", three_ready + [{"id": "w", "status": "running"}], {}, {}),
            ("gateway 0 without ready", [{"id": "t"}], {"TOVRIN_GATEWAY_RUNNING": "0"}, {}),
            ("gateway 0 with ready", [{"id": "t"}, {"id": "r", "status": "ready"}, {"id": "w", "status": "running"}],
             {"TOVRIN_GATEWAY_RUNNING": "0"}, {"r": ["dispatcher_stopped"]}),
            ("dispatcher 0", [{"id": "r", "status": "ready"}], {"TOVRIN_KANBAN_DISPATCHER_RUNNING": "0"},
             {"r": ["dispatcher_spawn_stalled", "dispatcher_stopped"]}),
            ("gateway 1", [{"id": "r", "status": "ready"}, {"id": "w", "status": "running"}],
             {"TOVRIN_GATEWAY_RUNNING": "1"}, {}),
        ]
        for name, tasks, env, expected in cases:
            with self.subTest(name):
                os.environ.update(env)
                try:
                    entries = []
                    bridge.enrich_diagnostics_payload(entries, board(tasks), "b")
                    self.assertEqual(self.kinds(entries), expected)
                finally:
                    for key in env:
                        del os.environ[key]
        entries = []
        bridge.enrich_diagnostics_payload(entries, board(three_ready), "b")
        stalled = entries[0]["diagnostics"][0]
        self.assertEqual(stalled["data"], {"board": "b", "ready_count": 3, "running_count": 0})
        self.assertEqual((stalled["severity"], stalled["count"]), ("error", 1))
        self.assertEqual(stalled["actions"], [{"kind": "cli_hint", "label": "Copy kanban command",
                                               "payload": {"command": "tovrin kanban show r1 --json"}}])
        self.assertEqual(entries[0]["task_title"], "r1")

    def test_active_pr_guard_and_platform_kind_of_the_same_name(self):
        tasks = [{"id": "g", "status": "ready", "body": "Held by RESPAWN_GUARDED"},
                 {"id": "h", "status": "ready", "last_failure_error": "review-required"},
                 {"id": "i", "status": "todo", "title": "active_pr"},
                 {"id": "w", "status": "running"}]
        platform = {"kind": "active_pr_guard", "title": "platform's own"}
        entries = [{"task_id": "h", "task_title": "h", "task_status": "ready", "task_assignee": None,
                    "diagnostics": [platform]}]
        bridge.enrich_diagnostics_payload(entries, board(tasks), None)
        self.assertEqual(self.kinds(entries), {"h": ["active_pr_guard"], "g": ["active_pr_guard"]})
        self.assertIs(entries[0]["diagnostics"][0], platform)
        self.assertEqual(entries[1]["diagnostics"][0]["data"], {})

    def test_merge_violation_is_reported(self):
        conn = board([{"id": "t", "status": "done"}], [{"task_id": "t", "kind": "deployed"}])
        entries = []
        bridge.enrich_diagnostics_payload(entries, conn, None)
        found = entries[0]["diagnostics"][0]
        self.assertEqual((found["kind"], found["severity"]), ("pre_merge_deploy_violation", "critical"))
        self.assertEqual(found["data"]["phase"], "pre_merge")


class BlockedAndParentDiagnostics(unittest.TestCase):
    """Fallback blockers, stale CI and review gates and unfinished ancestors."""
    NOW = 50000

    def setUp(self):
        self.saved_db = bridge.kanban_db
        bridge.kanban_db = kanban_store

    def tearDown(self):
        bridge.kanban_db = self.saved_db

    def enrich(self, tasks, events=(), links=()):
        conn = board(tasks, events)
        for parent, child in links:
            conn.execute("INSERT INTO task_links (parent_id, child_id) VALUES (?, ?)", (parent, child))
        entries = []
        with unittest.mock.patch("time.time", return_value=float(self.NOW)):
            bridge.enrich_diagnostics_payload(entries, conn, "b")
        return {e["task_id"]: e["diagnostics"] for e in entries}

    def test_blocked_task_gates_table(self):
        blocked = {"status": "blocked", "created_at": self.NOW - 600}
        cases = [
            ("nothing recorded", {}, (), "blocked_generic_fallback", bridge.BLOCKER_FALLBACK, None),
            ("pr validation running", {"last_failure_error": "Jenkins PR validation still running"}, (),
             "stale_validation_gate", "Jenkins PR validation still running", "validation_pending"),
            ("blocked transition naming a pr check", {},
             [{"kind": "blocked", "payload": json.dumps({"reason": "Jenkins PR validation timed out"})}],
             "stale_validation_gate", "Jenkins PR validation timed out", "validation_failed"),
            ("main build failed", {"last_failure_error": "Main build failed after the merge"}, (),
             "stale_deploy_gate", "Main build failed after the merge", "post_merge_build_failed"),
            ("live check", {"last_failure_error": "Live check pending on production"}, (),
             "stale_deploy_gate", "Live check pending on production", "live_verification_pending"),
            ("waiting for a merge", {"last_failure_error": "Owner has to merge it"}, (),
             "stale_review_gate", "Owner has to merge it", None),
            ("review required", {"last_failure_error": "Review-required on the change"}, (),
             "stale_review_gate", "Review-required on the change", None),
            ("human reason", {"last_failure_error": "Need sign-off from finance"}, (), None, None, None),
        ]
        for name, fields, events, kind, detail, state in cases:
            with self.subTest(name):
                task = dict(blocked, id="t", **fields)
                found = self.enrich([task], [dict(e, task_id="t") for e in events]).get("t", [])
                self.assertEqual([d["kind"] for d in found], [kind] if kind else [])
                if kind is None:
                    continue
                self.assertEqual((found[0]["detail"], found[0]["severity"]), (detail, "warning"))
                if state is not None:
                    self.assertEqual(found[0]["data"]["lifecycle_state"], state)
                    self.assertEqual(found[0]["data"]["age_seconds"], 600)

    def test_gate_actions_and_data(self):
        found = self.enrich([
            {"id": "v", "status": "blocked", "last_failure_error": "Jenkins PR validation still running"},
            {"id": "d", "status": "blocked", "last_failure_error": "Deploy pending", "created_at": self.NOW + 90},
            {"id": "r", "status": "blocked", "last_failure_error": "Needs pr review", "created_at": self.NOW},
            {"id": "ready", "status": "ready", "last_failure_error": "Jenkins PR validation still running"},
            {"id": "w", "status": "running"},
        ])
        self.assertEqual(sorted(found), ["d", "r", "v"])
        show = {"kind": "cli_hint", "label": "Copy kanban command"}
        validation, deploy, review = found["v"][0], found["d"][0], found["r"][0]
        self.assertEqual(validation["actions"], [
            {"kind": "reprobe_ci", "label": "Re-probe PR check", "payload": {"task_id": "v", "phase": "pre_merge"}},
            dict(show, payload={"command": "tovrin kanban show v --json"})])
        self.assertEqual(validation["data"], {
            "phase": "pre_merge", "lifecycle_state": "validation_pending", "age_seconds": self.NOW - 1000,
            "recovery_action": "Re-probe the terminal PR check before routing to triage."})
        self.assertEqual(validation["title"], "Pre-merge CI validation gate")
        self.assertEqual(deploy["actions"][0], {"kind": "reprobe_ci", "label": "Re-probe main build / live check",
                                                "payload": {"task_id": "d", "phase": "post_merge"}})
        self.assertEqual(deploy["data"], {
            "phase": "post_merge", "lifecycle_state": "post_merge_build_pending", "age_seconds": 0,
            "recovery_action": "Re-probe the post-merge build and live verification separately."})
        self.assertEqual((deploy["title"], len(deploy["actions"])), ("Post-merge deployment gate", 2))
        self.assertEqual((review["title"], review["data"]), ("Stale review gate", {"age_seconds": 0}))
        self.assertEqual(review["actions"], [dict(show, payload={"command": "tovrin kanban show r --json"})])
        fallback = self.enrich([{"id": "f", "status": "blocked"}])["f"][0]
        self.assertEqual((fallback["title"], fallback["data"]), ("Blocked without specific reason", {}))

    def test_age_is_never_below_zero(self):
        for created, age in [(None, 0), (self.NOW + 5, 0), (self.NOW, 0), (self.NOW - 7, 7), ("49990", 10)]:
            with self.subTest(created=created):
                self.assertEqual(bridge._age_seconds({"created_at": created}, self.NOW), age)

    def test_children_of_an_unfinished_ancestor(self):
        tasks = [{"id": "g", "status": "running"}, {"id": "p", "status": "done"},
                 {"id": "c_todo"}, {"id": "c_done", "status": "done"}, {"id": "c_blocked", "status": "blocked",
                                                                        "last_failure_error": "Need a key"},
                 {"id": "free"}, {"id": "q", "status": "done"}, {"id": "w", "status": "running"}]
        links = [("g", "p"), ("p", "c_todo"), ("p", "c_done"), ("g", "c_blocked"), ("p", "c_blocked"),
                 ("q", "free")]
        found = self.enrich(tasks, links=links)
        self.assertEqual({k: [d["kind"] for d in v] for k, v in found.items()},
                         {"p": ["parent_blocker_chain"], "c_todo": ["todo_parent_backlog"],
                          "c_done": ["parent_blocker_chain"], "c_blocked": ["parent_blocker_chain"]})
        chain = found["c_todo"][0]
        self.assertEqual((chain["title"], chain["detail"], chain["severity"]),
                         ("Parent dependency blocker", "Waiting on 1 unfinished ancestor task(s).", "warning"))
        self.assertEqual(chain["data"], {"parents": [{"id": "g", "status": "running"}]})


MARK = "[agent-council:topology] "


class CouncilRuns(unittest.TestCase):
    def test_topology_lines(self):
        cases = [
            ('{"root_id": 7}', None),
            ("not json\n" + MARK + '{"root_id": "r", "worker_ids": ["a", 3, "b"], "verifier_id": 1}',
             {"root_id": "r", "worker_ids": ["a", "b"], "verifier_id": None, "synthesizer_id": None}),
            ('{"root_id": "r", "worker_ids": "ab", "synthesizer_id": "s"}',
             {"root_id": "r", "worker_ids": [], "verifier_id": None, "synthesizer_id": "s"}),
            ("{garbage", None),
        ]
        for line, expected in cases:
            with self.subTest(line):
                body = line if line.startswith("not json") else MARK + line
                self.assertEqual(bridge.council_topology(body), expected)
        self.assertIsNone(bridge.council_topology('[Agent-Council:Topology] {"root_id": "r"}'))

    def test_latest_comment_per_task_newest_first(self):
        conn = board([{"id": "a", "created_at": 1}, {"id": "b", "created_at": 2}, {"id": "c", "created_at": 3}],
                     comments=[("a", MARK + '{"root_id": "old"}', 10), ("a", "x " + MARK + '{"root_id": "new"}', 30),
                               ("b", MARK + '{"root_id": "rb"}', 20), ("c", MARK + '{"root_id": 7}', 40),
                               ("gone", MARK + '{"root_id": "g"}', 50)])
        runs = bridge.council_runs_for(conn)
        self.assertEqual([(r["task_id"], r["topology"]["root_id"], r["comment_at"]) for r in runs],
                         [("a", "new", 30), ("b", "rb", 20)])
        self.assertEqual(runs[1]["created_at"], 2)


class Events(unittest.TestCase):
    def setUp(self):
        self.conn = board([{"id": "t"}], [{"task_id": "t", "kind": "k%d" % i, "payload": json.dumps({"i": i})}
                                          for i in range(205)] + [{"task_id": "t", "kind": "empty", "payload": ""}])

    def test_since_and_limit(self):
        cases = [({}, 200, 1), ({"since": None, "limit": None}, 200, 1), ({"limit": 0, "since": 0}, 200, 1),
                 ({"since": 3, "limit": 2}, 2, 4), ({"since": 200, "limit": -1}, 6, 201)]
        for request, count, first in cases:
            with self.subTest(request):
                events = bridge.op_events(request, None, self.conn)["events"]
                self.assertEqual((len(events), events[0]["id"]), (count, first))
        last = bridge.op_events({"since": 205}, None, self.conn)["events"]
        self.assertEqual(last, [{"id": 206, "task_id": "t", "kind": "empty", "payload": None, "created_at": 5,
                                 "run_id": None}])
        self.assertEqual(bridge.op_events({"since": 1, "limit": 1}, None, self.conn)["events"][0]["payload"],
                         {"i": 1})

    def test_a_payload_that_is_not_json_fails(self):
        self.conn.execute("INSERT INTO task_events (task_id, kind, payload, created_at) VALUES ('t', 'x', '{', 1)")
        with self.assertRaises(ValueError):
            bridge.op_events({"limit": -1}, None, self.conn)


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.saved = os.environ.get("TOVRIN_BIN")
        os.environ["TOVRIN_BIN"] = "/opt/tovrin"

    def tearDown(self):
        if self.saved is None:
            os.environ.pop("TOVRIN_BIN", None)
        else:
            os.environ["TOVRIN_BIN"] = self.saved

    def test_argv_table(self):
        flags = {"e": 5, "c": False, "a_b": True, "d": None}
        cases = [
            ("promote", {"task_id": "t1", "payload": {"args": ["x", 2]}}, "b", ["promote", "t1", "x", "2",
                                                                                 "--board", "b"]),
            ("swarm", {"payload": {"flags": flags}}, None, ["swarm", "--a-b", "--e", "5"]),
            ("tail", {"task_id": None, "payload": {"task_id": 42}}, None, ["tail", "42"]),
            ("gc", {"task_id": "t1", "payload": {"argv": ["--dry-run"]}}, None, ["gc", "--dry-run"]),
            ("gc", {"payload": {"args": [], "argv": ["z"]}}, None, ["gc", "z"]),
            ("notify_list", {"payload": {"args": "not a list", "argv": ["y"]}}, "b", ["notify-list", "--board", "b"]),
            ("context", {"task_id": "", "payload": {"task_id": "p"}}, None, ["context"]),
        ]
        for op, request, slug, expected in cases:
            with self.subTest(op):
                argv = bridge.kanban_cli_argv(op, request, slug, bridge._payload_of(request))
                self.assertEqual(argv, ["/opt/tovrin", "kanban"] + expected)

    def test_refusals(self):
        cases = [
            ({"task_id": "--board=x"}, "kanban task id cannot begin with '-'"),
            ({"payload": {"task_id": "-h"}}, "kanban task id cannot begin with '-'"),
            ({"payload": {"flags": {"board=x": True}}}, "invalid kanban command flag: board=x"),
            ({"payload": {"flags": {"a b": 1}}}, "invalid kanban command flag: a b"),
            ({"payload": {"flags": {"": 1}}}, "invalid kanban command flag: "),
        ]
        for request, message in cases:
            with self.subTest(message):
                with self.assertRaises(bridge.BridgeRefusal) as caught:
                    bridge.kanban_cli_argv("promote", request, None, bridge._payload_of(request))
                self.assertEqual((str(caught.exception), caught.exception.code), (message, "bad_request"))

    def test_limits(self):
        seen = []
        original = bridge.run_tool
        bridge.run_tool = lambda argv, seconds: seen.append(seconds) or (0, "", "")
        try:
            cases = [("watch", {"timeout": 500}, 120), ("watch", {"timeout": 0}, 120), ("watch", {"timeout": -5}, 1),
                     ("tail", {"seconds": "7"}, 7), ("context", {"timeout": 2.9}, 2), ("swarm", {"timeout": 5}, 60)]
            for op, payload, seconds in cases:
                with self.subTest(op=op, payload=payload):
                    bridge.kanban_cli(op, {"payload": payload}, None)
                    self.assertEqual(seen[-1], seconds)
            with self.assertRaises(ValueError):
                bridge.kanban_cli("watch", {"payload": {"timeout": "soon"}}, None)
        finally:
            bridge.run_tool = original


class RunTool(unittest.TestCase):
    def test_status_and_tails(self):
        script = "import sys; sys.stdout.write('a' * 12005 + 'END'); sys.stderr.write('e' * 9000); sys.exit(1)"
        argv = [sys.executable, "-c", script]
        result = bridge.command_result(argv, *bridge.run_tool(argv, 30), 12000, 8000)
        self.assertEqual((result["available"], result["returncode"]), (False, 1))
        self.assertEqual((len(result["stdout"]), result["stdout"][-3:], len(result["stderr"])), (12000, "END", 8000))

    @staticmethod
    def _worker_script(pid_file):
        """A tool that starts a worker of its own, writes the worker's pid and waits for it."""
        return "sleep 60 & echo $! > %s.tmp; mv %s.tmp %s; wait" % (pid_file, pid_file, pid_file)

    def _assert_ends(self, worker):
        deadline = time.time() + 30
        while time.time() < deadline and self._alive(worker):
            time.sleep(0.05)
        self.assertFalse(self._alive(worker))

    def test_time_out_ends_the_whole_group(self):
        # The time-out must fire after the tool has started its worker; on a loaded machine
        # that can take longer than a second, so the time-out grows until it does.
        for seconds in (1, 2, 4, 8, 16, 32):
            with tempfile.TemporaryDirectory() as folder:
                pid_file = os.path.join(folder, "pid")
                with self.assertRaises(subprocess.TimeoutExpired):
                    bridge.run_tool(["sh", "-c", self._worker_script(pid_file)], seconds)
                if not os.path.exists(pid_file):
                    continue
                with open(pid_file) as f:
                    worker = int(f.read())
                self._assert_ends(worker)
                return
        self.fail("the tool never started its worker before the time-out")

    def test_a_stop_while_the_tool_starts_ends_its_group(self):
        # The runner's SIGTERM lands before Popen has handed back the tool's pid (as it does
        # on a loaded machine): the stop still ends the tool's group.
        real_popen = subprocess.Popen
        handler_before = signal.getsignal(signal.SIGTERM)
        with tempfile.TemporaryDirectory() as folder:
            pid_file = os.path.join(folder, "pid")

            def popen_stopped_on_return(*args, **kwargs):
                child = real_popen(*args, **kwargs)
                deadline = time.time() + 60
                while time.time() < deadline and not os.path.exists(pid_file):
                    time.sleep(0.05)
                signal.raise_signal(signal.SIGTERM)
                return child

            with unittest.mock.patch("subprocess.Popen", popen_stopped_on_return):
                with self.assertRaises(bridge._Terminated):
                    bridge.run_tool(["sh", "-c", self._worker_script(pid_file)], 100)
            with open(pid_file) as f:
                worker = int(f.read())
            self._assert_ends(worker)
        self.assertEqual(signal.getsignal(signal.SIGTERM), handler_before)

    def test_the_runners_stop_ends_the_tools_group(self):
        with tempfile.TemporaryDirectory() as folder:
            pid_file = os.path.join(folder, "pid")
            script = self._worker_script(pid_file)
            runner = ("import importlib.util, sys; spec = importlib.util.spec_from_file_location('b', sys.argv[1]); "
                      "b = importlib.util.module_from_spec(spec); spec.loader.exec_module(b); "
                      "b.run_tool(['sh', '-c', sys.argv[2]], 100)")
            bridge_process = subprocess.Popen([sys.executable, "-c", runner, SCRIPT, script],
                                              stderr=subprocess.DEVNULL)
            try:
                deadline = time.time() + 60
                while time.time() < deadline and not os.path.exists(pid_file):
                    time.sleep(0.05)
                with open(pid_file) as f:
                    worker = int(f.read())
                bridge_process.terminate()
                bridge_process.wait(timeout=60)
                self._assert_ends(worker)
            finally:
                bridge_process.kill()
                bridge_process.wait()

    @staticmethod
    def _alive(pid):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return False
        try:  # a zombie of another parent counts as ended
            with open("/proc/%d/stat" % pid) as f:
                return f.read().split(") ")[1][0] != "Z"
        except OSError:
            return False

    def test_dispatch_answers_a_missing_tool_as_a_value(self):
        os.environ["TOVRIN_BIN"] = "/nonexistent/tovrin"
        try:
            result = bridge.op_dispatch({}, "b", None)
        finally:
            del os.environ["TOVRIN_BIN"]
        self.assertEqual(result["available"], False)
        self.assertEqual(result["command"], ["/nonexistent/tovrin", "kanban", "dispatch", "--once", "--board", "b"])
        self.assertIn("No such file", result["error"])

    def test_duration_scale(self):
        cases = [(None, 1.0), ("0.25", 0.25), ("1", 1.0), ("0", 1.0), ("-1", 1.0), ("2", 1.0), ("x", 1.0)]
        saved = os.environ.pop("OMBREL_TEST_DURATION_SCALE", None)
        try:
            for value, scale in cases:
                with self.subTest(value):
                    if value is None:
                        os.environ.pop("OMBREL_TEST_DURATION_SCALE", None)
                    else:
                        os.environ["OMBREL_TEST_DURATION_SCALE"] = value
                    self.assertEqual(bridge.duration_scale(), scale)
        finally:
            os.environ.pop("OMBREL_TEST_DURATION_SCALE", None)
            if saved is not None:
                os.environ["OMBREL_TEST_DURATION_SCALE"] = saved


if __name__ == "__main__":
    unittest.main()
