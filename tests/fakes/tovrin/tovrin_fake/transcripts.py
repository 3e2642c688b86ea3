"""Session transcripts in <profile home>/sessions, and config.yaml's gateway.profile_routes.

A profile spec's `transcripts` is a list of entries (see ../README.md, "Transcripts"):

  {"id": "abc", "form": "session" | "bare",   # session_abc.json (default) or abc.json
   "name": "file name",                        # instead of the name from id and form
   "doc": {...}, "merge": {...},               # the document (default: sample_document(id)), top-level additions
   "session_id": "other",                      # the document's own session_id, unlike the file name
   "text": "...", "b64": "...",                # raw content instead of a document
   "variant": "non_utf8" | "malformed" | "directory" | "fifo" | "sparse", "size": bytes,
   "cron": {"job": "daily", "stamp": "20240101_070000", "human_turn": bool},
   "mtime": seconds since the epoch}
"""
import base64
import json
import os

SPARSE_DEFAULT = 64 * 1024 * 1024 + 4096
CRON_PREAMBLE = ("[SYSTEM: You are running as a scheduled cron job. DELIVERY: Your final response will be "
                 "automatically delivered to the user. SILENT: If there is genuinely nothing new to report, "
                 "answer [SILENT].]\n\nSummarise today's calendar.")


def sample_messages():
    """One message per content shape, reasoning member and time key the service reads."""
    return [
        {"role": "system", "content": "You are Kivo, a helpful agent."},
        {"role": "user", "content": "Plan the weekly review for Friday", "timestamp": 1700000001},
        {"role": "user", "content": [{"type": "text", "text": "First part"}, "second part",
                                     {"type": "input_text", "content": "nested content"}, {"type": "image"}],
         "created_at": "2023-11-14T22:13:22Z"},
        {"role": "assistant", "content": {"text": "Object content with a text key"},
         "reasoning": "Reasoning text.", "time": 1700000003250},
        {"role": "assistant", "content": "", "reasoning_content": "Deciding to read the notes.",
         "tool_calls": [{"id": "call_1", "type": "function",
                         "function": {"name": "read_file", "arguments": "{\"path\": \"notes.md\"}"}}],
         "timestamp": "2023-11-14 17:13:24"},
        {"role": "tool", "content": "{\"content\": \"notes body\", \"total_lines\": 1}", "tool_call_id": "call_1",
         "name": "read_file", "timestamp": 1700000005.5},
        {"role": "assistant", "text": "Answer given under text", "thinking": "Thinking member.",
         "reasoning_details": [{"type": "reasoning.summary", "summary": "Detail summary"}],
         "reasoning_summary": "Short summary", "id": " m-7 ", "provider": "fake-provider",
         "model": "fake-model-2", "timestamp": 1700000006},
        {"role": "Assistant", "content": None, "analysis": "Analysis member.",
         "codex_reasoning_items": [{"type": "reasoning", "summary": [{"text": "Codex item"}]}],
         "reasoning_items": [{"text": "Reasoning item"}], "summary": [{"text": "Summary item"}]},
        {"role": "developer", "content": "An unknown role counts as the assistant's"},
        {"content": "No role at all"},
        "not an object",
    ]


def sample_document(session_id):
    return {"session_id": session_id, "session_start": "2023-11-14T22:13:20Z", "provider": "fake-provider",
            "billing_provider": "fake-billing", "billing_base_url": "https://openrouter.example.invalid/api/v1",
            "base_url": "https://api.example.invalid/v1", "model": "fake-model", "created_at": 1700000000,
            "updated_at": 1700000010, "last_updated": 1700000010, "messages": sample_messages()}


def cron_document(session_id, human_turn):
    messages = [{"role": "user", "content": CRON_PREAMBLE, "timestamp": 1700000000},
                {"role": "assistant", "content": "Two meetings today.", "timestamp": 1700000001}]
    if human_turn:
        messages += [{"role": "user", "content": "Move the second meeting to Monday", "timestamp": 1700000100},
                     {"role": "assistant", "content": "Moved.", "timestamp": 1700000101}]
    return {"session_id": session_id, "session_start": 1700000000, "model": "fake-model", "messages": messages}


def transcript_name(entry):
    if "name" in entry:
        return entry["name"]
    if "cron" in entry:
        cron = entry["cron"]
        return "session_cron_%s_%s.json" % (cron.get("job", "daily"), cron.get("stamp", "20240101_070000"))
    session_id = entry["id"]
    return ("%s.json" if entry.get("form") == "bare" else "session_%s.json") % session_id


