"""The bridge script's task changes and draft specification, run in this process against the
stand-in's kanban module on real SQLite boards, its task specifier and its auxiliary model client.

Run by CTest (kanban_bridge_changes_py) with the system interpreter. Every test seeds a board of
its own in one shared platform home; platform calls are read back from the stand-in's call log.
"""
import contextlib
import importlib.util
import io
import itertools
import json
import os
import shutil
import sqlite3
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "src", "embedded", "kanban_bridge.py")
FAKES = os.path.join(ROOT, "tests", "fakes", "tovrin")
if FAKES not in sys.path:
    sys.path.insert(0, FAKES)

from tovrin_fake import base, control, fixture, kanban_store  # noqa: E402

KANBAN = "tovrin_cli.kanban_db"
AUXILIARY = "agent.auxiliary_client"
SPECIFIER = "tovrin_cli.kanban_specify"
ENV_NAMES = ("HOME", "TOVRIN_HOME", "TOVRIN_FAKE_INSTALL")

_home = {}
_boards = itertools.count(1)


def setUpModule():
    tmp = tempfile.mkdtemp(prefix="ombrel-bridge-changes-")
    built = fixture.build(os.path.join(tmp, "home"), {"tovrin_home": True})
    _home.update(tmp=tmp, paths=built["paths"], saved={n: os.environ.get(n) for n in ENV_NAMES})
    for name in ENV_NAMES:
        os.environ[name] = built["env"][name]
    sys.path.insert(0, built["paths"]["install"])
    from tovrin_cli import kanban_db  # the stand-in's stub: calls are logged and scripted
    _home["kanban_db"] = kanban_db
    kanban_db.init_db(board=kanban_db.DEFAULT_BOARD)  # as the frame does before any op


def tearDownModule():
    sys.path.remove(_home["paths"]["install"])
    for name in [n for n in sys.modules if n.split(".")[0] in ("tovrin_cli", "agent")]:
        del sys.modules[name]
    for name, value in _home["saved"].items():
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value
    shutil.rmtree(_home["tmp"], ignore_errors=True)


