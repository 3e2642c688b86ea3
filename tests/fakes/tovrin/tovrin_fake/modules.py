"""The platform's Python modules that Ombrel's embedded scripts import.

Each module file in the fake install is a three-line stub calling bind().
Rules of surface "module" script them:
  import:  match {"module": M, "event": "import"}; do {"missing": true} |
           {"missing_attrs": [names]} | {"raise": {...}} | {"attrs": {name: value}}
  call:    match {"module": M, "function": F, "event": "call", "args": ..., "kwargs": ...};
           do {"return": value} | {"raise": {"type": "ValueError", "message": "..."}} |
           {"variant": name} (approval probe) | any process step (sleep, hang, stdout, exit, signal)
A "raise" may add "code" (set as the exception's `code` attribute) and "class" (an
exception class of that name, derived from "type", created once per module and put
in the module's namespace, so a script can catch it by name).
Every call is logged with its arguments and outcome.
"""
import copy
import json
import os
import sys

from . import base, control, plays

_ctl = None


def _control():
    global _ctl
    if _ctl is None:
        _ctl = control.Control()
    return _ctl


def platform_home():
    value = os.environ.get("TOVRIN_HOME", "")
    return value if value else base.agent_root()


def _install_of(module_name, file):
    path = os.path.dirname(os.path.abspath(file))
    depth = len(module_name.split("."))
    if os.path.basename(file) != "__init__.py":
        depth -= 1
    for _ in range(depth):
        path = os.path.dirname(path)
    return path


_namespaces = {}
_classes = {}


def exception_class(module_name, name, base_type):
    """The named exception class of a module, made on first use and kept in its namespace."""
    key = (module_name, name)
    if key not in _classes:
        _classes[key] = type(name, (base_type,), {"__module__": module_name})
        if module_name in _namespaces:
            _namespaces[module_name][name] = _classes[key]
    return _classes[key]


def _raise(spec, module_name=None):
    import builtins
    kind = getattr(builtins, spec.get("type", "RuntimeError"), RuntimeError)
    if not (isinstance(kind, type) and issubclass(kind, BaseException)):
        kind = RuntimeError
    if spec.get("class"):
        kind = exception_class(module_name, str(spec["class"]), kind)
    error = kind(spec.get("message", "scripted failure"))
    if "code" in spec:
        error.code = spec["code"]
    raise error


def bind(module_name, namespace, file):
    if base._install is None:
        base.set_install(_install_of(module_name, file))
    _namespaces[module_name] = namespace
    rule = _control().take("module", {"module": module_name, "event": "import"})
    rest = {}
    if rule:
        base.log({"kind": "call", "surface": "module", "rule": rule.get("id"),
                  "details": {"module": module_name, "event": "import"}})
        rest = plays.run(rule.get("do"))
        if rest.get("missing"):
            raise ModuleNotFoundError("No module named %r" % module_name, name=module_name)
        if "raise" in rest:
            _raise(rest["raise"], module_name)
        if rest.get("reexec"):
            from . import quick
            quick.reexec()
    missing = set(rest.get("missing_attrs", ()))
    for name, value in DEFAULTS.get(module_name, {}).items():
        if name in missing:
            continue
        if isinstance(value, type) or getattr(value, "logs_itself", False):
            namespace[name] = value  # classes stay classes: SessionDB logs its own calls, scripts catch them
        else:
            namespace[name] = _wrap(module_name, name, value) if callable(value) else copy.deepcopy(value)
    for name, value in rest.get("attrs", {}).items():
        namespace[name] = value


def _wrap(module_name, function, default):
    def call(*args, **kwargs):
        ctx = {"module": module_name, "function": function, "event": "call", "args": list(args), "kwargs": kwargs,
               "profile": os.environ.get("TOVRIN_PROFILE")}
        rule = _control().take("module", ctx)
        record = {"kind": "call", "surface": "module", "rule": rule.get("id") if rule else None,
                  "details": {"module": module_name, "function": function, "args": list(args), "kwargs": kwargs}}
        if module_name in CALL_ENV:
            record["details"]["env"] = {name: os.environ.get(name) for name in CALL_ENV[module_name]}
        base.log(json.loads(json.dumps(record, default=repr)))
        rest = plays.run(rule.get("do")) if rule else {}
        if "raise" in rest:
            _raise(rest["raise"], module_name)
        if "return" in rest:
            return copy.deepcopy(rest["return"])
        if "variant" in rest:
            return VARIANTS[(module_name, function)](rest["variant"])
        return default(*args, **kwargs)
    call.__name__ = function
    return call


# ---- default behaviours -------------------------------------------------------------------------

def _yaml():
    return base.load_yaml_module()


def _config_path():
    return os.path.join(platform_home(), "config.yaml")


def load_config_readonly(*args, **kwargs):
    try:
        with open(_config_path()) as f:
            value = _yaml().safe_load(f)
    except FileNotFoundError:
        value = None
    return value if isinstance(value, dict) else {}


