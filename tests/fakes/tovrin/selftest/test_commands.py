"""`tovrin` output read with Ombrel's own parsing rules, the profile API, serve and the plugin host."""
import json
import os
import re
import subprocess
import time

from .helpers import FAKES, PY, FakeHomeCase, http
from tovrin_fake import control

PROFILE_ID = re.compile(r"^[a-z0-9][a-z0-9_-]{0,63}$")


def parse_profile_list(output):
    """Ombrel's reading of `tovrin profile list`."""
    names = []
    for line in output.splitlines():
        word = line.strip().lstrip("\u25c6").strip().split(" ")[0].strip().lower()
        if PROFILE_ID.match(word) and word != "profile":
            names.append(word)
    return sorted(set(names))


def parse_gateway_list(output):
    """Ombrel's reading of `tovrin gateway list`: (name, running, current, pid)."""
    rows = []
    for line in output.split("\n"):
        line = line.strip()
        if len(line.encode()) < 3 or line[0] not in "\u2713\u2717":
            continue
        running = line[0] == "\u2713"
        rest = line.lstrip("\u2713").lstrip("\u2717").strip()
        name_part, _, detail = rest.partition("\u2014")
        name_part, detail = name_part.strip(), detail.strip()
        pid = int(detail[4:]) if detail.startswith("PID ") and detail[4:].strip().isdigit() else None
        rows.append((name_part.replace("(current)", "").strip(), running, "(current)" in name_part, pid))
    return rows


class CommandTest(FakeHomeCase):
    spec = {"profiles": {"gamma": {"gateway": {"running": True, "pid": 4242}}}}

    def test_profile_list_and_gateway_list_parse_by_ombrels_rules(self):
        listing = self.run_tovrin("profile", "list")
        self.assertEqual(listing.returncode, 0)
        self.assertTrue(listing.stdout.decode().startswith("Profile"))
        self.assertIn("\u25c6 default", listing.stdout.decode())
        self.assertEqual(parse_profile_list(listing.stdout.decode()), ["alpha", "beta", "default", "gamma"])
        gateways = self.run_tovrin("--profile", "alpha", "gateway", "list")
        self.assertEqual(parse_gateway_list(gateways.stdout.decode()),
                         [("default", False, False, None), ("alpha", False, True, None),
                          ("beta", False, False, None), ("gamma", True, False, 4242)])
        env = dict(self.env, TOVRIN_PROFILE="beta")
        self.assertIn(("beta", False, True, None), parse_gateway_list(self.run_tovrin("gateway", "list", env=env)
                                                                       .stdout.decode()))

    def test_pairing_list_table(self):
        listing = self.run_tovrin("pairing", "list")
        self.assertEqual(listing.returncode, 0)
        lines = listing.stdout.decode().splitlines()
        self.assertEqual(len(lines), 3)
        self.assertTrue(lines[0].startswith("Platform"))
        self.assertIn("ops-desk", lines[2])

    def test_profile_create_delete_and_unknown_command(self):
        cases = [
            (("profile", "create", "delta", "--clone-from", "alpha"), 0),
            (("profile", "create", "delta"), 1),
            (("profile", "delete", "delta"), 1),
            (("profile", "delete", "delta", "--yes"), 0),
            (("profile", "delete", "default", "--yes"), 1),
            (("frobnicate",), 2),
        ]
        for args, code in cases:
            with self.subTest(args=args):
                self.assertEqual(self.run_tovrin(*args).returncode, code)
        self.assertFalse(os.path.exists(os.path.join(self.paths["tovrin_home"], "profiles", "delta")))
        self.assertEqual([c["code"] for c in self.calls("cli", "exiting")], [0, 1, 1, 0, 1, 2])

    def test_profile_api_answers_from_the_profile_directories_and_plays_faults(self):
        _, ready = self.start_server("local")
        port = ready["port"]
        status, _, body = http(port, "GET", "/api/profiles")
        rows = json.loads(body)["profiles"]
        self.assertEqual([(r["name"], r["is_default"]) for r in rows],
                         [("default", True), ("alpha", False), ("beta", False), ("gamma", False)])
        self.assertEqual(http(port, "POST", "/api/profiles", '{"name": "alpha", "clone_from": null}')[0], 409)
        self.assertEqual(http(port, "DELETE", "/api/profiles/default")[0], 400)
        self.rules({"id": "lie", "surface": "http", "match": {"path": "/api/profiles"},
                    "do": {"status": 200, "body": '{"profiles": []}', "content_length": 100}},
                   {"id": "chunk", "surface": "http", "match": {"path": "/api/status"},
                    "do": {"status": 200, "body": '{"gateway_running": true}', "chunked": 4}})
        _, headers, body = http(port, "GET", "/api/profiles")
        self.assertEqual((headers["Content-Length"], body), ("100", b'{"profiles": []}'))
        _, headers, body = http(port, "GET", "/api/status")
        self.assertEqual(headers["Transfer-Encoding"], "chunked")
        self.assertTrue(body.startswith(b'4\r\n{"ga') and body.endswith(b"0\r\n\r\n"))
        logged = self.calls("http")[-1]["details"]
        self.assertEqual((logged["method"], logged["path"]), ("GET", "/api/status"))


