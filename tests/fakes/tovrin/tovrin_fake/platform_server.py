"""The platform's HTTP side on 127.0.0.1: the profile API, the status route and, for the
service role, the JSON-RPC WebSocket on /api/ws.

  python3 -m tovrin_fake.platform_server --role local|remote|service|peer --port N|0 --ready-file F
  tovrin serve --host 127.0.0.1 --port N        (the service role, with the ready line)

Surfaces: http (role, method, path, query, header), rpc (method, params, id),
rpc_push (after: "accept" or a method name). See ../README.md for the fault keys.
"""
import json
import os
import signal
import socket
import sys
import time

from . import base, control, plays

LOOPBACK = "127.0.0.1"
READY_LINE = "INFO backend: TOVRIN_BACKEND_READY port=%d\n"
WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
REASONS = {101: "Switching Protocols", 200: "OK", 201: "Created", 204: "No Content", 301: "Moved Permanently",
           302: "Found", 307: "Temporary Redirect", 400: "Bad Request", 401: "Unauthorized", 403: "Forbidden",
           404: "Not Found", 405: "Method Not Allowed", 409: "Conflict", 422: "Unprocessable Entity",
           500: "Internal Server Error", 502: "Bad Gateway", 503: "Service Unavailable"}
HTTP_FAULT_KEYS = {"status", "reason", "headers", "body", "body_json", "body_b64", "content_length", "chunked",
                   "head_delay", "trickle", "close_after", "no_response", "redirect", "no_length"}


def _exit(code, **details):
    try:
        sys.stdout.flush()
        sys.stderr.flush()
    except (OSError, ValueError):
        pass
    base.log({"kind": "exiting", "surface": "server", "code": code, "details": details})
    os._exit(code)


def _on_sigterm(signum, frame):
    _exit(0, signal=signum)


