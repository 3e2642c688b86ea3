"""The chat child's side of the approval socket (descriptor 198, "tovrin.approval.v1").

The child sends "approval.pending" frames bound to the TOVRIN_APPROVAL_IPC_*
values, waits for the decision line, logs it byte for byte (surface
"approval"), prints "approval:<choice>" and goes on with its answer, or exits
with `deny_exit` when the choice was not "approve". The mode (marker argument
or the rule's "arg") bends one thing about the frames; see MODES.
"""
import base64
import json
import os
import time

from . import base

MODES = ("ok", "version_1_0", "other_type", "choices_reversed", "choices_one", "expiry_equal", "expiry_3600",
         "expiry_3600_5", "other_run", "other_session", "other_profile", "label_512", "label_513", "label_blank",
         "label_nul", "duplicate_id", "frame_65536", "frame_65537", "empty_line", "trailing_text", "no_newline",
         "extra_member", "no_read", "exit_after_send")
FRAME_LIMIT = 65536


def compact(obj):
    return json.dumps(obj, separators=(",", ":")).encode()


def frame(chat_run, mode, index):
    """One frame, line feed included (except for no_newline)."""
    env = os.environ
    created = int(time.time())
    do = chat_run.do
    obj = {"protocol": "tovrin.approval.v1", "version": 1, "type": "approval.pending",
           "profile": env.get("TOVRIN_APPROVAL_IPC_PROFILE", ""),
           "session": env.get("TOVRIN_APPROVAL_IPC_SESSION", ""),
           "run": env.get("TOVRIN_APPROVAL_IPC_RUN", ""),
           "approval_id": do.get("approval_id", "ap-%d" % index),
           "label": do.get("label", "Run shell command"),
           "description": do.get("description", "terminal: rm -rf build"),
           "approval_class": do.get("approval_class", "shell"),
           "choices": ["approve", "deny"], "created_at": created, "expires_at": created + 600}
    # A deadline a chosen number of seconds ahead (the marker option or the
    # rule key "expires_in"); the expiry modes below still set their own.
    ahead = getattr(chat_run, "options", {}).get("expires_in", do.get("expires_in"))
    if ahead is not None:
        obj["expires_at"] = created + float(ahead) if "." in str(ahead) else created + int(ahead)
    if mode == "version_1_0":
        obj["version"] = 1.0
    elif mode == "other_type":
        obj["type"] = "approval.decision"
    elif mode == "choices_reversed":
        obj["choices"] = ["deny", "approve"]
    elif mode == "choices_one":
        obj["choices"] = ["approve"]
    elif mode == "expiry_equal":
        obj["expires_at"] = created
    elif mode == "expiry_3600":
        obj["expires_at"] = created + 3600
    elif mode == "expiry_3600_5":
        obj["expires_at"] = created + 3600.5
    elif mode in ("other_run", "other_session", "other_profile"):
        key = mode[len("other_"):]
        obj[key] = obj[key] + "-other"
    elif mode == "label_512":
        obj["label"] = "L" * 512
    elif mode == "label_513":
        obj["label"] = "L" * 513
    elif mode == "label_blank":
        obj["label"] = "   "
    elif mode == "label_nul":
        obj["label"] = "Run\u0000shell"
    elif mode == "extra_member":
        obj["extra"] = {"kept": False}
    elif mode in ("frame_65536", "frame_65537"):
        # An ignored member pads the frame to the exact size, line feed included.
        want = FRAME_LIMIT if mode == "frame_65536" else FRAME_LIMIT + 1
        obj["pad"] = ""
        obj["pad"] = "p" * (want - len(compact(obj)) - 1)
    data = compact(obj)
    if mode == "empty_line":
        return b"\n"
    if mode == "trailing_text":
        return data + b" trailing\n"
    if mode == "no_newline":
        return data
    return data + b"\n"


def run(chat_run):
    from . import chat
    mode = chat_run.arg or chat_run.do.get("mode", "ok")
    if mode not in MODES:
        raise chat.Usage("unknown tool_approval mode %s" % mode)
    count = int(chat_run.options.get("count") or chat_run.do.get("count", 1))
    deny_exit = chat_run.options.get("deny_exit", chat_run.do.get("deny_exit"))
    fd = int(os.environ.get("TOVRIN_APPROVAL_IPC_FD") or 198)
    chat_run.write_session_id()
    try:
        os.fstat(fd)
    except OSError:
        chat_run.event("approval", error="descriptor %d is not open" % fd)
        chat_run.out(b"approval:unavailable\n")
        return chat.answer(chat_run, session_file=False)
    chat_run.out("\u250a \U0001f4bb $ rm -rf build\n".encode())
    for index in range(1, count + 1):
        data = frame(chat_run, mode, 1 if mode == "duplicate_id" else index)
        for item in ([data, data] if mode == "duplicate_id" else [data]):
            try:
                chat.write_all(fd, item)
            except OSError as e:
                chat_run.event("approval_sent", error=str(e))
                break
            base.log({"kind": "event", "surface": "approval", "details": {
                "sent_bytes": len(item), "mode": mode,
                "sent_b64": base64.b64encode(item).decode() if len(item) <= 4096 else None}})
        if mode == "exit_after_send":
            return 0
        if mode == "no_read":
            chat_run.out(b"approval:waiting\n")
            time.sleep(float(chat_run.options.get("seconds", chat_run.do.get("seconds", 3600))))
            return 0
        line = base.read_line(fd, FRAME_LIMIT + 1)
        base.log({"kind": "event", "surface": "approval", "details": {
            "decision_b64": base64.b64encode(line).decode(), "decision": line.decode("utf-8", "replace")}})
        choice = "closed"
        if line.endswith(b"\n"):
            try:
                choice = str(json.loads(line).get("choice"))
            except (ValueError, AttributeError):
                choice = "invalid"
        chat_run.out(("approval:%s\n" % choice).encode())
        if choice != "approve" and deny_exit is not None:
            return int(deny_exit)
    return chat.answer(chat_run, session_file=False)