def save_config(config, *args, **kwargs):
    """Writes config.yaml; keyword arguments are accepted and logged (the platform's options)."""
    path = _config_path()
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        _yaml().safe_dump(config, f, sort_keys=False, allow_unicode=True)
    os.replace(tmp, path)


def get_env_value(name, *args, **kwargs):
    try:
        with open(os.path.join(platform_home(), ".env")) as f:
            for line in f:
                if line.startswith(name + "="):
                    return line[len(name) + 1:].rstrip("\n")
    except OSError:
        pass
    return None


OPTIONAL_ENV_VARS = {
    "FAKE_PROVIDER_API_KEY": {"category": "provider", "description": "Fake provider key",
                              "url": "https://example.invalid/keys", "password": True, "advanced": False},
    "FAKE_SEARCH_ENDPOINT": {"category": "tools", "description": "Fake search endpoint", "password": False,
                             "advanced": True},
}


def get_bundled_plugins_dir(*args, **kwargs):
    return os.path.join(base.install_dir(), "plugins")


def _manifest(directory):
    for name in ("plugin.yaml", "plugin.yml", "plugin.json"):
        path = os.path.join(directory, name)
        if os.path.isfile(path):
            try:
                with open(path) as f:
                    value = json.load(f) if name.endswith(".json") else _yaml().safe_load(f)
                return value if isinstance(value, dict) else {}
            except (OSError, ValueError, Exception):
                return {}
    return None


def _discover_all_plugins(*args, **kwargs):
    """Rows {name, version, description, source, directory, key} of every plugin under the homes."""
    home = platform_home()
    roots = [("bundled", get_bundled_plugins_dir()), ("user", os.path.join(home, "plugins"))]
    rows = []
    for source, root in roots:
        try:
            entries = sorted(os.listdir(root))
        except OSError:
            continue
        for entry in entries:
            directory = os.path.join(root, entry)
            manifest = _manifest(directory) if os.path.isdir(directory) else None
            if manifest is None:
                continue
            rows.append({"name": str(manifest.get("name", entry)), "version": str(manifest.get("version", "")),
                         "description": str(manifest.get("description", "")), "source": source,
                         "directory": directory, "key": entry})
    return rows


def _plugin_relative_segments(key, *args, **kwargs):
    return [part for part in str(key).split(".")]


def save_plugin_setting(plugin_id, segments, value, *args, **kwargs):
    config = load_config_readonly()
    node = config.setdefault("plugins", {})
    for part in ["entries", plugin_id, "settings"] + list(segments[:-1]):
        child = node.get(part) if isinstance(node, dict) else None
        if not isinstance(child, dict):
            child = node[part] = {}
        node = child
    node[segments[-1]] = value
    save_config(config)


def _schema_with_dynamic_provider_options(*args, **kwargs):
    return {
        "model.default": {"type": "string", "category": "model", "description": "Default model"},
        "model.provider": {"type": "select", "category": "model", "options": ["fake", "other"]},
        "agent.max_turns": {"type": "number", "category": "agent"},
        "display.language": {"type": "select", "category": "display", "options": ["en", "de"]},
        "tools.enabled": {"type": "boolean", "category": "tools"},
        "tools.allow": {"type": "list", "category": "tools"},
        "terminal.cwd": {"type": "string", "category": "terminal", "description": "Working folder"},
        "_internal": {"type": "string"},
    }


CONNECTORS = [{"slug": "fake-mail", "name": "Fake Mail", "connected": False}]


def manage_connections(args=None, *rest, **kwargs):
    action = (args or {}).get("action") if isinstance(args, dict) else None
    if action == "status":
        return json.dumps({"connectors": CONNECTORS})
    return json.dumps({"ok": True, "action": action, "connectors": (args or {}).get("connectors", [])})


def connectors_available(*args, **kwargs):
    return True


def fast_safe_load(text, *args, **kwargs):
    return _yaml().safe_load(text)


PROBE = {"protocol": "tovrin.approval.v1", "version": 1, "feature": "parent_process_approval_ipc",
         "choices": ["approve", "deny"], "available": True, "source": "source_chat_required"}


def probe(*args, **kwargs):
    return copy.deepcopy(PROBE)


def _probe_variant(name):
    value = copy.deepcopy(PROBE)
    if name == "unavailable":
        value["available"] = False
    elif name == "available_missing":
        del value["available"]
    elif name == "version2":
        value["version"] = 2
    elif name == "version_1_0":
        value["version"] = 1.0
    elif name == "choices_reversed":
        value["choices"] = ["deny", "approve"]
    elif name == "other_feature":
        value["feature"] = "something_else"
    elif name == "garbage":
        sys.stdout.write("this is not json {\n")
        sys.stdout.flush()
        os._exit(0)
    elif name == "hang":
        plays.hang()
    return value


