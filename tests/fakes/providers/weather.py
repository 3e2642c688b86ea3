"""A weather service stand-in: geocoding and forecast, scripted by a control file (see README.md)."""
import argparse
import http.server
import json
import os
import sys
import threading
import time
import urllib.parse

DEFAULT_FORECAST = {
    "current": {"time": "2026-12-16T09:00", "temperature_2m": 12.5, "weather_code": 1, "is_day": 1,
                "wind_speed_10m": 7.2},
    "daily": {"time": ["2026-12-16", "2026-12-17", "2026-12-18", "2026-12-19", "2026-12-20"],
              "weather_code": [1, 61, 3, 95, 0],
              "temperature_2m_max": [14.5, 15.5, 11.2, 9.8, 10.0],
              "temperature_2m_min": [6.5, 7.4, 5.0, 3.1, 2.0],
              "precipitation_probability_max": [0, 80, 10, 60, None]},
}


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
        query = {k: v[0] for k, v in urllib.parse.parse_qs(parts.query, keep_blank_values=True).items()}
        control = _read_json(self.server.control, {})
        with self.server.log_lock, open(self.server.log, "a") as f:
            f.write(json.dumps({"path": parts.path, "query": query,
                                "headers": {k.lower(): v for k, v in self.headers.items()}}) + "\n")
        if control.get("delay"):
            time.sleep(float(control["delay"]))
        if parts.path == "/v1/search":
            places = {k.lower(): v for k, v in control.get("places", {}).items()}
            rows = places.get(query.get("name", "").lower())
            body = {"results": rows} if rows is not None else {}
        elif parts.path == "/v1/forecast":
            body = control.get("forecast", DEFAULT_FORECAST)
        else:
            body = {"error": True, "reason": "not found"}
        data = json.dumps(body).encode()
        self.send_response(int(control.get("status", 200)))
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def start(control, log):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.control, server.log, server.log_lock = control, log, threading.Lock()
    server.url = "http://127.0.0.1:%d" % server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--control", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--ready-file", required=True)
    parser.add_argument("--lifetime", type=float, default=120.0)
    args = parser.parse_args()
    server = start(args.control, args.log)
    tmp = args.ready_file + ".tmp"
    with open(tmp, "w") as f:
        json.dump({"pid": os.getpid(), "port": server.server_address[1], "url": server.url}, f)
    os.replace(tmp, args.ready_file)
    time.sleep(args.lifetime)
    sys.exit(0)


if __name__ == "__main__":
    main()
