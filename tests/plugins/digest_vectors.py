"""Reference digests of plugin search answers, written independently of the
service: each value of the JSON array in the file named by the first argument
is serialised compact with sorted keys and raw UTF-8, and its SHA-256 printed
as "sha256:<hex>", one line per value."""

import hashlib
import json
import sys


def digest(value):
    text = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return "sha256:" + hashlib.sha256(text.encode("utf-8")).hexdigest()


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        values = json.load(f)
    for value in values:
        print(digest(value))


if __name__ == "__main__":
    main()
