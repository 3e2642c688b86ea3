import json
from pathlib import Path

from cron.jobs import compute_next_run, save_jobs

path = Path.home() / ".tovrin" / "cron" / "jobs.json"
if path.exists():
    document = json.loads(path.read_text(encoding="utf-8"))
    jobs = document.get("jobs", [])
    changed = False
    for job in jobs:
        schedule = job.get("schedule") or {}
        if not isinstance(schedule, dict):
            expr = schedule if isinstance(schedule, str) else str(schedule)
            schedule = {"kind": "cron", "expr": expr, "display": expr}
            job["schedule"] = schedule
            changed = True
        elif "kind" not in schedule and "expr" in schedule:
            schedule = {"kind": "cron", "expr": schedule["expr"],
                        "display": schedule.get("display") or schedule["expr"]}
            job["schedule"] = schedule
            changed = True
        if not job.get("schedule_display"):
            job["schedule_display"] = schedule.get("display") or schedule.get("expr") or ""
            changed = True
        if not isinstance(job.get("repeat"), dict):
            job["repeat"] = {"times": None, "completed": 0}
            changed = True
        if "state" not in job or isinstance(job.get("state"), dict):
            job["state"] = "paused" if ("enabled" in job and not job["enabled"]) else "scheduled"
            changed = True
        if job.get("enabled", True) and job.get("state") != "paused" and not job.get("next_run_at"):
            job["next_run_at"] = compute_next_run(job["schedule"], job.get("last_run_at"))
            changed = True
    if changed:
        save_jobs(jobs)
