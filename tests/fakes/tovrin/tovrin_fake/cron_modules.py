"""The platform's scheduler modules: cron.jobs and the command line tovrin_cli.main.

cron.jobs (called by Ombrel's next-run script; every call is logged, and
rules of surface "module" script it like any other module call):
  compute_next_run(schedule, last_run): NEXT_RUN for a schedule object;
      raises TypeError for None (the platform cannot read a missing schedule).
  save_jobs(jobs): replaces "jobs" in the root job file
      ($TOVRIN_HOME or ~/.tovrin)/cron/jobs.json, keeping its other members.
tovrin_cli.main (python -m tovrin_cli.main ...): `cron run <id>` appends
  {"id", "argv"} to cron/output/<id>/.runs.jsonl; `cron tick` appends to
  cron/.ticks.jsonl; anything else prints usage and exits 2. Calls are
  logged with HOME and TOVRIN_HOME; script failures with "interp" rules
  matching {"module": "tovrin_cli.main"} (exit, stdout, stderr, sleep, size).
"""
import json
import os
import sys

from . import base

NEXT_RUN = "2030-01-01T09:00:00+00:00"


def _root():
    value = os.environ.get("TOVRIN_HOME", "")
    return value if value else base.agent_root()


def _job_file():
    return os.path.join(_root(), "cron", "jobs.json")


def compute_next_run(schedule, last_run=None, *args, **kwargs):
    if schedule is None:
        raise TypeError("schedule is required")
    return NEXT_RUN


def save_jobs(jobs, *args, **kwargs):
    path = _job_file()
    try:
        with open(path) as f:
            document = json.load(f)
    except (OSError, ValueError):
        document = {}
    if not isinstance(document, dict):
        document = {}
    document["jobs"] = jobs
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".fake-tmp"
    with open(tmp, "w") as f:
        json.dump(document, f, indent=2)
    os.replace(tmp, path)


def _append(path, record):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "a") as f:
        f.write(json.dumps(record) + "\n")


def main(argv=None, *args, **kwargs):
    words = list(sys.argv[1:] if argv is None else argv)
    if words[:2] == ["cron", "run"] and len(words) == 3:
        _append(os.path.join(_root(), "cron", "output", words[2], ".runs.jsonl"), {"id": words[2], "argv": words})
        print("Job %s queued" % words[2])
        return 0
    if words == ["cron", "tick"]:
        _append(os.path.join(_root(), "cron", ".ticks.jsonl"), {"argv": words})
        return 0
    sys.stderr.write("usage: tovrin cron {run ID,tick}\n")
    return 2


DEFAULTS = {
    "cron": {},
    "cron.jobs": {"compute_next_run": compute_next_run, "save_jobs": save_jobs},
    "tovrin_cli.main": {"main": main},
}
# Modules run with -m: their stub calls main() when run as __main__.
MAIN_MODULES = {"tovrin_cli.main"}
CALL_ENV = {"tovrin_cli.main": ["HOME", "TOVRIN_HOME"]}
