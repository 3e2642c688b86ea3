"""Process facts, the lifetime cap and the call log shared by every fake."""
import fcntl
import json
import os
import signal
import sys
import time

from . import DEFAULT_LIFETIME

_install = None
_started = time.monotonic()
_cap = DEFAULT_LIFETIME


def set_install(path):
    global _install
    _install = os.path.abspath(path)


def install_dir():
    """The fake install this process belongs to.

    Files generated inside an install call set_install() with their own
    location, so children started with a cleared environment still find it.
    """
    if _install:
        return _install
    explicit = os.environ.get("TOVRIN_FAKE_INSTALL", "").strip()
    if explicit:
        return explicit
    home = os.environ.get("HOME") or os.path.expanduser("~")
    return os.path.join(home, ".tovrin", "tovrin-agent")


def fake_dir():
    return os.path.join(install_dir(), ".fake")


def agent_root():
    """The platform home: TOVRIN_HOME (cut back from profiles/<name>), else the install's parent."""
    value = os.environ.get("TOVRIN_HOME", "").strip()
    if value.startswith("/"):
        parent = os.path.dirname(value.rstrip("/"))
        if os.path.basename(parent) == "profiles":
            return os.path.dirname(parent)
        return value.rstrip("/") or "/"
    return os.path.dirname(install_dir())


# The control file's "lifetime": "none": no cap at all. Only the demonstration
# platform of `make run` asks for it, whose processes the service ends itself
# and someone tries by hand for longer than any cap a test would choose.
NO_CAP = float("inf")
# What a scripted wait without a cap waits at most: threading's own bound.
_UNCAPPED_WAIT = 2.0 ** 31


def arm_lifetime(seconds):
    """Every fake ends by itself: SIGALRM's default action terminates the process."""
    global _cap
    _cap = float(seconds) if seconds else DEFAULT_LIFETIME
    if _cap == NO_CAP:
        signal.alarm(0)
        return
    remaining = _cap - (time.monotonic() - _started)
    signal.alarm(max(1, int(remaining + 0.999)))


def rearm_after_fork():
    # alarm() is not inherited by fork(): a grandchild sets its own.
    arm_lifetime(_cap)


def remaining_lifetime():
    if _cap == NO_CAP:
        return _UNCAPPED_WAIT
    return max(0.0, _cap - (time.monotonic() - _started))


def text(value):
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    if isinstance(value, str):
        return value.encode("utf-8", "surrogateescape").decode("utf-8", "replace")
    return value


def describe_fds():
    """Every open descriptor: target, close-on-exec, and for sockets family and type.

    Called before the fake opens anything of its own.
    """
    result = []
    try:
        names = os.listdir("/proc/self/fd")
    except OSError:
        return result
    for name in sorted(names, key=int):
        fd = int(name)
        try:
            target = os.readlink("/proc/self/fd/" + name)
            flags = fcntl.fcntl(fd, fcntl.F_GETFD)
        except OSError:
            continue  # the listing's own descriptor, closed by now
        entry = {"fd": fd, "target": text(target), "cloexec": bool(flags & fcntl.FD_CLOEXEC)}
        if target.startswith("socket:"):
            import socket
            try:
                sock = socket.socket(fileno=fd)
                try:
                    entry["family"] = sock.family.name
                    entry["type"] = sock.type.name
                finally:
                    sock.detach()
            except OSError:
                pass
        result.append(entry)
    return result


def describe_stdin():
    import stat
    try:
        st = os.fstat(0)
    except OSError:
        return {"kind": "closed"}
    if stat.S_ISFIFO(st.st_mode):
        return {"kind": "pipe"}
    if stat.S_ISSOCK(st.st_mode):
        return {"kind": "socket"}
    if stat.S_ISCHR(st.st_mode):
        return {"kind": "tty" if os.isatty(0) else "char", "target": text(os.readlink("/proc/self/fd/0"))}
    if stat.S_ISREG(st.st_mode):
        return {"kind": "file", "size": st.st_size}
    return {"kind": "other"}


def initial_environment():
    """The environment exactly as the caller passed it at exec.

    Python adds LC_CTYPE when it coerces a C locale; that addition is undone so
    the scripts run here, and their children, see the caller's environment.
    """
    try:
        with open("/proc/self/environ", "rb") as f:
            raw = f.read()
    except OSError:
        return {text(k): text(v) for k, v in os.environ.items()}
    env = {}
    for item in raw.split(b"\0"):
        if b"=" in item:
            key, value = item.split(b"=", 1)
            env[text(key)] = text(value)
    if "LC_CTYPE" not in env and "LC_CTYPE" in os.environ:
        del os.environ["LC_CTYPE"]
    return env


def process_facts(argv, fds):
    try:
        cwd = text(os.getcwd())
    except OSError:
        cwd = None
    return {
        "pid": os.getpid(),
        "ppid": os.getppid(),
        "pgid": os.getpgid(0),
        "sid": os.getsid(0),
        "argv": [text(a) for a in argv],
        "cwd": cwd,
        "env": initial_environment(),
        "fds": fds,
    }


def log_path():
    return os.path.join(fake_dir(), "calls.jsonl")


def log(record):
    """Appends one whole JSON line under an exclusive lock."""
    record.setdefault("time", time.time())
    record.setdefault("pid", os.getpid())
    line = (json.dumps(record, ensure_ascii=False, default=str) + "\n").encode("utf-8", "replace")
    os.makedirs(fake_dir(), exist_ok=True)
    fd = os.open(log_path(), os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        view = memoryview(line)
        while view:
            view = view[os.write(fd, view):]
    finally:
        os.close(fd)  # closing drops the lock


def read_log(path=None):
    path = path or log_path()
    try:
        with open(path, "rb") as f:
            # Writers append under an exclusive lock: the shared one keeps a
            # line being written out of what is read.
            fcntl.flock(f.fileno(), fcntl.LOCK_SH)
            data = f.read()
    except FileNotFoundError:
        return []
    # A writer killed in the middle of its line leaves it without its end.
    if not data.endswith(b"\n"):
        data = data[:data.rfind(b"\n") + 1]
    return [json.loads(line) for line in data.splitlines() if line.strip()]


def load_yaml_module():
    """python3-yaml lives in Debian's dist-packages, outside a -S interpreter's path."""
    try:
        import yaml
    except ImportError:
        sys.path.append("/usr/lib/python3/dist-packages")
        import yaml
    return yaml


def read_line(fd, limit):
    """One line from a socket, read a byte at a time so nothing after it is
    consumed; stops at the newline, at end of stream, on an error, or once
    `limit` bytes are in hand."""
    data = b""
    while not data.endswith(b"\n") and len(data) < limit:
        try:
            chunk = os.read(fd, 1)
        except OSError:
            break
        if not chunk:
            break
        data += chunk
    return data
