# ombrel-service: per-turn request settings and the voice-call session tool
# for chats that run through the Tovrin service. Everything a turn asks for is
# in its turn file, written by Ombrel for the length of the turn; no state is
# kept here between calls.

import copy
import ipaddress
import json
import os
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request
import uuid

STATE_DIR = os.environ.get("OMBREL_SERVICE_STATE", "")
MAX_FRAME = 65536
VOICE_UNAVAILABLE = "Voice control channel unavailable; do not retry mutations blindly"


def _turns_dir():
    if not STATE_DIR:
        return None
    path = os.path.join(STATE_DIR, "turns")
    return path if os.path.isabs(path) else None


def _valid_session_id(session_id):
    return (isinstance(session_id, str) and session_id != "" and "/" not in session_id
            and "\\" not in session_id and not session_id.startswith("."))


def _load_turn(session_id):
    turns = _turns_dir()
    if turns is None or not _valid_session_id(session_id):
        return None
    try:
        with open(os.path.join(turns, session_id + ".json"), "rb") as f:
            turn = json.loads(f.read().decode("utf-8"))
    except Exception:
        return None
    if not isinstance(turn, dict):
        return None
    expires = turn.get("expires", 0)
    if isinstance(expires, bool) or not isinstance(expires, (int, float)):
        expires = 0
    if expires < time.time():
        return None
    return turn


def _write_last_applied(session_id, reasons):
    if not STATE_DIR:
        return
    try:
        body = json.dumps({"session_id": session_id, "reasons": reasons, "at": time.time()})
        fd, tmp = tempfile.mkstemp(prefix=".last-applied.", dir=STATE_DIR)
        try:
            with os.fdopen(fd, "w") as f:
                f.write(body)
            os.replace(tmp, os.path.join(STATE_DIR, "last-applied.json"))
        except Exception:
            try:
                os.unlink(tmp)
            except OSError:
                pass
            raise
    except Exception:
        pass


def _tool_name(tool):
    if not isinstance(tool, dict):
        return ""
    function = tool.get("function")
    if isinstance(function, dict) and isinstance(function.get("name"), str):
        return function["name"]
    if isinstance(tool.get("name"), str):
        return tool["name"]
    return ""


def rewrite_request(request=None, session_id="", **_ignored):
    if not isinstance(request, dict):
        return None
    turn = _load_turn(session_id) or {}
    hide_tools = turn.get("hide_tools")
    hidden = {t for t in hide_tools if isinstance(t, str)} if isinstance(hide_tools, list) else set()
    if not isinstance(turn.get("voice"), dict):
        hidden.add(VOICE_TOOL_NAME)

    changed = copy.deepcopy(request)
    reasons = []
    tools = changed.get("tools")
    if isinstance(tools, list) and hidden:
        kept = [t for t in tools if _tool_name(t) not in hidden]
        if len(kept) != len(tools):
            changed["tools"] = kept
            reasons.append("hidden_tools")

    if turn.get("quick") is True:
        guidance = QUICK_CONVERSATIONS_GUIDANCE
        note = turn.get("note")
        if isinstance(note, str) and note:
            guidance = guidance + "\n\n" + note
        attempt = copy.deepcopy(changed)
        if _place_guidance(attempt, guidance):
            changed = attempt
            reasons.append("quick_conversations")

    if not reasons:
        return None
    _write_last_applied(session_id, reasons)
    return {"request": changed, "source": "ombrel", "reason": ",".join(reasons)}


def _voice_grant(turn):
    voice = turn.get("voice") if turn else None
    if not isinstance(voice, dict):
        return None
    url, grant = voice.get("url"), voice.get("grant")
    if not isinstance(url, str) or not url or not isinstance(grant, str) or not grant:
        return None
    return url, grant


def _is_loopback_http(url):
    try:
        parts = urllib.parse.urlsplit(url)
        if parts.scheme != "http" or not parts.hostname:
            return False
        parts.port  # a malformed port raises
        host = parts.hostname
        if host == "localhost":
            return True
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def _post(url, grant, body):
    # Only the server's own loopback port may receive a grant: no proxy, no
    # redirect to anywhere else.
    if not _is_loopback_http(url):
        raise ValueError("not a loopback http URL")
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}), _NoRedirect())
    req = urllib.request.Request(url, data=body, method="POST",
                                 headers={"Content-Type": "application/json", "X-Ombrel-Voice-Grant": grant})
    with opener.open(req, timeout=130) as reply:
        if reply.status < 200 or reply.status >= 300:
            raise ValueError("status %d" % reply.status)
        data = reply.read(MAX_FRAME + 1)
    if len(data) > MAX_FRAME:
        raise ValueError("reply too large")
    return json.loads(data.decode("utf-8"))


def voice_action(args=None, session_id="", tool_call_id=None, **_ignored):
    grant = _voice_grant(_load_turn(session_id))
    if grant is None:
        return json.dumps({"ok": False, "error": "No active voice control grant"})
    request = dict(args) if isinstance(args, dict) else {}
    request["request_id"] = str(tool_call_id) if tool_call_id else str(uuid.uuid4())
    body = json.dumps(request, separators=(",", ":"), ensure_ascii=True).encode("utf-8")
    if len(body) > MAX_FRAME:
        return json.dumps({"ok": False, "error": "Voice control request too large"})
    try:
        reply = _post(grant[0], grant[1], body)
    except Exception:
        return json.dumps({"ok": False, "error": VOICE_UNAVAILABLE})
    if isinstance(reply, dict) and reply.get("request_id") is not None and reply.get("request_id") != request["request_id"]:
        return json.dumps({"ok": False, "error": "Voice control reply does not match request"})
    return json.dumps(reply)


def voice_available():
    turns = _turns_dir()
    if turns is None:
        return False
    try:
        names = os.listdir(turns)
    except OSError:
        return False
    for name in names:
        if name.endswith(".json") and _voice_grant(_load_turn(name[: -len(".json")])) is not None:
            return True
    return False


def register(ctx):
    if _turns_dir() is None:
        return
    ctx.register_middleware("llm_request", rewrite_request)
    ctx.register_tool(name=VOICE_TOOL_NAME, toolset=VOICE_TOOLSET, schema=VOICE_TOOL_SCHEMA, handler=voice_action,
                      check_fn=voice_available, description=VOICE_TOOL_DESCRIPTION)
