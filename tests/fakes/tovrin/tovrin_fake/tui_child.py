"""The terminal interface child: `tovrin [--profile P] chat --tui [--resume ID] --source S`.

Started on a pseudo-terminal by the service. It logs one `call` record
(surface `tui`) with argv, cwd, the whole environment, its descriptors, and
under `details`: isatty of 0 to 2, whether it leads its session, its process
group, the terminal's foreground group, the window size and the scenario.
Then it plays the scenario named by the resume id, or by a `tui` rule's
`do.scenario` (the rule wins), else `echo`. See ../README.md.
"""
import fcntl
import os
import signal
import struct
import sys
import termios
import time

from . import base

SECRET = "ghp_" + "A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8"


def winsize():
    try:
        raw = fcntl.ioctl(0, termios.TIOCGWINSZ, b"\0" * 8)
        rows, cols = struct.unpack("HHHH", raw)[:2]
        return {"cols": cols, "rows": rows}
    except OSError:
        return None


def out(data):
    if isinstance(data, str):
        data = data.encode()
    view = memoryview(data)
    while view:
        view = view[os.write(1, view):]


def quiet_input():
    """No echo and no line editing, so a byte typed is read at once and not shown."""
    try:
        attrs = termios.tcgetattr(0)
        attrs[3] &= ~(termios.ECHO | termios.ICANON)
        attrs[6][termios.VMIN] = 1
        attrs[6][termios.VTIME] = 0
        termios.tcsetattr(0, termios.TCSANOW, attrs)
    except termios.error:
        pass


def wait_byte():
    try:
        return os.read(0, 1)
    except OSError:
        return b""


def play_echo():
    out("ready\n")
    while True:
        try:
            data = os.read(0, 4096)
        except OSError:
            return 0
        if not data:
            return 0
        out(b"echo:" + data)


def play_stubborn():
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    helper = os.fork()
    if helper == 0:
        base.rearm_after_fork()
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        base.log({"kind": "event", "surface": "tui", "details": {"role": "helper", "pgid": os.getpgid(0)}})
        while True:
            time.sleep(3600)
    grandchild = os.fork()
    if grandchild == 0:
        base.rearm_after_fork()
        os.setpgid(0, 0)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        base.log({"kind": "event", "surface": "tui", "details": {"role": "grandchild", "pgid": os.getpgid(0)}})
        while True:
            time.sleep(3600)
    try:
        os.setpgid(grandchild, grandchild)
    except OSError:
        pass
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    try:
        os.tcsetpgrp(0, grandchild)
    except OSError:
        pass
    out("stubborn %d %d\n" % (helper, grandchild))
    while True:
        time.sleep(3600)


def play_hupproof():
    # Outlives the loss of its terminal: SIGHUP is ignored and nothing is
    # read or written after the first line, so a closed master end cannot
    # end it either.
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    out("hupproof\n")
    while True:
        time.sleep(3600)


def play_winsize():
    def report(*_):
        size = winsize() or {}
        out("winsize %sx%s\n" % (size.get("cols"), size.get("rows")))
    signal.signal(signal.SIGWINCH, report)
    report()
    while True:
        if not wait_byte():
            return 0


LONG_LINE_BYTES = 1000000
LONG_LINES_LOGGED_EVERY = 16


def play_longlines():
    # Lines of a million bytes, without end, so that nearly every chunk the
    # service publishes is as large as its reader hands over. Every 16 lines
    # the bytes written so far are logged (surface `tui`, role `flood`).
    filler = ("lorem ipsum dolor sit amet " * (LONG_LINE_BYTES // 27 + 1))[: LONG_LINE_BYTES - 16]
    written = 0
    n = 0
    while True:
        line = "flood %08d %s\n" % (n, filler)
        out(line)
        written += len(line)
        n += 1
        if n % LONG_LINES_LOGGED_EVERY == 0:
            base.log({"kind": "event", "surface": "tui", "details": {"role": "flood", "bytes": written}})


def play(scenario):
    if scenario == "exit0":
        return 0
    if scenario == "partial":
        quiet_input()
        out("abc")
        wait_byte()
        out("def\n")
        wait_byte()
        return 0
    if scenario == "tailexit":
        out("first\nsecond")
        return 0
    if scenario == "big":
        quiet_input()
        out("x" * 70000)
        wait_byte()
        return 0
    if scenario == "badutf8":
        out(b"bad \xff byte\n")
        return 0
    if scenario == "secret":
        out("token %s here\n" % SECRET)
        return 0
    if scenario == "flood":
        for i in range(10000):
            out("flood line %05d\n" % i)
        return 0
    if scenario == "longlines":
        return play_longlines()
    if scenario == "stubborn":
        return play_stubborn()
    if scenario == "winsize":
        return play_winsize()
    if scenario == "hupproof":
        return play_hupproof()
    return play_echo()


def resume_of(args):
    if "--resume" in args:
        at = args.index("--resume")
        if at + 1 < len(args):
            return args[at + 1]
    return None


def main(ctl, args, argv0, fds):
    from . import chat
    globals_, words = chat.parse_globals(args)
    resume = resume_of(words)
    ctx = {"argv": args, "profile": globals_.get("profile"), "resume": resume}
    rule = ctl.take("tui", ctx)
    scenario = ((rule or {}).get("do") or {}).get("scenario") or resume or "echo"
    record = {"kind": "call", "surface": "tui", "rule": rule.get("id") if rule else None}
    record.update(base.process_facts([argv0] + args, fds))
    try:
        foreground = os.tcgetpgrp(0)
    except OSError:
        foreground = None
    record["details"] = {
        "isatty": [os.isatty(fd) for fd in (0, 1, 2)],
        "session_leader": os.getsid(0) == os.getpid(),
        "pgid": os.getpgid(0),
        "foreground": foreground,
        "winsize": winsize(),
        "tty": base.text(os.ttyname(0)) if os.isatty(0) else None,
        "scenario": scenario,
    }
    base.log(record)
    code = play(scenario)
    base.log({"kind": "exiting", "surface": "tui", "code": code})
    os._exit(code)
