"""Default answers of a gateway's MCP OAuth endpoints (every role of platform_server).

The paths are matched by their ending, so a gateway registered under a prefix
("http://127.0.0.1:N/edge") answers too. Every request is in the call log
whole (target with its raw query, headers, body); `http` rules replace any
answer with the fault toolkit (status, extra keys, an oversized body, a
redirect, `no_response` for a hang).

  GET  .../api/capabilities          {"capabilities": {"mcp_oauth_flow_v1": {"callback_mode": "backend"}}}
  POST .../api/mcp/oauth/start       {"flow_id": "fake-flow-N", "authorization_url": "https://auth.example.test/..."}
  POST .../api/mcp/oauth/relay       {"ok": true}
  GET  .../api/mcp/oauth/status      {"status": "pending"}
  POST .../api/mcp/oauth/cancel      {"ok": true}
"""
import itertools
import json

_flow_numbers = itertools.count(1)


def _json_body(request):
    try:
        value = json.loads(request["body"] or b"null")
    except ValueError:
        return None
    return value if isinstance(value, dict) else None


def route(method, path, request):
    """(status, payload) for an MCP OAuth path, or None for any other path."""
    if path.endswith("/api/capabilities"):
        if method != "GET":
            return 405, {"detail": "Method Not Allowed"}
        return 200, {"capabilities": {"mcp_oauth_flow_v1": {"callback_mode": "backend"}}}
    for name in ("start", "relay", "status", "cancel"):
        if not path.endswith("/api/mcp/oauth/" + name):
            continue
        wanted = "GET" if name == "status" else "POST"
        if method != wanted:
            return 405, {"detail": "Method Not Allowed"}
        if name == "status":
            return 200, {"status": "pending"}
        body = _json_body(request)
        if body is None:
            return 422, {"detail": "request body is not a JSON object"}
        if name == "start":
            n = next(_flow_numbers)
            return 200, {"flow_id": "fake-flow-%d" % n,
                         "authorization_url": "https://auth.example.test/authorize?client_id=fake&state=st-%d" % n}
        return 200, {"ok": True}
    return None
