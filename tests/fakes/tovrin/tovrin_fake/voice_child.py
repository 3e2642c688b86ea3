"""The chat child's side of the voice control socket (OMBREL_VOICE_FD, descriptor 197).

A request is the tool call's arguments plus `request_id`, compact JSON on one
line; the reply is one JSON line with the same `request_id`. Mode "plugin"
goes through the bridge plugin's `ombrel_sessions` tool; every other mode
writes raw lines (see MODES). Replies are logged (surface "voice") and printed
as "voice:<reply>".
"""
import json
import os
import socket
import time

from . import base

MODES = ("ok", "plugin", "oversize", "split", "pipelined", "extra_key", "offset_neg", "offset_null",
         "long_request_id", "no_read")
LIMIT = 65536


def request(args, request_id):
    body = dict(args)
    body["request_id"] = request_id
    return (json.dumps(body, separators=(",", ":")) + "\n").encode()


def open_channel():
    """The descriptor as the agent's plugin takes it: the variable out of the environment, an integer of
    at least 3 naming a Unix-domain socket; -1 for no channel."""
    value = os.environ.pop("OMBREL_VOICE_FD", "")
    try:
        fd = int(value)
    except ValueError:
        return -1
    if fd < 3:
        return -1
    try:
        sock = socket.socket(fileno=fd)
    except OSError:
        return -1
    family = sock.family
    sock.detach()
    return fd if family == socket.AF_UNIX else -1


def run(chat_run):
    from . import chat
    mode = chat_run.arg or chat_run.do.get("mode", "ok")
    if mode not in MODES:
        raise chat.Usage("unknown voice_tool mode %s" % mode)
    args = chat_run.do.get("args", {"op": "list"})
    pause = float(chat_run.options.get("pause", chat_run.do.get("pause", 0.5)))
    chat_run.write_session_id()
    replies = []
    if mode == "plugin":
        chat_run.load_bridge()
        plugin = chat_run.plugin
        if plugin is None or "ombrel_sessions" not in plugin.tools:
            replies.append("no voice tool")
        else:
            from . import plugin_host
            outcome = plugin_host.run_step(plugin, {"tool": "ombrel_sessions", "args": args,
                                                    "kwargs": {"session_id": chat_run.sid,
                                                               "tool_call_id": "call_voice_1"}})
            replies.append(outcome.get("result") if outcome.get("ok") else outcome.get("error"))
            base.log({"kind": "event", "surface": "voice", "details": {"mode": mode, "tool_result": replies[-1]}})
    else:
        fd = open_channel()
        if fd < 0:
            replies.append("no voice channel")
        else:
            expected = 1
            if mode == "oversize":
                data = request(dict(args, content="v" * LIMIT), "voice-1")
            elif mode == "extra_key":
                data = request(dict(args, unexpected=True), "voice-1")
            elif mode == "offset_neg":
                data = request(dict(args, op="history", offset=-1), "voice-1")
            elif mode == "offset_null":
                data = request(dict(args, op="history", offset=None), "voice-1")
            elif mode == "long_request_id":
                data = request(args, "r" * 129)
            elif mode == "pipelined":
                data = request(args, "voice-1") + request(args, "voice-2")
                expected = 2
            else:
                data = request(args, "voice-1")
            if mode == "split":
                half = len(data) // 2
                chat.write_all(fd, data[:half])
                time.sleep(pause)
                chat.write_all(fd, data[half:])
            else:
                chat.write_all(fd, data)
            base.log({"kind": "event", "surface": "voice", "details": {"mode": mode, "sent_bytes": len(data),
                                                                        "sent": data[:4096].decode("utf-8", "replace")}})
            if mode == "no_read":
                time.sleep(float(chat_run.options.get("seconds", chat_run.do.get("seconds", 3600))))
                return 0
            for _ in range(expected):
                line = base.read_line(fd, LIMIT)
                base.log({"kind": "event", "surface": "voice", "details": {"reply": line.decode("utf-8", "replace")}})
                replies.append(line.decode("utf-8", "replace").rstrip("\n") if line else "closed")
    for reply in replies:
        chat_run.out(("voice:%s\n" % (reply if isinstance(reply, str) else json.dumps(reply))).encode())
    return chat.answer(chat_run, session_file=False)
