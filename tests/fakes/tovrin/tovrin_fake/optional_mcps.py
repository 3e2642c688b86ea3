"""The installation's approved catalogue of optional MCP servers, for the fixture builder.

Spec (all keys optional):
  "folder": where the catalogue goes, relative to the install (default "optional-mcps")
  "pyproject": text of pyproject.toml beside the catalogue, or null for none
               (default 'version = "0.21.0"')
  "entries": {folder name: entry}, written in the order given; an entry is
     a string                       manifest.yaml's text
     {"fields": {...}}              manifest.yaml dumped from these fields
     {"text": "...", "size": N}     the text padded with a trailing comment to exactly N bytes
     {"kind": "folder"}             manifest.yaml is a folder
     {"kind": "link", "target": T}  manifest.yaml is a symbolic link to T (relative to the entry)
     {"kind": "none"}               an entry folder without manifest.yaml
     any entry may add "mtime": seconds since the epoch for its manifest.yaml
  "generate": {"count": N, "prefix": "p"}: N valid manifests named p000, p001, ...
  "mtime": seconds since the epoch for the catalogue folder itself, set last
Returns {"optional_mcps": folder, "pyproject": path}.
"""
import os

from . import base


def manifest_fields(name, **extra):
    fields = {"manifest_version": 1, "name": name, "description": "Server " + name,
              "transport": {"type": "stdio", "command": "npx", "args": ["-y", name]}}
    fields.update(extra)
    return fields


def _dump(fields):
    return base.load_yaml_module().safe_dump(fields, sort_keys=False, allow_unicode=True)


def _padded(text, size):
    data = text.encode("utf-8")
    if len(data) > size:
        raise ValueError("manifest text is longer than %d bytes" % size)
    if len(data) == size:
        return data
    pad = size - len(data)
    if pad == 1:
        return data + b"\n"
    return data + b"#" + b"x" * (pad - 2) + b"\n"


def _write_entry(folder, entry):
    os.makedirs(folder, exist_ok=True)
    manifest = os.path.join(folder, "manifest.yaml")
    if isinstance(entry, str):
        entry = {"text": entry}
    kind = entry.get("kind", "file")
    if kind == "folder":
        os.makedirs(manifest, exist_ok=True)
    elif kind == "link":
        os.symlink(entry["target"], manifest)
    elif kind == "file":
        text = _dump(entry["fields"]) if "fields" in entry else entry["text"]
        data = _padded(text, entry["size"]) if "size" in entry else text.encode("utf-8")
        with open(manifest, "wb") as f:
            f.write(data)
    elif kind != "none":
        raise ValueError("unknown optional MCP entry kind %r" % kind)
    if "mtime" in entry and os.path.lexists(manifest):
        os.utime(manifest, (entry["mtime"], entry["mtime"]))


def build(install, spec):
    folder = os.path.join(install, spec.get("folder", "optional-mcps"))
    os.makedirs(folder, exist_ok=True)
    pyproject = os.path.join(os.path.dirname(folder), "pyproject.toml")
    text = spec.get("pyproject", 'version = "0.21.0"\n')
    if text is not None:
        with open(pyproject, "w", encoding="utf-8", newline="") as f:
            f.write(text)
    generate = spec.get("generate")
    if generate:
        prefix = generate.get("prefix", "p")
        for i in range(generate["count"]):
            name = "%s%03d" % (prefix, i)
            _write_entry(os.path.join(folder, name), {"fields": manifest_fields(name)})
    for name, entry in spec.get("entries", {}).items():
        _write_entry(os.path.join(folder, name), entry)
    if "mtime" in spec:
        os.utime(folder, (spec["mtime"], spec["mtime"]))
    return {"optional_mcps": folder, "pyproject": pyproject}
