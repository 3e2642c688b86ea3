"""The platform's update evidence on the local and remote roles:
GET /api/tovrin/update/check, /api/tovrin/update/plan and
/api/tovrin/update/receipt/latest (also under a --base-path prefix, matched
by their ending).

By default each answers a valid document about the fixture's profiles.
An `http` rule with `evidence` picks another: `{"evidence": {"preset":
NAME, "pad_to": N}}` (the other `http` keys still apply: `status`,
`chunked`, `no_length`, `content_length`, `trickle`, ...). `pad_to` pads
the JSON text with trailing blanks to exactly N bytes (still one valid
value), for the 64 KiB boundary. Presets: `valid` (the default),
`stale` (the status marks every profile stale), `failed` (a failed
receipt), `invalid` (a document that reads but breaks a rule of its kind),
`unreadable` (two JSON values), and `runtimes` (a plan with 256 runtimes).
"""

import json

PATHS = {"/api/tovrin/update/check": "status", "/api/tovrin/update/plan": "plan",
         "/api/tovrin/update/receipt/latest": "receipt"}


def source_of(path):
    for suffix, source in PATHS.items():
        if path == suffix or path.endswith(suffix):
            return source
    return None


def _profiles():
    from . import profiles
    return [n for n in profiles.names() if n] or ["default"]


def document(source, preset="valid"):
    names = _profiles()
    if source == "status":
        doc = {"install_method": "git", "current_version": "1.4.0", "target_version": "1.5.0", "behind": 2,
               "update_available": True,
               "profiles": [{"profile": n, "code_version": "1.4.0",
                             "state": "stale" if preset == "stale" else "current"} for n in names]}
        if preset == "invalid":
            doc["install_method"] = "pip"
    elif source == "plan":
        doc = {"schema": 1, "generated_at": "2026-03-01T08:00:00Z", "install_method": "git",
               "expected_version": "1.5.0", "profiles": names,
               "runtimes": [{"kind": "gateway", "profile": n, "supervisor": "systemd"} for n in names]}
        if preset == "invalid":
            doc["schema"] = 2
        if preset == "runtimes":
            doc["runtimes"] = [{"kind": "serve", "profile": names[i % len(names)], "supervisor": "manual",
                                "code_version": "1.4.%d" % i} for i in range(256)]
    else:
        doc = {"schema": 1, "started_at": "2026-02-27T08:00:00Z", "finished_at": "2026-02-27T08:10:00Z",
               "outcome": "failed" if preset == "failed" else "success", "attempt_id": "attempt_01",
               "fleet": [{"profile": n} for n in names]}
        if preset == "invalid":
            doc["attempt_id"] = "attempt 01"
    text = json.dumps(doc)
    if preset == "unreadable":
        text += " {}"
    return text


def body_for(path, spec):
    spec = spec if isinstance(spec, dict) else {"preset": spec}
    text = document(source_of(path) or "status", spec.get("preset", "valid")).encode()
    pad_to = spec.get("pad_to")
    if pad_to is not None and int(pad_to) > len(text):
        text += b" " * (int(pad_to) - len(text))
    return text


def route(method, path):
    """(status, body bytes) for an update route, or None for another path."""
    if source_of(path) is None:
        return None
    if method != "GET":
        return 405, json.dumps({"detail": "Method Not Allowed"}).encode()
    return 200, body_for(path, {})
