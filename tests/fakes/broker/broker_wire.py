"""The broker wire protocol, version 2, written from its description alone so
that the service's own implementation is checked against an independent one.

Standard library only. Frames are a 4-byte big-endian length and a JSON body;
every message is signed with HMAC-SHA256 under the transport key over a
compact JSON array that opens with a versioned label.
"""

import base64
import binascii
import hashlib
import hmac
import json
import struct

VERSION = 2
CHALLENGE_LABEL = "tvo-account-broker/challenge/v2"
REQUEST_LABEL = "tvo-account-broker/request/v2"
RESPONSE_LABEL = "tvo-account-broker/response/v2"
CLOCK_WINDOW = 30

CHALLENGE_KEYS = ["version", "challenge", "timestamp", "mac"]
REQUEST_KEYS = ["version", "request_id", "timestamp", "identity", "principal",
                "capability", "method", "path", "body_base64", "mac"]
FRAME_KEYS = ["version", "request_id", "sequence", "type", "status",
              "content_type", "payload_base64", "mac"]


class WireError(Exception):
    pass


def tuple_bytes(elements):
    """The signed byte form: compact, only '"', '\\' and controls escaped
    (\\b \\t \\n \\f \\r or \\u00xx in lower case), '/' and non-ASCII as
    they are."""
    return json.dumps(elements, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


def mac_of(key, elements):
    return base64.b64encode(hmac.new(key, tuple_bytes(elements), hashlib.sha256).digest()).decode("ascii")


def strict_b64decode(text):
    data = base64.b64decode(text.encode("ascii"), validate=True)
    if base64.b64encode(data).decode("ascii") != text:
        raise WireError("non-canonical base64")
    return data


def mac_matches(key, elements, mac):
    try:
        given = strict_b64decode(mac)
    except (binascii.Error, ValueError, WireError):
        return False
    expected = hmac.new(key, tuple_bytes(elements), hashlib.sha256).digest()
    return hmac.compare_digest(expected, given)


def challenge_tuple(c):
    return [CHALLENGE_LABEL, VERSION, c["challenge"], c["timestamp"]]


def request_tuple(r, challenge):
    return [REQUEST_LABEL, challenge, VERSION, r["request_id"], r["timestamp"], r["identity"],
            r["principal"], r["capability"], r["method"], r["path"], r["body_base64"]]


def frame_tuple(f):
    return [RESPONSE_LABEL, VERSION, f["request_id"], f["sequence"], f["type"],
            f.get("status"), f.get("content_type"), f["payload_base64"]]


def encode_message(keys, message):
    """Compact object, members in table order."""
    return json.dumps({k: message[k] for k in keys}, ensure_ascii=False,
                      separators=(",", ":")).encode("utf-8")


def decode_message(keys, body, optional=()):
    def no_repeats(pairs):
        seen = {}
        for k, v in pairs:
            if k in seen:
                raise WireError("repeated member " + k)
            seen[k] = v
        return seen

    value = json.loads(body.decode("utf-8"), object_pairs_hook=no_repeats)
    if isinstance(value, list):
        if len(value) != len(keys):
            raise WireError("wrong array length")
        value = dict(zip(keys, value))
    if not isinstance(value, dict):
        raise WireError("not an object")
    for k in value:
        if k not in keys:
            raise WireError("unknown member " + k)
    for k in keys:
        if k not in value:
            if k not in optional:
                raise WireError("missing member " + k)
            value[k] = None
    return value


def write_frame(sock, body):
    sock.sendall(struct.pack(">I", len(body)) + body)


def recv_exactly(sock, n):
    out = bytearray()
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            return bytes(out), False
        out.extend(chunk)
    return bytes(out), True


def read_frame(sock, maximum):
    head, whole = recv_exactly(sock, 4)
    if not whole:
        raise WireError("unexpected end of file")
    (n,) = struct.unpack(">I", head)
    if n == 0 or n > maximum:
        raise WireError("frame size")
    body, whole = recv_exactly(sock, n)
    if not whole:
        raise WireError("early eof")
    return body
