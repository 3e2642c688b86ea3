"""Holds an exclusive advisory lock (flock) on a file, as the platform holds
config.yaml.lock while it rewrites a profile's config.yaml.

  python3 -m tovrin_fake.flock_hold FILE SECONDS

Creates FILE when missing, takes LOCK_EX, prints "LOCKED" and holds until
SIGTERM/SIGINT or SECONDS pass. The hold never outlasts the stand-in's
lifetime cap, so a helper a test forgot still ends by itself.
"""
import argparse
import fcntl
import os
import signal
import sys
import time

from . import DEFAULT_LIFETIME, base


def main(argv=None):
    parser = argparse.ArgumentParser(prog="tovrin_fake.flock_hold")
    parser.add_argument("file")
    parser.add_argument("seconds", type=float)
    args = parser.parse_args(argv)
    base.arm_lifetime(DEFAULT_LIFETIME)
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    fd = os.open(args.file, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        sys.stdout.write("LOCKED\n")
        sys.stdout.flush()
        deadline = time.monotonic() + min(args.seconds, base.remaining_lifetime())
        while not stop and time.monotonic() < deadline:
            time.sleep(min(0.05, max(0.0, deadline - time.monotonic())))
    finally:
        os.close(fd)
    return 0


if __name__ == "__main__":
    sys.exit(main())
