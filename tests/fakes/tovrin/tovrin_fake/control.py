"""The control file: ordered rules, first match wins, `times` consumes a rule.

{"lifetime": 120, "rules": [{"id": "r1", "surface": "cli", "match": {...}, "times": 1, "do": ...}]}

Usage counters live beside the control file (<control>.counts) and are
updated under flock, so concurrent fakes consume a rule exactly `times` times.
A counter is keyed by the rule's id and content: replacing a rule with a
different one starts it afresh, adding other rules does not.
"""
import fcntl
import json
import threading
import os
import re

from . import base


def control_path():
    explicit = os.environ.get("TOVRIN_FAKE_CONTROL", "").strip()
    if explicit:
        return explicit
    return os.path.join(base.fake_dir(), "control.json")


_MISSING = object()


def lookup(ctx, key):
    current = ctx
    for part in key.split("."):
        if isinstance(current, dict) and part in current:
            current = current[part]
        elif isinstance(current, list) and part.isdigit() and int(part) < len(current):
            current = current[int(part)]
        else:
            return _MISSING
    return current


_OPS = {"eq", "contains", "prefix", "suffix", "regex", "any", "absent", "exists"}


def _test(actual, op, want):
    if op == "eq":
        return actual == want
    if op == "contains":
        if isinstance(actual, str):
            return isinstance(want, str) and want in actual
        if isinstance(actual, list):
            if isinstance(want, list):
                return all(w in actual for w in want)
            return want in actual
        if isinstance(actual, dict):
            return want in actual
        return False
    if op == "prefix":
        if isinstance(actual, str) and isinstance(want, str):
            return actual.startswith(want)
        if isinstance(actual, list) and isinstance(want, list):
            return actual[: len(want)] == want
        return False
    if op == "suffix":
        return isinstance(actual, str) and isinstance(want, str) and actual.endswith(want)
    if op == "regex":
        return isinstance(actual, str) and re.search(want, actual) is not None
    if op == "any":
        return any(value_matches(actual, w) for w in want)
    raise ValueError("unknown match operator " + op)


def value_matches(actual, spec):
    if isinstance(spec, dict) and spec and set(spec) <= _OPS:
        if "absent" in spec:
            return (actual is _MISSING) == bool(spec["absent"])
        if "exists" in spec:
            return (actual is not _MISSING) == bool(spec["exists"])
        if actual is _MISSING:
            return False
        return all(_test(actual, op, want) for op, want in spec.items())
    return actual is not _MISSING and actual == spec


def matches(match, ctx):
    for key, spec in (match or {}).items():
        op = None
        for suffix in ("_contains", "_prefix", "_suffix", "_regex"):
            if key.endswith(suffix) and lookup(ctx, key) is _MISSING:
                op = suffix[1:]
                key = key[: -len(suffix)]
                break
        actual = lookup(ctx, key)
        if op:
            if actual is _MISSING or not _test(actual, op, spec):
                return False
        elif not value_matches(actual, spec):
            return False
    return True


class Control:
    def __init__(self, path=None):
        self.path = path or control_path()
        self._stamp = None
        self._lock = threading.Lock()
        self.data = {}
        self.reload()

    def reload(self):
        """Re-reads the file when it changed; long-lived servers call this per event."""
        try:
            st = os.stat(self.path)
            stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
        except OSError:
            stamp = None
        # Server threads reload at once after a change: the stamp is published
        # only after the data it describes, under one lock, so no thread sees
        # the new stamp with the old rules.
        with self._lock:
            if stamp == self._stamp:
                return False
            data = {}
            if stamp is not None:
                try:
                    with open(self.path, "rb") as f:
                        data = json.loads(f.read() or b"{}")
                except (OSError, ValueError):
                    data = {}
            self.data = data
            self._stamp = stamp
        return True

    def lifetime(self):
        """Seconds, base.NO_CAP for "none", or None for the default."""
        value = self.data.get("lifetime")
        if value == "none":
            return base.NO_CAP
        return float(value) if isinstance(value, (int, float)) and value > 0 else None

    def answer(self):
        """The control file's `answer`: what every agent-service turn answers instead of the default."""
        self.reload()
        value = self.data.get("answer")
        return value if isinstance(value, str) and value else None

    def rules(self, surface):
        return [r for r in self.data.get("rules", []) if isinstance(r, dict) and r.get("surface") == surface]

    def take(self, surface, ctx):
        """The first rule of `surface` that matches `ctx` and is not used up, counted once."""
        self.reload()
        candidates = [r for r in self.rules(surface) if matches(r.get("match"), ctx)]
        if not candidates:
            return None
        if all(r.get("times") is None for r in candidates[:1]):
            return candidates[0]
        fd = os.open(self.path + ".counts", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            raw = b""
            while True:
                chunk = os.read(fd, 65536)
                if not chunk:
                    break
                raw += chunk
            try:
                counts = json.loads(raw) if raw.strip() else {}
            except ValueError:
                counts = {}
            chosen = None
            for rule in candidates:
                times = rule.get("times")
                if times is None:
                    chosen = rule
                    break
                key = counter_key(rule)
                used = counts.get(key, 0)
                if used < times:
                    counts[key] = used + 1
                    chosen = rule
                    break
            if chosen is not None and chosen.get("times") is not None:
                data = json.dumps(counts).encode()
                os.lseek(fd, 0, os.SEEK_SET)
                os.ftruncate(fd, 0)
                os.write(fd, data)
            return chosen
        finally:
            os.close(fd)


def counter_key(rule):
    import hashlib
    digest = hashlib.sha1(json.dumps(rule, sort_keys=True).encode()).hexdigest()[:16]
    return "%s:%s" % (rule.get("id"), digest)


def write_control(path, data):
    """Replaces the control file atomically (temp file and rename)."""
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    tmp = "%s.tmp-%d" % (path, os.getpid())
    with open(tmp, "w") as f:
        json.dump(data, f, indent=1)
    os.replace(tmp, path)


def read_control(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}
