"""Writes golden_vectors.json: the signed tuples of the worked exchange (a
challenge, a GET request, its start, data and end frames) and of messages
holding "/", non-ASCII and control characters, with their byte forms and
MACs under a fixed 32-byte key, all computed here by Python's hmac and json.

Run with /usr/bin/python3 from this folder; the output is checked in.
"""

import base64
import json

import broker_wire as wire

KEY = bytes(range(32))
CHALLENGE = base64.b64encode(bytes(range(100, 132))).decode("ascii")
REQUEST_ID = "3f2b8c1e-7a4d-4e0f-9b6a-2c5d8e1f0a47"


def vector(name, kind, fields, elements, challenge=None):
    v = {"name": name, "kind": kind, "fields": fields}
    if challenge is not None:
        v["challenge"] = challenge
    v["tuple_base64"] = base64.b64encode(wire.tuple_bytes(elements)).decode("ascii")
    v["mac"] = wire.mac_of(KEY, elements)
    return v


def request(path, identity, body=b""):
    return {
        "request_id": REQUEST_ID, "timestamp": 1700000007, "identity": identity,
        "principal": "user:ana", "capability": "account.notes.read", "method": "GET",
        "path": path, "body_base64": base64.b64encode(body).decode("ascii"),
    }


def frame(sequence, type_, status, content_type, payload):
    return {
        "request_id": REQUEST_ID, "sequence": sequence, "type": type_, "status": status,
        "content_type": content_type, "payload_base64": base64.b64encode(payload).decode("ascii"),
    }


def main():
    vectors = []
    c = {"challenge": CHALLENGE, "timestamp": 1700000000}
    vectors.append(vector("worked challenge", "challenge", c, wire.challenge_tuple(c)))
    r = request("/api/notes", "acct-1")
    vectors.append(vector("worked request", "request", r, wire.request_tuple(r, CHALLENGE), CHALLENGE))
    for name, f in [
        ("worked start frame", frame(0, "start", 200, "application/json", b"")),
        ("worked data frame", frame(1, "data", None, None, b'{"notes":[]}')),
        ("worked end frame", frame(2, "end", None, None, b"")),
    ]:
        vectors.append(vector(name, "frame", f, wire.frame_tuple(f)))
    r = request("/api/files/caf\u00e9/\u65e5\u672c?q=\"a\\b\"\t\n\u0001\u001f\u007f/", "acct-\u00e9\b\f\r",
                "caf\u00e9\u0000".encode("utf-8"))
    vectors.append(vector("request with slash, non-ASCII and controls", "request", r,
                          wire.request_tuple(r, CHALLENGE), CHALLENGE))
    f = frame(7, "start", 404, "text/plain; charset=\u00e9/\u0002", b"")
    vectors.append(vector("frame with slash, non-ASCII and a control", "frame", f, wire.frame_tuple(f)))
    out = {"key_base64": base64.b64encode(KEY).decode("ascii"), "vectors": vectors}
    with open("golden_vectors.json", "w", encoding="utf-8") as fh:
        json.dump(out, fh, indent=1, ensure_ascii=True)
        fh.write("\n")


if __name__ == "__main__":
    main()
