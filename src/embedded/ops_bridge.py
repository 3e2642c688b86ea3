import importlib
import json
import os
import re
import stat
import sys


class BridgeError(Exception):
    def __init__(self, message, code="bridge_error"):
        Exception.__init__(self, message)
        self.message = message
        self.code = code


def reply(payload):
    sys.stdout.write(json.dumps(payload, default=str) + "\n")
    sys.stdout.flush()


def agent_home():
    home = os.environ.get("TOVRIN_HOME")
    if home:
        return home
    return os.path.join(os.path.expanduser("~"), ".tovrin")


def optional_attr(module_name, name):
    try:
        module = importlib.import_module(module_name)
    except Exception:
        return None
    return getattr(module, name, None)


def fast_load(text):
    loader = optional_attr("utils", "fast_safe_load")
    data = None
    if loader is not None:
        try:
            data = loader(text)
        except Exception:
            data = None
    if not data:
        try:
            import yaml

            data = yaml.safe_load(text)
        except Exception:
            data = None
    return data


def read_home_config():
    try:
        with open(os.path.join(agent_home(), "config.yaml"), encoding="utf-8") as handle:
            data = fast_load(handle.read())
    except Exception:
        return {}
    return data if isinstance(data, dict) else {}


# Connectors

CONNECTOR_LAYOUTS = (
    ("tools.connectors.tool", "tools.connectors.gateway.config"),
    ("tools.connections_tool", "tools.tool_gateway.config"),
)


def connectors_tool():
    for tool_module, config_module in CONNECTOR_LAYOUTS:
        manage = optional_attr(tool_module, "manage_connections")
        available = optional_attr(config_module, "connectors_available")
        if manage is not None and available is not None:
            return manage, available
    return None


def parse_tool_answer(answer, template):
    if isinstance(answer, (str, bytes)):
        try:
            return json.loads(answer)
        except Exception:
            raise BridgeError(template % (answer,))
    return answer


def op_connectors_list(request):
    tool = connectors_tool()
    if tool is None:
        return {"available": False, "connectors": [], "reason": "unsupported_release"}
    manage, available = tool
    try:
        enabled = available()
    except Exception:
        return {"available": False, "connectors": [], "reason": "unsupported_release"}
    if not enabled:
        return {"available": False, "connectors": [], "reason": "connectors_disabled"}
    try:
        status = parse_tool_answer(
            manage({"action": "status"}), "installed Tovrin returned a non-JSON connector status: %s"
        )
        if isinstance(status, dict) and status.get("error") and "connectors" not in status:
            raise BridgeError(str(status.get("error")), "upstream_error")
        rows = status.get("connectors") if isinstance(status, dict) else None
        if not isinstance(rows, list):
            raise BridgeError("installed Tovrin returned an invalid connector status response", "invalid_response")
    except BridgeError:
        raise
    except Exception as exc:
        raise BridgeError("connector list failed: %s" % (exc,))
    return {"available": True, "connectors": rows}


def op_connectors_connect(request):
    slugs = request.get("slugs")
    if (
        not isinstance(slugs, list)
        or not slugs
        or not all(isinstance(slug, str) and slug.strip() for slug in slugs)
    ):
        raise BridgeError("slugs must be a nonempty list of connector names", "bad_request")
    unsupported = BridgeError("connectors are not supported by the installed Tovrin Agent", "unsupported")
    tool = connectors_tool()
    if tool is None:
        raise unsupported
    manage, available = tool
    try:
        enabled = available()
    except Exception:
        raise unsupported
    if not enabled:
        raise unsupported
    action = "reconnect" if request.get("reconnect") else "connect"
    try:
        result = parse_tool_answer(
            manage({"action": action, "connectors": [slug.strip() for slug in slugs]}),
            "installed Tovrin returned a non-JSON connector result: %s",
        )
        if isinstance(result, dict) and result.get("error"):
            raise BridgeError(str(result.get("error")), "connect_failed")
    except BridgeError:
        raise
    except Exception as exc:
        raise BridgeError("connector connect failed: %s" % (exc,))
    return {"result": result}


# Plugin settings

MANIFEST_NAMES = ("plugin.yaml", "plugin.yml", "plugin.json")
MANIFEST_LIMIT = 1024 * 1024
KEY_SEGMENT = re.compile(r"[A-Za-z0-9][A-Za-z0-9_-]{0,127}")
RESERVED_FIRST_SEGMENTS = ("model", "plugins", "security", "settings")


