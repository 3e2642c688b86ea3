"""The chat child read with the service's own rules: ids, console cleaning, records, approval and voice sockets."""
import json
import os
import re
import socket
import sqlite3
import subprocess
import time

from .helpers import FakeHomeCase

NATIVE_ID = re.compile(r"^[0-9]{8}_[0-9]{6}_[0-9A-Fa-f]{6,32}$")
DECISION = (b'{"approval_id":"ap-1","choice":"deny","profile":"alpha","protocol":"tovrin.approval.v1",'
            b'"run":"r1","session":"s1","type":"approval.decision","version":1}\n')

# The statements the service reads the agent's state.db with, verbatim.
LAUNCH_MARK = "SELECT COALESCE(MAX(id), 0) FROM messages"
ROUTE = "SELECT model, billing_provider FROM sessions WHERE id = ?1"
NEW_ROWS = ("SELECT id, role, content, tool_calls, tool_name, reasoning, reasoning_content\n"
            "             FROM messages\n"
            "             WHERE session_id = ?1 AND id > ?2\n"
            "             ORDER BY id ASC LIMIT ?3")
SESSION_ROWS = ("SELECT role,\n content,\n reasoning,\n reasoning_content,\n reasoning_details,\n"
                " codex_reasoning_items,\n tool_calls,\n tool_name\n FROM messages\n WHERE session_id = ?1\n"
                " AND COALESCE(timestamp, 0) >= ?2\n AND COALESCE(active, 1) != 0\n"
                " ORDER BY COALESCE(timestamp, 0) ASC, id ASC")


def read(path):
    with open(path) as f:
        return f.read()


def is_native_session_id(text):
    return NATIVE_ID.match(text.strip()) is not None


def clean_console(output):
    """The service's console cleaning, as far as it decides which lines are the answer."""
    kept, in_query, in_answer, in_tool = [], False, False, False
    for r in output.split("\n"):
        r = r[:-1] if r.endswith("\r") else r
        t = r.strip()
        if not t:
            if not in_tool and not (in_query and not in_answer):
                kept.append("")
            continue
        if t.startswith("Query:"):
            in_query, in_answer, in_tool = True, False, False
            continue
        s = t.lstrip("\a").strip()
        if not s or s.startswith(("Resume this session with:", "tovrin --resume", "Duration:", "Messages:")):
            continue
        if t.startswith(("session_id:", "Session:")):
            continue
        indented = r.startswith("    ") or r.startswith("\t")
        if in_query and not in_answer:
            if indented:
                kept.append(r[4:] if r.startswith("    ") else r[1:])
                in_answer, in_tool = True, False
            continue
        if in_query and in_answer and indented:
            kept.append(r[4:] if r.startswith("    ") else r[1:])
            continue
        if ("\u2500" * 4 in r or r.startswith(("\u256d", "\u2570", "\u250a", "\u2502", "\u251c", "\u2514", "\u250c"))
                or t.startswith(("Tools:", "Model:", "Provider:", "Source:", "Working Directory:", "Tovrin"))):
            continue  # console decoration
        kept.append(r)
    return "\n".join(kept).strip()


class ChatCase(FakeHomeCase):
    def setUp(self):
        super().setUp()
        self.sid_file = os.path.join(self.tmp, "binding.session-id")
        self.alpha = self.paths["profiles"]["alpha"]
        self.chat_env = dict(self.env, HOME=self.paths["home"], TOVRIN_HOME=self.alpha, TOVRIN_PROFILE="alpha",
                             TOVRIN_SESSION_ID_FILE=self.sid_file)

    def chat(self, text, *extra, env=None, pass_fds=(), timeout=20, **kwargs):
        argv = [self.paths["tovrin"], "--profile", "alpha", "chat", "-q", text, "-Q", *extra, "--source", "ombrel"]
        return subprocess.run(argv, env=env or self.chat_env, capture_output=True, timeout=timeout,
                              pass_fds=pass_fds, **kwargs)

    def with_socket(self, fd_number, env_extra, text):
        """Runs the child with one end of a socket pair at `fd_number`; returns (process, our end)."""
        ours, theirs = socket.socketpair()
        os.dup2(theirs.fileno(), fd_number)
        theirs.close()
        try:
            proc = subprocess.Popen([self.paths["tovrin"], "--profile", "alpha", "chat", "-q", text, "-Q",
                                     "--source", "ombrel"], env=dict(self.chat_env, **env_extra),
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, pass_fds=(fd_number,))
        finally:
            os.close(fd_number)
        self.procs.append(proc)
        self.addCleanup(ours.close)
        return proc, ours


