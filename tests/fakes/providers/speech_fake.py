#!/usr/bin/python3
"""Stand-in speech provider for tests, on 127.0.0.1 only.

Serves the OpenAI-style speech endpoint (POST /v1/audio/speech, as OpenAI,
Lemonfox and KittenTTS speak it) and Google's POST /v1/text:synthesize, over
plain http or, with --cert/--key, TLS.

  speech_fake.py STATE_DIR [--cert PEM --key PEM] [--lifetime SECONDS]

Writes STATE_DIR/port once listening. Before each answer it reads
STATE_DIR/control.json (absent: 200 with an empty body):
  status         reply status (default 200)
  content_type   Content-Type to send; null or absent sends none
  body_file      reply body read from this file (bytes as they are)
  body_text      reply body as text (used when body_file is absent)
  google_audio_file  for /v1/text:synthesize: {"audioContent": base64 of it}
  delay_ms       wait before answering
  drop           close the connection without answering
Every request is appended to STATE_DIR/calls.jsonl as one JSON line:
{"path", "authorization" (or null), "content_type", "body" (the raw body
decoded as UTF-8)}. The process exits by itself after its lifetime.
"""

import base64
import http.server
import json
import os
import socket
import ssl
import sys
import threading
import time


def main():
    state = sys.argv[1]
    args = sys.argv[2:]
    opts = {}
    while args:
        opts[args[0]] = args[1]
        args = args[2:]
    lifetime = float(opts.get("--lifetime", "600"))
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

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length)
            entry = {
                "path": self.path,
                "authorization": self.headers.get("Authorization"),
                "content_type": self.headers.get("Content-Type"),
                "body": body.decode("utf-8", "replace"),
            }
            with lock:
                with open(os.path.join(state, "calls.jsonl"), "a") as f:
                    f.write(json.dumps(entry) + "\n")
            c = control()
            if c.get("delay_ms"):
                time.sleep(c["delay_ms"] / 1000.0)
            if c.get("drop"):
                try:
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                self.close_connection = True
                return
            if self.path == "/v1/text:synthesize" and c.get("google_audio_file"):
                with open(c["google_audio_file"], "rb") as f:
                    audio = base64.b64encode(f.read()).decode()
                payload = json.dumps({"audioContent": audio}).encode()
            elif c.get("body_file"):
                with open(c["body_file"], "rb") as f:
                    payload = f.read()
            else:
                payload = c.get("body_text", "").encode()
            self.send_response(c.get("status", 200))
            if c.get("content_type") is not None:
                self.send_header("Content-Type", c["content_type"])
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if "--cert" in opts:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(opts["--cert"], opts["--key"])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Timer(lifetime, lambda: os._exit(0)).start()
    tmp = os.path.join(state, "port.tmp")
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, os.path.join(state, "port"))
    server.serve_forever()


if __name__ == "__main__":
    main()