def load_script():
    spec = importlib.util.spec_from_file_location("kanban_bridge_changes_under_test", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    module.kanban_db = _home["kanban_db"]
    return module


class BoardCase(unittest.TestCase):
    """A board of the test's own, seeded from `board` (the fixture's kanban board form)."""
    board = {}

    def setUp(self):
        self.slug = "changes-%d" % next(_boards)
        kanban_store.build_fixture(_home["paths"]["tovrin_home"], {"boards": {self.slug: json.loads(json.dumps(
            self.board))}})
        self.db_path = kanban_store.board_db_path(self.slug)
        self.log_start = len(base.read_log(_home["paths"]["call_log"]))
        self.set_rules()
        self.bridge = load_script()
        self.kanban = _home["kanban_db"]
        self.conn = self.kanban.connect(board=self.slug)

    def tearDown(self):
        self.conn.close()
        self.set_rules()

    def set_rules(self, *rules):
        control.write_control(_home["paths"]["control"], {"rules": list(rules)})

    def sql(self, statement, params=()):
        db = sqlite3.connect(self.db_path)
        try:
            with db:
                return db.execute(statement, params).fetchall()
        finally:
            db.close()

    def task(self, task_id):
        db = sqlite3.connect(self.db_path)
        db.row_factory = sqlite3.Row
        try:
            row = db.execute("SELECT * FROM tasks WHERE id = ?", (task_id,)).fetchone()
            return dict(row) if row is not None else None
        finally:
            db.close()

    def events(self, task_id, kinds=None):
        rows = self.sql("SELECT kind, payload, run_id FROM task_events WHERE task_id = ? ORDER BY id", (task_id,))
        return [(kind, json.loads(payload), run_id) for kind, payload, run_id in rows
                if kinds is None or kind in kinds]

    def calls(self, function=None, module=KANBAN):
        """Calls since the test began, as logged: {module, function, args, kwargs, ...}."""
        return [r["details"] for r in base.read_log(_home["paths"]["call_log"])[self.log_start:]
                if r.get("surface") == "module" and r.get("details", {}).get("module") == module
                and r["details"].get("event") is None
                and (function is None or r["details"].get("function") == function)]

    def refusal(self, fn, *args):
        with self.assertRaises(self.bridge.BridgeRefusal) as refused:
            fn(*args)
        return refused.exception.code, str(refused.exception)


OMBREL_EVENT_KINDS = ("status", "reprioritized", "edited", "model_override")


class Updates(BoardCase):
    board = {
        "tasks": [
            {"id": "todo1"}, {"id": "todo2"}, {"id": "todo3", "claim_lock": "w1", "claim_expires": 99, "worker_pid": 42},
            {"id": "run1", "status": "running", "claim_lock": "w1", "worker_pid": 42}, {"id": "run2", "status": "running"},
            {"id": "p_done", "status": "done"}, {"id": "p_arch", "status": "archived"}, {"id": "child"},
            {"id": "blk", "status": "blocked"}, {"id": "p_todo"}, {"id": "waiting"}, {"id": "gone", "status": "archived"},
        ],
        "links": [["p_done", "child"], ["p_arch", "child"], ["p_todo", "blk"], ["todo3", "waiting"]],
    }

    def update(self, task_id, payload):
        return self.bridge.apply_update(self.conn, task_id, payload)

    def test_status_table(self):
        # (task, payload, refusal or None, status afterwards, platform function that must have run)
        cases = [
            ("todo1", {"status": "schedule"}, None, "scheduled", None),
            ("todo2", {"status": "review", "block_reason": "ignored"}, None, "review", None),
            ("run1", {"status": "todo"}, ("running_claim_owned", self.bridge.RUNNING_TASK_MESSAGE), "running", None),
            ("run2", {"status": "blocked", "block_reason": "waiting on access"}, None, "blocked", "block_task"),
            ("todo1", {"status": "running"}, ("running_claim_owned", self.bridge.RUNNING_TARGET_MESSAGE), "scheduled",
             None),
            ("child", {"status": "ready"}, ("dependency_blocked", self.bridge.PARENTS_NOT_DONE_MESSAGE), "todo", None),
            ("blk", {"status": "ready"}, None, "ready", "unblock_task"),
            ("todo2", {"status": "in_progress"}, ("bad_request", "unknown status: in_progress"), "review", None),
            ("todo2", {"status": "blocked", "block_reason": "", "blockers": "waiting on access"}, None, "blocked",
             "block_task"),
            ("child", {"status": "blocked"}, ("bad_request", "block reason is required when moving a task to blocked"),
             "todo", None),
            ("gone", {"status": "done"}, ("invalid_transition", "status transition to 'done' refused"), "archived",
             "complete_task"),
            ("todo1", {"status": "archived"}, None, "archived", "archive_task"),
            ("nope", {"status": "todo"}, ("not_found", "task nope not found"), None, None),
        ]
        for task_id, payload, refusal, status, function in cases:
            with self.subTest(task=task_id, payload=payload):
                before = len(self.calls(function)) if function else 0
                if refusal is None:
                    self.update(task_id, payload)
                else:
                    self.assertEqual(self.refusal(self.update, task_id, payload), refusal)
                self.assertEqual((self.task(task_id) or {}).get("status"), status)
                if function:
                    self.assertEqual(len(self.calls(function)), before + 1)
        self.assertEqual(self.calls("block_task")[0]["kwargs"], {"reason": "waiting on access"})
        # A refused direct move leaves the running task's claim and writes no event.
        self.assertEqual(self.task("run1")["claim_lock"], "w1")
        self.assertEqual(self.events("run1", OMBREL_EVENT_KINDS), [])
        self.assertEqual(self.events("child", OMBREL_EVENT_KINDS), [])
        self.assertEqual(self.events("todo1", ("status",)), [("status", {"status": "scheduled", "source": "ombrel"}, None)])
        # Unblocking goes through the platform's gate only: the parent check never ran.
        parent_checks = [c for c in self.calls("connection.execute") if "task_links l" in c["sql"]]
        self.assertEqual([c["params"] for c in parent_checks], [["child"]])

    def test_direct_ready_clears_the_claim_and_recomputes(self):
        self.update("todo3", {"status": "ready"})
        task = self.task("todo3")
        self.assertEqual((task["status"], task["claim_lock"], task["claim_expires"], task["worker_pid"]),
                         ("ready", None, None, None))
        self.assertEqual(self.events("todo3", ("status",)), [("status", {"status": "ready", "source": "ombrel"}, None)])
        self.assertEqual(len(self.calls("recompute_ready")), 1)
        # The parent check passed and the platform promoted the child it gates.
        self.update("todo3", {"status": "done"})
        self.update("waiting", {"status": "todo"})
        self.assertEqual(len(self.calls("recompute_ready")), 1)

    def test_a_direct_move_that_changes_no_row_is_refused_by_its_requested_name(self):
        self.sql("CREATE TRIGGER keep_scheduled BEFORE UPDATE OF status ON tasks WHEN NEW.status = 'scheduled' "
                 "BEGIN SELECT RAISE(IGNORE); END")
        self.assertEqual(self.refusal(self.update, "todo1", {"status": "schedule"}),
                         ("invalid_transition", "status transition to 'schedule' refused"))
        self.assertEqual(self.events("todo1", ("status",)), [])

    def test_a_failure_inside_a_step_stores_nothing_of_it(self):
        self.sql("CREATE TRIGGER no_edits BEFORE INSERT ON task_events WHEN NEW.kind = 'edited' "
                 "BEGIN SELECT RAISE(ABORT, 'edits are frozen'); END")
        with self.assertRaisesRegex(sqlite3.IntegrityError, "edits are frozen"):
            self.update("todo1", {"priority": "critical", "title": "New title", "body": "new body"})
        task = self.task("todo1")
        self.assertEqual((task["priority"], task["title"], task["body"]), (9, "todo1", None))
        self.assertFalse(self.conn.in_transaction)

    def test_priority_words_numbers_and_others(self):
        cases = [("high", 5), ("urgent", 3), (7, 7), ("low", 1), ("critical", 9), ("5", 3), (2.5, 3), (True, 3),
                 (0, 0)]
        for value, stored in cases:
            with self.subTest(priority=value):
                self.assertEqual(self.bridge.priority_int(value), stored)
                self.update("todo1", {"priority": value})
                self.assertEqual(self.task("todo1")["priority"], stored)
                self.assertEqual(self.events("todo1", ("reprioritized",))[-1][1], {"priority": stored, "source": "ombrel"})
        self.assertEqual(self.bridge.priority_int(None), 3)
        self.update("todo2", {"priority": None})
        self.assertEqual(self.events("todo2", OMBREL_EVENT_KINDS), [])

    def test_fields_and_their_aliases(self):
        self.kanban.assign_task(self.conn, "todo2", "someone")
        cases = [
            # (payload, (assignee, title, body) afterwards, new "edited" events)
            ({"agent_id": "worker-a"}, ("worker-a", "todo1", None), 0),
            ({"assignee": ""}, (None, "todo1", None), 0),
            ({"body": None, "description": "x"}, (None, "todo1", None), 0),
            ({"description": "from description"}, (None, "todo1", "from description"), 1),
            ({"title": "  Trimmed  ", "body": "  kept as sent  "}, (None, "Trimmed", "  kept as sent  "), 1),
        ]
        for payload, fields, edits in cases:
            with self.subTest(payload=payload):
                before = len(self.events("todo1", ("edited",)))
                self.update("todo1", payload)
                task = self.task("todo1")
                self.assertEqual((task["assignee"], task["title"], task["body"]), fields)
                self.assertEqual(len(self.events("todo1", ("edited",))), before + edits)
        # An explicit null assignee wins over the alias: the task is unassigned.
        self.update("todo2", {"assignee": None, "agent_id": "worker-a"})
        self.assertIsNone(self.task("todo2")["assignee"])
        self.assertEqual(self.calls("assign_task")[-1]["args"][1:], ["todo2", None])
        self.assertEqual(self.events("todo1", ("edited",))[-1][1], {"source": "ombrel"})

    def test_a_blank_title_is_refused_after_the_assignee_is_stored(self):
        refused = self.refusal(self.update, "todo1", {"assignee": "worker-b", "title": "   ", "body": "lost"})
        self.assertEqual(refused, ("bad_request", "title cannot be empty"))
        task = self.task("todo1")
        self.assertEqual((task["assignee"], task["title"], task["body"]), ("worker-b", "todo1", None))
        self.assertEqual(self.events("todo1", ("edited",)), [])

    def test_model_override(self):
        self.update("todo1", {"model_override": " fast-model "})
        self.assertEqual(self.task("todo1")["model_override"], "fast-model")
        self.update("todo1", {"model_override": "  "})
        self.assertIsNone(self.task("todo1")["model_override"])
        self.assertEqual([e[1] for e in self.events("todo1", ("model_override",))],
                         [{"model_override": "fast-model", "source": "ombrel"},
                          {"model_override": None, "source": "ombrel"}])
        refused = self.refusal(self.update, "todo2", {"model_override": 5, "priority": "high", "title": "Kept",
                                                      "status": "review"})
        self.assertEqual(refused, ("bad_request", "model_override must be a string or null"))
        task = self.task("todo2")
        self.assertEqual((task["status"], task["priority"], task["title"], task["model_override"]),
                         ("review", 5, "Kept", None))
        self.assertEqual(self.bridge.model_override_value({}), (False, None))
        self.assertEqual(self.bridge.model_override_value({"model_override": None}), (True, None))

    def test_answers_the_task_as_it_is_now(self):
        task = self.update("todo1", {"title": "Renamed", "priority": "high"})
        self.assertEqual((task.id, task.title, task.priority), ("todo1", "Renamed", 5))


class Creation(BoardCase):
    board = {"tasks": [{"id": "parent", "status": "done"}]}

    def create(self, payload):
        return self.bridge.create_task_from_payload(self.conn, payload)

    def test_keywords_of_the_platform_call(self):
        task_id = self.create({"title": "Write docs", "description": "from description", "body": "",
                               "agent_id": "worker-a", "department": "ops", "priority": "high",
                               "parents": ["parent"], "idempotency_key": "k-1", "workspace_kind": "",
                               "skills": ["s1"], "source": "ignored", "due_at": "ignored", "result": "ignored"})
        kwargs = self.calls("create_task")[0]["kwargs"]
        self.assertEqual(kwargs, {"title": "Write docs", "body": "from description", "assignee": "worker-a",
                                  "created_by": "ombrel", "tenant": "ops", "priority": 5, "triage": False,
                                  "parents": ["parent"], "idempotency_key": "k-1", "workspace_kind": "scratch",
                                  "workspace_path": None, "skills": ["s1"]})
        self.assertEqual(self.task(task_id)["status"], "ready")  # the platform's, from its parents
        self.create({"title": "Bare"})
        self.assertEqual(self.calls("create_task")[1]["kwargs"]["priority"], 3)
        self.assertEqual(self.calls("create_task")[1]["kwargs"]["parents"], [])

    def test_status_table(self):
        # (status, the task's status afterwards, refusal or None, status changes applied)
        cases = [
            (None, "ready", None, 0),
            ("", "ready", None, 0),
            ("ready", "ready", None, 0),
            ("triage", "triage", None, 0),
            ("done", "done", None, 1),
            ("review", "review", None, 1),
            ("blocked", "ready", ("bad_request", "block reason is required when moving a task to blocked"), 0),
            ("running", "ready", ("running_claim_owned", self.bridge.RUNNING_TARGET_MESSAGE), 0),
        ]
        for status, stored, refusal, changes in cases:
            with self.subTest(status=status):
                before = len(self.calls("create_task"))
                moves_before = len(self.calls("complete_task")) + len(self.events_of_kind("status"))
                payload = {"title": "Task %s" % status, "status": status}
                if refusal is None:
                    self.create(payload)
                else:
                    self.assertEqual(self.refusal(self.create, payload), refusal)
                created = self.calls("create_task")
                self.assertEqual(len(created), before + 1)
                self.assertEqual(created[-1]["kwargs"]["triage"], status == "triage")
                # The task exists whatever the refusal.
                rows = self.sql("SELECT status FROM tasks WHERE title = ?", ("Task %s" % status,))
                self.assertEqual(rows, [(stored,)])
                self.assertEqual(len(self.calls("complete_task")) + len(self.events_of_kind("status")),
                                 moves_before + changes)
        blocked = self.create({"title": "Blocked", "status": "blocked", "blockers": "needs access"})
        self.assertEqual(self.task(blocked)["block_reason"], "needs access")

    def events_of_kind(self, kind):
        return self.sql("SELECT id FROM task_events WHERE kind = ?", (kind,))

    def test_model_override_after_creation(self):
        set_one = self.create({"title": "A", "model_override": " big-model "})
        self.assertEqual(self.task(set_one)["model_override"], "big-model")
        blank = self.create({"title": "B", "model_override": "   "})
        self.assertEqual(self.events(blank, ("model_override",)), [])
        refused = self.refusal(self.create, {"title": "C", "model_override": ["x"], "status": "done"})
        self.assertEqual(refused, ("bad_request", "model_override must be a string or null"))
        self.assertEqual(self.sql("SELECT status FROM tasks WHERE title = 'C'"), [("ready",)])


class ChangeReplies(BoardCase):
    """Ops create and update answer the task view of the task after the change."""
    board = {"tasks": [{"id": "todo1", "title": "Old"}]}

    def test_create_and_update_answer_the_view(self):
        view = self.bridge.op_create({"payload": {"title": "Write docs", "priority": "high", "status": "todo"}},
                                     self.slug, self.conn)
        self.assertEqual(len(view), 17)
        self.assertEqual((view["title"], view["status"], view["priority"]), ("Write docs", "todo", "high"))
        self.assertEqual(self.task(view["id"])["status"], "todo")
        view = self.bridge.op_update({"task_id": "todo1", "payload": {"title": " Renamed ", "priority": 1}},
                                     self.slug, self.conn)
        self.assertEqual((view["id"], view["title"], view["priority"]), ("todo1", "Renamed", "low"))
        view = self.bridge.op_update({"task_id": "todo1", "payload": None}, self.slug, self.conn)
        self.assertEqual(view["title"], "Renamed")

    def test_update_of_a_missing_task_is_refused(self):
        code, _ = self.refusal(self.bridge.op_update, {"task_id": "nope", "payload": {}}, self.slug, self.conn)
        self.assertEqual(code, "not_found")


class Specification(BoardCase):
    """op specify: the board variable while the platform's specifier runs, and after."""
    board = {"tasks": [{"id": "t1", "title": "Fix login", "status": "triage"}]}
    VARIABLE = "TOVRIN_KANBAN_BOARD"

    def setUp(self):
        super().setUp()
        self.saved = os.environ.pop(self.VARIABLE, None)
        sys.modules.pop(SPECIFIER, None)

    def tearDown(self):
        os.environ.pop(self.VARIABLE, None)
        if self.saved is not None:
            os.environ[self.VARIABLE] = self.saved
        super().tearDown()

    def specify(self, board, payload=None):
        return self.bridge.op_specify({"op": "specify", "task_id": "t1", "payload": payload}, board, self.conn)

    def seen_boards(self):
        return [c["env"][self.VARIABLE] for c in self.calls("specify_task", SPECIFIER)]

    def test_the_variable_names_the_board_for_the_call_only(self):
        self.assertEqual(self.specify(self.slug, {"author": "lead"}),
                         {"ok": True, "task_id": "t1", "reason": "specified", "new_title": "Specified: Fix login"})
        self.assertNotIn(self.VARIABLE, os.environ)
        os.environ[self.VARIABLE] = "elsewhere"
        self.specify(None)
        self.assertEqual(os.environ[self.VARIABLE], "elsewhere")
        self.assertEqual(self.seen_boards(), [self.slug, "default"])
        # The board connection was closed before the specifier opened its own.
        log = [r["details"].get("function") for r in base.read_log(_home["paths"]["call_log"])[self.log_start:]
               if r.get("surface") == "module"]
        self.assertLess(log.index("connection.close"), log.index("specify_task"))

    def test_the_variable_is_restored_when_the_specifier_raises(self):
        self.set_rules({"surface": "module", "match": {"module": SPECIFIER, "function": "specify_task"},
                        "do": {"raise": {"type": "TimeoutError", "message": "model offline"}}})
        for before in (None, "elsewhere"):
            with self.subTest(before=before):
                if before is not None:
                    os.environ[self.VARIABLE] = before
                with self.assertRaisesRegex(TimeoutError, "model offline"):
                    self.specify(self.slug)
                self.assertEqual(os.environ.get(self.VARIABLE), before)
        self.assertEqual(self.seen_boards(), [self.slug, self.slug])


class DraftSpecification(BoardCase):
    """specify_draft against the stand-in's specifier and its recording model client."""

    def setUp(self):
        super().setUp()
        self.forget_platform_imports()

    def forget_platform_imports(self):
        # The op imports them on each run; here each case imports them afresh, under its rules.
        for name in (AUXILIARY, SPECIFIER):
            sys.modules.pop(name, None)

    def draft(self, payload):
        self.forget_platform_imports()
        with contextlib.redirect_stderr(io.StringIO()):  # the op's tracebacks of what it reports
            return self.bridge.op_specify_draft({"op": "specify_draft", "payload": payload}, self.slug, self.conn)

    def model_calls(self):
        return self.calls("chat.completions.create", AUXILIARY)

    def completion(self, do):
        return {"surface": "module", "match": {"module": AUXILIARY, "function": "chat.completions.create"}, "do": do}

    def test_what_the_model_is_sent(self):
        answer = self.draft({"title": "  Fix login  ", "timeout": "30"})
        self.assertEqual(answer, {"ok": True, "title": "Specified task", "body": self.default_body(), "reason": "specified"})
        call = self.model_calls()[0]["kwargs"]
        from tovrin_cli import kanban_specify
        self.assertEqual(call["messages"], [
            {"role": "system", "content": kanban_specify._SYSTEM_PROMPT},
            {"role": "user", "content": kanban_specify._USER_TEMPLATE.format(task_id="unsaved-draft", title="Fix login",
                                                                             body="(no body)")}])
        self.assertEqual((call["model"], call["temperature"], call["max_tokens"], call["timeout"]),
                         ("fake-aux-model", 0.3, 1500, 30))
        self.assertEqual(self.calls("get_text_auxiliary_client", AUXILIARY)[0]["args"], ["triage_specifier"])
        # The board connection was closed before the model was asked.
        self.assertTrue(self.conn.closed)

    def default_body(self):
        from tovrin_fake import kanban_specify as fake_specifier
        return fake_specifier.DEFAULT_DRAFT["body"]

    def test_title_body_and_timeout_as_sent(self):
        long_title, long_body = "T" * 450, "b" * 4100
        cases = [
            # (payload, title and body in the user message, timeout)
            ({"title": "x", "body": 5, "description": "from description"}, ("x", "from description"), 120),
            ({"title": "x", "body": 5, "description": 6}, ("x", "(no body)"), 120),
            ({"title": "x", "body": "", "description": "unused", "timeout": 0}, ("x", "(no body)"), 120),
            ({"title": long_title, "body": long_body, "timeout": None}, ("T" * 400, "b" * 4000), 120),
            ({"title": "x", "body": "b", "timeout": 45}, ("x", "b"), 45),
        ]
        from tovrin_cli import kanban_specify
        for payload, (title, body), timeout in cases:
            with self.subTest(payload={k: v for k, v in payload.items() if k not in ("title", "body")}):
                self.draft(payload)
                call = self.model_calls()[-1]["kwargs"]
                self.assertEqual(call["messages"][1]["content"],
                                 kanban_specify._USER_TEMPLATE.format(task_id="unsaved-draft", title=title, body=body))
                self.assertEqual(call["timeout"], timeout)

    def test_a_missing_title_is_refused_before_any_model(self):
        for payload in ({}, {"title": "   "}, {"title": None, "body": "text"}, None):
            with self.subTest(payload=payload):
                refused = self.refusal(self.draft, payload)
                self.assertEqual(refused, ("bad_request", "title is required"))
        self.assertEqual(self.calls(None, AUXILIARY), [])
        self.assertFalse(self.conn.closed)
        self.assertEqual(self.refusal(self.draft, ["a draft"]), ("error", "payload must be a JSON object, not list"))
        with self.assertRaises(AttributeError):
            self.draft({"title": 5})

    def test_reasons(self):
        raise_timeout = {"raise": {"type": "TimeoutError", "class": "APITimeoutError", "message": "too slow"}}
        cases = [
            ("import missing", [{"surface": "module", "match": {"module": AUXILIARY, "event": "import"},
                                 "do": {"missing": True}}], {}, "auxiliary client unavailable"),
            ("client lookup raises", [{"surface": "module", "match": {"module": AUXILIARY,
                                                                      "function": "get_text_auxiliary_client"},
                                       "do": {"raise": {"type": "RuntimeError"}}}], {}, "auxiliary client unavailable"),
            ("no client", [{"surface": "module", "match": {"module": AUXILIARY, "function": "get_text_auxiliary_client"},
                            "do": {"variant": "no_client"}}], {}, "no auxiliary client configured"),
            ("no model", [{"surface": "module", "match": {"module": AUXILIARY, "function": "get_text_auxiliary_client"},
                           "do": {"variant": "no_model"}}], {}, "no auxiliary client configured"),
            ("time-out class", [self.completion(raise_timeout)], {}, "LLM error: APITimeoutError"),
            ("timeout soon", [], {"timeout": "soon"}, "LLM error: ValueError"),
            ("null content", [self.completion({"return": {"content": None}})], {}, "LLM returned an empty response"),
            ("no choices", [self.completion({"return": {"choices": []}})], {}, "LLM returned an empty response"),
            ("blank text", [self.completion({"return": {"content": " \n "}})], {}, "LLM returned an empty response"),
            ("echoed draft", [self.completion({"return": {"content": '{"title": "Fix login", "body": "It fails"}'}})],
             {}, "LLM response missing title and body"),
            ("blank fields", [self.completion({"return": {"content": '```json\n{"title": " ", "body": 3}\n```'}})],
             {}, "LLM response missing title and body"),
        ]
        for name, rules, extra, reason in cases:
            with self.subTest(name):
                self.set_rules(*rules)
                payload = dict({"title": "Fix login", "body": "It fails"}, **extra)
                self.assertEqual(self.draft(payload), {"ok": False, "reason": reason})

    def test_specified_answers(self):
        cases = [
            # (model answer, title, body)
            ("Plain advice\n", "Fix login", "Plain advice"),
            ('Here: {"title": "  Repair the login form  "}', "Repair the login form", "It fails"),
            ('{"title": "Fix login", "body": "  New details  "}', "Fix login", "  New details  "),
        ]
        for content, title, body in cases:
            with self.subTest(content=content):
                self.set_rules(self.completion({"return": {"content": content}}))
                self.assertEqual(self.draft({"title": "Fix login", "body": "It fails"}),
                                 {"ok": True, "title": title, "body": body, "reason": "specified"})


if __name__ == "__main__":
    unittest.main()
