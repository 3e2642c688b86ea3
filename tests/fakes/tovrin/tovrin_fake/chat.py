"""The chat child: `tovrin [globals] chat -q TEXT -Q [--resume ID] [--image P]... --source S [--reasoning L]`.

One process per chat turn. It reports what it did the ways the platform's
child does: stdout/stderr, the session-id file, the reasoning event file,
state.db rows, the session transcript, agent.log, and the approval (198) and
voice (197) sockets. A scenario picks the variant: a marker [[fake:NAME]] or
[[fake:NAME=ARG]] in the -q text (stripped before anything is written), or a
`chat` rule whose `do` names "scenario" (and "arg"). See ../README.md.
"""
import json
import os
import re
import signal
import sys
import time

from . import base, plays, profiles

MARKER = re.compile(r"\[\[fake:([A-Za-z0-9_]+)(?:=([^\]]*))?\]\]")
PLACEHOLDER = "Your request was not processed. Send it again if you still want me to carry it out."
DEFAULT_ANSWER = "The stand-in answered your message.\nThis is the second line of the answer."
DEFAULT_REASONING = "Thinking about the request before answering."
GLOBAL_WITH_VALUE = ("--profile", "-p", "--skills", "--provider", "--model")


class Usage(Exception):
    pass


def is_chat(args):
    return parse_globals(args)[1][:1] == ["chat"]


def parse_globals(args):
    opts = {}
    i = 0
    while i < len(args) and args[i].startswith("-"):
        arg = args[i]
        if arg in GLOBAL_WITH_VALUE and i + 1 < len(args):
            opts["profile" if arg == "-p" else arg[2:]] = args[i + 1]
            i += 2
            continue
        if "=" in arg and arg.split("=", 1)[0] in GLOBAL_WITH_VALUE[2:] + ("--profile",):
            key, value = arg.split("=", 1)
            opts[key[2:]] = value
        i += 1
    return opts, args[i:]


def parse_chat(words):
    """The words after `chat`; repeated --image options keep their order."""
    opts = {"query": None, "quiet": False, "resume": None, "images": [], "source": None, "reasoning": None}
    i = 1
    while i < len(words):
        w = words[i]
        if w in ("-q", "--query", "--resume", "--image", "--source", "--reasoning"):
            if i + 1 >= len(words):
                raise Usage("%s needs a value" % w)
            value = words[i + 1]
            key = {"-q": "query", "--query": "query", "--resume": "resume", "--image": "images",
                   "--source": "source", "--reasoning": "reasoning"}[w]
            if key == "images":
                opts["images"].append(value)
            else:
                opts[key] = value
            i += 2
        elif w in ("-Q", "--quiet"):
            opts["quiet"] = True
            i += 1
        else:
            raise Usage("unknown chat option %s" % w)
    if opts["query"] is None:
        raise Usage("chat needs -q")
    if opts["resume"] == "":
        opts["resume"] = None  # an empty --resume counts as none
    return opts


def strip_markers(text):
    markers = [(m.group(1), m.group(2)) for m in MARKER.finditer(text)]
    return MARKER.sub("", text).strip(), markers


def new_session_id():
    return time.strftime("%Y%m%d_%H%M%S_") + os.urandom(6).hex()


def write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