class Conn:
    """A buffered reader over one accepted socket."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        import threading
        self.lock = threading.Lock()

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError
        self.buf += data

    def read_until(self, marker, limit):
        while marker not in self.buf:
            if len(self.buf) > limit:
                raise ValueError("head too large")
            self._fill()
        at = self.buf.index(marker) + len(marker)
        out, self.buf = self.buf[:at], self.buf[at:]
        return out

    def read_exact(self, n):
        while len(self.buf) < n:
            self._fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def send(self, data):
        with self.lock:
            self.sock.sendall(data)


def read_request(conn):
    head = conn.read_until(b"\r\n\r\n", 65536).decode("latin-1")
    lines = head.split("\r\n")
    method, target, _ = (lines[0].split(" ") + ["", ""])[:3]
    headers = []
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            headers.append([name.strip(), value.strip()])
    lower = {name.lower(): value for name, value in headers}
    body = b""
    if "chunked" in lower.get("transfer-encoding", "").lower():
        while True:
            size = int(conn.read_until(b"\r\n", 1024).split(b";")[0].strip() or b"0", 16)
            if size == 0:
                conn.read_until(b"\r\n", 65536)
                break
            body += conn.read_exact(size)
            conn.read_exact(2)
    elif lower.get("content-length", "").strip().isdigit():
        body = conn.read_exact(int(lower["content-length"]))
    path, _, query_text = target.partition("?")
    from urllib.parse import parse_qsl, unquote
    query = dict(parse_qsl(query_text, keep_blank_values=True))
    return {"method": method, "target": target, "path": unquote(path), "query": query,
            "query_text": query_text, "headers": headers, "header": lower, "body": body}


def _body_for_log(body):
    try:
        return {"body": body.decode("utf-8")}
    except UnicodeDecodeError:
        import base64
        return {"body_b64": base64.b64encode(body).decode()}


def send_response(conn, status, body=b"", headers=None, opts=None):
    opts = opts or {}
    if isinstance(body, str):
        body = body.encode()
    reason = opts.get("reason") or REASONS.get(status, "Status")
    out_headers = [["Content-Type", "application/json"]]
    given = opts.get("headers", headers) or []
    if isinstance(given, dict):
        given = [[k, v] for k, v in given.items()]
    names = {k.lower() for k, _ in given}
    out_headers = [h for h in out_headers if h[0].lower() not in names] + [list(h) for h in given]
    chunked = opts.get("chunked")
    if chunked:
        out_headers.append(["Transfer-Encoding", "chunked"])
    elif "content-length" not in names and not opts.get("no_length"):
        out_headers.append(["Content-Length", str(opts.get("content_length", len(body)))])
    if "connection" not in names:
        out_headers.append(["Connection", "close"])
    head = "HTTP/1.1 %d %s\r\n" % (status, reason) + "".join("%s: %s\r\n" % (k, v) for k, v in out_headers) + "\r\n"
    if opts.get("head_delay"):
        time.sleep(float(opts["head_delay"]))
    conn.send(head.encode("latin-1"))
    payload = body
    if chunked:
        size = int(chunked) if not isinstance(chunked, bool) else max(1, len(body) // 3 or 1)
        pieces = [body[i:i + size] for i in range(0, len(body), size)]
        payload = b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces) + b"0\r\n\r\n"
    limit = opts.get("close_after")
    if limit is not None:
        payload = payload[: int(limit)]
    trickle = opts.get("trickle")
    if trickle:
        step = int(trickle.get("bytes", 1))
        for i in range(0, len(payload), step):
            conn.send(payload[i:i + step])
            time.sleep(float(trickle.get("interval", 0.05)))
    elif payload:
        conn.send(payload)


def play_http(conn, rest):
    if rest.get("no_response"):
        try:
            while conn.sock.recv(65536):
                pass
        except OSError:
            pass
        return
    if "redirect" in rest:
        status = rest.get("status", 302)
        headers = {"Location": rest["redirect"]}
        headers.update(rest.get("headers", {}) if isinstance(rest.get("headers"), dict) else {})
        send_response(conn, status, b"", opts=dict(rest, headers=headers))
        return
    if "body_json" in rest:
        body = json.dumps(rest["body_json"]).encode()
    elif "body_b64" in rest:
        import base64
        body = base64.b64decode(rest["body_b64"])
    else:
        body = rest.get("body", "")
    send_response(conn, int(rest.get("status", 200)), body, opts=rest)


def forward_http(conn, request, forward):
    """The managed files' gateway mode: the request goes on to another server
    ({"to": "http://127.0.0.1:PORT", "strip": "/prefix"}) with its headers
    (Host and Connection aside), and its reply comes back whole."""
    import http.client
    from urllib.parse import urlsplit
    upstream = urlsplit(forward["to"])
    target = request["target"]
    strip = forward.get("strip", "")
    if strip and target.startswith(strip):
        target = target[len(strip):] or "/"
    headers = {k: v for k, v in request["headers"] if k.lower() not in ("host", "connection")}
    client = http.client.HTTPConnection(upstream.hostname, upstream.port, timeout=float(forward.get("timeout", 30)))
    try:
        client.request(request["method"], target, body=request["body"] or None, headers=headers)
        reply = client.getresponse()
        body = reply.read()
        passed = [[k, v] for k, v in reply.getheaders()
                  if k.lower() not in ("content-length", "transfer-encoding", "connection")]
        send_response(conn, reply.status, body, headers=passed)
    finally:
        client.close()


def peer_route(method, path):
    """Another installation's run API, under an optional /p/<profile> prefix: what a peer answers
    when no http rule says otherwise."""
    import re
    match = re.fullmatch(r"(?:/p/[^/]+)?/v1/(capabilities|runs/([^/]+)(/stop)?)", path)
    if not match:
        return 404, {"error": {"message": "no such peer route"}}
    if match.group(1) == "capabilities" and method == "GET":
        return 200, {"features": {"runs_idempotency": {"supported": True}}}
    run_id, stop = match.group(2), match.group(3)
    if run_id and not stop and method == "GET":
        return 200, {"run_id": run_id, "status": "running"}
    if run_id and stop and method == "POST":
        return 200, {"run_id": run_id, "status": "stopping"}
    return 405, {"error": {"message": "Method Not Allowed"}}


def update_route(request):
    from . import update_evidence
    return update_evidence.route(request["method"], request["path"])


class Server:
    def __init__(self, role, ctl):
        self.role = role
        self.ctl = ctl
        self.plugins = {}
        import threading
        self.plugins_lock = threading.Lock()
        from . import service_turns
        self.turns = service_turns.Turns(ctl)

    # ---- HTTP ---------------------------------------------------------------------------------

    def handle(self, sock):
        conn = Conn(sock)
        try:
            self.tls_handshake(sock)
            request = read_request(conn)
            self.strip_base_path(request)
            ctx = {"role": self.role, "method": request["method"], "path": request["path"],
                   "query": request["query"], "header": request["header"]}
            rule = self.ctl.take("http", ctx)
            details = {"role": self.role, "method": request["method"], "target": request["target"],
                       "path": request["path"], "query": request["query"], "headers": request["headers"]}
            details.update(_body_for_log(request["body"]))
            base.log({"kind": "event", "surface": "http", "rule": rule.get("id") if rule else None,
                      "details": details})
            rest = plays.run(rule.get("do")) if rule else {}
            if rule and "dashboard" in rest:
                from . import dashboard_pressure
                rest = dashboard_pressure.fault(rest["dashboard"], self.status_payload(), rest)
            if rule and "forward" in rest:
                forward_http(conn, request, rest["forward"])
            elif rule and "evidence" in rest:
                from . import update_evidence
                played = {k: v for k, v in rest.items() if k not in ("body_json", "body_b64")}
                played["body"] = update_evidence.body_for(request["path"], rest["evidence"])
                play_http(conn, played)
            elif rule and HTTP_FAULT_KEYS & set(rest):
                play_http(conn, rest)
            elif request["path"] == "/api/ws" and self.role == "service":
                WebSocketSession(self, conn, request, rest).run()
            elif request["path"] == "/api/ws" and self.role in ("local", "remote"):
                self.serve_projects(conn, request, rest)
            elif self.role in ("local", "remote") and update_route(request):
                status, body = update_route(request)
                send_response(conn, status, body)
            else:
                status, payload = self.route(request)
                send_response(conn, status, json.dumps(payload).encode())
        except plays.Exit as e:
            _exit(e.code)
        except (EOFError, OSError, ValueError):
            pass
        finally:
            try:
                sock.close()
            except OSError:
                pass

    # ---- the projects RPC, --base-path and the TLS front -------------------------------------

    def serve_projects(self, conn, request, rest):
        from . import projects_rpc
        projects_rpc.ProjectsSocket(self, WebSocketSession(self, conn, request, rest)).run(send_response)

    def strip_base_path(self, request):
        prefix = getattr(self, "base_path", "")
        if prefix and (request["path"] == prefix or request["path"].startswith(prefix + "/")):
            request["path"] = request["path"][len(prefix):] or "/"

    def tls_handshake(self, sock):
        if hasattr(sock, "do_handshake"):
            sock.do_handshake()

    def route(self, request):
        from . import profiles
        method, path = request["method"], request["path"]
        if self.role == "peer":
            return peer_route(method, path)
        if path == "/api/profiles":
            if method == "GET":
                return 200, {"profiles": [self.profile_row(name) for name in profiles.names()]}
            if method == "POST":
                try:
                    body = json.loads(request["body"] or b"null")
                except ValueError:
                    return 422, {"detail": "request body is not JSON"}
                if not isinstance(body, dict) or not isinstance(body.get("name"), str):
                    return 422, {"detail": "name is required"}
                clone = body.get("clone_from")
                try:
                    profiles.create(body["name"], clone if isinstance(clone, str) and clone else None)
                except profiles.ProfileError as e:
                    return e.status, {"detail": str(e)}
                return 200, {"ok": True, "name": body["name"]}
            return 405, {"detail": "Method Not Allowed"}
        if path.startswith("/api/profiles/"):
            if method != "DELETE":
                return 405, {"detail": "Method Not Allowed"}
            try:
                profiles.delete(path[len("/api/profiles/"):])
            except profiles.ProfileError as e:
                return e.status, {"detail": str(e)}
            return 200, {"ok": True}
        if path == "/api/status" and method == "GET":
            payload = self.status_payload()
            if self.role == "local":
                from . import dashboard_pressure
                payload = dashboard_pressure.status_document(payload)
            return 200, payload
        from . import mcp_oauth
        answer = mcp_oauth.route(method, path, request)
        if answer is not None:
            return answer
        from . import platform_extra
        if path == platform_extra.CODEX_ROUTE and method == "GET":
            return 200, platform_extra.codex_models_body()
        return 404, {"detail": "Not Found"}

    def status_payload(self):
        from . import profiles
        state = profiles.gateway_state("default")
        running = bool(state.get("running"))
        return {"gateway_running": running,
                "gateway_state": None if running else state.get("state", "stopped"),
                "profiles": profiles.names()}

    def profile_row(self, name):
        from . import profiles
        row = {"name": name, "is_default": name == profiles.current_profile()}
        path = os.path.join(profiles.home(name), "profile.yaml")
        if os.path.exists(path):
            try:
                with open(path) as f:
                    meta = base.load_yaml_module().safe_load(f)
            except Exception:
                meta = None
            if isinstance(meta, dict):
                for key in ("display_name", "description", "description_auto"):
                    if key in meta:
                        row[key] = meta[key]
        state = profiles.gateway_state(name)
        if "running" in state:
            row["gateway_running"] = bool(state["running"])
        return row

    # ---- JSON-RPC defaults --------------------------------------------------------------------

    def call_method(self, method, params):
        """Returns ("result", value) or ("error", error object)."""
        if method == "client.capabilities":
            return "result", {"server_requests": bool(isinstance(params, dict) and params.get("server_requests")),
                              "platform": "tovrin-fake"}
        if method == "plugins.manage" and isinstance(params, dict) and params.get("action") == "toggle":
            return self.toggle_plugin(params)
        if method == "session.interrupt":
            return "result", {"ok": True, "session_id": params.get("session_id") if isinstance(params, dict) else None}
        return "error", {"code": -32601, "message": "Method not found"}

    def toggle_plugin(self, params):
        from . import plugin_host, profiles
        name = params.get("name") or params.get("key")
        profile = params.get("profile") or "default"
        if not isinstance(name, str) or not name or "/" in name or name.startswith("."):
            return "error", {"code": -32602, "message": "invalid plugin name"}
        folder = os.path.join(profiles.home(profile), "plugins", name)
        if not params.get("enable", True):
            with self.plugins_lock:
                self.plugins.pop((profile, name), None)
            return "result", {"ok": True, "name": name, "profile": profile, "enabled": False}
        if not os.path.isdir(folder):
            return "error", {"code": -32602, "message": "plugin not found: %s" % name}
        try:
            host = plugin_host.load(folder, label="%s/%s" % (profile, name))
        except Exception as e:
            return "error", {"code": -32603, "message": "plugin failed to load: %s" % e}
        with self.plugins_lock:
            self.plugins[(profile, name)] = host
        return "result", {"ok": True, "name": name, "profile": profile, "enabled": True,
                          "tools": sorted(host.tools), "middleware": sorted(host.middleware)}


class WebSocketSession:
    def __init__(self, server, conn, request, opts):
        self.server = server
        self.conn = conn
        self.request = request
        self.opts = opts
        self.closed = False
        import threading
        self.send_lock = threading.Lock()  # answers, pushes and turn plays write from their own threads

    # ---- framing (ours, so faults can be injected) --------------------------------------------

    def send_frame(self, opcode, payload, fin=True, log=True):
        if isinstance(payload, str):
            payload = payload.encode()
        n = len(payload)
        head = bytes([(0x80 if fin else 0) | opcode])
        if n < 126:
            head += bytes([n])
        elif n < 65536:
            head += bytes([126]) + n.to_bytes(2, "big")
        else:
            head += bytes([127]) + n.to_bytes(8, "big")
        with self.send_lock:
            if log:
                self.log_frame("out", opcode, payload)
            self.conn.send(head + payload)

    def recv_frame(self):
        b1, b2 = self.conn.read_exact(2)
        opcode = b1 & 0x0F
        length = b2 & 0x7F
        if length == 126:
            length = int.from_bytes(self.conn.read_exact(2), "big")
        elif length == 127:
            length = int.from_bytes(self.conn.read_exact(8), "big")
        mask = self.conn.read_exact(4) if b2 & 0x80 else None
        payload = self.conn.read_exact(length)
        if mask:
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        return bool(b1 & 0x80), opcode, payload

    def log_frame(self, direction, opcode, payload):
        details = {"direction": direction, "opcode": opcode}
        try:
            details["text"] = payload.decode("utf-8")
        except UnicodeDecodeError:
            import base64
            details["b64"] = base64.b64encode(payload).decode()
        base.log({"kind": "event", "surface": "ws", "details": details})

    def send_json(self, value):
        self.send_frame(1, json.dumps(value, separators=(",", ":")))

    def close(self, code=1000, frame=True):
        if self.closed:
            return
        self.closed = True
        try:
            if frame:
                payload = b"" if code is None else int(code).to_bytes(2, "big")
                self.send_frame(8, payload)
            self.conn.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    # ---- session ------------------------------------------------------------------------------

    def run(self):
        import base64
        import hashlib
        header = self.request["header"]
        expected = os.environ.get("TOVRIN_DASHBOARD_SESSION_TOKEN", "")
        token_ok = bool(expected) and self.request["query"].get("token") == expected
        if not token_ok and not self.opts.get("accept_anyway"):
            send_response(self.conn, 401, json.dumps({"detail": "invalid session token"}))
            return
        key = header.get("sec-websocket-key", "")
        if "websocket" not in header.get("upgrade", "").lower() or not key:
            send_response(self.conn, 400, json.dumps({"detail": "expected a WebSocket upgrade"}))
            return
        accept = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
        self.conn.send(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: %s\r\n\r\n" % accept).encode())
        base.log({"kind": "event", "surface": "ws", "details": {"direction": "accept", "token_ok": token_ok}})
        if "close_after_upgrade" in self.opts:
            self.close(self.opts["close_after_upgrade"])
            return
        spawn(self.after_accept)
        self.read_loop()

    def after_accept(self):
        rule = self.server.ctl.take("rpc_push", {"after": "accept"})
        rest = plays.run(rule.get("do")) if rule else {}
        if rule:
            base.log({"kind": "event", "surface": "rpc_push", "rule": rule.get("id"), "details": {"after": "accept"}})
        ready = rest.get("ready", "normal")
        if rest.get("ready_delay"):
            time.sleep(float(rest["ready_delay"]))
        for _ in range({"omit": 0, "twice": 2}.get(ready, 1)):
            self.send_json({"jsonrpc": "2.0", "method": "event",
                            "params": {"type": "gateway.ready", "payload": {"platform": "tovrin-fake"}}})
        self.push(rest.get("frames", []))

    def read_loop(self):
        message = b""
        message_opcode = 0
        try:
            # Ends at the peer's close or ours: close() shuts the socket down after its frame went out,
            # so the socket is never closed under a close frame still being written.
            while True:
                fin, opcode, payload = self.recv_frame()
                if opcode in (1, 2, 0):
                    if opcode:
                        message_opcode = opcode
                    message += payload
                    if not fin:
                        continue
                    payload, opcode, message = message, message_opcode, b""
                self.log_frame("in", opcode, payload)
                if opcode == 8:
                    self.close(int.from_bytes(payload[:2], "big") if len(payload) >= 2 else None)
                    return
                if opcode == 9:
                    self.send_frame(10, payload)
                    continue
                if opcode != 1:
                    continue
                try:
                    value = json.loads(payload)
                except ValueError:
                    continue
                if isinstance(value, dict) and isinstance(value.get("method"), str) and "id" in value:
                    spawn(self.answer, value)
        except (EOFError, OSError, ValueError):
            pass

    def answer(self, message):
        method, params, rid = message["method"], message.get("params"), message["id"]
        after_reply = None
        rule = self.server.ctl.take("rpc", {"method": method, "params": params, "id": rid})
        base.log({"kind": "event", "surface": "rpc", "rule": rule.get("id") if rule else None,
                  "details": {"method": method, "params": params, "id": rid}})
        try:
            rest = plays.run(rule.get("do")) if rule else {}
        except plays.Exit as e:
            _exit(e.code)
        if rule and not rest.get("default") and {"result", "error", "raw"} & set(rest):
            kind, value = ("error", rest["error"]) if "error" in rest else ("result", rest.get("result"))
        elif rule and rest.get("never"):
            kind, value = None, None
        else:
            turn = self.server.turns.call(self, method, params) if self.server.role == "service" else None
            kind, value = turn[:2] if turn else self.server.call_method(method, params)
            after_reply = turn[2] if turn and len(turn) > 2 else None
        if rest.get("delay"):
            time.sleep(float(rest["delay"]))
        if kind is not None and not rest.get("never"):
            reply = {"jsonrpc": "2.0", "id": rest.get("reply_id", rid), kind: value}
            for _ in range(2 if rest.get("twice") else 1):
                if "raw" in rest:
                    self.send_frame(1, rest["raw"])
                else:
                    self.send_json(reply)
            if after_reply:
                spawn(after_reply)
        if "close" in rest:
            spec = rest["close"] if isinstance(rest["close"], dict) else {"code": rest["close"]}
            self.close(spec.get("code", 1000), spec.get("frame", True))
            return
        push = self.server.ctl.take("rpc_push", {"after": method, "params": params})
        if push:
            base.log({"kind": "event", "surface": "rpc_push", "rule": push.get("id"), "details": {"after": method}})
            self.push(_with_session(plays.run(push.get("do")).get("frames", []), params))

    def push(self, frames):
        """Frames: {"json"}, {"text"}, {"binary_b64"}, {"ping"}, {"event": params}, {"request": {...}},
        {"sleep"}, {"repeat": n, "frame": {...}}, {"close": code, "frame": bool}, {"exit": code}."""
        import base64
        for frame in frames:
            if self.closed:
                return
            if "repeat" in frame:
                self.push([frame["frame"]] * int(frame["repeat"]))
            elif "json" in frame:
                self.send_json(frame["json"])
            elif "text" in frame:
                self.send_frame(1, frame["text"])
            elif "binary_b64" in frame:
                self.send_frame(2, base64.b64decode(frame["binary_b64"]))
            elif "ping" in frame:
                self.send_frame(9, frame["ping"])
            elif "event" in frame:
                self.send_json({"jsonrpc": "2.0", "method": "event", "params": frame["event"]})
            elif "request" in frame:
                request = dict(frame["request"])
                request.setdefault("jsonrpc", "2.0")
                self.send_json(request)
            elif "sleep" in frame:
                time.sleep(float(frame["sleep"]))
            elif "close" in frame:
                self.close(frame["close"], frame.get("frame", True))
            elif "exit" in frame:
                _exit(int(frame["exit"]))


def _with_session(value, params):
    """Frames pushed after a call: the text "${session_id}" stands for the call's session id."""
    session = params.get("session_id") if isinstance(params, dict) else None
    if value == "${session_id}":
        return session
    if isinstance(value, list):
        return [_with_session(v, params) for v in value]
    if isinstance(value, dict):
        return {k: _with_session(v, params) for k, v in value.items()}
    return value


