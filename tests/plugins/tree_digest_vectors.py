#!/usr/bin/env python3
"""Computes the plugin tree digest of the given plugin folders on its own,
for the service's tests to compare with: each argument is one plugin folder
in index order (a missing one still takes its index). Prints the digest in
lower-case hex. Left out: names of 4 or more characters beginning ".env",
"__pycache__" and "secrets"; symbolic links are not expected here."""
import hashlib
import os
import stat
import struct
import sys

LEFT_OUT = ("__pycache__", "secrets")


def record(h, tag, path, value):
    for field in (tag, path, value):
        h.update(struct.pack("<Q", len(field)))
        h.update(field)


def left_out(name):
    return (len(name) >= 4 and name.startswith(b".env")) or name in (b"__pycache__", b"secrets")


def walk(h, folder, relative):
    for name in sorted(os.listdir(folder)):
        if left_out(name):
            continue
        full = os.path.join(folder, name)
        path = relative + b"/" + name if relative else name
        mode = os.lstat(full).st_mode
        if stat.S_ISREG(mode):
            with open(full, "rb") as f:
                record(h, b"file", path, f.read())
        elif stat.S_ISDIR(mode):
            record(h, b"directory_start", path, b"")
            walk(h, full, path)
            record(h, b"directory_end", path, b"")


def main(folders):
    h = hashlib.sha256(b"ombrel-plugin-tree-v1\0")
    for index, folder in enumerate(folders):
        folder = os.fsencode(folder)
        if not os.path.isdir(folder):
            continue
        record(h, b"root_start", b"", struct.pack("<Q", index))
        walk(h, folder, b"")
        record(h, b"root_end", b"", struct.pack("<Q", index))
    print(h.hexdigest())


if __name__ == "__main__":
    main(sys.argv[1:])
