#!/usr/bin/python3
"""Stand-in for xAI's realtime WebSocket, on 127.0.0.1 only.

Speaks RFC 6455 itself (no WebSocket library), so it can also break the
protocol on purpose. Over TLS with --cert/--key, else plain ws.

  grok_realtime.py STATE_DIR [--cert PEM --key PEM] [--lifetime SECONDS]

Writes STATE_DIR/port once listening. Each connection reads
STATE_DIR/control.json (absent: {}):
  secret          the client secret expected: the request must offer the
                  subprotocol "xai-client-secret." + secret, else 401
  echo_protocol   false: the 101 names no subprotocol (default true)
  mode            "echo" (default): every "input_audio_buffer.append" comes
                  back as "response.output_audio.delta" with the same audio;
                  "never_ready": no "session.updated";
                  "stop_reading": after "session.updated" nothing more is
                  read (the connection stays open until its lifetime ends)
  script          steps played after "session.updated" (then the mode goes
                  on): {"text": str}, {"json": value}, {"binary": str},
                  {"ping": str}, {"pong": str}, {"close": code},
                  {"big_text": n} (a text frame of n bytes of JSON),
                  {"burst": n, "json": value} (n copies at once),
                  {"raw_hex": str} (bytes as they are), {"sleep_ms": n},
                  {"drop": true} (close the socket without a close frame)
  pong            false: pings are not answered (default true)
  read_delay_ms   a pause before each read after the session update (a slow
                  reader)
A POST /v1/realtime/client_secrets (xAI's token endpoint, so a server
whose xAI address names this stand-in can mint its secret here too) gets
200 {"value": secret (default "xai-secret-default"), "expires_at": now + 600}.
Every connection and message is appended to STATE_DIR/calls.jsonl:
  {"event": "client_secret", "authorization": bool, "body"}
  {"event": "connect", "path", "host", "protocols"}
  {"event": "refused", "status"}
  {"event": "message", "kind": "text"|"binary"|"ping"|"pong"|"close",
   "size", "sha256" (hex), "data" (texts up to 4096 bytes; else null),
   "first": bool}
  {"event": "end", "reason"}
The process exits by itself after its lifetime.
"""

import base64
import hashlib
import json
import os
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def main():
    state = sys.argv[1]
    opts = {}
    args = sys.argv[2:]
    while args:
        opts[args[0]] = args[1]
        args = args[2:]
    lifetime = float(opts.get("--lifetime", "300"))
    context = None
    if "--cert" in opts:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(opts["--cert"], opts["--key"])
    lock = threading.Lock()

    def log(entry):
        with lock:
            with open(os.path.join(state, "calls.jsonl"), "a") as f:
                f.write(json.dumps(entry) + "\n")

    def control():
        try:
            with open(os.path.join(state, "control.json"), "rb") as f:
                return json.loads(f.read())
        except FileNotFoundError:
            return {}

    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            sock = self.request
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if context is not None:
                try:
                    sock = context.wrap_socket(sock, server_side=True)
                except (ssl.SSLError, OSError) as e:
                    log({"event": "end", "reason": "tls: " + type(e).__name__})
                    return
            conn = Conn(sock, log)
            try:
                conn.serve(control())
            except (OSError, ConnectionError, ssl.SSLError) as e:
                log({"event": "end", "reason": "error: " + type(e).__name__})
            finally:
                try:
                    sock.close()
                except OSError:
                    pass

    class Server(socketserver.ThreadingTCPServer):
        daemon_threads = True
        allow_reuse_address = True

    server = Server(("127.0.0.1", 0), Handler)
    threading.Timer(lifetime, lambda: os._exit(0)).start()
    port_path = os.path.join(state, "port")
    with open(port_path + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_path + ".tmp", port_path)
    server.serve_forever()