class Run:
    """Everything one chat turn knows; scenarios read and change it."""

    def __init__(self, globals_, chat, scenario, arg, options, rule_do):
        self.globals = globals_
        self.chat = chat
        self.scenario = scenario
        self.arg = arg
        self.options = options
        self.do = rule_do
        self.text = chat["query"]
        env = os.environ
        self.profile = globals_.get("profile") or env.get("TOVRIN_PROFILE", "").strip() or "default"
        if globals_.get("profile"):
            self.home = profiles.home(globals_["profile"])
        elif env.get("TOVRIN_HOME", "").startswith("/"):
            self.home = env["TOVRIN_HOME"].rstrip("/") or "/"
        else:
            self.home = profiles.home(profiles.current_profile())
        self.config = self._config()
        self.model = rule_do.get("model") or globals_.get("model") or "fake-model"
        self.provider = rule_do.get("provider") or globals_.get("provider") or "fake"
        self.answer = rule_do.get("answer", DEFAULT_ANSWER)
        self.reasoning = rule_do.get("reasoning", DEFAULT_REASONING)
        self.resume = chat["resume"]
        self.sid = self.resume or new_session_id()
        self.reasoning_file = env.get("OMBREL_REASONING_EVENT_FILE", "")
        self.reasoning_run = env.get("OMBREL_REASONING_RUN_ID", "")
        self.started = time.time()
        self.plugin = None
        self.log_lines = None

    def _config(self):
        """The home's config.yaml, parsed only when it names the bridge plugin (YAML is slow to import)."""
        try:
            with open(os.path.join(self.home, "config.yaml"), "rb") as f:
                raw = f.read()
            if b"ombrel-stream-bridge" not in raw:
                return {}
            value = base.load_yaml_module().safe_load(raw)
            return value if isinstance(value, dict) else {}
        except Exception:
            return {}

    def event(self, step, **details):
        details["step"] = step
        base.log({"kind": "event", "surface": "chat", "details": details})

    # ---- outputs --------------------------------------------------------------------------

    def out(self, data, fd=1):
        write_all(fd, data.encode("utf-8") if isinstance(data, str) else data)

    def write_session_id(self, value=None):
        path = os.environ.get("TOVRIN_SESSION_ID_FILE", "")
        if not path:
            return
        with open(path, "wb") as f:
            f.write((self.sid if value is None else value).encode("utf-8", "surrogateescape"))
        self.event("session_id_file", path=path, value=self.sid if value is None else value)

    def reasoning_line(self, delta, run_id=None, protocol="tovrin.reasoning.v1"):
        obj = {"protocol": protocol, "run_id": self.reasoning_run if run_id is None else run_id,
               "kind": "reasoning", "delta": delta}
        return (json.dumps(obj, ensure_ascii=False, separators=(",", ":")) + "\n").encode("utf-8")

    def append_reasoning(self, data, pause=0.0, split=None):
        if not self.reasoning_file.startswith("/"):
            return
        fd = os.open(self.reasoning_file, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o600)
        try:
            if split:
                write_all(fd, data[:split])
                time.sleep(pause)
                write_all(fd, data[split:])
            else:
                write_all(fd, data)
        finally:
            os.close(fd)

    def console(self, answer_lines=True, extra_before_answer=(), extra_after_answer=(), tool_lines=True):
        """The console transcript: banner, query, reasoning box, tool lines, answer, resume hint."""
        b = []
        b.append("\u256d\u2500 Tovrin Agent \u2500\u256e\n")
        b.append("Query: %s\n" % self.text.replace("\n", " "))
        b.append("Model: %s\n" % self.model)
        b.append("Provider: %s\n" % self.provider)
        b.append("\u250c\u2500 Reasoning \u2500\u2500\u2500\u2500\n")
        b.append("\u2502 %s\n" % self.reasoning.replace("\n", " "))
        b.append("\u2514\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\n")
        if tool_lines:
            b.append("\u250a \U0001f4bb $ ls -la\n")
            b.append("\u250a \u2713 terminal completed (0.1s)\n")
        data = "".join(b).encode()
        for extra in extra_before_answer:
            data += extra
        if answer_lines:
            data += "".join("    %s\n" % line for line in self.answer.split("\n")).encode()
        for extra in extra_after_answer:
            data += extra
        data += ("\nResume this session with:\n  tovrin --resume %s\n\nsession_id: %s\nDuration: 1.2s\n"
                 "Messages: 4\n" % (self.sid, self.sid)).encode()
        return data

    # ---- records --------------------------------------------------------------------------

    def messages(self):
        call = {"id": "call_fake_1", "type": "function",
                "function": {"name": "terminal", "arguments": json.dumps({"command": "ls -la"})}}
        now = self.started
        return [
            {"role": "user", "content": self.text, "timestamp": now},
            {"role": "assistant", "content": "", "tool_calls": [call], "reasoning": self.reasoning,
             "timestamp": now + 0.1},
            {"role": "tool", "content": "total 0", "tool_name": "terminal", "tool_call_id": "call_fake_1",
             "timestamp": now + 0.2},
            {"role": "assistant", "content": self.answer, "reasoning": self.reasoning, "timestamp": now + 0.3},
        ]

    def write_db(self, messages=None):
        """A sessions row and the messages rows, into whatever columns the tables have.

        A database that cannot be written (corrupt, a folder, locked past the
        timeout) is logged and skipped: the run goes on as the console says.
        """
        import sqlite3
        path = os.path.join(self.home, "state.db")
        messages = self.messages() if messages is None else messages
        if not os.path.exists(path):
            self.event("state_db", path=path, missing=True)  # a profile without a database keeps none
            return
        try:
            db = sqlite3.connect(path, timeout=10)
        except sqlite3.Error as e:
            self.event("state_db", path=path, error=str(e))
            return
        try:
            db.execute("PRAGMA synchronous = OFF")  # the stand-in's rows need no durability

            def columns(table):
                # Column names compare without case (a table may spell them ID, Title).
                return {row[1].lower(): row[1] for row in db.execute('PRAGMA table_info("%s")' % table)}

            def insert(table, row, verb="INSERT"):
                have = columns(table)
                keys = [k for k in row if k in have]
                if keys:
                    db.execute('%s INTO "%s" (%s) VALUES (%s)' % (verb, table, ", ".join('"%s"' % have[k] for k in keys),
                                                                ", ".join("?" * len(keys))), [row[k] for k in keys])

            now = time.time()
            session = {"id": self.sid, "session_id": self.sid, "source": self.chat["source"] or "cli",
                       "title": None, "model": self.model, "billing_provider": self.provider,
                       "started_at": self.started, "created_at": self.started, "ended_at": now,
                       "last_activity_at": now, "updated_at": now, "last_updated": now, "active": 1,
                       "message_count": len(messages), "archived": 0, "model_config": None, "origin_json": None}
            have = columns("sessions")
            key = have.get("id") or have.get("session_id")
            known = key and self.resume and db.execute('SELECT 1 FROM sessions WHERE "%s" = ?' % key,
                                                       (self.sid,)).fetchone()
            if known:
                if "ended_at" in have:
                    db.execute('UPDATE sessions SET "%s" = ? WHERE "%s" = ?' % (have["ended_at"], key), (now, self.sid))
            else:
                insert("sessions", session, "INSERT OR REPLACE")
            for m in messages:
                row = {"session_id": self.sid, "role": m["role"], "content": m.get("content"),
                       "tool_calls": json.dumps(m["tool_calls"]) if m.get("tool_calls") else None,
                       "tool_name": m.get("tool_name"), "reasoning": m.get("reasoning"),
                       "timestamp": m.get("timestamp"), "created_at": m.get("timestamp"), "active": 1}
                insert("messages", row)
            db.commit()
        except sqlite3.Error as e:
            self.event("state_db", path=path, error=str(e))
            return
        finally:
            db.close()
        self.event("state_db", path=path, messages=len(messages))

    def transcript_path(self):
        return os.path.join(self.home, "sessions", "%s.json" % self.sid)

    def write_transcript(self, messages=None):
        path = self.transcript_path()
        value = None
        if self.resume:
            try:
                with open(path) as f:
                    value = json.load(f)
            except (OSError, ValueError):
                value = None
        if not isinstance(value, dict):
            value = {"session_id": self.sid, "model": self.model, "provider": self.provider,
                     "platform": self.chat["source"] or "cli", "session_start": _iso(self.started), "messages": []}
        value.setdefault("messages", [])
        value["messages"] = list(value["messages"]) + (self.messages() if messages is None else messages)
        value["last_updated"] = _iso(time.time())
        os.makedirs(os.path.dirname(path), exist_ok=True)
        tmp = path + ".tmp-%d" % os.getpid()
        with open(tmp, "w") as f:
            json.dump(value, f, ensure_ascii=False, indent=1)
        os.replace(tmp, path)
        self.event("transcript", path=path)

    def agent_log_path(self):
        return os.path.join(self.home, "logs", "agent.log")

    def agent_log(self):
        """One line in every form the service's agent-log reader knows, tagged with this session."""
        p, m = self.provider, self.model
        body = [
            "agent.turn_context: conversation turn: provider=%s model=%s history=1" % (p, m),
            "API call failed (attempt 1/3) provider=%s model=%s error_type=rate_limit summary=HTTP 429: slow down"
            % (p, m),
            "Retrying API call attempt=2 policy=backoff provider=%s model=%s" % (p, m),
            "API call #1: in=1200 out=80 total=1280 latency=0.8s provider=%s model=%s" % (p, m),
            "tool_executor: terminal completed (0.12s)",
            "tool_executor: read_file returned error (0.05s)",
            "Fallback route selected provider=%s model=%s" % (p, m),
            "API call #2: in=1400 out=40 total=1440 latency=0.5s provider=%s model=%s" % (p, m),
        ]
        return [self.log_line(text) for text in body]

    def log_line(self, text, sid=None):
        now = time.time()
        stamp = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(now)) + ",%03d" % (int(now * 1000) % 1000)
        return ("%s INFO tovrin.agent - [%s] %s\n" % (stamp, self.sid if sid is None else sid, text)).encode()

    def append_agent_log(self, data):
        path = self.agent_log_path()
        os.makedirs(os.path.dirname(path), exist_ok=True)
        fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o644)
        try:
            write_all(fd, data)
        finally:
            os.close(fd)

    # ---- the reasoning bridge plugin -------------------------------------------------------

    def bridge_enabled(self):
        plugins = self.config.get("plugins")
        enabled = plugins.get("enabled") if isinstance(plugins, dict) else None
        return isinstance(enabled, list) and "ombrel-stream-bridge" in enabled

    def load_bridge(self):
        if self.plugin is not None:
            return self.plugin  # loaded once: the plugin takes its variables out of the environment
        directory = os.path.join(self.home, "plugins", "ombrel-stream-bridge")
        if not self.bridge_enabled() or not os.path.isfile(os.path.join(directory, "__init__.py")):
            return None
        from . import plugin_host
        try:
            self.plugin = plugin_host.load(directory)
        except Exception as e:
            self.event("bridge", error=repr(e))
            return None
        return self.plugin

    def run_bridge(self):
        if self.plugin is None:
            return
        from . import plugin_host
        delta = plugin_host.run_step(self.plugin, {"hook": "on_stream_delta",
                                                   "kwargs": {"kind": "reasoning", "delta": self.reasoning}})
        request = {"model": self.model, "messages": [{"role": "user", "content": self.text}]}
        mw = plugin_host.run_step(self.plugin, {"middleware": "llm_request",
                                                "kwargs": {"request": request, "session_id": self.sid}})
        self.event("bridge", hook=delta, middleware=mw)