def lstat_mode(path):
    """The entry's own mode, a symbolic link not followed; None when it cannot be read."""
    try:
        return os.lstat(path).st_mode
    except (OSError, ValueError):
        return None


def is_real_dir(path):
    mode = lstat_mode(path)
    return mode is not None and stat.S_ISDIR(mode)


def is_real_file(path):
    mode = lstat_mode(path)
    return mode is not None and stat.S_ISREG(mode)


def plugin_roots():
    # The two configured roots are taken as given; those below the agent home
    # count only as real folders, so a link planted there leads nowhere.
    roots = []
    bundled = os.environ.get("TOVRIN_BUNDLED_PLUGINS")
    if bundled:
        roots.append(bundled)
    platform_dir = optional_attr("tovrin_cli.plugins", "get_bundled_plugins_dir")
    if platform_dir is not None:
        try:
            directory = platform_dir()
        except Exception:
            directory = None
        if directory:
            roots.append(str(directory))
    home = agent_home()
    if is_real_dir(os.path.join(home, "plugins")):
        roots.append(os.path.join(home, "plugins"))
    profiles = os.path.join(home, "profiles")
    try:
        children = sorted(os.listdir(profiles))
    except OSError:
        children = []
    for child in children:
        root = os.path.join(profiles, child, "plugins")
        if is_real_dir(os.path.join(profiles, child)) and is_real_dir(root):
            roots.append(root)
    return roots


def manifest_file(directory):
    for name in MANIFEST_NAMES:
        path = os.path.join(directory, name)
        if is_real_file(path):
            return path
    return None


def read_manifest_text(path):
    """The file's text when it is a regular file (a link is not followed) of at most 1 MiB."""
    flags = os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_NONBLOCK", 0)
    try:
        fd = os.open(path, flags)
    except (OSError, ValueError):
        return None
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode) or info.st_size > MANIFEST_LIMIT:
            return None
        chunks = []
        size = 0
        while size <= MANIFEST_LIMIT:
            chunk = os.read(fd, MANIFEST_LIMIT + 1 - size)
            if not chunk:
                break
            chunks.append(chunk)
            size += len(chunk)
        if size > MANIFEST_LIMIT:
            return None
        return b"".join(chunks).decode("utf-8")
    except (OSError, ValueError):
        return None
    finally:
        os.close(fd)


def load_yaml_manifest(text):
    loader = optional_attr("utils", "fast_safe_load")
    fast = None
    if loader is not None:
        try:
            fast = loader(text)
        except Exception:
            fast = None
    if isinstance(fast, dict) and fast:
        return fast
    try:
        import yaml

        data = yaml.safe_load(text)
    except Exception:
        return fast if isinstance(fast, dict) else None
    return data if data else {}


def load_manifest(path):
    if path is None:
        return None
    text = read_manifest_text(path)
    if text is None:
        return None
    if path.endswith(".json"):
        try:
            data = json.loads(text)
        except Exception:
            return None
        return data if data else {}
    return load_yaml_manifest(text)


def scan_root(root):
    found = []
    if not os.path.isdir(root):
        return found
    stack = [(root, 0)]
    while stack:
        directory, depth = stack.pop()
        if depth >= 3:
            continue
        try:
            children = sorted(os.listdir(directory))
        except OSError:
            continue
        for name in children:
            if name.startswith("."):
                continue
            path = os.path.join(directory, name)
            if not is_real_dir(path):
                continue
            manifest = manifest_file(path)
            if manifest is not None:
                found.append((path, os.path.relpath(path, root).replace(os.sep, "/"), manifest))
            else:
                stack.append((path, depth + 1))
    return found


def row_field(row, index, name):
    if isinstance(row, dict):
        return row.get(name)
    if isinstance(row, (list, tuple)):
        return row[index] if index < len(row) else None
    return getattr(row, name, None)


_INDEX = None


