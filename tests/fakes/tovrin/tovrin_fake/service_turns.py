"""The service's chat turns, as `tovrin serve` answers them by default: sessions bound to
state.db rows, the model switch, images, slash commands, the tool list and the prompt, which
plays a short default turn as events on the connection.

Prompt markers (stripped before the text is recorded), as the chat child has them:
  [[fake:hold=N]]   the turn stays open N seconds before "message.complete"
  [[fake:cr]]       the answer holds carriage returns
  [[fake:echo_turn_files]]  a "status.update" event names the turn files seen at the submit
  [[fake:voice_tool=OP]]   mid-turn, the model calls the loaded "ombrel-service" plugin's
                    `ombrel_sessions` tool with {"op": OP} (default "list") and tool call id
                    "call_voice_1" for the turn's session; the result is logged (surface "voice")
"""
import json
import os
import stat
import threading
import time

from . import base, chat

DEFAULT_ANSWER = "Hello"
CR_ANSWER = "Hello\r\nwith\rcarriage returns"
COMMAND_TYPES = {"compact": "exec", "exec": "exec", "plugin": "plugin", "send": "send", "skill": "skill"}
TOOLSETS = [{"name": "browser", "tools": ["browser_open", "browser_click"]},
            {"name": "web", "tools": ["search"]}]