class ServeTest(FakeHomeCase):
    token = "dummy-token-0123"

    def test_default_service_turn(self):
        proc, port, _ = self.start_serve(self.token)
        ws = self.ws(port, self.token)
        ws.recv_json()  # gateway.ready
        ws.request(1, "session.resume", {"session_id": "unknown"})
        self.assertEqual(ws.recv_json()["error"]["code"], -32602)
        ws.request(2, "session.create", {"source": "ombrel"})
        created = ws.recv_json()["result"]
        ws.request(3, "prompt.submit", {"session_id": created["session_id"], "text": "hi [[fake:cr]]"})
        self.assertEqual(ws.recv_json(), {"jsonrpc": "2.0", "id": 3, "result": {"ok": True}})
        events = []
        while not events or events[-1]["type"] != "message.complete":
            events.append(ws.recv_json()["params"])
        self.assertEqual({e["session_id"] for e in events}, {created["session_id"]})
        self.assertEqual("".join(e["payload"]["text"] for e in events if e["type"] == "message.delta"), "Hello")
        self.assertIn("\r", events[-1]["payload"]["text"])
        # The answered session is one a later service process resumes.
        ws.request(4, "session.resume", {"session_id": created["stored_session_id"]})
        self.assertEqual(ws.recv_json()["result"]["stored_session_id"], created["stored_session_id"])
        ws.close()
        proc.terminate()
        proc.wait(timeout=5)

    def test_the_control_files_answer_replaces_hello(self):
        control.write_control(self.paths["control"], {"rules": [], "answer": "Demo answer"})
        proc, port, _ = self.start_serve(self.token)
        ws = self.ws(port, self.token)
        ws.recv_json()  # gateway.ready
        ws.request(1, "session.create", {"source": "ombrel"})
        created = ws.recv_json()["result"]
        ws.request(2, "prompt.submit", {"session_id": created["session_id"], "text": "hi"})
        self.assertEqual(ws.recv_json()["result"], {"ok": True})
        events = []
        while not events or events[-1]["type"] != "message.complete":
            events.append(ws.recv_json()["params"])
        self.assertEqual([e["payload"]["text"] for e in events if e["type"] == "message.delta"], ["Demo ", "answer"])
        self.assertEqual(events[-1]["payload"]["text"], "Demo answer")
        ws.close()
        proc.terminate()
        proc.wait(timeout=5)

    def test_ready_line_token_refusal_and_gateway_ready(self):
        proc, port, line = self.start_serve(self.token)
        self.assertEqual(line, "INFO backend: TOVRIN_BACKEND_READY port=%d\n" % port)
        self.assertEqual(self.ws(port, "wrong").status, 401)
        ws = self.ws(port, self.token)
        self.assertEqual(ws.status, 101)
        self.assertEqual(ws.recv_json()["params"]["type"], "gateway.ready")
        ws.request(1, "client.capabilities", {"server_requests": True})
        self.assertEqual(ws.recv_json(), {"jsonrpc": "2.0", "id": 1,
                                          "result": {"server_requests": True, "platform": "tovrin-fake"}})
        ws.request(2, "no.such.method", {"session_id": "s"})
        self.assertEqual(ws.recv_json()["error"], {"code": -32601, "message": "Method not found"})
        ws.close()
        proc.terminate()
        self.assertEqual(proc.wait(timeout=5), 0)
        self.assertEqual(self.calls(kind="exiting")[-1]["details"], {"signal": 15})

    def test_upgrade_faults(self):
        proc, port, _ = self.start_serve(self.token)
        cases = [({"status": 403}, "wrong", 403, None), ({"accept_anyway": True}, "wrong", 101, 1),
                 ({"close_after_upgrade": 4401}, self.token, 101, 8)]
        for do, token, status, first_opcode in cases:
            with self.subTest(do=do):
                self.rules({"id": "ws", "surface": "http", "match": {"path": "/api/ws"}, "do": do})
                ws = self.ws(port, token)
                self.assertEqual(ws.status, status)
                if first_opcode == 8:
                    self.assertEqual(ws.recv(), (8, (4401).to_bytes(2, "big")))
                elif first_opcode:
                    self.assertEqual(json.loads(ws.recv()[1])["params"]["type"], "gateway.ready")

    def test_ready_faults(self):
        # (rule, stream to read, first line expected there or None for silence, exit code or None)
        cases = [
            ({"ready": {"stream": "stderr"}}, "stderr", "INFO backend: TOVRIN_BACKEND_READY port=", None),
            ({"ready": {"omit": True}}, "stdout", None, None),
            ({"exit": 3}, "stdout", None, 3),
            ({"ready": {"noise_bytes": 4100}}, "stdout", "INFO backend: warming up", None),
            ({"ready": {"non_utf8_first": True}}, "stdout", "INFO backend: \ufffd", None),
            ({"ready": {"port": 1}}, "stdout", "INFO backend: TOVRIN_BACKEND_READY port=1\n", None),
        ]
        for do, stream, first_line, code in cases:
            with self.subTest(do=do):
                self.rules({"id": "serve", "surface": "cli", "match": {"command_prefix": ["serve"]}, "do": do})
                proc = self.start([self.paths["tovrin"], "serve", "--host", "127.0.0.1", "--port", "0"])
                if code is not None:
                    self.assertEqual(proc.wait(timeout=5), code)
                if first_line is None:
                    if code is None:
                        time.sleep(0.3)
                        self.assertIsNone(proc.poll())
                        proc.kill()
                    self.assertEqual(proc.stdout.read(), b"")
                    continue
                got = getattr(proc, stream).readline().decode("utf-8", "replace")
                self.assertTrue(got.startswith(first_line), got)
                proc.kill()
                if stream == "stderr":
                    self.assertEqual(proc.stdout.read(), b"")

    def test_reply_faults(self):
        proc, port, _ = self.start_serve(self.token)
        self.rules(
            {"id": "odd", "surface": "rpc", "match": {"method": "odd"},
             "do": {"error": {"code": 1.5, "message": 3}, "reply_id": "7"}},
            {"id": "twice", "surface": "rpc", "match": {"method": "twice"}, "do": {"result": 1, "twice": True}},
            # Long enough that "odd", sent after it, is answered first even on a busy machine.
            {"id": "late", "surface": "rpc", "match": {"method": "late"}, "do": {"result": "late", "delay": 1.5}},
            {"id": "never", "surface": "rpc", "match": {"method": "never"}, "do": {"never": True}},
            {"id": "push", "surface": "rpc_push", "match": {"after": "session.interrupt"},
             "do": {"frames": [{"text": "not json"}, {"binary_b64": "AAE="}, {"ping": "p"},
                               {"event": ["list", "params"]},
                               {"request": {"id": "ap-1", "method": "approval", "params": {"session_id": "s1"}}}]}},
            {"id": "hangup", "surface": "rpc", "match": {"method": "hangup"},
             "do": {"never": True, "close": {"frame": False}}},
        )
        ws = self.ws(port, self.token)
        ws.recv_json()  # gateway.ready
        ws.request(1, "late")
        ws.request(2, "never")
        ws.request(3, "odd")
        self.assertEqual(ws.recv_json(), {"jsonrpc": "2.0", "id": "7", "error": {"code": 1.5, "message": 3}})
        self.assertEqual(ws.recv_json()["result"], "late")
        ws.request(4, "twice")
        self.assertEqual([ws.recv_json()["id"], ws.recv_json()["id"]], [4, 4])
        ws.request(5, "session.interrupt", {"session_id": "s1"})
        self.assertEqual(ws.recv_json()["id"], 5)
        pushed = [ws.recv() for _ in range(5)]
        self.assertEqual([op for op, _ in pushed], [1, 2, 9, 1, 1])
        self.assertEqual(json.loads(pushed[4][1])["id"], "ap-1")
        ws.send(json.dumps({"id": "ap-1", "jsonrpc": "2.0", "result": {"choice": "approve"}}))
        ws.request(6, "hangup")
        self.assertRaises(EOFError, lambda: [ws.recv() for _ in range(10)])
        ws.close()
        answers = [c["details"]["text"] for c in self.calls("ws") if c["details"].get("direction") == "in"]
        self.assertIn('{"id": "ap-1", "jsonrpc": "2.0", "result": {"choice": "approve"}}', answers)

    def test_close_frame_and_exit_on_reply(self):
        proc, port, _ = self.start_serve(self.token)
        self.rules({"id": "bye", "surface": "rpc", "match": {"method": "bye"}, "do": {"never": True,
                                                                                       "close": {"code": 4403}}},
                   {"id": "die", "surface": "rpc", "match": {"method": "die"}, "do": {"exit": 9}})
        ws = self.ws(port, self.token)
        ws.recv_json()
        ws.request(1, "bye")
        self.assertEqual(ws.recv(), (8, (4403).to_bytes(2, "big")))
        ws.close()
        ws = self.ws(port, self.token)
        ws.recv_json()
        ws.request(1, "die")
        self.assertEqual(proc.wait(timeout=5), 9)

    def test_plugins_manage_loads_the_profile_plugin(self):
        folder = os.path.join(self.paths["profiles"]["alpha"], "plugins", "ombrel-service")
        os.makedirs(folder)
        with open(os.path.join(folder, "plugin.yaml"), "w") as f:
            f.write("name: ombrel-service\n")
        with open(os.path.join(folder, "__init__.py"), "w") as f:
            f.write(SAMPLE_PLUGIN)
        proc, port, _ = self.start_serve(self.token)
        ws = self.ws(port, self.token)
        ws.recv_json()
        ws.request(1, "plugins.manage", {"action": "toggle", "enable": True, "key": "ombrel-service",
                                         "name": "ombrel-service", "profile": "alpha"})
        reply = ws.recv_json()
        self.assertEqual(reply["result"]["tools"], ["sample_tool"])
        registered = [c for c in self.calls("plugin") if c["details"].get("step") == "register"]
        self.assertEqual(registered[-1]["details"]["plugin"], "alpha/ombrel-service")


