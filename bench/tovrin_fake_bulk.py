#!/usr/bin/python3
"""The stand-in's bulk state.db generator beside a bare sqlite3 executemany of the same rows, in one run.

  taskset -c 0 /usr/bin/python3 bench/tovrin_fake_bulk.py [rounds] [profiles] [sessions] [messages]

Default: 3 rounds of 5 profiles x 2,000 sessions x 50 messages. Round by round, on the same CPU:
  bare       executemany of rows generated beforehand (outside the timing) into the `full` schema
  generator  statedb_presets.build with {"preset": "full", "bulk": {...}}: schema, rows made on the fly,
             one transaction per database
Prints the median seconds of each and the generator's ratio to the bare insert.
"""
import os
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time

FAKES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "fakes", "tovrin")
sys.path.insert(0, FAKES)

from tovrin_fake import statedb_presets as presets  # noqa: E402


def bare_insert(folder, rows):
    for index, (sessions, messages) in enumerate(rows):
        db = sqlite3.connect(os.path.join(folder, "bare-%d.db" % index), isolation_level=None)
        db.execute("PRAGMA synchronous = OFF")
        db.execute("BEGIN")
        presets._create_schema(db, presets.SCHEMAS["full"])
        db.execute("COMMIT")
        db.execute("BEGIN")
        db.executemany("INSERT INTO sessions (%s) VALUES (%s)" % (", ".join(presets.BULK_SESSION_COLUMNS),
                                                                   ", ".join("?" * len(presets.BULK_SESSION_COLUMNS))),
                       sessions)
        db.executemany("INSERT INTO messages (%s) VALUES (%s)" % (", ".join(presets.BULK_MESSAGE_COLUMNS),
                                                                   ", ".join("?" * len(presets.BULK_MESSAGE_COLUMNS))),
                       messages)
        db.execute("COMMIT")
        db.close()


def generator(folder, options):
    for index, bulk in enumerate(options):
        presets.build(os.path.join(folder, "gen-%d.db" % index), {"preset": "full", "bulk": bulk})


def main():
    args = [int(a) for a in sys.argv[1:]]
    rounds, profiles, sessions, messages = (args + [3, 5, 2000, 50][len(args):])[:4]
    options = [{"sessions": sessions, "messages": messages, "seed": p, "prefix": "p%d-" % p} for p in range(profiles)]
    rows = [tuple(list(part) for part in presets.bulk_rows(**o)) for o in options]
    times = {"bare": [], "generator": []}
    for _ in range(rounds):
        for name, run in (("bare", lambda d: bare_insert(d, rows)), ("generator", lambda d: generator(d, options))):
            folder = tempfile.mkdtemp(prefix="tovrin-bulk-")
            try:
                start = time.perf_counter()
                run(folder)
                times[name].append(time.perf_counter() - start)
            finally:
                shutil.rmtree(folder, ignore_errors=True)
    bare, gen = statistics.median(times["bare"]), statistics.median(times["generator"])
    print("rounds: %d, %d profiles x %d sessions x %d messages" % (rounds, profiles, sessions, messages))
    print("bare executemany: %.3f s" % bare)
    print("generator:        %.3f s (%.2fx)" % (gen, gen / bare))


if __name__ == "__main__":
    main()
