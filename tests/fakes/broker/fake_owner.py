"""A stand-in for the owner broker: on one Unix socket connection it sends a
signed challenge, verifies the signed request, then plays a scripted list of
response frames (including broken ones). Each verdict goes to a JSON-lines
log so tests assert from what the peer saw.

Usage: fake_owner.py SOCKET_PATH KEY_BASE64 SCRIPT_JSON LOG_PATH
(SCRIPT_JSON may be "@" and the path of a file holding it.)

The script is an object: {"frames": [item, ...]}. Items, in order:
  {"type": t, "status": s, "content_type": c, "payload": text}
      a signed frame; optional "sequence" (default: the next number),
      "request_id" (default: the request's), "bad_mac": true (signed under
      another key), "leave_out_nulls": true (absent status and content type
      are left out instead of written as null)
  {"oversized": n}   a length prefix of n and nothing more
  {"stall": true}    nothing more until the peer hangs up
  {"raw": text}      bytes written as they are (after a 101 start frame)
  {"wait_for": path} nothing more until that file exists (the test's go)
  {"repeat": n, "item": item}   the item n times
  {"body": {"json_string": n}, "type": "data"}   a JSON string of exactly n
      bytes ('"', "a"s, '"') cut into data frames of 262,144 bytes
Frame items may give "payload_hex" (bytes) or "payload_base64_raw" (text
written as the payload's Base64 as it is) in place of "payload".
The script may also set "challenge_timestamp" (the challenge's time stamp,
else the owner's clock), "nonce_bytes" (the challenge's length, else 32) and
"clock_window" (the request time stamp's allowed distance from the owner's
clock in seconds, else the protocol's 30: a case that writes a very large
request on a busy machine widens it, so only what it tests can fail).
The script may set "cut": n (the response frames, and raw bytes between
them, are written together at the end, in pieces of n bytes with a short
pause between, so the peer meets frames split anywhere across its reads, or
a start frame and what follows it in one read), and "challenge_cut": n (the
challenge likewise).
Prints "ready" once listening. Exits by itself after LIFETIME seconds.
"""

import base64
import json
import os
import socket
import struct
import sys
import time
import uuid

import broker_wire as wire

LIFETIME = 60


def log(path, **event):
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(event) + "\n")


def check_request(key, challenge, body, clock_window=wire.CLOCK_WINDOW):
    try:
        r = wire.decode_message(wire.REQUEST_KEYS, body)
    except (ValueError, wire.WireError):
        return None, "invalid frame"
    if r["version"] != wire.VERSION:
        return r, "invalid envelope"
    try:
        uuid.UUID(r["request_id"])
    except (ValueError, TypeError, AttributeError):
        return r, "invalid envelope"
    if abs(int(time.time()) - r["timestamp"]) > clock_window:
        return r, "invalid envelope"
    if not wire.mac_matches(key, wire.request_tuple(r, challenge), r["mac"]):
        return r, "invalid envelope"
    return r, "ok"


def payload_base64(item):
    if "payload_base64_raw" in item:
        return item["payload_base64_raw"]
    if "payload_hex" in item:
        data = bytes.fromhex(item["payload_hex"])
    else:
        data = item.get("payload", "").encode("utf-8")
    return base64.b64encode(data).decode("ascii")


def expand(items):
    """Repeats and bodies as the plain frame items they stand for."""
    for item in items:
        if "repeat" in item:
            for _ in range(item["repeat"]):
                yield from expand([item["item"]])
        elif "body" in item:
            n = item["body"]["json_string"]
            body = b'"' + b"a" * (n - 2) + b'"'
            for at in range(0, len(body), 262144):
                yield {"type": "data", "payload_hex": body[at:at + 262144].hex()}
        else:
            yield item


def signed_frame(key, item, request_id, sequence):
    f = {
        "version": wire.VERSION,
        "request_id": item.get("request_id", request_id),
        "sequence": item.get("sequence", sequence),
        "type": item["type"],
        "status": item.get("status"),
        "content_type": item.get("content_type"),
        "payload_base64": payload_base64(item),
    }
    signer = b"\x00" * 32 if item.get("bad_mac") else key
    f["mac"] = wire.mac_of(signer, wire.frame_tuple(f))
    keys = wire.FRAME_KEYS
    if item.get("leave_out_nulls"):
        keys = [k for k in keys if f[k] is not None]
    return wire.encode_message(keys, f)


def serve(conn, key, script, log_path):
    challenge = base64.b64encode(os.urandom(script.get("nonce_bytes", 32))).decode("ascii")
    stamp = script.get("challenge_timestamp", int(time.time()))
    c = {"version": wire.VERSION, "challenge": challenge, "timestamp": stamp}
    c["mac"] = wire.mac_of(key, wire.challenge_tuple(c))
    challenge_frame = wire.encode_message(wire.CHALLENGE_KEYS, c)
    if script.get("challenge_cut"):
        write_cut(conn, struct.pack(">I", len(challenge_frame)) + challenge_frame, script["challenge_cut"])
    else:
        wire.write_frame(conn, challenge_frame)
    try:
        body = wire.read_frame(conn, 83951616)
    except wire.WireError as e:
        log(log_path, event="request", verdict="invalid frame", detail=str(e))
        return
    request, verdict = check_request(key, challenge, body, script.get("clock_window", wire.CLOCK_WINDOW))
    logged = dict(request) if request else request
    if logged and len(logged.get("body_base64") or "") > 65536:
        logged["body_base64"] = "(%d characters)" % len(logged["body_base64"])
    log(log_path, event="request", verdict=verdict, request=logged, request_bytes=len(body))
    if verdict != "ok":
        return
    cut = script.get("cut")
    held = bytearray()
    sequence = 0
    for item in expand(script.get("frames", [])):
        if "oversized" in item:
            conn.sendall(struct.pack(">I", item["oversized"]))
            return
        if item.get("stall"):
            while conn.recv(65536):
                pass
            return
        if "wait_for" in item:
            until = time.time() + LIFETIME
            while not os.path.exists(item["wait_for"]) and time.time() < until:
                time.sleep(0.01)
            continue
        if "raw" in item:
            if cut:
                held.extend(item["raw"].encode("utf-8"))
            else:
                conn.sendall(item["raw"].encode("utf-8"))
            continue
        frame = signed_frame(key, item, request["request_id"], sequence)
        if cut:
            held.extend(struct.pack(">I", len(frame)) + frame)
        else:
            wire.write_frame(conn, frame)
        sequence += 1
    if cut:
        write_cut(conn, held, cut)


def write_cut(conn, data, cut):
    for at in range(0, len(data), cut):
        conn.sendall(bytes(data[at:at + cut]))
        time.sleep(0.002)


def main():
    socket_path, key_b64, script_text, log_path = sys.argv[1:5]
    key = base64.b64decode(key_b64)
    if script_text.startswith("@"):
        with open(script_text[1:], encoding="utf-8") as f:
            script_text = f.read()
    script = json.loads(script_text)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(socket_path)
    listener.listen(1)
    listener.settimeout(LIFETIME)
    print("ready", flush=True)
    conn, _ = listener.accept()
    conn.settimeout(LIFETIME)
    with conn:
        try:
            serve(conn, key, script, log_path)
        except (OSError, socket.timeout) as e:
            log(log_path, event="connection", error=str(e))
        # Let the peer read everything before the hang-up.
        try:
            conn.shutdown(socket.SHUT_WR)
            while conn.recv(65536):
                pass
        except OSError:
            pass
    log(log_path, event="done")


if __name__ == "__main__":
    main()