SAMPLE_PLUGIN = """
def register(ctx):
    def rewrite(request=None, session_id="", **kw):
        return {"request": dict(request, seen=session_id), "source": "sample"}
    ctx.register_middleware("llm_request", rewrite)
    ctx.register_tool(name="sample_tool", toolset="samples", schema={"name": "sample_tool"},
                      handler=lambda args, **kw: {"echo": args, "session": kw.get("session_id")},
                      check_fn=lambda: True, description="A sample")
"""


class PluginHostTest(FakeHomeCase):
    def test_plugin_host_drives_and_logs_a_sample_plugin(self):
        folder = os.path.join(self.tmp, "sample")
        os.makedirs(folder)
        with open(os.path.join(folder, "__init__.py"), "w") as f:
            f.write(SAMPLE_PLUGIN)
        steps = [{"middleware": "llm_request", "kwargs": {"request": {"model": "m"}, "session_id": "s1"}},
                 {"tool": "sample_tool", "args": {"op": "list"}, "kwargs": {"session_id": "s1", "tool_call_id": "t"}},
                 {"check": "sample_tool"}, {"tool": "missing"}]
        r = subprocess.run([PY, "-m", "tovrin_fake.plugin_host", "--plugin", folder, "--steps", json.dumps(steps),
                            "--install", self.paths["install"]], cwd=FAKES, capture_output=True, timeout=20)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = [json.loads(line) for line in r.stdout.splitlines()]
        self.assertEqual(out[0]["result"], [{"request": {"model": "m", "seen": "s1"}, "source": "sample"}])
        self.assertEqual(out[1]["result"], {"echo": {"op": "list"}, "session": "s1"})
        self.assertEqual((out[2]["result"], out[3]["ok"]), (True, False))
        logged = [c["details"].get("step") for c in self.calls("plugin")]
        self.assertEqual(logged[0], "register")
        self.assertEqual(len(logged), 5)
