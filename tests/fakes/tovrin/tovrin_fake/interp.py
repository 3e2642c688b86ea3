"""The interceptor behind <install>/venv/bin/python and .venv/bin/python.

Logs the call, plays a matching `interp` rule, or else runs the script as
python3 would (-c, a file, -m, stdin) with the install directory appended to
sys.path, keeping descriptors, environment and stdin.
"""
import io
import os
import sys

from . import FAKES_DIR, base, control, plays

STDIN_LOG_LIMIT = 65536
SCRIPT_LOG_LIMIT = 262144
_FLAGS_WITH_VALUE = "WX"


def parse_python_args(args):
    """Returns (mode, target, script_argv): mode is "c", "m", "file" or "stdin"."""
    i = 0
    while i < len(args):
        arg = args[i]
        if arg == "-" or not arg.startswith("-") or arg == "--":
            if arg == "--":
                i += 1
            if i >= len(args) or args[i] == "-":
                return "stdin", None, ["-"] + args[i + 1:] if i < len(args) else [""]
            return "file", args[i], args[i:]
        if arg.startswith("--"):
            i += 1
            continue
        j = 1
        while j < len(arg):
            flag = arg[j]
            if flag in "cm":
                value = arg[j + 1:] or (args[i + 1] if i + 1 < len(args) else "")
                consumed = 1 if arg[j + 1:] else 2
                rest = args[i + consumed:]
                return ("c", value, ["-c"] + rest) if flag == "c" else ("m", value, [value] + rest)
            if flag in _FLAGS_WITH_VALUE:
                if not arg[j + 1:]:
                    i += 1
                break
            j += 1
        i += 1
    return "stdin", None, [""]


class TeeStdin(io.RawIOBase):
    """Reads fd 0 for the script and keeps the first bytes it read for the call log."""

    def __init__(self):
        self.seen = bytearray()

    def readable(self):
        return True

    def fileno(self):
        return 0

    def readinto(self, buffer):
        data = os.read(0, len(buffer))
        if len(self.seen) < STDIN_LOG_LIMIT:
            self.seen += data[: STDIN_LOG_LIMIT - len(self.seen)]
        buffer[: len(data)] = data
        return len(data)


def main(install, argv0):
    fds = base.describe_fds()
    stdin = base.describe_stdin()
    base.set_install(install)
    if sys.path and sys.path[0] == FAKES_DIR:
        del sys.path[0]
    if sys.path:
        sys.path[0] = ""  # as for -c; a script file gets its own folder in run_script
    args = sys.argv[1:]
    mode, target, script_argv = parse_python_args(args)
    tee = TeeStdin()
    original = sys.stdin
    sys.stdin = io.TextIOWrapper(io.BufferedReader(tee), encoding=original.encoding if original else "utf-8",
                                 errors=original.errors if original else "strict")
    script = None
    if mode == "c":
        script = target
    elif mode == "file":
        try:
            with open(target, "rb") as f:
                script = f.read(SCRIPT_LOG_LIMIT).decode("utf-8", "replace")
        except OSError:
            script = None
    elif mode == "stdin":
        script = sys.stdin.read()
    ctl = control.Control()
    base.arm_lifetime(ctl.lifetime())
    ctx = {"argv": args, "mode": mode, "script": script or "", "module": target if mode == "m" else None,
           "path": target if mode == "file" else None}
    rule = ctl.take("interp", ctx)
    record = {"kind": "call", "surface": "interp"}
    record.update(base.process_facts([argv0] + args, fds))
    record.update({"stdin": stdin, "rule": rule.get("id") if rule else None,
                   "details": {"mode": mode, "target": target if mode != "c" else None,
                               "script": (script or "")[:SCRIPT_LOG_LIMIT]}})
    base.log(record)
    code = 0
    try:
        rest = plays.run(rule.get("do")) if rule else {}
        if "quick_worker" in rest:
            from . import quick
            code = quick.play_worker(rest["quick_worker"])
        elif rule is None or rest.get("default"):
            code = run_script(mode, target, script, script_argv, install)
    except plays.Exit as e:
        code = e.code
    try:
        sys.stdout.flush()
        sys.stderr.flush()
    except (OSError, ValueError):
        pass
    base.log({"kind": "exiting", "surface": "interp", "code": code,
              "details": {"stdin_read": bytes(tee.seen).decode("utf-8", "replace")}})
    sys.exit(code)


def run_script(mode, target, script, script_argv, install):
    import runpy
    import traceback
    import types
    sys.argv = script_argv
    sys.path.append(install)
    try:
        if mode == "m":
            runpy.run_module(target, run_name="__main__", alter_sys=True)
        elif mode == "file":
            sys.path[0] = os.path.dirname(os.path.abspath(target))
            runpy.run_path(target, run_name="__main__")
        else:
            module = types.ModuleType("__main__")
            module.__builtins__ = __builtins__
            sys.modules["__main__"] = module
            exec(compile(script or "", "<string>" if mode == "c" else "<stdin>", "exec"), module.__dict__)
        return 0
    except SystemExit as e:
        if e.code is None:
            return 0
        if isinstance(e.code, int):
            return e.code
        print(e.code, file=sys.stderr)
        return 1
    except BaseException:
        traceback.print_exc()
        return 1
