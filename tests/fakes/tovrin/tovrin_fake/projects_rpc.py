"""The projects RPC of a gateway's agent service: /api/ws in the local and remote roles of
platform_server (the service role keeps its own /api/ws).

The upgrade is refused with 401 when the process has TOVRIN_DASHBOARD_SESSION_TOKEN and the
query's token differs. Requests are answered one at a time, in order. Answers come from `rpc`
rules (surface rpc: method, params, id) or, by default, from the profile's projects.json (the
fixture's `projects` profile key):

  {"list": answer, "tree": answer, "sessions": {project id: answer}}   answers as given
  {"generate": {"projects": P, "repos": R, "groups": G, "sessions": S, "pad": N}}
                                                                     P x R x G lanes, S sessions each,
                                                                     titles padded by N bytes

An rpc rule's keys: "before" (frames sent before the reply), "result" / "error" / "raw" (the
reply), "reply_id", "never" (no reply), "close" (code, null for none, or {"code", "frame"}) after
the reply. Frames: {"json"}, {"text"}, {"text_size": n} (a JSON text of exactly n bytes that no
request waits for), {"binary_b64"}, {"binary_size": n}, {"ping"}, {"repeat": n, "frame"},
{"sleep"}, {"close": code|null, "frame": bool}.
"""
import base64
import hashlib
import json
import os

from . import base, plays, profiles

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def _generated(spec):
    n_projects, n_repos = int(spec.get("projects", 1)), int(spec.get("repos", 1))
    n_groups, n_sessions = int(spec.get("groups", 1)), int(spec.get("sessions", 1))
    pad = "x" * int(spec.get("pad", 0))
    listed, tree, sessions = [], [], {}
    for p in range(n_projects):
        pid = "proj-%d" % p
        listed.append({"id": pid, "name": "Project %d" % p})
        repos, session_repos = [], []
        for r in range(n_repos):
            rid = "repo-%d-%d" % (p, r)
            groups, session_groups = [], []
            for g in range(n_groups):
                gid = "lane-%d-%d-%d" % (p, r, g)
                groups.append({"id": gid, "label": "Lane %d" % g, "isMain": g == 0, "isHome": False,
                               "isKanban": False, "sessionCount": n_sessions})
                session_groups.append({"id": gid, "sessions": [
                    {"id": "s-%d-%d-%d-%d" % (p, r, g, s), "title": "Session %d %s" % (s, pad),
                     "last_active": 1700000000 + s} for s in range(n_sessions)]})
            repos.append({"id": rid, "label": "Repository %d" % r, "sessionCount": n_groups * n_sessions,
                          "groups": groups})
            session_repos.append({"id": rid, "groups": session_groups})
        tree.append({"id": pid, "label": "Project %d" % p, "isAuto": False, "isNoProject": False,
                     "sessionCount": n_repos * n_groups * n_sessions, "repos": repos, "previewSessions": []})
        sessions[pid] = {"project": {"sessionCount": n_repos * n_groups * n_sessions, "repos": session_repos}}
    return {"list": {"projects": listed}, "tree": {"projects": tree}, "sessions": sessions}


def load(profile):
    try:
        with open(os.path.join(profiles.home(profile or "default"), "projects.json")) as f:
            data = json.load(f)
    except (OSError, ValueError):
        data = {}
    if "generate" in data:
        data = _generated(data["generate"])
    return data


def default_answer(data, method, params):
    if method == "projects.list":
        return "result", data.get("list", {"projects": []})
    if method == "projects.tree":
        return "result", data.get("tree", {"projects": []})
    if method == "projects.project_sessions":
        pid = params.get("project_id") if isinstance(params, dict) else None
        return "result", data.get("sessions", {}).get(pid, {"project": None})
    return "error", {"code": -32601, "message": "Method not found"}