def _iso(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(seconds)) + ".%03d+00:00" % (int(seconds * 1000) % 1000)


# ---- scenarios ---------------------------------------------------------------------------------

def answer(run, console=None, db=True, transcript=True, log=True, session_file=True, bridge=True):
    if session_file:
        run.write_session_id()
    if bridge:
        run.load_bridge()
        run.run_bridge()
    if log:
        run.append_agent_log(b"".join(run.agent_log()))
    run.out(run.console() if console is None else console)
    if db:
        run.write_db()
    if transcript:
        run.write_transcript()
    return 0


def s_answer(run):
    return answer(run)


def s_stdout_only(run):
    return answer(run, db=False, transcript=False)


def s_db_only(run):
    return answer(run, console=run.console(answer_lines=False), transcript=False)


def s_transcript_only(run):
    return answer(run, console=run.console(answer_lines=False), db=False)


def s_resume_nothing(run):
    """A resumed turn that adds nothing: no rows, the transcript left as it was."""
    run.write_session_id()
    run.out(run.console(answer_lines=False))
    return 0


def s_placeholder(run):
    run.answer = PLACEHOLDER
    return answer(run)


def s_silent(run):
    run.answer = "[SILENT]"
    return answer(run)


CONSOLE = {
    "tools": [b"\xe2\x95\x8e \xf0\x9f\x94\xa7 web_search(query=weather)\n", b"Tool: read_file(path=a.txt)\n",
              b"Result: 3 lines\n", b"\xe2\x9c\x93 read_file completed\n"],
    "retry": [b"Retrying in 2 seconds\n", b"Falling back to the fallback provider other\n",
              b"API call failed: timeout\n"],
    "warn": ["\u26a0 Context is 80% full\n".encode()],
    "sleep": [b"sleeping 5s\n"],
    "long": [b"L" * 2049 + b"\n", b"M" * 5000 + b"\n"],
    "crlf": [b"Tool: terminal(command=ls)\r\n", b"Result: ok\r\n"],
    "cr": [b"progress 10%\rprogress 100%\r"],
    "ansi": [b"\x1b[1;32mdone\x1b[0m\n", b"\x1b(Bx\n"],
    "invalid": [b"bad \xff\xfe bytes\n", b"cut \xe2\x82\n"],
}


