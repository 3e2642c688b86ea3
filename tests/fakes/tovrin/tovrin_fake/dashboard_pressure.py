"""The local dashboard's memory and disk samples (the local role's GET /api/status).

TOVRIN_FAKE_PRESSURE names the preset the status document carries; without it the
document has neither member. An `http` rule's `dashboard` key plays the document
with a fault: "slow" (the head after `delay` seconds, default 1), "oversized"
(65,537 bytes), "exact" (65,536 bytes, still well formed), "fractional" (a MiB figure
of 8192.5), "trailing" (text after the document), "redirect" (302 to /api/status).
Sample times are taken at each request, so a preset is always fresh unless it says
otherwise.
"""
import datetime
import json
import os

ENV = "TOVRIN_FAKE_PRESSURE"
MAX_BODY = 65536


def stamp(offset_seconds=0.0):
    moment = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=offset_seconds)
    return moment.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def memory(**changes):
    sample = {"sampled_at": stamp(), "system_total_mb": 16384, "system_available_mb": 8192,
              "swap_used_mb": 40, "gateway_rss_mb": 700, "boot_id": "boot-4f2a",
              "last_boot_unclean": False, "last_boot_suspected_oom": False}
    sample.update(changes)
    return sample


def disk(**changes):
    sample = {"total_mb": 512000, "free_mb": 256000, "used_percent": 50.0}
    sample.update(changes)
    return sample


PRESETS = {
    "ok": lambda: {"memory": memory(), "disk": disk()},
    "memory_critical": lambda: {"memory": memory(system_available_mb=48), "disk": disk()},
    "disk_critical": lambda: {"memory": memory(), "disk": disk(total_mb=10000, free_mb=300, used_percent=97.0)},
    "stale": lambda: {"memory": memory(sampled_at=stamp(-600)), "disk": disk()},
    "memory_only": lambda: {"memory": memory()},
    "disk_only": lambda: {"disk": disk()},
    "none": lambda: {},
}


def document(name=None):
    name = name if name is not None else os.environ.get(ENV, "")
    if not name:
        return {}
    if name not in PRESETS:
        raise ValueError("unknown pressure preset %r" % name)
    return PRESETS[name]()


def status_document(base):
    """The status route's document with the preset's members."""
    out = dict(base)
    out.update(document())
    return out


def _padded(text, size):
    # White space inside the object keeps the document well formed at any size.
    return text[:-1] + " " * (size - len(text)) + "}"


def fault(mode, base, options):
    """The `http` fault steps that play `mode` with the status document."""
    text = json.dumps(status_document(base))
    if mode == "slow":
        return {"status": 200, "body": text, "head_delay": float(options.get("delay", 1.0))}
    if mode == "oversized":
        return {"status": 200, "body": _padded(text, MAX_BODY + 1)}
    if mode == "exact":
        return {"status": 200, "body": _padded(text, MAX_BODY)}
    if mode == "fractional":
        doc = status_document(base)
        doc.setdefault("memory", memory())
        body = json.dumps(doc).replace('"system_total_mb": %d' % doc["memory"]["system_total_mb"],
                                       '"system_total_mb": 8192.5')
        return {"status": 200, "body": body}
    if mode == "trailing":
        return {"status": 200, "body": text + " trailing"}
    if mode == "redirect":
        return {"redirect": "/api/status", "status": 302}
    raise ValueError("unknown dashboard mode %r" % mode)