def plugin_index():
    global _INDEX
    if _INDEX is not None:
        return _INDEX
    index = {}

    def add(key, directory):
        if isinstance(key, str) and key and key not in index:
            index[key] = directory

    discover = optional_attr("tovrin_cli.plugins_cmd", "_discover_all_plugins")
    if discover is not None:
        try:
            rows = discover() or []
        except Exception:
            rows = []
        for row in rows:
            directory = row_field(row, 4, "directory")
            source = row_field(row, 3, "source")
            if not directory or source == "entrypoint":
                continue
            directory = str(directory)
            add(row_field(row, 5, "key"), directory)
            add(row_field(row, 0, "name"), directory)
            add(os.path.basename(directory.rstrip("/")), directory)
    if not index:
        for root in plugin_roots():
            for directory, relative, manifest_path in scan_root(root):
                manifest = load_manifest(manifest_path)
                if isinstance(manifest, dict):
                    add(manifest.get("name"), directory)
                    add(manifest.get("key"), directory)
                    add(relative, directory)
                    add(os.path.basename(directory), directory)
    _INDEX = index
    return index


def plugin_manifest(plugin_id):
    directory = plugin_index().get(plugin_id)
    if directory is not None:
        manifest = load_manifest(manifest_file(directory))
        if isinstance(manifest, dict) and manifest:
            return manifest
    for root in plugin_roots():
        for directory, relative, manifest_path in scan_root(root):
            if os.path.basename(directory) == plugin_id or relative == plugin_id:
                manifest = load_manifest(manifest_path)
                if isinstance(manifest, dict):
                    return manifest
    return {}


def plugin_schema(plugin_id):
    schema = plugin_manifest(plugin_id).get("config_schema")
    if not isinstance(schema, dict):
        return {}
    return dict((str(key), entry) for key, entry in schema.items() if isinstance(entry, dict))


def valid_setting_key(key):
    if not isinstance(key, str) or not key or "/" in key or "\\" in key:
        return False
    segments = key.split(".")
    if segments[0].lower() in RESERVED_FIRST_SEGMENTS:
        return False
    return all(KEY_SEGMENT.fullmatch(segment) for segment in segments)


TYPE_NAMES = {
    "str": "string",
    "string": "string",
    "int": "number",
    "integer": "number",
    "float": "number",
    "number": "number",
    "bool": "boolean",
    "boolean": "boolean",
    "list": "json",
    "array": "json",
    "dict": "json",
    "object": "json",
    "secret": "secret",
}


def entry_choices(entry):
    return entry.get("choices") if "choices" in entry else entry.get("enum")


def field_type(entry):
    if entry.get("secret") is True:
        return "secret"
    kind = TYPE_NAMES.get(str(entry.get("type", "str")).lower(), "string")
    choices = entry_choices(entry)
    if kind == "string" and isinstance(choices, list) and choices:
        return "enum"
    return kind


def current_plugin_settings(plugin_id):
    loader = optional_attr("tovrin_cli.config", "load_config_readonly")
    config = None
    if loader is not None:
        try:
            config = loader()
        except Exception:
            config = None
    if not isinstance(config, dict):
        config = read_home_config()
    node = config
    for part in ("plugins", "entries", plugin_id, "settings"):
        node = node.get(part) if isinstance(node, dict) else None
    return node if isinstance(node, dict) else None


def secret_env_name(plugin_id, key, entry):
    env = str(entry.get("env") or "").strip()
    if env:
        return env
    return re.sub(r"[^A-Z0-9]+", "_", (plugin_id + "_" + key).upper()).strip("_")


def env_has_value(name):
    lookup = optional_attr("tovrin_cli.config", "get_env_value")
    if lookup is not None:
        try:
            return lookup(name) is not None
        except Exception:
            return False
    try:
        with open(os.path.join(agent_home(), ".env"), encoding="utf-8") as handle:
            return any(line.startswith(name + "=") for line in handle)
    except Exception:
        return False


def setting_fields(plugin_id):
    fields = []
    current = current_plugin_settings(plugin_id)
    for key, entry in plugin_schema(plugin_id).items():
        if not valid_setting_key(key):
            continue
        kind = field_type(entry)
        label = entry.get("label") or entry.get("title") or key
        field = {
            "key": key,
            "type": kind,
            "label": str(label),
            "description": str(entry.get("description") or ""),
            "required": bool(entry.get("required", False)),
        }
        if kind == "secret":
            field["env"] = secret_env_name(plugin_id, key, entry)
            field["has_value"] = env_has_value(field["env"])
        else:
            if kind == "enum":
                field["choices"] = [str(choice) for choice in entry_choices(entry)]
            if "default" in entry:
                field["default"] = entry["default"]
            if current is not None and key in current:
                field["value"] = current[key]
            else:
                field["value"] = entry.get("default")
        fields.append(field)
    return fields


