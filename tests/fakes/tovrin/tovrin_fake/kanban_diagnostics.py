"""tovrin_cli.kanban_diagnostics: the platform's own per-task diagnostics.

`compute_task_diagnostics(task, events, runs)` takes the task's row and its event and
run rows and answers objects with `to_dict()`. It finds nothing by itself: a rule of
surface "module" matching {"module": "tovrin_cli.kanban_diagnostics", "function":
"compute_task_diagnostics", "task_id": ID} scripts it per task, with
{"return": [diagnostic dicts]} or {"raise": {...}}. Each call is logged with the task
id and the numbers of events and runs it was given.
"""
from . import base, plays

MODULE = "tovrin_cli.kanban_diagnostics"


class Diagnostic:
    def __init__(self, value):
        self._value = dict(value)

    def to_dict(self):
        return dict(self._value)


def compute_task_diagnostics(task, events, runs):
    from . import modules
    ctx = {"module": MODULE, "function": "compute_task_diagnostics", "event": "call", "task_id": task["id"],
           "event_count": len(events), "run_count": len(runs)}
    rule = modules._control().take("module", ctx)
    details = {key: ctx[key] for key in ("module", "function", "task_id", "event_count", "run_count")}
    base.log({"kind": "call", "surface": "module", "rule": rule.get("id") if rule else None, "details": details})
    rest = plays.run(rule.get("do")) if rule else {}
    if "raise" in rest:
        modules._raise(rest["raise"], MODULE)
    return [Diagnostic(item) for item in rest.get("return") or []]


# Logs its own calls: the rows it is given are not JSON, so it is not wrapped.
compute_task_diagnostics.logs_itself = True

DEFAULTS = {MODULE: {"compute_task_diagnostics": compute_task_diagnostics, "Diagnostic": Diagnostic}}
