"""The quick worker's platform modules and the scripted worker.

Modules (joined to modules.DEFAULTS: same stubs, same `module` rules, same call log):

  tovrin_bootstrap                     imported for its side effect: nothing by default; an import rule
                                       {"reexec": true} re-executes the same interpreter once (argv,
                                       descriptors and environment kept; TOVRIN_FAKE_REEXECED=1 marks it)
  agent.auxiliary_client.call_llm(**kw) logged with its keywords; a `return` rule gives the reply in short
                                       form {"content": text or null, "tool_calls": [{"id"?, "name",
                                       "arguments": object or text}]} (arguments objects are JSON-encoded);
                                       `sleep` and `raise` steps delay or fail it; default: no tool calls
  tools.web_tools.web_search_tool(query, limit)   JSON text {"success": true, "data": {"web": rows}}; a
                                       `return` rule's value is JSON-encoded unless it is text
  tools.web_tools.web_extract_tool(urls, char_limit=)  awaitable; "Page text of <url>" by default

Scripted worker: an `interp` rule whose `do` holds {"quick_worker": spec} (match the script with
{"script": {"contains": "OM_QUICK_FD"}}) plays the worker instead of running the script:
  first_lines   texts written before the announcement ('{"ready": false}', 'not json')
  announce      false: no {"ready": true}
  quiet         true: requests are not logged (for benchmarks)
  close_stdin   true: closes its input after the announcement (logged: surface "quick", kind "closed")
                and waits, output open, until the lifetime cap
  ops           {op: {"delay": s, "wait_file": path, "reply": {...}, "silent": true, "exit": code}}
                (wait_file: the reply waits until that file exists); default reply
                {"kind": "echo"}; every reply gets "id" and "request" (the request as read)
Each request is logged (surface "quick", kind "request", details = the request). A reply with a delay is
written from a thread of its own, so a later request can be answered first.
"""
import json
import os
import sys
import threading
import time

AUXILIARY = "agent.auxiliary_client"
WEB_TOOLS = "tools.web_tools"


class _Obj:
    def __init__(self, **fields):
        self.__dict__.update(fields)


def llm_response(value):
    """The chat-completion response of a short-form reply."""
    if not isinstance(value, dict) or "choices" in value:
        return value
    calls = []
    for i, call in enumerate(value.get("tool_calls") or []):
        arguments = call.get("arguments", {})
        if not isinstance(arguments, str):
            arguments = json.dumps(arguments)
        calls.append(_Obj(id=call.get("id", "call-%d" % (i + 1)), type="function",
                          function=_Obj(name=call.get("name", ""), arguments=arguments)))
    message = _Obj(role="assistant", content=value.get("content"), tool_calls=calls or None)
    return _Obj(choices=[_Obj(message=message, finish_reason="tool_calls" if calls else "stop")])


def _default_llm(**kwargs):
    return {"content": "none", "tool_calls": []}


def call_llm(**kwargs):
    from . import modules
    return llm_response(modules._wrap(AUXILIARY, "call_llm", _default_llm)(**kwargs))


call_llm.logs_itself = True

DEFAULT_ROWS = [{"title": "Example result", "url": "https://example.com/a", "snippet": "An example snippet."}]


def _default_search(query=None, limit=5, *args, **kwargs):
    return {"success": True, "data": {"web": DEFAULT_ROWS}}


def web_search_tool(*args, **kwargs):
    from . import modules
    value = modules._wrap(WEB_TOOLS, "web_search_tool", _default_search)(*args, **kwargs)
    return value if isinstance(value, str) else json.dumps(value)


web_search_tool.logs_itself = True


def _default_extract(urls=None, *args, **kwargs):
    return "Page text of %s" % ((urls or [""])[0],)


async def web_extract_tool(*args, **kwargs):
    from . import modules
    return modules._wrap(WEB_TOOLS, "web_extract_tool", _default_extract)(*args, **kwargs)


web_extract_tool.logs_itself = True


def reexec():
    """The bootstrap's restart under the same interpreter, once."""
    if os.environ.get("TOVRIN_FAKE_REEXECED"):
        return
    from . import base
    os.environ["TOVRIN_FAKE_REEXECED"] = "1"
    interpreter = os.path.join(base.install_dir(), "venv", "bin", "python")
    sys.stdout.flush()
    sys.stderr.flush()
    os.execv(interpreter, [interpreter] + sys.argv)


DEFAULTS = {
    "tovrin_bootstrap": {},
    AUXILIARY: {"call_llm": call_llm},
    "tools.web_tools": {"web_search_tool": web_search_tool, "web_extract_tool": web_extract_tool},
}


# ---- the scripted worker -----------------------------------------------------------------------

def play_worker(spec):
    from . import base
    lock = threading.Lock()

    def write(text):
        data = (text if text.endswith("\n") else text + "\n").encode()
        with lock:
            view = memoryview(data)
            while view:
                view = view[os.write(1, view):]

    for line in spec.get("first_lines", []):
        write(line)
    if spec.get("announce", True):
        write('{"ready": true}')
    if spec.get("close_stdin"):
        os.close(0)
        base.log({"kind": "closed", "surface": "quick"})
        time.sleep(base.remaining_lifetime())
        return 0
    ops = spec.get("ops", {})

    def answer(request, how):
        if how.get("delay"):
            time.sleep(float(how["delay"]))
        if how.get("wait_file"):
            from . import plays
            plays.wait_file(how["wait_file"])
        if how.get("silent"):
            return
        reply = dict(how.get("reply", {"kind": "echo"}))
        reply["id"] = request.get("id") if isinstance(request, dict) else None
        reply["request"] = request
        write(json.dumps(reply))

    while True:
        line = sys.stdin.readline()
        if not line:
            return 0
        try:
            request = json.loads(line)
        except ValueError:
            continue
        if not spec.get("quiet"):
            base.log({"kind": "request", "surface": "quick", "details": request})
        how = ops.get(request.get("op"), {}) if isinstance(request, dict) else {}
        if "exit" in how:
            return int(how["exit"])
        if how.get("delay") or how.get("wait_file"):
            threading.Thread(target=answer, args=(request, how), daemon=True).start()
        else:
            answer(request, how)
