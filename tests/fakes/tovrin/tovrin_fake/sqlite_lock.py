"""Holds a state.db locked as the platform's writer does.

  python3 -m tovrin_fake.sqlite_lock DB [--seconds N] [--spill]

Switches the database to journal mode DELETE, opens BEGIN EXCLUSIVE with a pending write, prints
"LOCKED" and holds until SIGTERM/SIGINT or N seconds (default 30) pass; the write is rolled back.
Readers with a zero busy timeout fail with "database is locked" meanwhile. The hold never outlasts
the stand-in's lifetime cap, so a helper a test forgot still ends by itself.

With --spill the pending write is larger than a tiny page cache, so SQLite syncs the journal and
writes pages into the database before "LOCKED": a holder killed then leaves a hot journal, which
the next connection must roll back.
"""
import argparse
import os
import signal
import sqlite3
import sys
import time

from . import DEFAULT_LIFETIME, base


def main(argv=None):
    parser = argparse.ArgumentParser(prog="tovrin_fake.sqlite_lock")
    parser.add_argument("db")
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--spill", action="store_true")
    args = parser.parse_args(argv)
    base.arm_lifetime(DEFAULT_LIFETIME)
    if not os.path.isfile(args.db):
        sys.stderr.write("sqlite_lock: no database file at %s\n" % args.db)
        return 2
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    db = sqlite3.connect(args.db, isolation_level=None, timeout=5.0)
    try:
        db.execute("PRAGMA journal_mode = DELETE")
        db.execute("BEGIN EXCLUSIVE")
        db.execute('CREATE TABLE "_tovrin_fake_lock" (x)')  # the pending write; rolled back below
        if args.spill:
            db.execute("PRAGMA cache_size = 2")
            for _ in range(64):
                db.execute('INSERT INTO "_tovrin_fake_lock" VALUES (?)', (os.urandom(4000),))
        sys.stdout.write("LOCKED\n")
        sys.stdout.flush()
        deadline = time.monotonic() + min(args.seconds, base.remaining_lifetime())
        while not stop and time.monotonic() < deadline:
            time.sleep(min(0.05, max(0.0, deadline - time.monotonic())))
        db.execute("ROLLBACK")
    except sqlite3.Error as e:
        sys.stderr.write("sqlite_lock: %s\n" % e)
        return 1
    finally:
        db.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