def s_console(run):
    variant = run.arg or "tools"
    extra = CONSOLE.get(variant)
    if variant == "tool_after_answer":
        return answer(run, console=run.console(extra_after_answer=[b"Tool: terminal(command=ls)\n",
                                                                   b"Result: ok\n"]))
    if extra is None:
        raise Usage("unknown console variant %s" % variant)
    return answer(run, console=run.console(extra_before_answer=extra))


def s_reasoning(run):
    """Reasoning lines written by the child itself (no plugin): valid, foreign, malformed, long, split."""
    variant = run.arg or "valid"
    run.write_session_id()
    if variant == "valid":
        run.append_reasoning(run.reasoning_line(run.reasoning))
    elif variant == "other_run":
        run.append_reasoning(run.reasoning_line(run.reasoning, run_id="another-run"))
    elif variant == "wrong_protocol":
        run.append_reasoning(run.reasoning_line(run.reasoning, protocol="tovrin.reasoning.v2"))
    elif variant == "long":
        run.append_reasoning(run.reasoning_line("r" * 5000))
    elif variant == "split":
        line = run.reasoning_line(run.reasoning)
        run.append_reasoning(line, pause=float(run.options.get("pause", "0.5")), split=len(line) // 2)
    else:
        raise Usage("unknown reasoning variant %s" % variant)
    return answer(run, session_file=False, bridge=False)


def s_agent_log(run):
    """agent.log in stages: foreign lines, a line or a character split across writes, truncation, bad bytes."""
    variant = run.arg or "other_session"
    pause = float(run.options.get("pause", "0.5"))
    run.write_session_id()
    line = run.log_line("API call #1: in=100 out=10 total=110 latency=0.2s provider=%s model=%s"
                        % (run.provider, run.model))
    if variant == "other_session":
        run.append_agent_log(run.log_line("agent.turn_context: conversation turn: provider=x model=y history=0",
                                          sid="20200101_000000_abcdef"))
        run.append_agent_log(line)
    elif variant == "split_line":
        run.append_agent_log(line[:-10])
        time.sleep(pause)
        run.append_agent_log(line[-10:])
    elif variant == "split_char":
        text = run.log_line("tool_executor: t\u00e9rminal completed (0.1s)")
        at = text.index("\u00e9".encode()) + 1
        run.append_agent_log(text[:at])
        time.sleep(pause)
        run.append_agent_log(text[at:])
    elif variant == "truncate":
        run.append_agent_log(line)
        time.sleep(pause)
        with open(run.agent_log_path(), "wb"):
            pass
        time.sleep(pause)
        run.append_agent_log(run.log_line("tool_executor: terminal completed (0.3s)"))
    elif variant == "invalid_byte":
        run.append_agent_log(line[:-1] + b" \xff\n")
        run.append_agent_log(run.log_line("tool_executor: terminal completed (0.3s)"))
    else:
        raise Usage("unknown agent_log variant %s" % variant)
    return answer(run, session_file=False, bridge=False, log=False)


def s_session_id(run):
    variant = run.arg or "late"
    if variant == "late":
        # The answer is out and the records are written before the id file appears.
        run.append_agent_log(b"".join(run.agent_log()))
        run.out(run.console())
        run.write_db()
        run.write_transcript()
        time.sleep(float(run.options.get("pause", "1")))
        run.write_session_id()
        return 0
    if variant == "invalid":
        run.write_session_id("not-a-session-id")
    elif variant == "long":
        prefix = run.sid[:16]
        run.write_session_id(prefix + "a" * (129 - len(prefix)))
    else:
        raise Usage("unknown session_id variant %s" % variant)
    return answer(run, session_file=False)


def s_route_failure(run):
    """The selected pair fails with 404, another pair completes, and the answer is the placeholder."""
    run.write_session_id()
    p, m = run.provider, run.model
    other_p, other_m = run.do.get("fallback_provider", "other-provider"), run.do.get("fallback_model", "other-model")
    run.append_agent_log(b"".join([
        run.log_line("agent.turn_context: conversation turn: provider=%s model=%s history=1" % (p, m)),
        run.log_line("API call failed (attempt 1/1) provider=%s model=%s error_type=not_found summary=HTTP 404: "
                     "model not found" % (p, m)),
        run.log_line("Fallback route selected provider=%s model=%s" % (other_p, other_m)),
        run.log_line("API call #1: in=900 out=20 total=920 latency=0.4s provider=%s model=%s" % (other_p, other_m)),
    ]))
    run.answer = PLACEHOLDER
    run.out(run.console())
    run.write_db()
    run.write_transcript()
    return 0


def s_exit(run):
    answer(run) if run.options.get("answer") else run.write_session_id()
    return int(run.arg or 1)


def s_signal(run):
    run.write_session_id()
    run.out(run.console(answer_lines=False)[:80])
    os.kill(os.getpid(), getattr(signal, "SIG" + (run.arg or "KILL").upper().replace("SIG", "")))
    time.sleep(5)
    return 1


def s_hang(run):
    variant = run.arg or "silent"
    run.write_session_id()
    if variant == "sleeping":
        while True:
            run.out(b"sleeping 5s\n")
            time.sleep(5)
    if variant == "cpu":
        while True:
            sum(range(10000))
    plays.hang()


def s_ignore_sigterm(run):
    signal.signal(signal.SIGTERM, lambda *a: run.event("sigterm_ignored"))
    run.write_session_id()
    run.out(b"working\n")
    plays.hang()


def s_grandchild(run):
    plays.grandchild({"seconds": float(run.arg or 60), "hold_stdout": True})
    return answer(run)


def s_flood(run):
    """N MiB (default 1) on stdout, every other line without a line end for 8 KiB."""
    total = int(float(run.arg or 1) * 1024 * 1024)
    run.write_session_id()
    chunk = (b"flood line\n" * 372) + b"F" * 8192
    sent = 0
    while sent < total:
        part = chunk[: total - sent]
        run.out(part)
        sent += len(part)
    run.out(b"\n")
    return answer(run, session_file=False)


def s_lines(run):
    """RATE lines a second (default 20,000) on stdout for `seconds` (default 10), paced in 10 ms slices, then the answer.
    Each line is a status line (a run event of its own); with option `plain` plain text (activity only)."""
    rate = int(float(run.arg or 20000))
    seconds = float(run.options.get("seconds", "10"))
    form = b"console line %d of the stand-in's flood\n" if "plain" in run.options else \
        "\u26a0 console line %d of the stand-in's flood\n".encode()
    run.write_session_id()
    start = time.monotonic()
    sent = 0
    total = int(rate * seconds)
    while sent < total:
        due = min(total, int((time.monotonic() - start) * rate) + rate // 100)
        if due > sent:
            run.out(b"".join(form % i for i in range(sent, due)))
            sent = due
        time.sleep(0.01)
    return answer(run, session_file=False)


def s_steps(run):
    """The rule's `steps` in order, then the end. A step is one of: `{"tool": NAME}` a console tool
    start line (a tool call named NAME); `{"tool_done": NAME}` or `{"tool_error": NAME}` an agent.log
    tool completion or failure; `{"model": true}` an agent.log turn start (a model request);
    `{"sleep": S}` the pace; `{"wait_file": PATH}` until the test makes PATH (at most the lifetime cap);
    `{"hang": true}` until killed or the cap. The end: the `answer` (console, state.db and transcript,
    without the default turn's tool lines, tool messages and agent.log lines), or with rule key `exit_code` that
    exit status without an answer (a rule's generic `stderr` step has written its text before the steps)."""
    run.write_session_id()
    for step in run.do.get("steps", []):
        if "tool" in step:
            run.out("Tool: %s(path=a.txt)\n" % step["tool"])
        elif "tool_done" in step or "tool_error" in step:
            failed = "tool_error" in step
            name = step["tool_error"] if failed else step["tool_done"]
            run.append_agent_log(run.log_line("tool_executor: %s %s (0.10s)"
                                              % (name, "returned error" if failed else "completed")))
        elif step.get("model"):
            run.append_agent_log(run.log_line("agent.turn_context: conversation turn: provider=%s model=%s history=1"
                                              % (run.provider, run.model)))
        elif "sleep" in step:
            time.sleep(min(float(step["sleep"]), base.remaining_lifetime()))
        elif "wait_file" in step:
            plays.wait_file({"path": step["wait_file"], "seconds": base.remaining_lifetime()})
        elif step.get("hang"):
            plays.hang()
        run.event("step", done=step)
    if "exit_code" in run.do:
        return int(run.do["exit_code"])
    # The records hold the steps' turn only: no tool messages beyond what the steps showed.
    plain = [m for m in run.messages() if m["role"] == "user" or (m["role"] == "assistant" and m.get("content"))]
    run.out(run.console(tool_lines=False))
    run.write_db(plain)
    run.write_transcript(plain)
    return 0


def s_echo_env(run):
    from . import base as b
    payload = {"env": b.initial_environment(), "fds": run.options.get("_fds"), "argv": sys.argv[1:]}
    run.answer = json.dumps(payload, sort_keys=True)
    return answer(run)


def s_tool_approval(run):
    from . import approval_child
    return approval_child.run(run)


def s_voice_tool(run):
    from . import voice_child
    return voice_child.run(run)


SCENARIOS = {
    "answer": s_answer, "stdout_only": s_stdout_only, "db_only": s_db_only, "transcript_only": s_transcript_only,
    "resume_nothing": s_resume_nothing, "placeholder": s_placeholder, "silent": s_silent, "console": s_console,
    "reasoning": s_reasoning, "agent_log": s_agent_log, "session_id": s_session_id,
    "route_failure": s_route_failure, "exit": s_exit, "signal": s_signal, "hang": s_hang,
    "ignore_sigterm": s_ignore_sigterm, "grandchild": s_grandchild, "flood": s_flood, "lines": s_lines, "echo_env": s_echo_env, "steps": s_steps,
    "tool_approval": s_tool_approval, "voice_tool": s_voice_tool,
}

# Markers that tune a scenario rather than pick one.
OPTIONS = ("pause", "count", "deny_exit", "seconds", "answer", "plain")


def main(ctl, args, argv0, fds, stdin):
    globals_, words = parse_globals(args)
    record = {"kind": "call", "surface": "chat"}
    record.update(base.process_facts([argv0] + args, fds))
    code = 0
    try:
        chat = parse_chat(words)
    except Usage as e:
        record.update({"stdin": stdin, "rule": None, "details": {"error": str(e)}})
        base.log(record)
        sys.stderr.write("tovrin chat: %s\n" % e)
        os._exit(2)
    text, markers = strip_markers(chat["query"])
    chat["query"] = text
    ctx = {"argv": args, "text": text, "resume": chat["resume"], "profile": globals_.get("profile"),
           "source": chat["source"], "markers": [name for name, _ in markers]}
    rule = ctl.take("chat", ctx)
    do = {}
    if rule:
        rest = {}
        steps = plays.steps_of(rule.get("do"))
        generic = [s for s in steps if set(s) <= plays.GENERIC]
        for s in steps:
            if not set(s) <= plays.GENERIC:
                rest.update(s)
        do = rest
    # The first marker naming a scenario picks it; the other markers are options (pause, count, ...).
    chosen = [m for m in markers if m[0] in SCENARIOS][:1]
    scenario, arg = chosen[0] if chosen else (do.get("scenario", "answer"), do.get("arg"))
    options = {name: value for name, value in markers if (name, value) not in chosen}
    options.update(do.get("options", {}))
    options["_fds"] = fds
    record.update({"stdin": stdin, "rule": rule.get("id") if rule else None,
                   "details": {"globals": globals_, "chat": chat, "scenario": scenario, "arg": arg,
                               "markers": [list(m) for m in markers]}})
    base.log(record)
    try:
        if rule:
            plays.run(generic)
        run = Run(globals_, chat, scenario, arg, options, do)
        unknown = [name for name in options if name not in OPTIONS and name != "_fds"]
        if unknown:
            raise Usage("unknown marker %s" % unknown[0])
        handler = SCENARIOS.get(scenario)
        if handler is None:
            raise Usage("unknown scenario %s" % scenario)
        code = handler(run)
    except plays.Exit as e:
        code = e.code
    except Usage as e:
        sys.stderr.write("tovrin chat: %s\n" % e)
        code = 2
    try:
        sys.stdout.flush()
        sys.stderr.flush()
    except (OSError, ValueError):
        pass
    base.log({"kind": "exiting", "surface": "chat", "code": code, "rule": rule.get("id") if rule else None})
    os._exit(code)