def op_plugin_settings_list(request):
    plugin_ids = request.get("plugin_ids")
    if not isinstance(plugin_ids, list):
        raise BridgeError("plugin_ids must be a list", "bad_request")
    return {"plugins": dict((str(pid), setting_fields(str(pid))) for pid in plugin_ids)}


def value_matches(kind, value):
    if kind in ("string", "enum"):
        return isinstance(value, str)
    if kind == "number":
        return isinstance(value, (int, float)) and not isinstance(value, bool)
    if kind == "boolean":
        return isinstance(value, bool)
    if kind == "json":
        return isinstance(value, (list, dict))
    return False


def op_plugin_settings_save(request):
    plugin_id = request.get("plugin_id")
    key = request.get("key")
    value = request.get("value")
    if not isinstance(plugin_id, str) or not plugin_id.strip() or len(plugin_id) > 120:
        raise BridgeError("plugin_id must be safe text", "bad_request")
    if not valid_setting_key(key):
        raise BridgeError(
            'key must be a plugin-relative setting key such as "endpoint" or "retry.policy"', "bad_request"
        )
    plugin_id = plugin_id.strip()
    schema = plugin_schema(plugin_id)
    if key not in schema:
        raise BridgeError("%r is not declared in the plugin config_schema" % (key,), "bad_request")
    entry = schema[key]
    kind = field_type(entry)
    if kind == "secret":
        raise BridgeError("%r is a secret; it is stored in .env, not config.yaml" % (key,), "bad_request")
    if not value_matches(kind, value):
        raise BridgeError("%r should be %s (got %s)" % (key, kind, type(value).__name__), "bad_request")
    if kind == "enum":
        if str(value) not in [str(choice) for choice in entry_choices(entry)]:
            raise BridgeError("%r must be one of the declared choices" % (key,), "bad_request")
        value = str(value)
    segments_of = optional_attr("tovrin_cli.plugins_state", "_plugin_relative_segments")
    save = optional_attr("tovrin_cli.plugins_state", "save_plugin_setting")
    if segments_of is None or save is None:
        raise BridgeError(
            "the installed Tovrin Agent does not expose the plugin settings writer "
            "(tovrin_cli.plugins_state.save_plugin_setting)",
            "unsupported",
        )
    try:
        save(plugin_id, segments_of(key), value)
    except PermissionError as exc:
        raise BridgeError(str(exc), "refused")
    except ValueError as exc:
        raise BridgeError(str(exc), "bad_request")
    return {"plugin_id": plugin_id, "key": key, "saved": True}


# Configuration editor

SCHEMA_UNSUPPORTED = (
    "the installed Tovrin Agent does not expose the config schema (tovrin_cli.web_server_config)"
)


def config_schema():
    builder = optional_attr("tovrin_cli.web_server_config", "_schema_with_dynamic_provider_options")
    if builder is None:
        raise BridgeError(SCHEMA_UNSUPPORTED, "unsupported")
    schema = builder()
    if not isinstance(schema, dict):
        raise BridgeError(SCHEMA_UNSUPPORTED, "unsupported")
    return schema


def current_config():
    loader = optional_attr("tovrin_cli.config", "load_config")
    if loader is not None:
        try:
            config = loader()
            if isinstance(config, dict):
                return config
        except Exception:
            pass
    return read_home_config()


MISSING = object()


def dotted_value(config, key):
    node = config
    for part in key.split("."):
        if not isinstance(node, dict) or part not in node:
            return MISSING
        node = node[part]
    return node


def looks_like_absolute_path(text):
    return (
        text.startswith("/")
        or text.startswith("~/")
        or re.match(r"[A-Za-z]:[\\/]", text) is not None
        or text.startswith("\\\\")
    )


def op_config_editor_list(request):
    schema = config_schema()
    config = current_config()
    fields = []
    categories = []
    for key in sorted(schema):
        entry = schema[key]
        if not isinstance(entry, dict) or not key or key.startswith("_"):
            continue
        category = entry.get("category", "general")
        field = {
            "key": key,
            "type": entry.get("type", "string"),
            "category": category,
            "description": entry.get("description", key),
        }
        value = dotted_value(config, key)
        field["set"] = value is not MISSING
        options = entry.get("options")
        if isinstance(options, list) and options:
            field["options"] = [str(option) for option in options]
        if isinstance(value, str) and value and looks_like_absolute_path(value):
            field["path_value"] = True
        elif value is not MISSING and value is not None:
            field["value"] = value
        fields.append(field)
        if category not in categories:
            categories.append(category)
    return {"fields": fields, "categories": categories}


