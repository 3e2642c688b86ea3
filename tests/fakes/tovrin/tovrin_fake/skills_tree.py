"""Installed skills for the fixture builder: the home skills folder, each profile's, the platform's
bundled manifest, and the awkward entries a skill folder may hold.

  "skills": {
    "home":     {path below DIR/.tovrin/skills: entry},
    "profiles": {name: {path below DIR/.tovrin/profiles/<name>/skills: entry}},
    "manifest": text of DIR/.tovrin/skills/.bundled_manifest,
    "links":    {path below DIR/.tovrin/skills: target}   (a relative target is kept as written),
    "fifos":    [path below DIR/.tovrin/skills],
  }

An entry is a text, or {"text" | "b64" | "size": n (that many "x" bytes), "mtime_ns": n, "mode": "0600"}.
Links and FIFOs are made after the files; "mtime_ns" is set last, on the entry itself (a link's own time).
"""
import base64
import os

# Every edge of the listing and of the file routes in one tree (preset "skills").
PRESET = {
    "home": {
        "SKILL.md": "---\ndescription: the skills folder itself\n---\n",
        "alpha/SKILL.md": "---\nname: alpha\ndescription: \"Quoted text\"\n---\nBody line\n",
        "alpha/nested/SKILL.md": "# Nested\n\nNo front matter here\n",
        "alpha/scripts/run.sh": {"text": "#!/bin/sh\necho run\n", "mode": "0755"},
        "tools/git/SKILL.md": "---\nname: git\n---\n# Git\n\nFirst paragraph line\nsecond line\n",
        "tools/.hidden/SKILL.md": "---\ndescription: hidden below the first level\n---\n",
        ".dotcat/x/SKILL.md": "---\ndescription: hidden category\n---\n",
        "folded/SKILL.md": "---\ndescription: >\n  folded text\n---\n",
        "crlf/SKILL.md": "---\r\ndescription: 'single quotes stay'\r\n---\r\n",
        "Zed/SKILL.md": "---\ndescription: upper case first\n---\n",
        "zuzovevu-imports/imported/SKILL.md": "---\ndescription: imported\n---\n",
        "shared/SKILL.md": "---\ndescription: home copy\n---\n",
        "bundled-one/SKILL.md": "---\ndescription: installed by the platform\n---\n",
        "big/SKILL.md": "---\ndescription: big file inside\n---\n",
        "big/blob.txt": {"size": 1048577},
        "bad-utf8/SKILL.md": {"b64": base64.b64encode(b"---\ndescription: caf\xe9\n---\n").decode("ascii")},
        "times/SKILL.md": {"text": "---\ndescription: times\n---\n", "mtime_ns": 1700000000000000000},
        "times/milli.txt": {"text": "m", "mtime_ns": 1700000000123000000},
        "times/micro.txt": {"text": "u", "mtime_ns": 1700000000123456000},
        "times/nano.txt": {"text": "n", "mtime_ns": 1700000000123456789},
        "loops/SKILL.md": "---\ndescription: links that loop\n---\n",
        "loops/a/file.txt": "a",
        "loops/b/file.txt": "b",
    },
    "manifest": "bundled-one: 1.0.0\r\nno-colon-line\n  : empty name\n",
    "profiles": {
        "alpha": {"shared/SKILL.md": "---\ndescription: profile copy\n---\n",
                  "only-profile/SKILL.md": "---\ndescription: profile skill\n---\n"},
        "default": {"ghost/SKILL.md": "---\ndescription: default is the home\n---\n"},
        ".cache": {"dot/SKILL.md": "---\ndescription: dot profile\n---\n"},
    },
    "links": {
        "alpha/outside.txt": "../../../outside-secret.txt",
        "loops/up": "..",
        "loops/a/to_b": "../b",
        "loops/b/to_a": "../a",
    },
    "fifos": ["alpha/pipe"],
    "outside": {"outside-secret.txt": "not a skill's file\n"},
}


def _data(entry):
    if isinstance(entry, str):
        return entry.encode("utf-8")
    if "b64" in entry:
        return base64.b64decode(entry["b64"])
    if "size" in entry:
        return b"x" * entry["size"]
    return entry.get("text", "").encode("utf-8")


def _write_tree(base, tree, times):
    for relative, entry in tree.items():
        path = os.path.join(base, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(_data(entry))
        if isinstance(entry, dict) and "mode" in entry:
            os.chmod(path, int(entry["mode"], 8))
        if isinstance(entry, dict) and "mtime_ns" in entry:
            times.append((path, entry["mtime_ns"]))


def build(home, spec):
    """Writes the skills of `spec` under `home` (DIR); returns the paths to add."""
    if spec == "preset":
        spec = PRESET
    root = os.path.join(home, ".tovrin")
    skills = os.path.join(root, "skills")
    os.makedirs(skills, exist_ok=True)
    times = []
    _write_tree(skills, spec.get("home", {}), times)
    for name, tree in spec.get("profiles", {}).items():
        _write_tree(os.path.join(root, "profiles", name, "skills"), tree, times)
    _write_tree(home, spec.get("outside", {}), times)
    if "manifest" in spec:
        with open(os.path.join(skills, ".bundled_manifest"), "wb") as f:
            f.write(spec["manifest"].encode("utf-8"))
    for relative, target in spec.get("links", {}).items():
        path = os.path.join(skills, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.symlink(target, path)
    for relative in spec.get("fifos", []):
        path = os.path.join(skills, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.mkfifo(path)
    for path, ns in times:
        os.utime(path, ns=(ns, ns), follow_symlinks=False)
    return {"skills": skills}
