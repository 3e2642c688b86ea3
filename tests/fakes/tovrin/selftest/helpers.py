"""Shared pieces of the stand-in's selftest: a fixture HOME, process runs and a tiny WebSocket client."""
import base64
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

FAKES = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PY = "/usr/bin/python3"

import sys  # noqa: E402
if FAKES not in sys.path:
    sys.path.insert(0, FAKES)

from tovrin_fake import base, control, fixture  # noqa: E402


class FakeHomeCase(unittest.TestCase):
    spec = {}
    preset = "two_profiles"

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tovrin-fake-")
        built = fixture.build(os.path.join(self.tmp, "home"), json.loads(json.dumps(self.spec)), self.preset)
        self.paths = built["paths"]
        self.env = built["env"]
        self.procs = []

    def tearDown(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            for stream in (proc.stdout, proc.stderr):
                if stream:
                    stream.close()
        for record in self.calls():  # anything the fakes left running
            pid = record.get("pid")
            if pid and pid != os.getpid() and os.path.exists("/proc/%d" % pid):
                try:
                    with open("/proc/%d/cmdline" % pid, "rb") as f:
                        if FAKES.encode() in f.read() or self.tmp.encode() in open("/proc/%d/cmdline" % pid, "rb").read():
                            os.kill(pid, 9)
                except OSError:
                    pass
        shutil.rmtree(self.tmp, ignore_errors=True)

    def rules(self, *rules, **top):
        data = {"rules": list(rules)}
        data.update(top)
        control.write_control(self.paths["control"], data)

    def calls(self, surface=None, kind=None):
        return [r for r in base.read_log(self.paths["call_log"])
                if (surface is None or r.get("surface") == surface) and (kind is None or r.get("kind") == kind)]

    def run_tovrin(self, *args, env=None, **kwargs):
        return subprocess.run([self.paths["tovrin"], *args], env=env or self.env, capture_output=True,
                              timeout=20, **kwargs)

    def start(self, argv, env=None, **kwargs):
        proc = subprocess.Popen(argv, env=env or self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                **kwargs)
        self.procs.append(proc)
        return proc

    def start_server(self, role):
        ready = os.path.join(self.tmp, "ready-%s-%d.json" % (role, len(self.procs)))
        env = dict(self.env, PYTHONPATH=FAKES)
        proc = self.start([PY, "-m", "tovrin_fake.platform_server", "--role", role, "--port", "0",
                           "--ready-file", ready], env=env)
        deadline = time.monotonic() + 10
        while not os.path.exists(ready):
            self.assertIsNone(proc.poll(), proc.stderr.read() if proc.poll() is not None else "")
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.01)
        with open(ready) as f:
            return proc, json.load(f)

    def ws(self, port, token):
        client = WsClient(port, token)
        self.addCleanup(client.close)
        return client

    def start_serve(self, token="dummy-token-0123"):
        """`tovrin serve` on a free port; returns (process, port, first stdout line)."""
        env = dict(self.env, TOVRIN_DASHBOARD_SESSION_TOKEN=token)
        proc = self.start([self.paths["tovrin"], "serve", "--host", "127.0.0.1", "--port", "0"], env=env)
        line = proc.stdout.readline().decode("utf-8", "replace")
        port = int(line.rsplit("port=", 1)[1]) if "port=" in line else None
        return proc, port, line


def http(port, method, path, body=None, headers=None, timeout=5):
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    data = body.encode() if isinstance(body, str) else (body or b"")
    head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n" % (method, path, len(data))
    head += "".join("%s: %s\r\n" % kv for kv in (headers or {}).items()) + "\r\n"
    sock.sendall(head.encode() + data)
    raw = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            raw += chunk
    finally:
        sock.close()
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1]) if lines and lines[0] else 0
    return status, dict(l.split(": ", 1) for l in lines[1:] if ": " in l), body


class WsClient:
    def __init__(self, port, token, timeout=5):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET /api/ws?token=%s HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                           % (token, key)).encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            self.buf += chunk
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        self.status = int(head.split(b" ")[1]) if head else 0

    def _read(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def recv(self):
        """(opcode, payload); EOFError when the connection ended without a close frame."""
        b1, b2 = self._read(2)
        length = b2 & 0x7F
        if length == 126:
            length = int.from_bytes(self._read(2), "big")
        elif length == 127:
            length = int.from_bytes(self._read(8), "big")
        return b1 & 0x0F, self._read(length)

    def recv_json(self):
        while True:
            opcode, payload = self.recv()
            if opcode == 1:
                return json.loads(payload)

    def send(self, text, opcode=1):
        payload = text.encode() if isinstance(text, str) else text
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([0x80 | opcode])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + n.to_bytes(2, "big")
        else:
            head += bytes([0x80 | 127]) + n.to_bytes(8, "big")
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def request(self, rid, method, params=None):
        self.send(json.dumps({"id": rid, "jsonrpc": "2.0", "method": method, "params": params or {}}))

    def close(self):
        self.sock.close()
