"""A stand-in for the account broker client: connects to a Unix socket,
verifies the owner's challenge, sends one scripted (possibly tampered)
signed request, then reads and verifies the response frames. Prints one
JSON object on standard output with what it saw.

Usage: fake_client.py SOCKET_PATH KEY_BASE64 SCRIPT_JSON

The script is an object with the request's "identity", "principal",
"capability", "method", "path" and "body" (text), and optionally
"sign_challenge" (sign for this challenge text instead of the one received),
"tamper" (members replaced after signing) and "max_frames" (hang up after
that many frames, for a stream that would go on).
Exits by itself after LIFETIME seconds.
"""

import base64
import binascii
import json
import socket
import sys
import time
import uuid

import broker_wire as wire

LIFETIME = 60


def read_challenge(sock, key):
    c = wire.decode_message(wire.CHALLENGE_KEYS, wire.read_frame(sock, 16384))
    if c["version"] != wire.VERSION:
        raise wire.WireError("invalid or stale challenge")
    try:
        nonce = wire.strict_b64decode(c["challenge"])
    except (binascii.Error, ValueError, wire.WireError):
        raise wire.WireError("challenge base64")
    if len(nonce) != 32 or abs(int(time.time()) - c["timestamp"]) > wire.CLOCK_WINDOW:
        raise wire.WireError("invalid or stale challenge")
    if not wire.mac_matches(key, wire.challenge_tuple(c), c["mac"]):
        raise wire.WireError("frame authentication failed")
    return c["challenge"]


def read_frames(sock, key, request_id, max_frames=None):
    frames = []
    sequence = 0
    while max_frames is None or len(frames) < max_frames:
        body = wire.read_frame(sock, 16384 if sequence == 0 else 393216)
        f = wire.decode_message(wire.FRAME_KEYS, body, optional=("status", "content_type"))
        if f["version"] != wire.VERSION or f["request_id"] != request_id or f["sequence"] != sequence:
            raise wire.WireError("response request/sequence mismatch")
        if not wire.mac_matches(key, wire.frame_tuple(f), f["mac"]):
            raise wire.WireError("frame authentication failed")
        frames.append({
            "type": f["type"],
            "status": f["status"],
            "content_type": f["content_type"],
            "payload": wire.strict_b64decode(f["payload_base64"]).decode("utf-8"),
        })
        sequence += 1
        if f["type"] in ("end", "error"):
            return frames
    return frames


def main():
    socket_path, key_b64, script_text = sys.argv[1:4]
    key = base64.b64decode(key_b64)
    script = json.loads(script_text)
    out = {"frames": []}
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(LIFETIME)
    try:
        sock.connect(socket_path)
        challenge = read_challenge(sock, key)
        out["challenge"] = challenge
        r = {
            "version": wire.VERSION,
            "request_id": str(uuid.uuid4()),
            "timestamp": int(time.time()),
            "identity": script["identity"],
            "principal": script["principal"],
            "capability": script["capability"],
            "method": script["method"],
            "path": script["path"],
            "body_base64": base64.b64encode(script.get("body", "").encode("utf-8")).decode("ascii"),
        }
        r["mac"] = wire.mac_of(key, wire.request_tuple(r, script.get("sign_challenge", challenge)))
        r.update(script.get("tamper", {}))
        out["request_id"] = r["request_id"]
        wire.write_frame(sock, wire.encode_message(wire.REQUEST_KEYS, r))
        out["frames"] = read_frames(sock, key, r["request_id"], script.get("max_frames"))
    except (wire.WireError, ValueError, OSError) as e:
        out["error"] = str(e)
    finally:
        sock.close()
    print(json.dumps(out), flush=True)


if __name__ == "__main__":
    main()
