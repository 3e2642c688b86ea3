"""The interpreter wrapper, the control file and the call log."""
import json
import os
import socket
import subprocess
import threading

from .helpers import FAKES, PY, FakeHomeCase
from tovrin_fake import base, control


class InterpreterWrapperTest(FakeHomeCase):
    def test_passes_argv_environment_descriptors_and_stdin_through(self):
        left, right = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        os.dup2(right.fileno(), 198, inheritable=True)
        try:
            script = ("import json,os,sys; data=sys.stdin.read(); os.write(198, b'fd-ok');"
                      "print(json.dumps({'argv': sys.argv, 'env': os.environ.get('FAKE_PROBE'), 'stdin': data,"
                      "'path_tail': sys.path[-1]}))")
            env = dict(self.env, FAKE_PROBE="dummy-value")
            result = subprocess.run([self.paths["python"][0], "-c", script, "one", "two words"], env=env,
                                    input=b"request-line\n", capture_output=True, timeout=20, pass_fds=(198,))
        finally:
            os.close(198)
            right.close()
        self.assertEqual(result.returncode, 0, result.stderr)
        out = json.loads(result.stdout)
        self.assertEqual(out["argv"], ["-c", "one", "two words"])
        self.assertEqual(out["env"], "dummy-value")
        self.assertEqual(out["stdin"], "request-line\n")
        self.assertEqual(out["path_tail"], self.paths["install"])
        self.assertEqual(left.recv(16), b"fd-ok")
        left.close()
        call = self.calls("interp", "call")[-1]
        self.assertEqual(call["env"], env)  # exactly what the caller passed
        fd198 = [fd for fd in call["fds"] if fd["fd"] == 198][0]
        self.assertEqual((fd198["family"], fd198["type"], fd198["cloexec"]), ("AF_UNIX", "SOCK_STREAM", False))
        exiting = self.calls("interp", "exiting")[-1]
        self.assertEqual((exiting["code"], exiting["details"]["stdin_read"]), (0, "request-line\n"))

    def test_module_and_file_modes_and_interception_by_script_text(self):
        self.rules({"id": "probe", "surface": "interp", "match": {"script_contains": "approval_ipc"},
                    "do": [{"stdout": "intercepted\n"}, {"exit": 7}]})
        probe = "import json; from tovrin_cli.approval_ipc import probe; print(json.dumps(probe()))"
        hit = subprocess.run([self.paths["python"][1], "-c", probe], env=self.env, capture_output=True, timeout=20)
        self.assertEqual((hit.returncode, hit.stdout), (7, b"intercepted\n"))
        script = os.path.join(self.tmp, "s.py")
        with open(script, "w") as f:
            f.write("import sys; print(sys.argv[1:]); sys.exit(3)\n")
        ran = subprocess.run([self.paths["python"][0], script, "x"], env=self.env, capture_output=True, timeout=20)
        self.assertEqual((ran.returncode, ran.stdout), (3, b"['x']\n"))
        mod = subprocess.run([self.paths["python"][0], "-m", "json.tool"], env=self.env, input=b'{"a":1}',
                             capture_output=True, timeout=20)
        self.assertEqual(json.loads(mod.stdout), {"a": 1})
        self.assertEqual([c["rule"] for c in self.calls("interp", "call")], ["probe", None, None])

    def test_module_rules_missing_module_canned_value_and_variants(self):
        probe = "import json; from tovrin_cli.approval_ipc import probe; print(json.dumps(probe()))"
        cases = [
            ({"match": {"module": "tovrin_cli.approval_ipc", "event": "import"}, "do": {"missing": True}}, 1, None),
            ({"match": {"module": "tovrin_cli.approval_ipc", "function": "probe"},
              "do": {"variant": "choices_reversed"}}, 0, ["deny", "approve"]),
            ({"match": {"function": "probe"}, "do": {"return": {"protocol": "x"}}}, 0, None),
            ({"match": {"function": "probe"}, "do": {"variant": "garbage"}}, 0, "garbage"),
        ]
        for rule, code, expect in cases:
            with self.subTest(rule=rule):
                self.rules(dict(rule, id="m", surface="module"))
                r = subprocess.run([self.paths["python"][0], "-c", probe], env=self.env, capture_output=True,
                                   timeout=20)
                self.assertEqual(r.returncode, code, r.stderr)
                if expect == "garbage":
                    self.assertRaises(ValueError, json.loads, r.stdout)
                elif expect:
                    self.assertEqual(json.loads(r.stdout)["choices"], expect)
                elif code == 0:
                    self.assertEqual(json.loads(r.stdout), {"protocol": "x"})
                else:
                    self.assertIn(b"ModuleNotFoundError", r.stderr)

    def test_config_writer_really_writes_yaml(self):
        script = ("from tovrin_cli.config import read_raw_config, save_config\n"
                  "c = read_raw_config(); c.setdefault('display', {})['language'] = 'de'; save_config(c)\n")
        env = dict(self.env, TOVRIN_HOME=self.paths["tovrin_home"])
        r = subprocess.run([self.paths["python"][0], "-c", script], env=env, capture_output=True, timeout=20)
        self.assertEqual(r.returncode, 0, r.stderr)
        yaml = base.load_yaml_module()
        with open(os.path.join(self.paths["tovrin_home"], "config.yaml")) as f:
            saved = yaml.safe_load(f)
        self.assertEqual(saved["display"], {"language": "de"})
        self.assertEqual(saved["model"]["default"], "fake-model")
        called = [c["details"]["function"] for c in self.calls("module")]
        self.assertEqual(called, ["read_raw_config", "save_config"])