class Turns:
    """The sessions of one service process (service session id -> native id and profile)."""

    def __init__(self, ctl=None):
        self.lock = threading.Lock()
        self.sessions = {}
        self.ctl = ctl

    def _run(self, params, text, resume):
        profile = params.get("profile") if isinstance(params.get("profile"), str) else None
        globals_ = {"profile": profile} if profile else {}
        return chat.Run(globals_, {"query": text, "resume": resume, "source": "ombrel"}, None, None, {},
                        {"answer": DEFAULT_ANSWER})

    def _bind(self, native, params):
        sid = "svc_" + os.urandom(6).hex()
        with self.lock:
            self.sessions[sid] = {"native": native, "profile": params.get("profile")}
        return sid

    def _known_native(self, run, native):
        import sqlite3
        path = os.path.join(run.home, "state.db")
        if not os.path.exists(path):
            return False
        try:
            db = sqlite3.connect(path, timeout=10)
            try:
                return db.execute("SELECT 1 FROM sessions WHERE id = ?", (native,)).fetchone() is not None
            finally:
                db.close()
        except sqlite3.Error:
            return False

    def call(self, session, method, params):
        """("result", value[, run after the reply]), ("error", error) or None when the method is not a turn method."""
        params = params if isinstance(params, dict) else {}
        if method == "session.create":
            run = self._run(params, "", None)
            run.write_db(messages=[])
            return "result", {"session_id": self._bind(run.sid, params), "stored_session_id": run.sid}
        if method == "session.resume":
            native = params.get("session_id")
            if not isinstance(native, str) or not self._known_native(self._run(params, "", native), native):
                return "error", {"code": -32602, "message": "session not found: %s" % native}
            return "result", {"session_id": self._bind(native, params), "stored_session_id": native}
        if method == "config.set":
            return "result", {"ok": True, "key": params.get("key"), "value": params.get("value")}
        if method == "image.attach":
            return "result", {"ok": True, "path": params.get("path")}
        if method == "command.dispatch":
            name = params.get("name")
            kind = COMMAND_TYPES.get(name, "unknown")
            arg = params.get("arg") or ""
            if kind in ("exec", "plugin"):
                return "result", {"type": kind, "output": "ran /%s %s" % (name, arg)}
            if kind in ("send", "skill"):
                return "result", {"type": kind, "message": "expanded: %s" % arg}
            return "result", {"type": kind}
        if method == "tools.list":
            return "result", {"toolsets": TOOLSETS}
        if method == "prompt.submit":
            files = self.turn_files()
            base.log({"kind": "event", "surface": "turn_files", "details": files})
            sid = params.get("session_id")
            with self.lock:
                bound = self.sessions.get(sid)
            text, markers = chat.strip_markers(params.get("text") or "")
            options = dict(markers)
            # The turn plays once the reply has gone out, as the service does it.
            return "result", {"ok": True}, lambda: self.play(session, sid, bound, params, text, options, files)
        return None

    def turn_files(self):
        folder = os.path.join(os.environ.get("OMBREL_SERVICE_STATE", ""), "turns")
        out = {"dir": folder, "dir_mode": None, "files": {}}
        try:
            out["dir_mode"] = "%o" % stat.S_IMODE(os.stat(folder).st_mode)
            for name in sorted(os.listdir(folder)):
                path = os.path.join(folder, name)
                with open(path) as f:
                    out["files"][name] = {"mode": "%o" % stat.S_IMODE(os.stat(path).st_mode), "text": f.read()}
        except OSError:
            pass
        return out

    def play(self, session, sid, bound, params, text, options, files):
        answer = CR_ANSWER if "cr" in options else DEFAULT_ANSWER
        deltas = ["Hel", "lo"]
        custom = None if "cr" in options or self.ctl is None else self.ctl.answer()
        if custom:
            answer = custom
            deltas = [custom[:len(custom) // 2], custom[len(custom) // 2:]]

        def event(kind, payload):
            session.send_json({"jsonrpc": "2.0", "method": "event",
                               "params": {"type": kind, "session_id": sid, "payload": payload}})

        # The turn's start and end in the call log, so a test can tell which turns overlapped.
        def mark(phase):
            base.log({"kind": "event", "surface": "service_turn",
                      "details": {"phase": phase, "session_id": sid, "native": (bound or {}).get("native"),
                                  "text": text}})

        mark("start")
        try:
            if "echo_turn_files" in options:
                event("status.update", {"text": "turn files: " + ",".join(sorted(files["files"]))})
            event("session.info", {"provider": "fake", "model": "fake-model"})
            for delta in deltas:
                event("message.delta", {"text": delta})
            event("tool.start", {"tool_id": "call_fake_1", "name": "terminal", "args": {"command": "ls -la"}})
            event("tool.complete", {"tool_id": "call_fake_1", "name": "terminal", "result_text": "total 0",
                                    "duration_s": 0.1})
            if "voice_tool" in options:
                result = self.voice_tool(session, sid, bound, params, options["voice_tool"])
                event("tool.start", {"tool_id": "call_voice_1", "name": "ombrel_sessions", "args": {}})
                event("tool.complete", {"tool_id": "call_voice_1", "name": "ombrel_sessions",
                                        "result_text": result if isinstance(result, str) else json.dumps(result),
                                        "duration_s": 0.1})
            if options.get("hold"):
                time.sleep(float(options["hold"]))
            if bound:
                run = self._run(params if bound.get("profile") is None else dict(params, profile=bound["profile"]),
                                text, bound["native"])
                run.answer = answer
                run.write_db()
                run.write_transcript()
            mark("end")
            event("message.complete", {"text": answer, "status": "complete"})
        except OSError:
            pass

    def voice_tool(self, session, sid, bound, params, op):
        """The agent's voice tool called as a model would during the turn, through the plugin the service
        enabled for the turn's profile (any profile's when that one has none)."""
        from . import plugin_host
        profile = (bound or {}).get("profile") or params.get("profile") or "default"
        with session.server.plugins_lock:
            hosts = {key: host for key, host in session.server.plugins.items() if key[1] == "ombrel-service"}
        host = hosts.get((profile, "ombrel-service")) or next(iter(hosts.values()), None)
        if host is None or "ombrel_sessions" not in host.tools:
            result = "no voice tool"
        else:
            outcome = plugin_host.run_step(host, {"tool": "ombrel_sessions", "args": {"op": op or "list"},
                                                  "kwargs": {"session_id": sid, "tool_call_id": "call_voice_1"}})
            result = outcome.get("result") if outcome.get("ok") else outcome.get("error")
        base.log({"kind": "event", "surface": "voice", "details": {"mode": "service", "session_id": sid,
                                                                   "tool_result": result}})
        return result
