"""The kanban bridge script's own functions, imported from src/embedded/kanban_bridge.py.

Run by CTest (kanban_bridge_script_py) with the system interpreter; the whole
frame through the runner is in bridge_frame_test.cpp.
"""
import ast
import datetime
import importlib.util
import io
import json
import os
import pathlib
import sys
import types
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "src",
                      "embedded", "kanban_bridge.py")


def load_script():
    spec = importlib.util.spec_from_file_location("kanban_bridge_under_test", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class Record:
    def __init__(self, **fields):
        self.__dict__.update(fields)


class FakeConnection:
    def __init__(self):
        self.closes = 0

    def close(self):
        self.closes += 1


def fake_module(bridge, missing=(), connect=True):
    """A kanban module with every name the contract lists, less `missing`; calls land in .calls."""
    module = types.SimpleNamespace(calls=[], boards={"ops"}, connections=[])
    for name in bridge.REQUIRED_PUBLIC_API + bridge.REQUIRED_PRIVATE_HELPERS:
        setattr(module, name, lambda *a, **k: None)
    module.DEFAULT_BOARD = "default"

    def normalize(value):
        module.calls.append(("normalize", value))
        return value.strip().lower()

    def exists(slug):
        module.calls.append(("exists", slug))
        return slug in module.boards

    def create(slug, **kwargs):
        module.calls.append(("create_board", slug, kwargs))
        module.boards.add(slug)

    def init_db(board=None):
        module.calls.append(("init_db", board))

    def do_connect(board=None):
        module.calls.append(("connect", board))
        conn = FakeConnection()
        module.connections.append(conn)
        return conn

    module._normalize_board_slug, module.board_exists, module.create_board = normalize, exists, create
    module.init_db = init_db
    if connect:
        module.connect = do_connect
    for name in missing:
        if hasattr(module, name):
            delattr(module, name)
    return module


class Answer(Exception):
    pass


class ScriptCase(unittest.TestCase):
    def setUp(self):
        self.bridge = load_script()
        self.out = io.StringIO()
        self.bridge._answer_stream = self.out
        self.saved_connect_module = sys.modules.get("tovrin_cli.kanban_db_connect")

    def tearDown(self):
        for name in ("tovrin_cli", "tovrin_cli.kanban_db_connect"):
            sys.modules.pop(name, None)
        if self.saved_connect_module is not None:
            sys.modules["tovrin_cli.kanban_db_connect"] = self.saved_connect_module

    def answer_of(self, fn, *args):
        """Runs fn, which must answer: the one line it wrote, parsed."""
        with self.assertRaises(SystemExit) as ended:
            fn(*args)
        self.assertEqual(ended.exception.code, 0)
        text = self.out.getvalue()
        self.out.seek(0)
        self.out.truncate()
        self.assertTrue(text.endswith("\n"))
        self.assertEqual(text.count("\n"), 1, text)
        return json.loads(text)


class Syntax(unittest.TestCase):
    def test_stays_within_python_3_9(self):
        with open(SCRIPT) as f:
            ast.parse(f.read(), feature_version=(3, 9))

    def test_importing_runs_nothing(self):
        bridge = load_script()
        self.assertIsNone(bridge.kanban_db)
        self.assertEqual(len(bridge.REQUIRED_PUBLIC_API), 30)
        self.assertEqual(list(bridge.OPS)[0], "private_api_contract")


class Answers(ScriptCase):
    def test_values_json_cannot_hold_are_written_as_text(self):
        when = datetime.datetime(2026, 1, 2, 3, 4, 5)
        cases = [
            ({"a": [1, "x", None]}, {"a": [1, "x", None]}),
            (pathlib.PurePosixPath("/tmp/x"), "/tmp/x"),
            (when, str(when)),
            (b"caf\xc3\xa9\xff", "caf\u00e9\ufffd"),
            ({"n": float("nan"), "i": float("inf")}, {"n": "nan", "i": "inf"}),
            ({(1, 2): "tuple key", 3: "int key"}, {"(1, 2)": "tuple key", "3": "int key"}),
            ((1, 2), [1, 2]),
            ({"s": {1}}, {"s": "{1}"}),
            ({"name\udcff": ["a\udcffb", "\u00e9\U0001f600"]}, {"name\ufffd": ["a\ufffdb", "\u00e9\U0001f600"]}),
        ]
        for value, want in cases:
            with self.subTest(value=repr(value)):
                self.assertEqual(self.answer_of(self.bridge.ok, value), {"ok": True, "value": want})

    def test_fail_and_its_default_code(self):
        self.assertEqual(self.answer_of(self.bridge.fail, "nope"), {"ok": False, "error": "nope", "code": "error"})
        self.assertEqual(self.answer_of(self.bridge.fail, ValueError("bad"), "bad_request"),
                         {"ok": False, "error": "bad", "code": "bad_request"})
        self.assertEqual(self.bridge.BridgeRefusal("x").code, "error")
        self.assertEqual(self.answer_of(self.bridge.fail, OSError("no file /tmp/\udcff")),
                         {"ok": False, "error": "no file /tmp/\ufffd", "code": "error"})

    def test_code_of_an_exception(self):
        plain = ValueError("x")
        with_code = ValueError("x")
        with_code.code = "not_found"
        none_code = ValueError("x")
        none_code.code = None
        odd_code = ValueError("x")
        odd_code.code = ["a"]
        cases = [(plain, "error"), (with_code, "not_found"), (none_code, "error"), (odd_code, "['a']"),
                 (self.bridge.BridgeRefusal("r", "bad_request"), "bad_request")]
        for exc, want in cases:
            with self.subTest(want=want):
                self.assertEqual(self.bridge._code_of(exc), want)


class Contract(ScriptCase):
    def test_missing_names_in_list_order_with_connect_last(self):
        self.bridge.kanban_db = fake_module(self.bridge, missing=("write_board_metadata", "list_boards", "_end_run",
                                                                  "board_exists"), connect=False)
        sys.modules["tovrin_cli"] = types.ModuleType("tovrin_cli")  # no kanban_db_connect beside it
        with self.assertRaises(self.bridge.BridgeRefusal) as refused:
            self.bridge.check_private_contract()
        self.assertEqual(refused.exception.code, "private_api_drift")
        self.assertEqual(str(refused.exception),
                         "Tovrin kanban_db contract drift: missing public=['board_exists', 'list_boards', "
                         "'write_board_metadata', 'connect'], private=['_end_run']")

    def test_connect_from_the_connect_module_and_empty_lists(self):
        self.bridge.kanban_db = fake_module(self.bridge, connect=False)
        self.bridge.kanban_db.connect = None  # present but null: the connect module's is used
        connect_module = types.ModuleType("tovrin_cli.kanban_db_connect")
        connect_module.connect = lambda board=None: ("from connect module", board)
        sys.modules["tovrin_cli"] = types.ModuleType("tovrin_cli")
        sys.modules["tovrin_cli.kanban_db_connect"] = connect_module
        contract = self.bridge.check_private_contract()
        self.assertEqual(self.bridge.native_connect()(board="b"), ("from connect module", "b"))
        self.assertEqual(list(contract), ["boundary", "version_assumptions", "required_public_api",
                                          "required_private_helpers", "canonical_lifecycle_fields", "failure_modes",
                                          "private_api_drift_checked"])
        self.assertEqual(contract["required_public_api"], self.bridge.REQUIRED_PUBLIC_API)
        self.assertIs(contract["private_api_drift_checked"], True)

        connect_module.connect = "not callable"
        with self.assertRaises(self.bridge.BridgeRefusal) as refused:
            self.bridge.check_private_contract()
        self.assertTrue(str(refused.exception).endswith("missing public=['connect'], private=[]"))


class Boards(ScriptCase):
    def test_resolution_table(self):
        cases = [
            # board, allow_create -> result or refusal text, module calls after the contract check
            (None, False, None, []),
            ("", False, None, []),
            (" Default ", False, "default", [("normalize", " Default ")]),
            ("OPS", False, "ops", [("normalize", "OPS"), ("exists", "ops")]),
            ("x", False, "board 'x' does not exist", [("normalize", "x"), ("exists", "x")]),
            ("x", True, "x", [("normalize", "x"), ("exists", "x"), ("create_board", "x", {})]),
            ("  ", False, "", [("normalize", "  ")]),
        ]
        for board, allow_create, want, calls in cases:
            with self.subTest(board=board, allow_create=allow_create):
                self.bridge.kanban_db = module = fake_module(self.bridge)
                try:
                    got = self.bridge.resolve_board(board, allow_create=allow_create)
                except self.bridge.BridgeRefusal as refused:
                    self.assertEqual(refused.code, "bad_request")
                    got = str(refused)
                self.assertEqual(got, want)
                self.assertEqual(module.calls, calls)


class Dispatch(ScriptCase):
    def run_dispatch(self, request, handler=None, phase=None):
        self.bridge.kanban_db = module = fake_module(self.bridge)
        if handler is not None:
            self.bridge.OPS["probe"] = (phase or self.bridge.CONNECTION, handler)
        try:
            return self.answer_of(self.bridge.dispatch, request), module
        except Exception as exc:  # noqa: BLE001 - main() answers these; the test reads them
            return exc, module

    def test_every_ending_closes_the_connection_once(self):
        def raise_with_code(request, board, conn):
            error = KeyError("gone")
            error.code = "not_found"
            raise error

        def closes_early(request, board, conn):
            conn.close()
            return "closed"

        def refuse(request, board, conn):
            raise self.bridge.BridgeRefusal("no", "invalid_transition")

        cases = [
            ("answer", lambda request, board, conn: board, {"ok": True, "value": "ops"}),
            ("refusal", refuse, ("BridgeRefusal", "invalid_transition")),
            ("exception with a code", raise_with_code, ("KeyError", "not_found")),
            ("plain exception", lambda request, board, conn: 1 / 0, ("ZeroDivisionError", "error")),
            ("closed by the op", closes_early, {"ok": True, "value": "closed"}),
        ]
        for name, handler, want in cases:
            with self.subTest(name):
                got, module = self.run_dispatch({"op": "probe", "board": "ops"}, handler)
                if isinstance(got, Exception):
                    got = (type(got).__name__, self.bridge._code_of(got))
                self.assertEqual(got, want)
                self.assertEqual([c.closes for c in module.connections], [2 if name == "closed by the op" else 1])

    def test_order_of_the_frame(self):
        seen = []
        got, module = self.run_dispatch({"op": "probe", "board": "nope"},
                                        lambda request, board: seen.append(board), self.bridge.NO_CONNECTION)
        self.assertEqual(str(got), "board 'nope' does not exist")
        got, module = self.run_dispatch({"op": "probe", "board": "ops"},
                                        lambda request, board: board, self.bridge.NO_CONNECTION)
        self.assertEqual(got, {"ok": True, "value": "ops"})
        self.assertEqual(module.connections, [])
        for request, message in (({"board": "ops"}, "unknown op: None"), ({"op": ["x"]}, "unknown op: ['x']"),
                                 ({"op": "nothing", "board": ""}, "unknown op: nothing")):
            with self.subTest(request=request):
                got, module = self.run_dispatch(request)
                self.assertEqual((str(got), got.code), (message, "bad_request"))
                self.assertEqual([c.closes for c in module.connections], [1])
                self.assertIn(("init_db", request.get("board") or None), module.calls)

    def test_create_makes_a_missing_board_unless_the_caller_forbids_it(self):
        cases = [({"op": "create", "board": "new"}, True), ({"op": "create", "board": "new", "allow_create_board": True}, True),
                 ({"op": "create", "board": "new", "allow_create_board": False}, False),
                 ({"op": "update", "board": "new"}, False)]
        for request, created in cases:
            with self.subTest(request=request):
                got, module = self.run_dispatch(request)
                made = [c for c in module.calls if c[0] == "create_board"]
                self.assertEqual(bool(made), created)
                if not created:
                    self.assertEqual(str(got), "board 'new' does not exist")


class Records(unittest.TestCase):
    def setUp(self):
        self.bridge = load_script()

    def test_run_dict_falls_back_to_the_metadata(self):
        meta = {"exit_kind": "crash", "exit_code": 9}
        cases = [
            ("no own values", Record(metadata=meta), ("crash", 9)),
            ("own values win", Record(exit_kind="timeout", exit_code=2, metadata=meta), ("timeout", 2)),
            ("own exit code 0 wins", Record(exit_code=0, metadata=meta), ("crash", 0)),
            ("empty own kind", Record(exit_kind="", exit_code=None, metadata=meta), ("crash", 9)),
            ("metadata not an object", Record(metadata='{"exit_code": 9}'), (None, None)),
            ("no metadata", Record(), (None, None)),
        ]
        for name, run, want in cases:
            with self.subTest(name):
                got = self.bridge.run_dict(run)
                self.assertEqual((got["exit_kind"], got["exit_code"]), want)
                self.assertEqual(list(got), list(self.bridge.RUN_KEYS))
                self.assertEqual(got["metadata"], getattr(run, "metadata", None))

    def test_event_and_comment_dicts(self):
        event = self.bridge.event_dict(Record(id=1, task_id="t", kind="created", payload={"a": 1}, created_at=5,
                                              extra="ignored"))
        self.assertEqual(list(event.items()), [("id", 1), ("task_id", "t"), ("kind", "created"),
                                               ("payload", {"a": 1}), ("created_at", 5), ("run_id", None)])
        comment = self.bridge.comment_dict(Record(id=2, task_id="t", body="hi"))
        self.assertEqual(list(comment.items()), [("id", 2), ("task_id", "t"), ("author", None), ("body", "hi"),
                                                 ("created_at", None)])


if __name__ == "__main__":
    unittest.main()