class ControlTest(FakeHomeCase):
    def test_first_match_wins_and_times_consumes_a_rule(self):
        self.rules({"id": "fail-once", "surface": "cli", "match": {"command_prefix": ["profile", "list"]},
                    "times": 1, "do": {"stderr": "boom\n", "exit": 1}},
                   {"id": "later", "surface": "cli", "match": {"command_prefix": ["profile"]},
                    "do": {"stdout": "never reached for list\n", "exit": 9}},
                   {"id": "unreached", "surface": "cli", "match": {"argv": ["profile", "list"]}, "do": {"exit": 5}})
        first = self.run_tovrin("profile", "list")
        second = self.run_tovrin("profile", "list")
        self.assertEqual((first.returncode, first.stderr), (1, b"boom\n"))
        self.assertEqual(second.returncode, 9)
        self.assertEqual([c["rule"] for c in self.calls("cli", "call")], ["fail-once", "later"])

    def test_wait_file_holds_the_process_until_the_file_exists(self):
        flag = os.path.join(self.tmp, "go")
        self.rules({"id": "gated", "surface": "cli", "match": {},
                    "do": [{"wait_file": {"path": flag, "seconds": 60}}, {"stdout": "after\n"}, {"exit": 0}]})
        proc = subprocess.Popen([self.paths["tovrin"], "gateway", "status"], env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.assertRaises(subprocess.TimeoutExpired, proc.wait, timeout=0.5)
        with open(flag, "w"):
            pass
        out, _ = proc.communicate(timeout=60)
        self.assertEqual((proc.returncode, out), (0, b"after\n"))

    def test_times_is_exact_under_concurrent_processes(self):
        self.rules({"id": "three", "surface": "cli", "match": {}, "times": 3, "do": {"exit": 4}})
        procs = [subprocess.Popen([self.paths["tovrin"], "gateway", "status"], env=self.env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for _ in range(8)]
        codes = sorted(p.wait(timeout=20) for p in procs)
        self.assertEqual(codes, [0] * 5 + [4] * 3)

    def test_lifetime_caps_every_process_unless_it_says_none(self):
        # What a fake process arms at its start: the alarm's seconds, and how long a scripted wait may last.
        probe = ("import signal; from tovrin_fake import base, control; "
                 "base.arm_lifetime(control.Control().lifetime()); "
                 "print(signal.alarm(0), base.remaining_lifetime() > 86400)")
        for lifetime, armed, unbounded in ((50, "50", "False"), (None, "120", "False"), ("none", "0", "True")):
            data = {"rules": []}
            if lifetime is not None:
                data["lifetime"] = lifetime
            control.write_control(self.paths["control"], data)
            out = subprocess.run([PY, "-c", probe], env=dict(self.env, PYTHONPATH=FAKES), capture_output=True,
                                 text=True, timeout=60)
            self.assertEqual(out.stdout.split(), [armed, unbounded], (lifetime, out.stderr))

    def test_long_lived_server_rereads_the_file_when_it_changes(self):
        from .helpers import http
        proc, ready = self.start_server("remote")
        self.assertEqual(http(ready["port"], "GET", "/api/status")[0], 200)
        self.rules({"id": "down", "surface": "http", "match": {"path": "/api/status", "role": "remote"},
                    "do": {"status": 503, "body": "maintenance"}})
        status, _, body = http(ready["port"], "GET", "/api/status")
        self.assertEqual((status, body), (503, b"maintenance"))


class CallLogTest(FakeHomeCase):
    def test_lines_stay_whole_under_concurrent_writers(self):
        code = ("import sys; sys.path.insert(0, %r); from tovrin_fake import base; base.set_install(%r)\n"
                "for i in range(150): base.log({'kind': 'event', 'surface': 'stress', 'details': {'i': i, 'pad': 'x' * 9000}})\n"
                % (FAKES, self.paths["install"]))
        procs = [subprocess.Popen([PY, "-S", "-c", code]) for _ in range(6)]
        threads = [threading.Thread(target=lambda: [base.log({"kind": "event", "surface": "stress"})
                                                    for _ in range(50)]) for _ in range(3)]
        base.set_install(self.paths["install"])
        try:
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        finally:
            base._install = None
        for p in procs:
            self.assertEqual(p.wait(timeout=30), 0)
        with open(self.paths["call_log"], "rb") as f:
            lines = f.read().splitlines()
        self.assertEqual(len(lines), 6 * 150 + 3 * 50)
        for line in lines:
            json.loads(line)


class UpdateEvidenceTest(FakeHomeCase):
    def test_documents_presets_and_exact_padding(self):
        from .helpers import http
        _, ready = self.start_server("remote")
        port = ready["port"]
        status, _, body = http(port, "GET", "/api/tovrin/update/plan")
        self.assertEqual(status, 200)
        plan = json.loads(body)
        self.assertEqual((plan["schema"], plan["profiles"][0]), (1, "default"))
        self.assertEqual(http(port, "POST", "/api/tovrin/update/check")[0], 405)
        self.rules({"id": "pad", "surface": "http", "match": {"path": "/gw/api/tovrin/update/receipt/latest"},
                    "do": {"evidence": {"preset": "failed", "pad_to": 65537}, "chunked": 4096}},
                   {"id": "bad", "surface": "http", "match": {"path": "/api/tovrin/update/check"},
                    "do": {"evidence": "unreadable"}})
        status, headers, body = http(port, "GET", "/gw/api/tovrin/update/receipt/latest")
        self.assertEqual(headers.get("Transfer-Encoding"), "chunked")
        decoded, rest = b"", body
        while True:
            size_line, _, rest = rest.partition(b"\r\n")
            size = int(size_line, 16)
            if size == 0:
                break
            decoded, rest = decoded + rest[:size], rest[size + 2:]
        self.assertEqual(len(decoded), 65537)
        self.assertEqual(json.loads(decoded)["outcome"], "failed")
        status, _, body = http(port, "GET", "/api/tovrin/update/check")
        with self.assertRaises(ValueError):
            json.loads(body)
