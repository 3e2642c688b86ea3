"""What a matched rule makes a process do.

`do` is a list of steps run in order, or one object whose known keys run in a
fixed order (see STEP_ORDER). Steps this module does not know belong to the
surface (for example "return" for a module call or "status" for HTTP) and are
handed back to the caller.
"""
import os
import signal
import sys
import time

from . import base

STEP_ORDER = ["read_stdin", "ignore_sigterm", "files", "write_file", "delete", "grandchild", "detach",
              "stdout", "stderr", "output", "sleep", "wait_file", "hang", "signal", "exit"]
GENERIC = set(STEP_ORDER)


class Exit(Exception):
    def __init__(self, code):
        super().__init__(code)
        self.code = code


def steps_of(do):
    if do is None:
        return []
    if isinstance(do, list):
        return do
    ordered = [{k: do[k]} for k in STEP_ORDER if k in do]
    ordered += [{k: v} for k, v in do.items() if k not in GENERIC]
    return ordered


def chunk_bytes(spec):
    """Output spec: a text, or {"text"|"b64", "repeat", "interval", "newline"}."""
    if isinstance(spec, str):
        return [spec.encode()], 0
    if isinstance(spec, list):
        out = []
        for item in spec:
            out += chunk_bytes(item)[0]
        return out, 0
    if "b64" in spec:
        import base64
        data = base64.b64decode(spec["b64"])
    elif "bytes" in spec:
        data = b"x" * int(spec["bytes"])
    else:
        data = spec.get("text", "").encode()
    if spec.get("newline"):
        data += b"\n"
    return [data] * int(spec.get("repeat", 1)), float(spec.get("interval", 0))


def write_out(fd, spec):
    chunks, interval = chunk_bytes(spec)
    if not interval and len(chunks) > 1:
        # Unpaced output goes out in large writes: a repeated byte written one
        # syscall at a time takes a minute on a busy machine.
        chunks = [b"".join(chunks)]
    for i, data in enumerate(chunks):
        if i and interval:
            time.sleep(interval)
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]


def _signal_number(value):
    if isinstance(value, int):
        return value
    name = value if value.startswith("SIG") else "SIG" + value
    return int(getattr(signal, name))


def wait_file(spec):
    """Waits until the file `path` exists, at most `seconds` (default 120), so
    a test can order what a process does against what it does elsewhere."""
    path = spec["path"] if isinstance(spec, dict) else spec
    limit = float(spec.get("seconds", 120)) if isinstance(spec, dict) else 120.0
    deadline = time.monotonic() + limit
    while not os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.02)


def hang():
    while True:
        time.sleep(3600)


def run(do, surface_keys=()):
    """Runs the generic steps; returns the surface's own steps merged into one dict.

    Raises Exit for an "exit" step; a "signal" step delivers the signal to the
    process itself (default actions end it).
    """
    rest = {}
    for step in steps_of(do):
        for key, value in step.items():
            if key not in GENERIC:
                rest[key] = value
                continue
            if key == "read_stdin" and value:
                # To its end, before anything else: the interpreter's tee keeps
                # what was read for the `exiting` record's stdin_read.
                source = getattr(sys.stdin, "buffer", None)
                if source is not None:
                    source.read()
                else:
                    while os.read(0, 65536):
                        pass
            elif key == "ignore_sigterm" and value:
                signal.signal(signal.SIGTERM, signal.SIG_IGN)
            elif key in ("files", "write_file", "delete"):
                for item in (value if isinstance(value, list) else [value]) if key == "files" else [{key: value}]:
                    file_step(item)
            elif key == "grandchild":
                grandchild(value if isinstance(value, dict) else {})
            elif key == "detach":
                detach(value if isinstance(value, dict) else {})
            elif key == "stdout":
                sys.stdout.flush()
                write_out(1, value)
            elif key == "stderr":
                sys.stderr.flush()
                write_out(2, value)
            elif key == "output":
                for item in value:
                    write_out(2 if item.get("stream") == "stderr" else 1, item)
            elif key == "sleep":
                time.sleep(float(value))
            elif key == "wait_file":
                wait_file(value)
            elif key == "hang" and value:
                hang()
            elif key == "signal":
                sys.stdout.flush()
                os.kill(os.getpid(), _signal_number(value))
                time.sleep(0.5)
            elif key == "exit":
                raise Exit(int(value))
    return rest


def file_step(item):
    if "write_file" in item or "path" in item:
        spec = item.get("write_file")
        if isinstance(spec, str):
            spec = {"path": spec, "text": item.get("text", "")}
        spec = spec or item
        path = spec["path"]
        os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
        if "b64" in spec:
            import base64
            data = base64.b64decode(spec["b64"])
        else:
            data = spec.get("text", "").encode()
        with open(path, "wb") as f:
            f.write(data)
    elif "delete" in item:
        path = item["delete"]
        try:
            if os.path.isdir(path) and not os.path.islink(path):
                import shutil
                shutil.rmtree(path)
            else:
                os.unlink(path)
        except FileNotFoundError:
            pass


def grandchild(spec):
    """A grandchild that keeps the inherited stdout (and stderr) open for `seconds`."""
    seconds = float(spec.get("seconds", 3600))
    sys.stdout.flush()
    sys.stderr.flush()
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            base.rearm_after_fork()
            if not spec.get("hold_stdout", True):
                devnull = os.open(os.devnull, os.O_WRONLY)
                os.dup2(devnull, 1)
                os.dup2(devnull, 2)
            base.log({"kind": "spawn", "surface": "grandchild", "ppid": os.getppid(),
                      "pgid": os.getpgid(0), "details": {"seconds": seconds}})
            os.write(write_end, b"1")
            os.close(write_end)
            time.sleep(min(seconds, base.remaining_lifetime()))
        finally:
            os._exit(0)
    os.close(write_end)
    # Once its spawn is logged: a parent that ends next still leaves a
    # record of what it left behind.
    os.read(read_end, 1)
    os.close(read_end)
    return pid


def detach(spec):
    """A daemon: forked, in a session (and group) of its own, its standard
    descriptors on the null device, alive for `seconds` (capped by the
    lifetime). Logged as a spawn of surface `spec["surface"]` (default
    "detached") with its pid, group and session; returns its pid."""
    seconds = float(spec.get("seconds", 3600))
    sys.stdout.flush()
    sys.stderr.flush()
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            os.setsid()
            base.rearm_after_fork()
            devnull = os.open(os.devnull, os.O_RDWR)
            for fd in (0, 1, 2):
                os.dup2(devnull, fd)
            base.log({"kind": "spawn", "surface": spec.get("surface", "detached"), "ppid": os.getppid(),
                      "pgid": os.getpgid(0), "sid": os.getsid(0),
                      "details": {"seconds": seconds, "profile": spec.get("profile")}})
            os.write(write_end, b"1")
            os.close(write_end)
            time.sleep(min(seconds, base.remaining_lifetime()))
        finally:
            os._exit(0)
    os.close(write_end)
    # Once its spawn is logged: a test reading the log after the command sees it.
    os.read(read_end, 1)
    os.close(read_end)
    return pid
