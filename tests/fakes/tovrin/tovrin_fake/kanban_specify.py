"""The platform's task specifier (tovrin_cli.kanban_specify) and its auxiliary model client
(agent.auxiliary_client), joined to modules.DEFAULTS: same stubs, same `module` rules, same call log.

  specify_task(task_id, author=None)   specifies a triage task of the board named by TOVRIN_KANBAN_BOARD
                                       (else the current board): title "Specified: <title>", status todo;
                                       its call record carries `env.TOVRIN_KANBAN_BOARD` as it was at the
                                       call; a `raise` rule makes it raise
  _SYSTEM_PROMPT, _USER_TEMPLATE       the prompt texts ({task_id}, {title}, {body})
  _truncate(text, limit)               the first `limit` characters
  _extract_json_blob(text)             the first {...} object in the text (code fences allowed), else None

  get_text_auxiliary_client(purpose)   (a recording client, "fake-aux-model"); variants: "no_client"
                                       (None, model), "no_model" (client, ""); `raise` rules raise
  client.chat.completions.create(**kw) logged as function "chat.completions.create" of
                                       agent.auxiliary_client with its keywords; answers a JSON draft by
                                       default; a `return` rule gives {"content": text or null} (a response
                                       with that content) or {"choices": []} (no choices); a `raise` rule
                                       with "class" raises a named class (e.g. APITimeoutError)
"""
import json
import os
import re

from . import kanban_store

SPECIFY = "tovrin_cli.kanban_specify"
AUXILIARY = "agent.auxiliary_client"
AUX_MODEL = "fake-aux-model"
DEFAULT_DRAFT = {"title": "Specified task", "body": "Steps:\n1. Reproduce the fault.\n2. Fix it.\n3. Add a test.\n"}

_SYSTEM_PROMPT = ("You turn a hastily written kanban task into a specified one. Answer with one JSON object "
                  "holding \"title\" and \"body\".")
_USER_TEMPLATE = "Task id: {task_id}\nTitle: {title}\nBody:\n{body}\n"


class SpecifyOutcome:
    def __init__(self, ok, task_id, reason, new_title=None):
        self.ok, self.task_id, self.reason, self.new_title = ok, task_id, reason, new_title


def specify_task(task_id, author=None):
    conn = kanban_store.connect(board=os.environ.get("TOVRIN_KANBAN_BOARD") or None)
    try:
        task = kanban_store.get_task(conn, task_id)
        if task is None:
            return SpecifyOutcome(False, task_id, "task not found")
        if task.status != "triage":
            return SpecifyOutcome(False, task_id, "task is not in triage")
        new_title = "Specified: %s" % (task.title or "")
        body = (task.body or "") + ("\n\nSpecified for %s." % author if author else "")
        done = kanban_store.specify_triage_task(conn, task_id, title=new_title, body=body)
        return SpecifyOutcome(bool(done), task_id, "specified" if done else "refused", new_title if done else None)
    finally:
        conn.close()


def _truncate(text, limit):
    return text[:limit]


_FENCE = re.compile(r"```(?:json)?\s*(.*?)```", re.S)


def _extract_json_blob(text):
    if not text:
        return None
    fenced = _FENCE.search(text)
    source = fenced.group(1) if fenced else text
    start, end = source.find("{"), source.rfind("}")
    if start < 0 or end <= start:
        return None
    try:
        value = json.loads(source[start:end + 1])
    except ValueError:
        return None
    return value if isinstance(value, dict) else None


class _Message:
    def __init__(self, content):
        self.content = content


class _Choice:
    def __init__(self, content):
        self.message = _Message(content)


class _Response:
    def __init__(self, choices):
        self.choices = choices


def _default_completion(**kwargs):
    return {"content": json.dumps(DEFAULT_DRAFT)}


def _response_of(value):
    if isinstance(value, dict) and "content" in value:
        return _Response([_Choice(value["content"])])
    if isinstance(value, dict) and "choices" in value:
        return _Response([_Choice(c) for c in value["choices"]])
    return value


class _Completions:
    def create(self, **kwargs):
        from . import modules  # the rules and the call log; modules imports this file
        return _response_of(modules._wrap(AUXILIARY, "chat.completions.create", _default_completion)(**kwargs))


class _Chat:
    def __init__(self):
        self.completions = _Completions()


class RecordingClient:
    def __init__(self):
        self.chat = _Chat()


def get_text_auxiliary_client(purpose=None, *args, **kwargs):
    return RecordingClient(), AUX_MODEL


def _client_variant(name):
    if name == "no_client":
        return None, AUX_MODEL
    if name == "no_model":
        return RecordingClient(), ""
    raise ValueError("unknown auxiliary client variant %r" % name)


DEFAULTS = {
    SPECIFY: {"specify_task": specify_task, "_SYSTEM_PROMPT": _SYSTEM_PROMPT, "_USER_TEMPLATE": _USER_TEMPLATE,
              "_truncate": _truncate, "_extract_json_blob": _extract_json_blob},
    AUXILIARY: {"get_text_auxiliary_client": get_text_auxiliary_client},
}
VARIANTS = {(AUXILIARY, "get_text_auxiliary_client"): _client_variant}
# Environment variables a call record carries as they were at the call.
CALL_ENV = {SPECIFY: ("TOVRIN_KANBAN_BOARD",)}
