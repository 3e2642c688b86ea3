#!/usr/bin/python3
"""An HTTP CONNECT proxy for tests, on 127.0.0.1 only, that tunnels to
loopback targets only.

  connect_proxy.py STATE_DIR [--lifetime SECONDS]

  connect_proxy.py STATE_DIR --map api.github.com:443=127.0.0.1:PORT

Writes STATE_DIR/port once listening. With --map, a CONNECT to exactly that
target is tunnelled to the loopback address given in its place (a stand-in
reached under an outside name; nothing leaves the machine). Each request reads
STATE_DIR/control.json (absent: {}): "status" answers every CONNECT with that
status instead of tunnelling; "hosts" ({name: "127.0.0.1"}) lets a name stand
for a loopback address in CONNECT targets and in plain requests. Every request
is appended to STATE_DIR/calls.jsonl as {"method", "target",
"proxy_authorization"}.
A target other than 127.0.0.1, localhost or [::1] gets 403. The process exits
by itself after its lifetime.

A plain-http request in absolute form (GET http://HOST:PORT/path) stands in
for a host name that does not exist here: it goes to 127.0.0.1:PORT in
origin form, once (HOST through "hosts"; any other name is 127.0.0.1), and
its record adds "headers" (the request's header lines as [name, value]
pairs).
"""

import json
import os
import socket
import socketserver
import sys
import threading

LOOPBACK = {"127.0.0.1", "localhost", "[::1]"}


def mapped_target(opts, target):
    """The loopback (host, port) that --map names for `target`, or None."""
    name, _, place = opts.get("--map", "").partition("=")
    if not name or target != name:
        return None
    host, _, port = place.rpartition(":")
    return host, port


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

    def pipe(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            sock = self.request
            buf = b""
            while b"\r\n\r\n" not in buf:
                chunk = sock.recv(4096)
                if not chunk:
                    return
                buf += chunk
            head, rest = buf.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            method, target = (lines[0].split(" ") + ["", ""])[:2]
            auth = None
            for line in lines[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "proxy-authorization":
                    auth = value.strip()
            record = {"method": method, "target": target, "proxy_authorization": auth}
            plain = method != "CONNECT" and target.startswith("http://")
            if plain:
                record["headers"] = [[n.strip(), v.strip()] for n, _, v in (l.partition(":") for l in lines[1:])]
            with lock:
                with open(os.path.join(state, "calls.jsonl"), "a") as f:
                    f.write(json.dumps(record) + "\n")
            if plain:
                relay_absolute_form(sock, lines, rest, control().get("hosts", {}))
                return
            host, port = mapped_target(opts, target) or target.rpartition(":")[::2]
            host = control().get("hosts", {}).get(host, host)
            status = control().get("status")
            if method != "CONNECT" or host not in LOOPBACK or not port.isdigit():
                status = 403
            if status:
                sock.sendall(("HTTP/1.1 %d Refused\r\nContent-Length: 0\r\n\r\n" % status).encode())
                return
            upstream = socket.create_connection((host.strip("[]"), int(port)))
            sock.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if rest:
                upstream.sendall(rest)
            t = threading.Thread(target=pipe, args=(upstream, sock), daemon=True)
            t.start()
            pipe(sock, upstream)
            t.join()

    def relay_absolute_form(sock, lines, rest, hosts):
        """A plain-http request in absolute form, forwarded once in origin
        form: its host through "hosts", and any other name to 127.0.0.1."""
        from urllib.parse import urlsplit
        method = lines[0].split(" ")[0]
        url = urlsplit(lines[0].split(" ")[1])
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append([name.strip(), value.strip()])
        host = hosts.get(url.hostname, url.hostname)
        if host not in LOOPBACK:
            host = "127.0.0.1"
        if url.port is None:
            sock.sendall(b"HTTP/1.1 403 Refused\r\nContent-Length: 0\r\n\r\n")
            return
        path = url.path or "/"
        if url.query:
            path += "?" + url.query
        kept = [h for h in headers if h[0].lower() not in ("proxy-connection", "proxy-authorization", "connection")]
        head = "%s %s HTTP/1.1\r\n" % (method, path) + "".join("%s: %s\r\n" % (k, v) for k, v in kept)
        upstream = socket.create_connection((host.strip("[]"), url.port))
        upstream.sendall((head + "Connection: close\r\n\r\n").encode("latin-1") + rest)
        pipe(upstream, sock)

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


if __name__ == "__main__":
    main()
