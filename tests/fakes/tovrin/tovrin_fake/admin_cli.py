"""`tovrin webhook|curator|doctor|status|skills|...`: the commands the admin pages run.

Webhook subscriptions live in HOME/.tovrin/webhook_subscriptions.json (HOME of
the process, as the platform keeps them). A subscription's secret is stored,
never printed; a `cli` rule's `stdout` step can echo one when a test asks.
"""
import datetime
import json
import os
import re
import sys

NAME = re.compile(r"^[a-z0-9][a-z0-9_-]*$")

# Value flags of `webhook subscribe`, in the order the service passes them.
SUBSCRIBE_FLAGS = {"--prompt": "prompt", "--events": "events", "--description": "description",
                   "--skills": "skills", "--deliver": "deliver", "--deliver-chat-id": "chat_id",
                   "--secret": "secret"}

READ_ONLY = {("memory", "status"), ("curator", "status"), ("curator", "list-archived"), ("insights",),
             ("version",), ("update", "--check"), ("config",), ("tools", "list"), ("tools", "summary"),
             ("mcp", "list"), ("mcp", "catalog"), ("plugins", "list"), ("security", "audit"),
             ("hooks", "list"), ("checkpoint", "list")}


def subscriptions_path():
    return os.path.join(os.environ.get("HOME", ""), ".tovrin", "webhook_subscriptions.json")


def load():
    try:
        with open(subscriptions_path(), encoding="utf-8") as f:
            data = json.load(f)
    except (OSError, ValueError):
        return {}
    return data if isinstance(data, dict) else {}


def save(data):
    path = subscriptions_path()
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(data, f, indent=2, sort_keys=True)
    os.replace(tmp, path)


def webhook(words, out, err):
    action = words[0] if words else ""
    data = load()
    if action == "list":
        if not data:
            out("No webhook subscriptions.\n")
        for name in sorted(data):
            entry = data[name] if isinstance(data[name], dict) else {}
            out("  %s  deliver=%s  events=%s\n" % (name, entry.get("deliver", "log"),
                                                   ",".join(entry.get("events", []))))
        return 0
    if len(words) < 2:
        err("usage: tovrin webhook {list,subscribe,remove,test} NAME\n")
        return 2
    name = words[1]
    if not NAME.match(name):
        err("Error: invalid webhook name %r\n" % name)
        return 1
    if action == "subscribe":
        return subscribe(data, name, words[2:], out, err)
    if name not in data:
        err("Error: no webhook subscription named %s\n" % name)
        return 1
    if action == "remove":
        del data[name]
        save(data)
        out("Removed webhook %s\n" % name)
        return 0
    if action == "test":
        rest = words[2:]
        payload = rest[rest.index("--payload") + 1] if "--payload" in rest[:-1] else "{}"
        try:
            json.loads(payload)
        except ValueError:
            err("Error: payload is not JSON\n")
            return 1
        out("Sent test event to %s (%d bytes)\n" % (name, len(payload.encode())))
        return 0
    err("tovrin webhook: unknown action %s\n" % action)
    return 2


def subscribe(data, name, rest, out, err):
    entry = {"deliver": "log", "created_at": datetime.datetime.now(datetime.timezone.utc).isoformat()}
    i = 0
    while i < len(rest):
        flag = rest[i]
        if flag == "--deliver-only":
            entry["deliver_only"] = True
            i += 1
            continue
        if flag not in SUBSCRIBE_FLAGS or i + 1 >= len(rest):
            err("Error: unexpected argument %s\n" % flag)
            return 2
        key, value = SUBSCRIBE_FLAGS[flag], rest[i + 1]
        if key in ("events", "skills"):
            entry[key] = value.split(",")
        elif key == "chat_id":
            entry["deliver_extra"] = {"chat_id": value}
        else:
            entry[key] = value
        i += 2
    data[name] = entry
    save(data)
    out("Subscribed webhook %s\n  URL: http://127.0.0.1:8644/webhooks/%s\n" % (name, name))
    return 0


def dispatch(profile, words, out, err):
    """The exit code, or None when `words` is not an admin command."""
    if words[:1] == ["webhook"]:
        return webhook(words[1:], out, err)
    if words[:1] in (["doctor"], ["status"]) and words[-2:-1] == ["--profile"]:
        # The status probes name the profile after the command.
        profile, words = words[-1], words[:-2]
    if words[:1] == ["skills"] and len(words) >= 2:
        if words[1] in ("check", "update", "inspect", "search") and len(words) >= 3:
            out("skills %s: %s\n" % (words[1], " ".join(words[2:])))
            return 0
        if words[1] == "install" and len(words) >= 3:
            if "--yes" not in words[3:]:
                err("Error: install needs --yes\n")
                return 1
            out("Installed %s\n" % words[2])
            return 0
        return None
    if words[:1] == ["curator"] and words[1:2] in (["backup"], ["run"]):
        out("curator %s: done\n" % words[1])
        return 0
    if words[:1] == ["curator"] and words[1:2] in (["pin"], ["archive"]) and len(words) == 3:
        out("curator %s: %s\n" % (words[1], words[2]))
        return 0
    if words in (["doctor"], ["doctor", "--live"], ["status"], ["status", "--all"]):
        out("%s for profile %s: ok\n" % (" ".join(words), profile or "default"))
        return 0
    code = plugins(words, out)
    if code is not None:
        return code
    if tuple(words) in READ_ONLY:
        out("%s: ok\n" % " ".join(words))
        return 0
    return None


def plugins(words, out):
    """`plugins list --json` (the installed plugins, all enabled) and `plugins search <query> --json`
    (those whose name holds the query); None for any other command."""
    if words == ["plugins", "list", "--json"]:
        from . import modules
        rows = modules._discover_all_plugins()
        out(json.dumps([{"name": row["name"], "status": "enabled", "version": row["version"],
                         "description": row["description"], "source": row["source"]} for row in rows]) + "\n")
        return 0
    if words[:2] == ["plugins", "search"] and len(words) == 4 and words[3] == "--json":
        from . import modules
        query = words[2].lower()
        hits = [{"name": row["name"], "description": row["description"]}
                for row in modules._discover_all_plugins() if query in row["name"].lower()]
        out(json.dumps({"results": hits}) + "\n")
        return 0
    return None
