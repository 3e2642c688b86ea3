"""The platform's plugin mechanism, as far as Ombrel's plugins use it.

A plugin is a folder with plugin.yaml and __init__.py; the host imports the
module and calls register(ctx). The context offers:
  ctx.register_tool(name=..., toolset=..., schema=..., handler=..., check_fn=None, description=None, **extra)
  ctx.register_hook(hook_name, callback)
  ctx.register_middleware(hook_name, callback)
  ctx.config          the plugin's settings (config.yaml plugins.entries.<name>.settings, or given)
Hooks and middleware are called with keyword arguments only; a tool handler
as handler(args, session_id=..., tool_call_id=..., **extra); check_fn().

  python3 -m tovrin_fake.plugin_host --plugin DIR --steps JSON|@FILE [--config JSON] [--install DIR]
Steps: {"middleware": hook, "kwargs": {...}}, {"hook": hook, "kwargs": {...}},
{"tool": name, "args": {...}, "kwargs": {...}}, {"check": name}, {"registered": true}.
Prints one JSON line per step; everything is logged (surface "plugin").
"""
import importlib.util
import json
import os
import sys
import traceback

from . import base

_counter = [0]


class PluginContext:
    def __init__(self, name, directory, config):
        self.name = name
        self.directory = directory
        self.config = config or {}
        self.tools = {}
        self.hooks = {}
        self.middleware = {}

    def register_tool(self, name=None, toolset=None, schema=None, handler=None, check_fn=None, description=None,
                      **extra):
        self.tools[name] = {"name": name, "toolset": toolset, "schema": schema, "handler": handler,
                            "check_fn": check_fn, "description": description, "extra": sorted(extra)}

    def register_hook(self, hook, callback):
        self.hooks.setdefault(hook, []).append(callback)

    def register_middleware(self, hook, callback):
        self.middleware.setdefault(hook, []).append(callback)

    def get_config(self):
        return self.config

    def summary(self):
        return {"tools": {n: {"toolset": t["toolset"], "schema": t["schema"], "description": t["description"],
                              "has_check": t["check_fn"] is not None} for n, t in self.tools.items()},
                "hooks": sorted(self.hooks), "middleware": sorted(self.middleware)}


def _settings_for(name, directory):
    home = os.path.dirname(os.path.dirname(directory))
    try:
        with open(os.path.join(home, "config.yaml")) as f:
            config = base.load_yaml_module().safe_load(f)
        settings = config["plugins"]["entries"][name]["settings"]
        return settings if isinstance(settings, dict) else {}
    except Exception:
        return {}


def load(directory, config=None, label=None):
    directory = os.path.abspath(directory)
    name = os.path.basename(directory)
    ctx = PluginContext(name, directory, config if config is not None else _settings_for(name, directory))
    _counter[0] += 1
    module_name = "tovrin_plugin_%d_%s" % (_counter[0], "".join(c if c.isalnum() else "_" for c in name))
    spec = importlib.util.spec_from_file_location(module_name, os.path.join(directory, "__init__.py"),
                                                  submodule_search_locations=[directory])
    module = importlib.util.module_from_spec(spec)
    sys.modules[module_name] = module
    try:
        spec.loader.exec_module(module)
        module.register(ctx)
    except Exception as e:
        base.log({"kind": "event", "surface": "plugin",
                  "details": {"plugin": label or name, "step": "register", "error": repr(e)}})
        raise
    base.log({"kind": "event", "surface": "plugin",
              "details": {"plugin": label or name, "step": "register", "registered": ctx.summary()}})
    return ctx


def _jsonable(value):
    return json.loads(json.dumps(value, default=repr))


def run_step(ctx, step):
    try:
        if "middleware" in step:
            result = [cb(**step.get("kwargs", {})) for cb in ctx.middleware.get(step["middleware"], [])]
        elif "hook" in step:
            result = [cb(**step.get("kwargs", {})) for cb in ctx.hooks.get(step["hook"], [])]
        elif "tool" in step:
            tool = ctx.tools[step["tool"]]
            result = tool["handler"](step.get("args", {}), **step.get("kwargs", {}))
        elif "check" in step:
            check = ctx.tools[step["check"]]["check_fn"]
            result = bool(check()) if check else True
        else:
            result = ctx.summary()
        out = {"ok": True, "result": _jsonable(result)}
    except Exception as e:
        out = {"ok": False, "error": repr(e), "traceback": traceback.format_exc()}
    base.log({"kind": "event", "surface": "plugin", "details": {"plugin": ctx.name, "step": step, "outcome": out}})
    return out


def main(argv=None):
    import argparse
    parser = argparse.ArgumentParser(prog="tovrin_fake.plugin_host")
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--steps", required=True)
    parser.add_argument("--config")
    parser.add_argument("--install")
    args = parser.parse_args(argv)
    if args.install:
        base.set_install(args.install)
    from . import control
    base.arm_lifetime(control.Control().lifetime())
    steps_text = open(args.steps[1:]).read() if args.steps.startswith("@") else args.steps
    ctx = load(args.plugin, json.loads(args.config) if args.config else None)
    for step in json.loads(steps_text):
        sys.stdout.write(json.dumps(run_step(ctx, step)) + "\n")
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
