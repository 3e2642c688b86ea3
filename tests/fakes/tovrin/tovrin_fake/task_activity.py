"""The platform's task activity reporter: posts what a task's router run does
to Ombrel's POST /api/tasks/<task>/activity, as the platform's bridge does.

    python3 -m tovrin_fake.task_activity --url http://127.0.0.1:PORT --task ID \
        --body JSON|@FILE [--bearer]

The token is OMBREL_TASK_ACTIVITY_TOKEN from the environment, sent in
x-ombrel-task-activity-token (with --bearer as "Authorization: Bearer <token>"
instead); without it no token header is sent. Prints one JSON line
{"status": n, "body": the reply parsed as JSON, or its text} and exits 0 for a
2xx reply, 1 otherwise. The post is logged to the call log (surface
"task_activity"), the token itself left out.
"""
import argparse
import json
import os
import sys
import urllib.parse

from . import base
from . import platform_extra


def post_report(url, task, body, token=None, bearer=False):
    """One report; returns (status, reply body)."""
    headers = {"Content-Type": "application/json"}
    if token:
        if bearer:
            headers["Authorization"] = "Bearer " + token
        else:
            headers["x-ombrel-task-activity-token"] = token
    target = url.rstrip("/") + "/api/tasks/" + urllib.parse.quote(task, safe="") + "/activity"
    reply = platform_extra.request("POST", target, headers=headers, content=json.dumps(body).encode(), timeout=30)
    try:
        parsed = json.loads(reply.content.decode("utf-8"))
    except ValueError:
        parsed = reply.content.decode("utf-8", "replace")
    base.log({"kind": "event", "surface": "task_activity", "details": {
        "task": task, "status": reply.status_code, "bearer": bool(bearer), "token_sent": bool(token)}})
    return reply.status_code, parsed


def main(argv=None):
    base.arm_lifetime(None)
    parser = argparse.ArgumentParser(prog="tovrin_fake.task_activity")
    parser.add_argument("--url", required=True)
    parser.add_argument("--task", required=True)
    parser.add_argument("--body", required=True)
    parser.add_argument("--bearer", action="store_true")
    args = parser.parse_args(argv)
    text = args.body
    if text.startswith("@"):
        with open(text[1:], encoding="utf-8") as f:
            text = f.read()
    token = os.environ.get("OMBREL_TASK_ACTIVITY_TOKEN", "").strip() or None
    status, parsed = post_report(args.url, args.task, json.loads(text), token, args.bearer)
    print(json.dumps({"status": status, "body": parsed}))
    return 0 if 200 <= status < 300 else 1


if __name__ == "__main__":
    sys.exit(main())