def op_config_editor_save(request):
    key = request.get("key")
    value = request.get("value")
    if not isinstance(key, str) or not key.strip() or key.startswith("_"):
        raise BridgeError("key must be a non-empty config path", "bad_request")
    schema = config_schema()
    entry = schema.get(key)
    if not isinstance(entry, dict):
        raise BridgeError("%r is not a declared Tovrin config key" % (key,), "bad_request")
    kind = entry.get("type", "string")
    if kind == "boolean":
        if not isinstance(value, bool):
            raise BridgeError("%r should be a boolean" % (key,), "bad_request")
    elif kind == "number":
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise BridgeError("%r should be a number" % (key,), "bad_request")
    elif kind == "list":
        if not isinstance(value, list):
            raise BridgeError("%r should be a list" % (key,), "bad_request")
    elif kind == "select":
        options = entry.get("options")
        if isinstance(options, list) and options:
            if str(value) not in [str(option) for option in options]:
                raise BridgeError("%r must be one of the declared options" % (key,), "bad_request")
        value = str(value)
    else:
        if not isinstance(value, str):
            raise BridgeError("%r should be a string" % (key,), "bad_request")
        if looks_like_absolute_path(value):
            raise BridgeError("absolute filesystem paths are not writable from Ombrel", "bad_request")
    read_raw = optional_attr("tovrin_cli.config", "read_raw_config")
    save = optional_attr("tovrin_cli.config", "save_config")
    if read_raw is None or save is None:
        raise BridgeError(
            "the installed Tovrin Agent does not expose the config writer (tovrin_cli.config.save_config)",
            "unsupported",
        )
    raw = read_raw()
    if raw is None:
        raw = {}
    if not isinstance(raw, dict):
        raise BridgeError("the installed Tovrin Agent returned a non-mapping config", "invalid_response")
    node = raw
    parts = key.split(".")
    for part in parts[:-1]:
        if not isinstance(node.get(part), dict):
            node[part] = {}
        node = node[part]
    node[parts[-1]] = value
    try:
        save(raw, strip_defaults=False, preserve_keys=["display.language"])
    except PermissionError as exc:
        raise BridgeError(str(exc), "refused")
    except ValueError as exc:
        raise BridgeError(str(exc), "bad_request")
    return {"key": key, "saved": True}


# Environment catalogue


def op_env_catalog(request):
    catalog = optional_attr("tovrin_cli.config", "OPTIONAL_ENV_VARS")
    if not isinstance(catalog, dict):
        raise BridgeError(
            "the installed Tovrin Agent does not expose the env catalog (tovrin_cli.config.OPTIONAL_ENV_VARS)",
            "unsupported",
        )
    variables = {}
    categories = set()
    for name, entry in catalog.items():
        if not isinstance(entry, dict):
            entry = {}
        category = entry.get("category", "custom")
        categories.add(category)
        url = entry.get("url")
        variables[name] = {
            "category": category,
            "description": str(entry.get("description") or ""),
            "signup_url": str(url) if url is not None else None,
            "password": bool(entry.get("password", False)),
            "advanced": bool(entry.get("advanced", False)),
        }
    return {"variables": variables, "categories": sorted(categories, key=str)}


OPS = {
    "connectors.list": op_connectors_list,
    "connectors.connect": op_connectors_connect,
    "plugin_settings.list": op_plugin_settings_list,
    "plugin_settings.save": op_plugin_settings_save,
    "config.editor.list": op_config_editor_list,
    "config.editor.save": op_config_editor_save,
    "env.catalog": op_env_catalog,
}


def main():
    request = json.loads(sys.stdin.read())
    if not isinstance(request, dict):
        request = {}
    op = request.get("op")
    handler = OPS.get(op) if isinstance(op, str) else None
    try:
        if handler is None:
            raise BridgeError("unsupported op: %r" % (op,), "bad_request")
        value = handler(request)
    except BridgeError as exc:
        reply({"ok": False, "error": exc.message, "code": exc.code})
        return
    reply({"ok": True, "value": value})


main()