def listen(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((LOOPBACK, port))
    sock.listen(128)
    return sock


def _worker(target, *args):
    # SIGTERM must reach the main thread: a handler only runs there, and a signal delivered to a
    # worker would leave the main thread asleep in accept().
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
    target(*args)


def spawn(target, *args):
    import threading
    threading.Thread(target=_worker, args=(target,) + args, daemon=True).start()


def accept_loop(server, sock):
    sock.settimeout(0.5)  # wakes the main thread now and then, so pending signal handlers run
    while True:
        try:
            client, _ = sock.accept()
        except socket.timeout:
            continue
        client.settimeout(None)
        spawn(server.handle, client)


def write_ready_file(path, info):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(info, f)
    os.replace(tmp, path)


def serve_command(args, rest, rule):
    """`tovrin serve --host 127.0.0.1 --port N`; `rest` carries the rule's "ready" faults."""
    host, port = LOOPBACK, 0
    i = 0
    while i < len(args):
        if args[i] == "--host" and i + 1 < len(args):
            host = args[i + 1]
            i += 2
        elif args[i] == "--port" and i + 1 < len(args):
            port = int(args[i + 1])
            i += 2
        else:
            i += 1
    if host not in (LOOPBACK, "localhost"):
        sys.stderr.write("tovrin serve: the stand-in binds 127.0.0.1 only, not %s\n" % host)
        return 2
    if signal.getsignal(signal.SIGTERM) != signal.SIG_IGN:
        signal.signal(signal.SIGTERM, _on_sigterm)
    ready = rest.get("ready", {})
    sock = listen(port) if ready.get("bind", True) else None
    actual = sock.getsockname()[1] if sock else port
    stream = sys.stderr if ready.get("stream") == "stderr" else sys.stdout
    if ready.get("noise_bytes"):
        line = "INFO backend: warming up " + "." * 70 + "\n"
        sys.stdout.write(line * (int(ready["noise_bytes"]) // len(line) + 1))
        sys.stdout.flush()
    if ready.get("non_utf8_first"):
        sys.stdout.flush()
        os.write(1, b"INFO backend: \xff\xfe not UTF-8\n")
    if ready.get("delay"):
        time.sleep(float(ready["delay"]))
    if not ready.get("omit"):
        stream.write(READY_LINE % int(ready.get("port", actual)))
        stream.flush()
    base.log({"kind": "event", "surface": "server", "rule": rule.get("id") if rule else None,
              "details": {"role": "service", "port": actual, "bound": sock is not None}})
    if sock is None:
        plays.hang()
    # Plugins loaded by this process see the platform's own modules, as in the real service.
    sys.path.append(base.install_dir())
    server = Server("service", control.Control())
    accept_loop(server, sock)
    return 0


def main(argv=None):
    import argparse
    fds = base.describe_fds()
    parser = argparse.ArgumentParser(prog="tovrin_fake.platform_server")
    parser.add_argument("--role", choices=("local", "remote", "service", "peer"), required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--ready-file", required=True)
    parser.add_argument("--install")
    # Also from the environment, so a test's PlatformServer can pass them as variables.
    parser.add_argument("--base-path", default=os.environ.get("TOVRIN_FAKE_BASE_PATH", ""))
    parser.add_argument("--tls-cert", default=os.environ.get("TOVRIN_FAKE_TLS_CERT"))
    parser.add_argument("--tls-key", default=os.environ.get("TOVRIN_FAKE_TLS_KEY"))
    args = parser.parse_args(argv)
    if args.port == 0 and os.environ.get("TOVRIN_FAKE_PORT"):
        # A fixed port, for a test's private network namespace (the local dashboard's 9119).
        args.port = int(os.environ["TOVRIN_FAKE_PORT"])
    if args.install:
        base.set_install(args.install)
    ctl = control.Control()
    base.arm_lifetime(ctl.lifetime())
    signal.signal(signal.SIGTERM, _on_sigterm)
    sock = listen(args.port)
    port = sock.getsockname()[1]
    record = {"kind": "call", "surface": "server"}
    record.update(base.process_facts([sys.argv[0]] + (argv or sys.argv[1:]), fds))
    record["details"] = {"role": args.role, "port": port}
    base.log(record)
    sock, scheme = _tls_front(sock, args)
    write_ready_file(args.ready_file, {"pid": os.getpid(), "port": port, "role": args.role,
                                       "url": "%s://%s:%d%s" % (scheme, LOOPBACK, port, args.base_path)})
    server = Server(args.role, ctl)
    server.base_path = args.base_path.rstrip("/")
    accept_loop(server, sock)


def _tls_front(sock, args):
    """--tls-cert/--tls-key: the listener speaks TLS (handshakes run on each connection's thread)."""
    if not args.tls_cert:
        return sock, "http"
    import ssl
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.tls_cert, args.tls_key)
    return context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), "https"


if __name__ == "__main__":
    main()