class ProjectsSocket:
    """One upgraded connection; `ws` is platform_server's WebSocketSession, used for its framing."""

    def __init__(self, server, ws):
        self.server = server
        self.ws = ws
        self.request = ws.request
        self.data = None

    def run(self, send_response):
        query = self.request["query"]
        expected = os.environ.get("TOVRIN_DASHBOARD_SESSION_TOKEN", "")
        if expected and query.get("token") != expected:
            send_response(self.ws.conn, 401, json.dumps({"detail": "invalid session token"}))
            return
        key = self.request["header"].get("sec-websocket-key", "")
        if "websocket" not in self.request["header"].get("upgrade", "").lower() or not key:
            send_response(self.ws.conn, 400, json.dumps({"detail": "expected a WebSocket upgrade"}))
            return
        accept = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
        self.ws.conn.send(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Accept: %s\r\n\r\n" % accept).encode())
        base.log({"kind": "event", "surface": "projects_ws",
                  "details": {"direction": "accept", "profile": query.get("profile"), "token": query.get("token")}})
        self.data = load(query.get("profile"))
        self.read_loop()

    def read_loop(self):
        try:
            while not self.ws.closed:
                fin, opcode, payload = self.ws.recv_frame()
                if opcode == 8:
                    base.log({"kind": "event", "surface": "projects_ws",
                              "details": {"direction": "close", "payload_b64": base64.b64encode(payload).decode()}})
                    self.ws.close(None, frame=False)
                    return
                if opcode == 9:
                    self.ws.send_frame(10, payload, log=False)
                    continue
                if opcode != 1:
                    continue
                self.ws.log_frame("in", opcode, payload)
                try:
                    value = json.loads(payload)
                except ValueError:
                    continue
                if isinstance(value, dict) and isinstance(value.get("method"), str) and "id" in value:
                    self.answer(value)
        except (EOFError, OSError, ValueError):
            pass

    def answer(self, message):
        method, params, rid = message["method"], message.get("params"), message["id"]
        rule = self.server.ctl.take("rpc", {"method": method, "params": params, "id": rid})
        base.log({"kind": "event", "surface": "rpc", "rule": rule.get("id") if rule else None,
                  "details": {"method": method, "params": params, "id": rid}})
        rest = plays.run(rule.get("do")) if rule else {}
        self.push(rest.get("before", []))
        if self.ws.closed or rest.get("never"):
            return
        if "raw" in rest:
            self.ws.send_frame(1, rest["raw"], log=False)
        else:
            if "error" in rest:
                kind, value = "error", rest["error"]
            elif "result" in rest:
                kind, value = "result", rest["result"]
            else:
                kind, value = default_answer(self.data, method, params)
            reply = {"jsonrpc": "2.0", "id": rest.get("reply_id", rid), kind: value}
            self.ws.send_frame(1, json.dumps(reply, separators=(",", ":")), log=False)
        if "close" in rest:
            spec = rest["close"] if isinstance(rest["close"], dict) else {"code": rest["close"]}
            self.ws.close(spec.get("code"), spec.get("frame", True))

    def push(self, frames):
        for frame in frames:
            if self.ws.closed:
                return
            if "repeat" in frame:
                self.push([frame["frame"]] * int(frame["repeat"]))
            elif "json" in frame:
                self.ws.send_frame(1, json.dumps(frame["json"]), log=False)
            elif "text" in frame:
                self.ws.send_frame(1, frame["text"], log=False)
            elif "text_size" in frame:
                self.ws.send_frame(1, '{"pad":"%s"}' % ("x" * (int(frame["text_size"]) - 10)), log=False)
            elif "binary_b64" in frame:
                self.ws.send_frame(2, base64.b64decode(frame["binary_b64"]), log=False)
            elif "binary_size" in frame:
                self.ws.send_frame(2, b"\0" * int(frame["binary_size"]), log=False)
            elif "ping" in frame:
                self.ws.send_frame(9, frame["ping"], log=False)
            elif "sleep" in frame:
                import time
                time.sleep(float(frame["sleep"]))
            elif "close" in frame:
                self.ws.close(frame["close"], frame.get("frame", True))
