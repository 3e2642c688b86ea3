#!/usr/bin/python3
"""A stand-in for the code host's REST API (review comments), on 127.0.0.1
only.

  codehost.py STATE_DIR [--lifetime SECONDS] [--tls-ca-dir DIR]

Writes STATE_DIR/port once listening. With --tls-ca-dir it serves TLS with a
certificate for api.github.com that it makes (with the openssl command) from
DIR/ca.pem and DIR/ca.key, the test authority of tests/fakes/providers.

Each request reads STATE_DIR/control.json (absent: {}):
  "token": the token "authorization" must carry as "Bearer <token>" (absent:
      any bearer token); a wrong or missing one answers 401.
  "comments": {path: comment JSON}, answered 200 as application/json on the
      host's documented single-comment paths only,
      /repos/{owner}/{name}/pulls/comments/{id} and
      /repos/{owner}/{name}/issues/comments/{id}; any other path is 404.
  "routes": {path: reply}, which wins over "comments". A reply may hold
      "status" (200), "body" (text) or "json" (a value), "content_type",
      "location" (a Location header), "body_size" (a body of exactly that many
      bytes of "x"), "chunked" (send the body without Content-Length),
      "head_delay" and "body_delay" (seconds before the head, and between
      the head and the body).
"Accept" must be application/vnd.github+json (else 415) and
"X-GitHub-Api-Version" 2022-11-28 (else 400). Every request is appended to
STATE_DIR/calls.jsonl as {"method", "path", "headers": [[name, value], ...]}
with the headers in the order they came. The process exits by itself after
its lifetime.
"""

import http.server
import json
import os
import re
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time

DOCUMENTED = re.compile(r"^/repos/[^/]+/[^/]+/(pulls|issues)/comments/[0-9]+$")


def make_certificate(ca_dir, state):
    p = lambda name: os.path.join(state, name)
    run = lambda *args: subprocess.run(("openssl",) + args, check=True, capture_output=True)
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", p("api.key"), "-out", p("api.csr"),
        "-subj", "/CN=api.github.com")
    with open(p("api.ext"), "w") as f:
        f.write("subjectAltName=DNS:api.github.com\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", p("api.csr"), "-CA", os.path.join(ca_dir, "ca.pem"),
        "-CAkey", os.path.join(ca_dir, "ca.key"), "-CAcreateserial", "-CAserial", p("ca.srl"),
        "-out", p("api.pem"), "-days", "2", "-extfile", p("api.ext"))
    return p("api.pem"), p("api.key")


def scripted_reply(control, path):
    route = (control.get("routes") or {}).get(path)
    if route is not None:
        return route
    comments = control.get("comments") or {}
    if DOCUMENTED.match(path) and path in comments:
        return {"json": comments[path]}
    return {"status": 404, "json": {"message": "Not Found"}}


def header_refusal(control, headers):
    names = {k.lower(): v for k, v in headers}
    auth = names.get("authorization", "")
    token = control.get("token")
    if not auth.startswith("Bearer ") or (token is not None and auth != "Bearer " + token):
        return 401, {"message": "Bad credentials"}
    if names.get("accept") != "application/vnd.github+json":
        return 415, {"message": "Unsupported Accept"}
    if names.get("x-github-api-version") != "2022-11-28":
        return 400, {"message": "Unsupported API version"}
    return None


def main():
    state = sys.argv[1]
    opts = dict(zip(sys.argv[2::2], sys.argv[3::2]))
    lifetime = float(opts.get("--lifetime", "300"))
    lock = threading.Lock()

    def control():
        try:
            with open(os.path.join(state, "control.json"), "rb") as f:
                return json.loads(f.read())
        except FileNotFoundError:
            return {}

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def setup(self):
            # The head and the body go out as separate writes: without this a
            # delayed acknowledgement holds the body back for 40 ms.
            self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            super().setup()

        def do_GET(self):
            headers = [[k, v] for k, v in self.headers.items()]
            with lock:
                with open(os.path.join(state, "calls.jsonl"), "a") as f:
                    f.write(json.dumps({"method": self.command, "path": self.path, "headers": headers}) + "\n")
            c = control()
            refusal = header_refusal(c, headers)
            if refusal:
                self.answer({"status": refusal[0], "json": refusal[1]})
            else:
                self.answer(scripted_reply(c, self.path))

        do_POST = do_GET

        def answer(self, reply):
            time.sleep(reply.get("head_delay", 0))
            if "body_size" in reply:
                body = b"x" * int(reply["body_size"])
            elif "json" in reply:
                body = json.dumps(reply["json"]).encode()
            else:
                body = reply.get("body", "").encode("utf-8", "surrogateescape")
            default_type = "application/json; charset=utf-8" if "json" in reply else "text/plain"
            self.send_response(reply.get("status", 200))
            self.send_header("Content-Type", reply.get("content_type", default_type))
            if "location" in reply:
                self.send_header("Location", reply["location"])
            chunked = reply.get("chunked", False)
            self.send_header("Transfer-Encoding" if chunked else "Content-Length", "chunked" if chunked else str(len(body)))
            self.end_headers()
            self.wfile.flush()
            time.sleep(reply.get("body_delay", 0))
            try:
                if chunked:
                    for at in range(0, len(body), 65536):
                        piece = body[at:at + 65536]
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                    self.wfile.write(b"0\r\n\r\n")
                else:
                    self.wfile.write(body)
            except OSError:
                pass

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        allow_reuse_address = True

    server = Server(("127.0.0.1", 0), Handler)
    if "--tls-ca-dir" in opts:
        cert, key = make_certificate(opts["--tls-ca-dir"], state)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Timer(lifetime, lambda: os._exit(0)).start()
    port_path = os.path.join(state, "port")
    with open(port_path + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_path + ".tmp", port_path)
    server.serve_forever()


if __name__ == "__main__":
    main()
