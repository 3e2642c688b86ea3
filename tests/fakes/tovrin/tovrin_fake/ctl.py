"""Edits the control file and reads the call log.

  python3 -m tovrin_fake.ctl [--install DIR] rules                  print the control file
  python3 -m tovrin_fake.ctl [--install DIR] set JSON|@FILE         replace the rules (atomically)
  python3 -m tovrin_fake.ctl [--install DIR] add JSON|@FILE         append one rule (or a list)
  python3 -m tovrin_fake.ctl [--install DIR] clear                  no rules, counters reset
  python3 -m tovrin_fake.ctl [--install DIR] calls [--surface S] [--kind K]
  python3 -m tovrin_fake.ctl [--install DIR] wait --surface S [--match JSON] [--count N] [--timeout SEC]
"""
import argparse
import json
import os
import sys
import time

from . import base, control


def _load(value):
    return json.load(open(value[1:])) if value.startswith("@") else json.loads(value)


def select(records, surface=None, kind=None, match=None):
    out = []
    for record in records:
        if surface and record.get("surface") != surface:
            continue
        if kind and record.get("kind") != kind:
            continue
        if match and not control.matches(match, record):
            continue
        out.append(record)
    return out


def main(argv=None):
    parser = argparse.ArgumentParser(prog="tovrin_fake.ctl")
    parser.add_argument("--install")
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("rules")
    sub.add_parser("set").add_argument("rules")
    sub.add_parser("add").add_argument("rule")
    sub.add_parser("clear")
    calls = sub.add_parser("calls")
    wait = sub.add_parser("wait")
    for p in (calls, wait):
        p.add_argument("--surface")
        p.add_argument("--kind")
        p.add_argument("--match")
    wait.add_argument("--count", type=int, default=1)
    wait.add_argument("--timeout", type=float, default=10.0)
    args = parser.parse_args(argv)
    if args.install:
        base.set_install(args.install)
    path = control.control_path()
    data = control.read_control(path)
    if args.command == "rules":
        print(json.dumps(data, indent=1))
    elif args.command in ("set", "add", "clear"):
        if args.command == "set":
            value = _load(args.rules)
            data["rules"] = value["rules"] if isinstance(value, dict) else value
        elif args.command == "add":
            value = _load(args.rule)
            data.setdefault("rules", []).extend(value if isinstance(value, list) else [value])
        else:
            data["rules"] = []
            try:
                os.unlink(path + ".counts")
            except FileNotFoundError:
                pass
        control.write_control(path, data)
    else:
        match = json.loads(args.match) if args.match else None
        deadline = time.monotonic() + (args.timeout if args.command == "wait" else 0)
        while True:
            found = select(base.read_log(), args.surface, args.kind, match)
            if args.command == "calls" or len(found) >= args.count:
                for record in found:
                    print(json.dumps(record))
                return 0
            if time.monotonic() >= deadline:
                sys.stderr.write("ctl: %d of %d calls after %.1fs\n" % (len(found), args.count, args.timeout))
                return 1
            time.sleep(0.05)
    return 0


if __name__ == "__main__":
    sys.exit(main())
