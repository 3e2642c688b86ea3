"""host-bin/df: `df -Pk DIR` with the free space a `host` rule gives per folder.

Rule: {"surface": "host", "match": {"command": "df", "dir": D}, "do": {"available_kib": N} |
{"mode": "header_only" | "not_a_number"} | process steps ({"exit": 1}, {"hang": true})}.
Default: 10,000,000 KiB available.
"""
import os
import sys

from . import base, control, plays

HEADER = "Filesystem     1024-blocks      Used Available Capacity Mounted on\n"
DEFAULT_AVAILABLE = 10000000


def main(install, argv0):
    fds = base.describe_fds()
    stdin = base.describe_stdin()
    base.set_install(install)
    ctl = control.Control()
    base.arm_lifetime(ctl.lifetime())
    args = sys.argv[1:]
    folders = [a for a in args if not a.startswith("-")]
    folder = folders[-1] if folders else "."
    ctx = {"command": "df", "argv": args, "dir": folder}
    rule = ctl.take("host", ctx)
    record = {"kind": "call", "surface": "host"}
    record.update(base.process_facts([argv0] + args, fds))
    record.update({"stdin": stdin, "rule": rule.get("id") if rule else None, "details": {"command": "df", "dir": folder}})
    base.log(record)
    code = 0
    try:
        rest = plays.run(rule.get("do")) if rule else {}
        mode = rest.get("mode")
        sys.stdout.write(HEADER)
        if mode != "header_only":
            available = "lots" if mode == "not_a_number" else str(int(rest.get("available_kib", DEFAULT_AVAILABLE)))
            total = 20000000
            sys.stdout.write("/dev/fake        %11d %9d %9s      50%% %s\n" % (total, total // 2, available, folder))
    except plays.Exit as e:
        code = e.code
    sys.stdout.flush()
    base.log({"kind": "exiting", "surface": "host", "code": code, "rule": rule.get("id") if rule else None})
    os._exit(code)