class Conn:
    def __init__(self, sock, log):
        self.sock = sock
        self.log = log
        self.buf = b""
        self.first = True

    def recv_exact(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_head(self):
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buf += chunk
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.setdefault(name.strip().lower(), []).append(value.strip())
        return lines[0], headers

    def send_frame(self, opcode, payload):
        n = len(payload)
        head = bytes([0x80 | opcode])
        if n < 126:
            head += bytes([n])
        elif n < 65536:
            head += bytes([126]) + struct.pack("!H", n)
        else:
            head += bytes([127]) + struct.pack("!Q", n)
        self.sock.sendall(head + payload)

    def send_json(self, value):
        self.send_frame(1, json.dumps(value, separators=(",", ":")).encode())

    def read_message(self):
        """(opcode, payload) of the next message; fragments joined."""
        opcode = None
        data = b""
        while True:
            b0, b1 = self.recv_exact(2)
            op = b0 & 0x0F
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", self.recv_exact(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self.recv_exact(8))[0]
            key = self.recv_exact(4) if b1 & 0x80 else None
            payload = self.recv_exact(n)
            if key and n:
                mask = (key * (n // 4 + 1))[:n]
                payload = (int.from_bytes(payload, "big") ^ int.from_bytes(mask, "big")).to_bytes(n, "big")
            if op >= 8:
                return op, payload
            if op != 0:
                opcode = op
            data += payload
            if b0 & 0x80:
                return opcode, data

    def log_message(self, op, payload):
        kind = {1: "text", 2: "binary", 8: "close", 9: "ping", 10: "pong"}.get(op, str(op))
        data = None
        if op == 1 and len(payload) <= 4096:
            data = payload.decode("utf-8", "replace")
        self.log({"event": "message", "kind": kind, "size": len(payload), "sha256": hashlib.sha256(payload).hexdigest(),
                  "data": data, "first": self.first})
        if op == 1:
            self.first = False

    def mint(self, c, headers):
        length = int((headers.get("content-length") or ["0"])[0])
        body = self.recv_exact(length).decode("utf-8", "replace") if length else ""
        self.log({"event": "client_secret", "authorization": "authorization" in headers, "body": body})
        reply = json.dumps({"value": c.get("secret", "xai-secret-default"), "expires_at": int(time.time()) + 600})
        self.sock.sendall(("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                           "Connection: close\r\n\r\n%s" % (len(reply), reply)).encode())

    def serve(self, c):
        request_line, headers = self.read_head()
        if request_line.startswith("POST /v1/realtime/client_secrets "):
            self.mint(c, headers)
            return
        protocols = [p.strip() for v in headers.get("sec-websocket-protocol", []) for p in v.split(",")]
        self.log({
            "event": "connect",
            "path": request_line.split(" ")[1] if " " in request_line else "",
            "host": (headers.get("host") or [""])[0],
            "protocols": protocols,
        })
        wanted = "xai-client-secret." + c["secret"] if "secret" in c else None
        if wanted is not None and wanted not in protocols:
            self.log({"event": "refused", "status": 401})
            self.sock.sendall(b"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        key = headers["sec-websocket-key"][0]
        accept = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
        reply = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Accept: " + accept + "\r\n")
        if protocols and c.get("echo_protocol", True):
            reply += "Sec-WebSocket-Protocol: " + protocols[0] + "\r\n"
        self.sock.sendall((reply + "\r\n").encode())
        mode = c.get("mode", "echo")
        # The session update comes first.
        op, payload = self.read_message()
        self.log_message(op, payload)
        if mode != "never_ready":
            self.send_json({"type": "session.updated", "session": {"id": "sess_fake", "voice": "x"}})
            if self.play(c.get("script", [])) == "dropped":
                return
        if mode == "stop_reading":
            time.sleep(3600)
            return
        delay = c.get("read_delay_ms", 0) / 1000.0
        while True:
            if delay:
                time.sleep(delay)
            op, payload = self.read_message()
            self.log_message(op, payload)
            if op == 8:
                self.send_frame(8, payload[:2])
                self.log({"event": "end", "reason": "close"})
                return
            if op == 9 and c.get("pong", True):
                self.send_frame(10, payload)
            if op == 1 and mode == "echo":
                try:
                    event = json.loads(payload)
                except ValueError:
                    continue
                if isinstance(event, dict) and event.get("type") == "input_audio_buffer.append":
                    self.send_json({"type": "response.output_audio.delta", "delta": event.get("audio"),
                                    "response_id": "resp_fake", "item_id": "item_fake"})

    def play(self, steps):
        for step in steps:
            if "sleep_ms" in step:
                time.sleep(step["sleep_ms"] / 1000.0)
            elif "burst" in step:
                frame = json.dumps(step["json"], separators=(",", ":")).encode()
                for _ in range(step["burst"]):
                    self.send_frame(1, frame)
            elif "json" in step:
                self.send_json(step["json"])
            elif "text" in step:
                self.send_frame(1, step["text"].encode())
            elif "binary" in step:
                self.send_frame(2, step["binary"].encode())
            elif "ping" in step:
                self.send_frame(9, step["ping"].encode())
            elif "pong" in step:
                self.send_frame(10, step["pong"].encode())
            elif "close" in step:
                self.send_frame(8, struct.pack("!H", step["close"]))
            elif "big_text" in step:
                n = step["big_text"]
                head = b'{"type":"response.output_audio.delta","delta":"'
                tail = b'"}'
                self.send_frame(1, head + b"A" * (n - len(head) - len(tail)) + tail)
            elif "raw_hex" in step:
                self.sock.sendall(bytes.fromhex(step["raw_hex"]))
            elif step.get("drop"):
                self.log({"event": "end", "reason": "dropped"})
                return "dropped"
        return None


if __name__ == "__main__":
    main()