def _content(entry, name):
    variant = entry.get("variant")
    if variant == "non_utf8":
        return b'{"session_id": "x", "messages": [{"role": "user", "content": "caf\xe9 \xff\xfe"}]}'
    if variant == "malformed":
        return b'{"session_id": "x", "messages": [{"role": "user", "content": "cut off'
    if "b64" in entry:
        return base64.b64decode(entry["b64"])
    if "text" in entry:
        return entry["text"].encode("utf-8")
    if "doc" in entry:
        doc = entry["doc"]
    elif "cron" in entry:
        doc = cron_document(name[len("session_"):-len(".json")], entry["cron"].get("human_turn", False))
    else:
        doc = sample_document(entry.get("id", name[:-len(".json")]))
    if isinstance(doc, dict):
        doc = dict(doc, **entry.get("merge", {}))
        if "session_id" in entry:
            doc["session_id"] = entry["session_id"]
    return json.dumps(doc, ensure_ascii=False, indent=1).encode("utf-8")


def write_transcripts(home_dir, entries):
    folder = os.path.join(home_dir, "sessions")
    os.makedirs(folder, exist_ok=True)
    paths = []
    for entry in entries:
        name = transcript_name(entry)
        if "/" in name or name in ("", ".", ".."):
            raise ValueError("transcript name %r would leave the sessions folder" % name)
        path = os.path.join(folder, name)
        variant = entry.get("variant")
        if variant == "directory":
            os.makedirs(path, exist_ok=True)
        elif variant == "fifo":
            os.mkfifo(path)
        elif variant == "sparse":
            with open(path, "wb") as f:
                f.write(b'{"messages": [')
                f.truncate(int(entry.get("size", SPARSE_DEFAULT)))
        else:
            with open(path, "wb") as f:
                f.write(_content(entry, name))
        if "mtime" in entry and variant != "fifo":
            os.utime(path, (entry["mtime"], entry["mtime"]))
        paths.append(path)
    return paths


# ---- gateway.profile_routes ----------------------------------------------------------------------------
# Raw YAML items, so forms a YAML writer would normalise (the !!str tag, unquoted numbers) stay as written.

ROUTE_ITEMS = {
    "string": ['- chat_id: "1001"\n  profile: work\n'],
    "tagged": ["- chat_id: !!str 1002\n  profile: !!str night\n"],
    "numeric": ["- chat_id: 1003\n  profile: work\n"],
    "duplicate": ['- chat_id: "1004"\n  profile: work\n', '- chat_id: "1004"\n  profile: night\n'],
    "missing_profile": ['- chat_id: "1005"\n'],
    "default_profile": ['- chat_id: "1006"\n  profile: default\n'],
    "invalid_profile": ['- chat_id: "1007"\n  profile: "../x"\n'],
}
ROUTE_VARIANTS = tuple(ROUTE_ITEMS) + ("mixed", "broken")
BROKEN_ROUTES = 'gateway:\n  profile_routes: [\n    - chat_id: "1001"\n  profile: : work\n'


def profile_routes_text(variant):
    """The gateway section of config.yaml for a named variant ("mixed" holds every item variant)."""
    if variant == "broken":
        return BROKEN_ROUTES
    if variant == "mixed":
        items = [item for name in ROUTE_ITEMS for item in ROUTE_ITEMS[name]]
    elif variant in ROUTE_ITEMS:
        items = ROUTE_ITEMS[variant]
    else:
        raise ValueError("unknown profile_routes variant %r" % variant)
    return "gateway:\n  profile_routes:\n" + "".join("    " + item.replace("\n  ", "\n      ") for item in items)


def config_with_routes(spec, yaml_text):
    """config.yaml text for a profile spec with `profile_routes` (a variant name or a list of items)."""
    routes = spec["profile_routes"]
    if isinstance(routes, list):
        config = dict(spec.get("config") or {})
        gateway = dict(config.get("gateway") or {})
        gateway["profile_routes"] = routes
        config["gateway"] = gateway
        return yaml_text(config)
    if "config_text" in spec or "gateway" in (spec.get("config") or {}):
        raise ValueError("a profile_routes variant writes the gateway section; give config without one")
    head = yaml_text(spec["config"]) if spec.get("config") else ""
    return head + profile_routes_text(routes)
