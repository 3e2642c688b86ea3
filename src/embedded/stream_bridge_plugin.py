# ombrel-stream-bridge: installed into one run's reasoning bridge. It appends
# the run's reasoning deltas to the run's event file, offers the voice session
# tool over the descriptor Ombrel granted, and adds the Quick Conversations
# guidance to the model requests of the run's own session.

import copy
import json
import os
import socket
import threading
import uuid

REASONING_PROTOCOL = "tovrin.reasoning.v1"
MAX_DELTA = 4000
MAX_FRAME = 64 * 1024
VOICE_TIMEOUT = 130
VOICE_UNAVAILABLE = "Voice control channel unavailable; do not retry mutations blindly"


def _capture_reasoning():
    # Taken out of the environment whatever they hold, so nothing the agent
    # starts later inherits them.
    path = os.environ.pop("OMBREL_REASONING_EVENT_FILE", None)
    run_id = os.environ.pop("OMBREL_REASONING_RUN_ID", None)
    if path and os.path.isabs(path) and run_id:
        return path, run_id
    return None, ""


def _capture_voice():
    raw = os.environ.pop("OMBREL_VOICE_FD", None)
    if not raw:
        return None
    try:
        fd = int(raw)
        if fd < 3:
            return None
        sock = socket.socket(fileno=fd)
        if sock.family != socket.AF_UNIX:
            sock.close()
            return None
        # Shells and sub-agents started by the agent must not hold the grant.
        sock.set_inheritable(False)
        sock.settimeout(VOICE_TIMEOUT)
        return sock
    except (ValueError, OSError):
        return None


EVENT_FILE, RUN_ID = _capture_reasoning()
VOICE_SOCKET = _capture_voice()
_VOICE_LOCK = threading.Lock()
_OWNER = {"session": None}


def on_stream_delta(kind=None, delta=None, **_ignored):
    if kind != "reasoning" or not isinstance(delta, str) or not delta or EVENT_FILE is None:
        return
    line = json.dumps({"protocol": REASONING_PROTOCOL, "run_id": RUN_ID, "kind": "reasoning",
                       "delta": delta[:MAX_DELTA]}, separators=(",", ":"), ensure_ascii=False) + "\n"
    try:
        data = line.encode("utf-8")
        fd = os.open(EVENT_FILE, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        try:
            os.write(fd, data)
        finally:
            os.close(fd)
    except (OSError, UnicodeError):
        pass


def _exchange(line, request_id):
    with _VOICE_LOCK:
        VOICE_SOCKET.sendall(line)
        reply = bytearray()
        while not reply.endswith(b"\n"):
            if len(reply) >= MAX_FRAME:
                raise ValueError("reply too large")
            chunk = VOICE_SOCKET.recv(1)
            if not chunk:
                raise ValueError("channel closed")
            reply += chunk
    value = json.loads(bytes(reply).decode("utf-8"))
    if not isinstance(value, dict) or value.get("request_id") != request_id:
        raise ValueError("reply for another request")
    return value


def voice_action(args=None, session_id="", tool_call_id=None, **_ignored):
    if VOICE_SOCKET is None:
        return json.dumps({"ok": False, "error": "No active voice control grant"})
    try:
        request = dict(args) if isinstance(args, dict) else {}
        request["request_id"] = str(tool_call_id) if tool_call_id else str(uuid.uuid4())
        line = (json.dumps(request, separators=(",", ":"), ensure_ascii=True) + "\n").encode("utf-8")
    except (TypeError, ValueError):
        return json.dumps({"ok": False, "error": VOICE_UNAVAILABLE})
    if len(line) > MAX_FRAME:
        return json.dumps({"ok": False, "error": "Voice control request too large"})
    try:
        return json.dumps(_exchange(line, request["request_id"]))
    except Exception:
        return json.dumps({"ok": False, "error": VOICE_UNAVAILABLE})


def voice_available():
    return VOICE_SOCKET is not None


def _guidance_middleware(guidance):
    def quick_conversations(request=None, session_id=None, **_ignored):
        if not session_id or not isinstance(request, dict):
            return None
        if _OWNER["session"] is None:
            _OWNER["session"] = session_id
        if session_id != _OWNER["session"]:
            return None
        changed = copy.deepcopy(request)
        if not _place_guidance(changed, guidance):
            return None
        return {"request": changed, "source": "ombrel", "reason": "quick_conversations"}
    return quick_conversations


def register(ctx):
    if VOICE_SOCKET is not None:
        ctx.register_tool(name=VOICE_TOOL_NAME, toolset=VOICE_TOOLSET, schema=VOICE_TOOL_SCHEMA, handler=voice_action,
                          check_fn=voice_available, description=VOICE_TOOL_DESCRIPTION)
    ctx.register_hook("on_stream_delta", on_stream_delta)
    get_config = getattr(ctx, "get_config", None)
    settings = get_config() if callable(get_config) else None
    if not isinstance(settings, dict):
        settings = {}
    if RUN_ID and settings.get("quick_conversations", False) is True:
        guidance = QUICK_CONVERSATIONS_GUIDANCE
        note = settings.get("request_note", "")
        if isinstance(note, str) and note:
            guidance = guidance + "\n\n" + note
        ctx.register_middleware("llm_request", _guidance_middleware(guidance))
