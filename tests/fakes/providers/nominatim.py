"""A reverse-geocoding service stand-in (GET /reverse), scripted by a control file (see README.md)."""
import argparse
import http.server
import json
import os
import sys
import threading
import time
import urllib.parse


def _read_json(path, default):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return default


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        parts = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qsl(parts.query, keep_blank_values=True)
        control = _read_json(self.server.control, {})
        with self.server.log_lock, open(self.server.log, "a") as f:
            f.write(json.dumps({"path": parts.path, "query": query,
                                "headers": {k.lower(): v for k, v in self.headers.items()}}) + "\n")
        if control.get("delay"):
            time.sleep(float(control["delay"]))
        values = dict(query)
        key = "%s,%s" % (values.get("lat", ""), values.get("lon", ""))
        if "raw" in control:
            data = control["raw"].encode()
        else:
            address = control.get("addresses", {}).get(key, control.get("address"))
            body = {"place_id": 1, "address": address} if address is not None else {"error": "Unable to geocode"}
            data = json.dumps(body).encode()
        self.send_response(int(control.get("status", 200)))
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--control", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--ready-file", required=True)
    parser.add_argument("--lifetime", type=float, default=120.0)
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.control, server.log, server.log_lock = args.control, args.log, threading.Lock()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    tmp = args.ready_file + ".tmp"
    with open(tmp, "w") as f:
        json.dump({"pid": os.getpid(), "port": server.server_address[1],
                   "url": "http://127.0.0.1:%d" % server.server_address[1]}, f)
    os.replace(tmp, args.ready_file)
    time.sleep(args.lifetime)
    sys.exit(0)


if __name__ == "__main__":
    main()
