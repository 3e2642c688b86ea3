#!/usr/bin/python3
"""Start-up cost of the agent-platform stand-in beside a bare interpreter, in one run.

  taskset -c 0 /usr/bin/python3 bench/tovrin_fake.py [rounds]

Measures, interleaved round by round on the same CPU:
  bare   `/usr/bin/python3 -S -c pass`, start to exit
  list   `tovrin profile list`, start to exit (call log written, control file read)
  serve  `tovrin serve --host 127.0.0.1 --port 0`, start to the ready line on stdout
  chat   `tovrin --profile alpha chat -q hello -Q --source ombrel`, the default `answer` scenario,
         start to exit (session-id file, agent.log, console, state.db rows, transcript)
and prints the medians and each one's ratio to the bare interpreter.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

FAKES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "fakes", "tovrin")
sys.path.insert(0, FAKES)

from tovrin_fake import fixture  # noqa: E402


def timed(argv, env, until_line=False):
    start = time.perf_counter()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if until_line:
        line = proc.stdout.readline()
        elapsed = time.perf_counter() - start
        assert b"TOVRIN_BACKEND_READY" in line, line
        proc.terminate()
        proc.wait()
    else:
        proc.communicate()
        elapsed = time.perf_counter() - start
        assert proc.returncode == 0
    proc.stdout.close()
    return elapsed


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 40
    tmp = tempfile.mkdtemp(prefix="tovrin-bench-")
    try:
        built = fixture.build(os.path.join(tmp, "home"), {}, "two_profiles")
        env = dict(built["env"], TOVRIN_DASHBOARD_SESSION_TOKEN="dummy-bench-token")
        tovrin = built["paths"]["tovrin"]
        env["TOVRIN_SESSION_ID_FILE"] = os.path.join(tmp, "bench.session-id")
        chat = [tovrin, "--profile", "alpha", "chat", "-q", "hello", "-Q", "--source", "ombrel"]
        runs = {"bare": [], "list": [], "serve": [], "chat": []}
        for _ in range(3):  # warm the page cache and the bytecode cache
            timed([tovrin, "profile", "list"], env)
            timed([tovrin, "serve", "--host", "127.0.0.1", "--port", "0"], env, until_line=True)
            timed(chat, env)
        for _ in range(rounds):
            runs["bare"].append(timed(["/usr/bin/python3", "-S", "-c", "pass"], env))
            runs["list"].append(timed([tovrin, "profile", "list"], env))
            runs["serve"].append(timed([tovrin, "serve", "--host", "127.0.0.1", "--port", "0"], env,
                                       until_line=True))
            runs["chat"].append(timed(chat, env))
        bare = statistics.median(runs["bare"])
        print("rounds: %d" % rounds)
        for name, label in (("bare", "python3 -S -c pass (start to exit)"),
                            ("list", "tovrin profile list (start to exit)"),
                            ("serve", "tovrin serve (start to ready line)"),
                            ("chat", "tovrin chat, answer (start to exit)")):
            median = statistics.median(runs[name])
            print("%-40s median %6.1f ms  ratio %.2fx" % (label, median * 1000, median / bare))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