def resolve_xai_oauth_runtime_credentials(*args, **kwargs):
    """The xAI sign-in's key: the access token of auth.json's "xai-oauth" entry
    in the platform home; without one, XaiAuthError as the platform raises it."""
    try:
        with open(os.path.join(platform_home(), "auth.json"), encoding="utf-8") as f:
            tokens = json.load(f)["providers"]["xai-oauth"]["tokens"]
        token = tokens.get("access_token")
    except (OSError, ValueError, KeyError, TypeError, AttributeError):
        token = None
    if not token:
        raise exception_class("tovrin_cli.auth_xai", "XaiAuthError", RuntimeError)("xAI sign-in required")
    return {"provider": "xai-oauth", "api_key": token}


VARIANTS = {("tovrin_cli.approval_ipc", "probe"): _probe_variant}
# Module -> environment variables its call records carry as they were at the call.
CALL_ENV = {}

_config = {"load_config_readonly": load_config_readonly, "load_config": load_config_readonly,
           "read_raw_config": load_config_readonly, "save_config": save_config,
           "get_env_value": get_env_value, "OPTIONAL_ENV_VARS": OPTIONAL_ENV_VARS}
_connectors_tool = {"manage_connections": manage_connections}
_connectors_config = {"connectors_available": connectors_available}

DEFAULTS = {
    "tovrin_cli": {},
    "tovrin_cli.models": {},
    "tovrin_cli.config": _config,
    "tovrin_cli.plugins": {"get_bundled_plugins_dir": get_bundled_plugins_dir},
    "tovrin_cli.plugins_cmd": {"_discover_all_plugins": _discover_all_plugins},
    "tovrin_cli.plugins_state": {"_plugin_relative_segments": _plugin_relative_segments,
                                 "save_plugin_setting": save_plugin_setting},
    "tovrin_cli.web_server_config": {"_schema_with_dynamic_provider_options": _schema_with_dynamic_provider_options},
    "tovrin_cli.approval_ipc": {"probe": probe},
    "tools": {},
    "tools.connectors": {},
    "tools.connectors.tool": _connectors_tool,
    "tools.connectors.gateway": {},
    "tools.connectors.gateway.config": _connectors_config,
    "tools.connections_tool": _connectors_tool,
    "tools.tool_gateway": {},
    "tools.tool_gateway.config": _connectors_config,
    "utils": {"fast_safe_load": fast_safe_load},
    "tovrin_cli.auth_xai": {"resolve_xai_oauth_runtime_credentials": resolve_xai_oauth_runtime_credentials},
}

from . import sessiondb as _sessiondb  # noqa: E402  (it uses this module's rule lookup)
DEFAULTS["tovrin_state"] = {"SessionDB": _sessiondb.SessionDB}

# The kanban boards (tovrin_cli.kanban_db and its connect module) live in their own file.
from . import kanban_store as _kanban  # noqa: E402
DEFAULTS["tovrin_cli.kanban_db"] = _kanban.module_namespace()
DEFAULTS["tovrin_cli.kanban_db_connect"] = {"connect": _kanban.connect}
from . import kanban_diagnostics as _kanban_diagnostics  # noqa: E402
DEFAULTS.update(_kanban_diagnostics.DEFAULTS)

# The catalogue, vision and httpx modules live in their own file.
from . import platform_extra as _extra  # noqa: E402
DEFAULTS.update(_extra.DEFAULTS)
VARIANTS.update(_extra.VARIANTS)

# The task specifier and the auxiliary model client live in their own file.
from . import kanban_specify as _specify  # noqa: E402
DEFAULTS.update(_specify.DEFAULTS)
VARIANTS.update(_specify.VARIANTS)
CALL_ENV.update(_specify.CALL_ENV)

# The skill surface (skills_tool, skills_tool_plugin, skill_utils) lives in its own file.
from . import skills_modules as _skills  # noqa: E402
DEFAULTS.update(_skills.DEFAULTS)

# The quick worker's modules (bootstrap, model calls, web tools) live in their own file.
from . import quick as _quick  # noqa: E402
DEFAULTS["tovrin_bootstrap"] = _quick.DEFAULTS["tovrin_bootstrap"]
DEFAULTS[_quick.AUXILIARY].update(_quick.DEFAULTS[_quick.AUXILIARY])
DEFAULTS[_quick.WEB_TOOLS] = _quick.DEFAULTS[_quick.WEB_TOOLS]

# The scheduler (cron.jobs) and the command line's cron commands live in their own file.
from . import cron_modules as _cron  # noqa: E402
DEFAULTS.update(_cron.DEFAULTS)
CALL_ENV.update(_cron.CALL_ENV)
MAIN_MODULES = set(_cron.MAIN_MODULES)

# The skills hub (tools.skills_hub) lives in its own file.
from . import skills_hub as _skills_hub  # noqa: E402
DEFAULTS.update(_skills_hub.DEFAULTS)
VARIANTS.update(_skills_hub.VARIANTS)


def module_files():
    """Relative file path of every module stub in an install."""
    files = {}
    for name in DEFAULTS:
        parts = name.split(".")
        is_package = any(other.startswith(name + ".") for other in DEFAULTS)
        path = os.path.join(*parts, "__init__.py") if is_package else os.path.join(*parts) + ".py"
        files[path] = name
    return files