class AnswerTest(ChatCase):
    def test_default_answer_reports_through_every_record(self):
        result = self.chat("hello [[fake:answer]] there")
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.sid_file, "rb") as f:
            sid = f.read().decode()
        self.assertFalse(sid.endswith("\n"))
        self.assertTrue(is_native_session_id(sid), sid)
        stdout = result.stdout.decode()
        self.assertEqual(clean_console(stdout),
                         "The stand-in answered your message.\nThis is the second line of the answer.")
        self.assertIn("session_id: %s\n" % sid, stdout)

        db = sqlite3.connect(os.path.join(self.alpha, "state.db"))
        self.addCleanup(db.close)
        self.assertEqual(db.execute(LAUNCH_MARK).fetchone()[0], 4)
        self.assertEqual(db.execute(ROUTE, (sid,)).fetchone(), ("fake-model", "fake"))
        rows = db.execute(NEW_ROWS, (sid, 0, 10)).fetchall()
        self.assertEqual([r[1] for r in rows], ["user", "assistant", "tool", "assistant"])
        self.assertEqual(rows[0][2], "hello  there")  # the marker never reaches the records
        self.assertEqual(json.loads(rows[1][3])[0]["function"]["name"], "terminal")
        self.assertEqual(rows[2][4], "terminal")
        session_rows = db.execute(SESSION_ROWS, (sid, 0)).fetchall()
        self.assertEqual(session_rows[-1][:2], ("assistant", "The stand-in answered your message.\n"
                                                             "This is the second line of the answer."))

        with open(os.path.join(self.alpha, "sessions", sid + ".json")) as f:
            transcript = json.load(f)
        self.assertEqual(transcript["session_id"], sid)
        self.assertEqual([m["role"] for m in transcript["messages"]], ["user", "assistant", "tool", "assistant"])

        with open(os.path.join(self.alpha, "logs", "agent.log")) as f:
            log = f.read().splitlines()
        self.assertTrue(all("[%s]" % sid in line for line in log))
        for marker in ("agent.turn_context: conversation turn:", "API call #1:", "API call failed",
                       "Retrying API call", "tool_executor: terminal completed (", " returned error (", "Fallback"):
            self.assertTrue(any(marker in line for line in log), marker)

        call = self.calls("chat", "call")[0]
        self.assertEqual(call["details"]["scenario"], "answer")
        self.assertEqual(call["env"]["TOVRIN_SESSION_ID_FILE"], self.sid_file)
        self.assertIn("pgid", call)
        self.assertEqual([fd["fd"] for fd in call["fds"]], [0, 1, 2])

    def test_line_flood_is_paced_and_ends_with_the_answer(self):
        for plain, form in ((False, "\u26a0 console line %d of the stand-in's flood"),
                            (True, "console line %d of the stand-in's flood")):
            began = time.monotonic()
            result = self.chat("go [[fake:lines=4000]] [[fake:seconds=0.5]]" + (" [[fake:plain]]" if plain else ""))
            took = time.monotonic() - began
            self.assertEqual(result.returncode, 0, result.stderr)
            lines = result.stdout.decode().split("\n")
            self.assertEqual(lines[:2000], [form % i for i in range(2000)])
            self.assertNotIn(form % 2000, lines)
            self.assertGreaterEqual(took, 0.45)
            self.assertIn("The stand-in answered your message.", clean_console(result.stdout.decode()))

    def test_generated_ids_follow_the_native_rule(self):
        from tovrin_fake import chat
        for _ in range(20):
            self.assertTrue(is_native_session_id(chat.new_session_id()))

    def test_resume_keeps_the_id_and_resume_nothing_leaves_the_transcript(self):
        first = self.chat("one")
        sid = read(self.sid_file)
        transcript = os.path.join(self.alpha, "sessions", sid + ".json")
        old = os.stat(transcript).st_mtime_ns
        time.sleep(0.05)
        self.assertEqual(self.chat("two [[fake:resume_nothing]]", "--resume", sid).returncode, 0)
        self.assertEqual(read(self.sid_file), sid)
        self.assertEqual(os.stat(transcript).st_mtime_ns, old)
        self.assertEqual(first.returncode, 0)
        self.assertEqual(self.chat("three", "--resume", sid).returncode, 0)
        with open(transcript) as f:
            self.assertEqual(len(json.load(f)["messages"]), 8)
        # An empty --resume counts as none: a fresh id.
        self.chat("four", "--resume", "")
        self.assertNotEqual(read(self.sid_file), sid)

    def test_scenarios_by_rule_and_exit_codes(self):
        self.rules({"id": "c1", "surface": "chat", "match": {"text_contains": "please fail"},
                    "do": {"scenario": "exit", "arg": "3"}})
        self.assertEqual(self.chat("please fail now").returncode, 3)
        self.assertEqual(self.chat("[[fake:exit=7]]").returncode, 7)
        self.assertEqual(self.chat("[[fake:signal=KILL]]").returncode, -9)
        self.rules(lifetime=1)
        started = time.monotonic()
        self.assertEqual(self.chat("[[fake:hang=silent]]").returncode, -14)  # SIGALRM at the cap
        self.assertLess(time.monotonic() - started, 5)

    def test_steps_play_in_order_held_at_their_gates(self):
        gate = os.path.join(self.tmp, "gate")
        self.rules({"id": "s1", "surface": "chat", "do": {
            "scenario": "steps", "answer": "Stepped.",
            "steps": [{"tool": "Read_File"}, {"wait_file": gate}, {"tool_done": "web_search"}, {"model": True},
                      {"tool_error": "image_generate"}, {"sleep": 0.01}]}})
        proc = subprocess.Popen([self.paths["tovrin"], "--profile", "alpha", "chat", "-q", "go", "-Q",
                                 "--source", "ombrel"], env=self.chat_env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        self.procs.append(proc)
        deadline = time.monotonic() + 20
        while not [c for c in self.calls("chat", "event") if c["details"].get("step") == "step"] \
                and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertIsNone(proc.poll())  # held at the gate
        open(gate, "w").close()
        out, err = proc.communicate(timeout=20)
        self.assertEqual(proc.returncode, 0, err)
        sid = read(self.sid_file)
        stdout = out.decode()
        self.assertIn("Tool: Read_File(path=a.txt)\n", stdout)
        self.assertNotIn("$ ls -la", stdout)
        self.assertIn("\n    Stepped.\n", stdout)
        with open(os.path.join(self.alpha, "logs", "agent.log")) as f:
            log = f.read().splitlines()
        self.assertEqual(len(log), 3)
        self.assertTrue(all("[%s]" % sid in line for line in log))
        self.assertIn("tool_executor: web_search completed (", log[0])
        self.assertIn("agent.turn_context: conversation turn:", log[1])
        self.assertIn("tool_executor: image_generate returned error (", log[2])
        db = sqlite3.connect(os.path.join(self.alpha, "state.db"))
        self.addCleanup(db.close)
        self.assertEqual([r[1] for r in db.execute(NEW_ROWS, (sid, 0, 10)).fetchall()], ["user", "assistant"])

        self.rules({"id": "s2", "surface": "chat", "do": {"scenario": "steps", "exit_code": 3, "stderr": "boom",
                                                          "steps": [{"tool": "terminal"}]}})
        failed = self.chat("again")
        self.assertEqual(failed.returncode, 3)
        self.assertEqual(failed.stderr.decode(), "boom")
        self.assertEqual(failed.stdout.decode(), "Tool: terminal(path=a.txt)\n")  # no answer

    def test_placeholder_route_failure_and_echo_env(self):
        result = self.chat("[[fake:route_failure]]")
        self.assertEqual(result.returncode, 0)
        self.assertIn("Your request was not processed. Send it again if you still want me to carry it out.",
                      clean_console(result.stdout.decode()))
        log = read(os.path.join(self.alpha, "logs", "agent.log"))
        self.assertIn("summary=HTTP 404:", log)
        self.assertIn("provider=other-provider", log)
        echoed = json.loads(clean_console(self.chat("[[fake:echo_env]]").stdout.decode()))
        self.assertEqual(echoed["env"]["TOVRIN_PROFILE"], "alpha")


class BridgeTest(ChatCase):
    PLUGIN = (
        "import json, os\n"
        "FILE = os.environ.pop('OMBREL_REASONING_EVENT_FILE', '')\n"
        "RUN = os.environ.pop('OMBREL_REASONING_RUN_ID', '')\n"
        "def register(ctx):\n"
        "    def delta(**kw):\n"
        "        if kw.get('kind') == 'reasoning' and FILE:\n"
        "            line = json.dumps({'protocol': 'tovrin.reasoning.v1', 'run_id': RUN, 'kind': 'reasoning',\n"
        "                               'delta': kw['delta']}, separators=(',', ':')) + '\\n'\n"
        "            with open(FILE, 'a') as f: f.write(line)\n"
        "    ctx.register_hook('on_stream_delta', delta)\n"
        "    if ctx.config.get('quick_conversations') is True:\n"
        "        ctx.register_middleware('llm_request', lambda **kw: {'request': kw['request'], 'source': 'ombrel'})\n")

    def test_bridge_run_loads_the_plugin_and_reasoning_lines_arrive(self):
        bridge = os.path.join(self.tmp, "bridge")
        os.makedirs(os.path.join(bridge, "plugins", "ombrel-stream-bridge"))
        for sub in ("logs", "sessions"):
            os.symlink(os.path.join(self.alpha, sub), os.path.join(bridge, sub))
        os.symlink(os.path.join(self.alpha, "state.db"), os.path.join(bridge, "state.db"))
        with open(os.path.join(bridge, "config.yaml"), "w") as f:
            json.dump({"plugins": {"enabled": ["ombrel-stream-bridge"], "entries": {
                "ombrel-stream-bridge": {"settings": {"quick_conversations": True}}}}}, f)
        with open(os.path.join(bridge, "plugins", "ombrel-stream-bridge", "__init__.py"), "w") as f:
            f.write(self.PLUGIN)
        events = os.path.join(self.tmp, "reasoning.jsonl")
        env = dict(self.chat_env, TOVRIN_HOME=bridge, OMBREL_REASONING_EVENT_FILE=events,
                   OMBREL_REASONING_RUN_ID="run-7")
        argv = [self.paths["tovrin"], "chat", "-q", "hi", "-Q", "--source", "ombrel"]
        result = subprocess.run(argv, env=env, capture_output=True, timeout=20)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(events) as f:
            line = json.loads(f.readline())
        self.assertEqual((line["run_id"], line["kind"]), ("run-7", "reasoning"))
        outcome = [c for c in self.calls("chat", "event") if c["details"]["step"] == "bridge"][0]["details"]
        self.assertEqual(outcome["middleware"]["result"][0]["source"], "ombrel")
        self.assertTrue(os.listdir(os.path.join(self.alpha, "sessions")))

    def test_reasoning_lines_written_by_the_child(self):
        events = os.path.join(self.tmp, "reasoning.jsonl")
        env = dict(self.chat_env, OMBREL_REASONING_EVENT_FILE=events, OMBREL_REASONING_RUN_ID="run-7")
        for variant, check in (("other_run", lambda l: l["run_id"] == "another-run"),
                               ("wrong_protocol", lambda l: l["protocol"] != "tovrin.reasoning.v1"),
                               ("long", lambda l: len(l["delta"]) == 5000),
                               ("split", lambda l: l["run_id"] == "run-7")):
            if os.path.exists(events):
                os.unlink(events)
            self.assertEqual(self.chat("[[fake:reasoning=%s]] [[fake:pause=0.05]]" % variant, env=env).returncode, 0)
            with open(events) as f:
                self.assertTrue(check(json.loads(f.read())), variant)


class ApprovalTest(ChatCase):
    ENV = {"TOVRIN_APPROVAL_IPC_FD": "198", "TOVRIN_APPROVAL_IPC_PROFILE": "alpha",
           "TOVRIN_APPROVAL_IPC_SESSION": "s1", "TOVRIN_APPROVAL_IPC_RUN": "r1"}

    def test_decision_line_is_logged_byte_for_byte(self):
        proc, ours = self.with_socket(198, self.ENV, "[[fake:tool_approval]] [[fake:deny_exit=4]]")
        frame = json.loads(ours.makefile("rb").readline())
        self.assertEqual((frame["approval_id"], frame["label"], frame["profile"], frame["run"]),
                         ("ap-1", "Run shell command", "alpha", "r1"))
        self.assertEqual(list(frame)[:3], ["protocol", "version", "type"])
        ours.sendall(DECISION)
        out, _ = proc.communicate(timeout=20)
        self.assertEqual(proc.returncode, 4)
        self.assertIn(b"approval:deny\n", out)
        logged = [c["details"] for c in self.calls("approval") if "decision_b64" in c["details"]]
        import base64
        self.assertEqual(base64.b64decode(logged[0]["decision_b64"]), DECISION)

    def test_frame_modes_have_the_size_and_shape_they_claim(self):
        from tovrin_fake import approval_child

        class Run:
            do = {}
        os.environ.update(self.ENV)
        try:
            frames = {mode: approval_child.frame(Run, mode, 1) for mode in approval_child.MODES}
        finally:
            for key in self.ENV:
                os.environ.pop(key)
        self.assertEqual(len(frames["frame_65536"]), 65536)
        self.assertEqual(len(frames["frame_65537"]), 65537)
        self.assertEqual(frames["empty_line"], b"\n")
        self.assertFalse(frames["no_newline"].endswith(b"\n"))
        parsed = {m: json.loads(f) for m, f in frames.items() if m not in ("empty_line", "trailing_text")}
        self.assertEqual(parsed["ok"]["expires_at"] - parsed["ok"]["created_at"], 600)
        self.assertEqual(parsed["expiry_3600_5"]["expires_at"] - parsed["expiry_3600_5"]["created_at"], 3600.5)
        self.assertEqual(parsed["expiry_equal"]["expires_at"], parsed["expiry_equal"]["created_at"])
        self.assertEqual(len(parsed["label_513"]["label"]), 513)
        self.assertIn("\u0000", parsed["label_nul"]["label"])
        self.assertEqual(parsed["choices_one"]["choices"], ["approve"])
        self.assertIsInstance(parsed["version_1_0"]["version"], float)
        self.assertEqual(parsed["other_run"]["run"], "r1-other")
        Run.do = {"expires_in": "5"}
        ahead = json.loads(approval_child.frame(Run, "ok", 1))
        self.assertEqual(ahead["expires_at"] - ahead["created_at"], 5)
        fixed = json.loads(approval_child.frame(Run, "expiry_3600", 1))
        self.assertEqual(fixed["expires_at"] - fixed["created_at"], 3600)

    def test_many_approvals_then_the_answer(self):
        proc, ours = self.with_socket(198, self.ENV, "[[fake:tool_approval]] [[fake:count=2]]")
        reader = ours.makefile("rb")
        for n in (1, 2):
            self.assertEqual(json.loads(reader.readline())["approval_id"], "ap-%d" % n)
            ours.sendall(DECISION.replace(b'"deny"', b'"approve"'))
        out, _ = proc.communicate(timeout=20)
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(out.count(b"approval:approve\n"), 2)


class VoiceTest(ChatCase):
    def test_voice_requests_raw_and_pipelined(self):
        env = {"OMBREL_VOICE_FD": "197"}
        for mode, count in (("ok", 1), ("pipelined", 2), ("split", 1), ("long_request_id", 1)):
            proc, ours = self.with_socket(197, env, "[[fake:voice_tool=%s]] [[fake:pause=0.05]]" % mode)
            reader = ours.makefile("rb")
            for _ in range(count):
                request = json.loads(reader.readline())
                ours.sendall(json.dumps({"ok": True, "request_id": request["request_id"], "value": []}).encode()
                             + b"\n")
            out, _ = proc.communicate(timeout=20)
            self.assertEqual(proc.returncode, 0, mode)
            self.assertEqual(out.count(b"voice:{"), count, mode)
            if mode == "long_request_id":
                self.assertEqual(len(request["request_id"]), 129)


    def test_request_variants_carry_what_they_claim(self):
        env = {"OMBREL_VOICE_FD": "197"}
        checks = {"extra_key": lambda r, raw: r["unexpected"] is True,
                  "offset_neg": lambda r, raw: r["offset"] == -1,
                  "offset_null": lambda r, raw: r["offset"] is None and "offset" in r,
                  "oversize": lambda r, raw: len(raw) > 65536}
        for mode, check in checks.items():
            proc, ours = self.with_socket(197, env, "[[fake:voice_tool=%s]]" % mode)
            raw = ours.makefile("rb").readline()
            request = json.loads(raw)
            self.assertTrue(check(request, raw), mode)
            ours.sendall(json.dumps({"ok": False, "request_id": request["request_id"], "error": "x"}).encode() + b"\n")
            self.assertEqual(proc.wait(timeout=20), 0, mode)
            proc.stdout.close()
            proc.stderr.close()

    def test_plugin_mode_goes_through_the_bridge_plugins_tool(self):
        plugin = os.path.join(self.alpha, "plugins", "ombrel-stream-bridge")
        os.makedirs(plugin)
        with open(os.path.join(plugin, "__init__.py"), "w") as f:
            f.write("import json, os, socket\n"
                    "FD = int(os.environ.pop('OMBREL_VOICE_FD', '-1'))\n"
                    "SOCK = socket.socket(fileno=FD) if FD >= 3 else None\n"
                    "def register(ctx):\n"
                    "    def handler(args, session_id=None, tool_call_id=None, **kw):\n"
                    "        SOCK.sendall(json.dumps(dict(args, request_id=tool_call_id)).encode() + b'\\n')\n"
                    "        return json.loads(SOCK.makefile('rb').readline())\n"
                    "    if SOCK is not None:\n"
                    "        ctx.register_tool(name='ombrel_sessions', toolset='ombrel_voice', schema={}, handler=handler)\n")
        with open(os.path.join(self.alpha, "config.yaml"), "w") as f:
            f.write("plugins:\n  enabled: [ombrel-stream-bridge]\n")
        proc, ours = self.with_socket(197, {"OMBREL_VOICE_FD": "197"}, "[[fake:voice_tool=plugin]]")
        request = json.loads(ours.makefile("rb").readline())
        self.assertEqual(request, {"op": "list", "request_id": "call_voice_1"})
        ours.sendall(b'{"ok":true,"request_id":"call_voice_1","value":[]}\n')
        out, _ = proc.communicate(timeout=20)
        self.assertIn(b'voice:{"ok": true, "request_id": "call_voice_1", "value": []}', out)


class HostTest(ChatCase):
    def df(self, folder):
        return subprocess.run(["df", "-Pk", folder], env=self.env, capture_output=True, timeout=10)

    def test_df_prints_the_portable_form_and_its_modes(self):
        result = self.df(self.tmp)
        lines = result.stdout.decode().splitlines()
        self.assertTrue(lines[0].startswith("Filesystem"))
        self.assertEqual(lines[1].split()[3], "10000000")
        self.rules({"id": "d1", "surface": "host", "match": {"dir": self.tmp}, "do": {"available_kib": 42}},
                   {"id": "d2", "surface": "host", "match": {"dir": "/header"}, "do": {"mode": "header_only"}},
                   {"id": "d3", "surface": "host", "match": {"dir": "/fail"}, "do": {"exit": 1}})
        self.assertEqual(self.df(self.tmp).stdout.decode().splitlines()[1].split()[3], "42")
        self.assertEqual(len(self.df("/header").stdout.decode().splitlines()), 1)
        self.assertEqual(self.df("/fail").returncode, 1)


class CatalogModulesTest(ChatCase):
    SCRIPT = (
        "import json\n"
        "from tovrin_cli.inventory import build_models_payload, load_picker_context\n"
        "from agent.model_metadata import fetch_codex_catalog_entries\n"
        "from tovrin_cli.codex_models import _ranked_slugs\n"
        "from tovrin_cli.auth_constants import DEFAULT_CODEX_BASE_URL\n"
        "import httpx\n"
        "payload = build_models_payload(load_picker_context(), include_unconfigured=True, picker_hints=True,\n"
        "                               canonical_order=True)\n"
        "statuses = []\n"
        "def fetch(url):\n"
        "    r = httpx.get(url, headers={'Authorization': 'Bearer dummy'}, timeout=8)\n"
        "    statuses.append(r.status_code)\n"
        "    return r\n"
        "names = []\n"
        "for attempt in range(2):\n"
        "    try:\n"
        "        names = _ranked_slugs(fetch_codex_catalog_entries(fetch))\n"
        "        break\n"
        "    except Exception:\n"
        "        pass\n"
        "try:\n"
        "    httpx.get('http://example.com/')\n"
        "    far = 'reached'\n"
        "except httpx.ConnectError:\n"
        "    far = 'refused'\n"
        "print(json.dumps({'providers': [p['slug'] for p in payload['providers']], 'names': names,\n"
        "                  'statuses': statuses, 'far': far}))\n")

    def test_catalogue_modules_fetch_through_loopback_with_scripted_statuses(self):
        proc, info = self.start_server("local")
        env = dict(self.env, TOVRIN_PROFILE="alpha", TOVRIN_FAKE_CODEX_BASE_URL=info["url"] + "/codex")
        self.rules({"id": "codex", "surface": "module", "match": {"function": "build_models_payload",
                                                                  "profile": "alpha"}, "do": {"variant": "codex"}},
                   {"id": "401", "surface": "http", "match": {"path": "/codex/models"}, "times": 1,
                    "do": {"status": 401, "body_json": {"detail": "expired"}}})
        python = self.paths["python"][0]
        result = subprocess.run([python, "-c", self.SCRIPT], env=env, capture_output=True, timeout=20)
        self.assertEqual(result.returncode, 0, result.stderr)
        value = json.loads(result.stdout)
        self.assertEqual(value["statuses"], [401, 200])
        self.assertEqual(value["names"], ["gpt-5.1-codex", "gpt-5.1"])
        self.assertEqual(value["far"], "refused")
        self.assertEqual(value["providers"], ["fake", "openai-codex", "openrouter"])

    def test_vision_lookup_is_scriptable(self):
        script = ("from tovrin_cli.config import load_config\nfrom agent.image_routing import _lookup_supports_vision\n"
                  "print('yes' if _lookup_supports_vision('p', 'm', load_config()) is True else 'no')\n")
        python = self.paths["python"][0]
        self.assertEqual(subprocess.run([python, "-c", script], env=self.env, capture_output=True,
                                        timeout=20).stdout, b"yes\n")
        self.rules({"id": "v", "surface": "module", "match": {"function": "_lookup_supports_vision"},
                    "do": {"return": 1}})
        self.assertEqual(subprocess.run([python, "-c", script], env=self.env, capture_output=True,
                                        timeout=20).stdout, b"no\n")


class SchemaTest(ChatCase):
    """The child writes into whatever layout the profile's state.db has, and survives one it cannot write."""

    def build_alpha(self, state_db):
        from tovrin_fake import fixture
        import shutil
        shutil.rmtree(self.alpha)
        fixture.write_profile(self.alpha, {"state_db": state_db})

    def test_rows_land_in_each_layout(self):
        cases = [("full", "SELECT COUNT(*) FROM messages WHERE session_id = ?", 4),
                 ("legacy_session_id_only", "SELECT COUNT(*) FROM sessions WHERE session_id = ?", 1),
                 ("upper_case_columns", "SELECT COUNT(*) FROM sessions WHERE ID = ?", 1),
                 ("no_sessions_table", "SELECT COUNT(*) FROM messages WHERE session_id = ?", 4)]
        for preset, query, want in cases:
            self.build_alpha({"preset": preset})
            self.assertEqual(self.chat("hello").returncode, 0, preset)
            db = sqlite3.connect(os.path.join(self.alpha, "state.db"))
            try:
                self.assertEqual(db.execute(query, (read(self.sid_file),)).fetchone()[0], want, preset)
            finally:
                db.close()

    def test_an_unwritable_database_is_logged_and_the_answer_still_comes(self):
        for preset in ("corrupt", "directory"):
            self.build_alpha({"preset": preset})
            result = self.chat("hello")
            self.assertEqual(result.returncode, 0, preset)
            self.assertIn(b"The stand-in answered", result.stdout)
            errors = [c for c in self.calls("chat", "event") if c["details"]["step"] == "state_db"
                      and "error" in c["details"]]
            self.assertTrue(errors, preset)
