#!/usr/bin/python3
"""Stand-in token endpoints of the realtime voice providers, over TLS, on 127.0.0.1 only.

Serves xAI's POST /v1/realtime/client_secrets and Gemini's POST /v1beta/auth_tokens.

  voice_tokens.py STATE_DIR --cert PEM --key PEM [--lifetime SECONDS]
  voice_tokens.py make-certs DIR

make-certs writes, with the openssl command, a test authority (ca.pem), a
server certificate it signed for localhost and 127.0.0.1 (server.pem,
server.key), one
it signed for the name "elsewhere.test" only (wrong-name.pem, wrong-name.key)
and a second authority that signed nothing here (other-ca.pem).

The server writes STATE_DIR/port once listening. Each request takes the next
reply of its endpoint from STATE_DIR/control.json (read per request):
  {"xai": [reply, ...], "gemini": [reply, ...]}
The replies of an endpoint are used in order, the last one for every request
after it (a new control file starts the count again; "serial" tells
two equal ones apart); none gives 200 with a fixed credential. A reply:
  status     HTTP status (default 200)
  json       the body as JSON
  raw        the body as text (instead of json)
  size       a body of this many "x" bytes (instead of json/raw)
  delay_ms   wait before answering
  drop       close the connection without answering
  location   a Location header (a redirect the client must not follow)
Every request is appended to STATE_DIR/calls.jsonl as one JSON line
{"endpoint": "xai"|"gemini"|null, "method", "path", "headers" (lower-case
names), "body" (the raw body as text)}. The process exits by itself after
its lifetime.
"""

import http.server
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time

ENDPOINTS = {"/v1/realtime/client_secrets": "xai", "/v1beta/auth_tokens": "gemini"}
DEFAULTS = {"xai": {"status": 200, "json": {"value": "xai-secret-default", "expires_at": 1700000300}},
            "gemini": {"status": 200, "json": {"name": "auth_tokens/gemini-default"}}}


def openssl(*args):
    subprocess.run(["/usr/bin/openssl", *args], check=True, capture_output=True)


def make_certs(folder):
    os.makedirs(folder, exist_ok=True)
    p = lambda name: os.path.join(folder, name)
    for ca in ("ca", "other-ca"):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p(ca + ".key"), "-out", p(ca + ".pem"),
                "-days", "2", "-subj", "/CN=Ombrel test authority " + ca,
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    for name, cn, san in (("server", "localhost", "DNS:localhost,IP:127.0.0.1"),
                          ("wrong-name", "elsewhere.test", "DNS:elsewhere.test")):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", p(name + ".key"), "-out", p(name + ".csr"),
                "-subj", "/CN=" + cn)
        with open(p(name + ".ext"), "w") as f:
            f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n" % san)
        openssl("x509", "-req", "-in", p(name + ".csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
                "-CAcreateserial", "-out", p(name + ".pem"), "-days", "2", "-extfile", p(name + ".ext"))


def serve(state, opts):
    lifetime = float(opts.get("--lifetime", "300"))
    lock = threading.Lock()
    used = {"xai": 0, "gemini": 0, "control": None}

    def next_reply(endpoint):
        try:
            with open(os.path.join(state, "control.json"), "rb") as f:
                text = f.read()
        except FileNotFoundError:
            text = b"{}"
        control = json.loads(text)
        replies = control.get(endpoint) or [DEFAULTS[endpoint]]
        with lock:
            if used["control"] != text:
                used.update({"xai": 0, "gemini": 0, "control": text})
            index = min(used[endpoint], len(replies) - 1)
            used[endpoint] += 1
        return replies[index]

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length)
            endpoint = ENDPOINTS.get(self.path)
            entry = {"endpoint": endpoint, "method": self.command, "path": self.path,
                     "headers": {k.lower(): v for k, v in self.headers.items()},
                     "body": body.decode("utf-8", "replace")}
            with lock:
                with open(os.path.join(state, "calls.jsonl"), "a") as f:
                    f.write(json.dumps(entry) + "\n")
            if endpoint is None:
                self.answer({"status": 404, "json": {"error": "no such endpoint"}})
                return
            self.answer(next_reply(endpoint))

        do_GET = do_POST

        def answer(self, reply):
            if reply.get("delay_ms"):
                time.sleep(reply["delay_ms"] / 1000.0)
            if reply.get("drop"):
                try:
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                self.close_connection = True
                return
            if "size" in reply:
                payload = b"x" * int(reply["size"])
            elif "raw" in reply:
                payload = reply["raw"].encode()
            else:
                payload = json.dumps(reply.get("json", {})).encode()
            self.send_response(int(reply.get("status", 200)))
            self.send_header("Content-Type", "application/json")
            if reply.get("location"):
                self.send_header("Location", reply["location"])
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(opts["--cert"], opts["--key"])
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Timer(lifetime, lambda: os._exit(0)).start()
    tmp = os.path.join(state, "port.tmp")
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, os.path.join(state, "port"))
    server.serve_forever()


def main():
    if sys.argv[1] == "make-certs":
        make_certs(sys.argv[2])
        return
    args = sys.argv[2:]
    opts = dict(zip(args[0::2], args[1::2]))
    serve(sys.argv[1], opts)


if __name__ == "__main__":
    main()
