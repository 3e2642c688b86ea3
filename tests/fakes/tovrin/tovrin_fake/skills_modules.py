"""The platform's skill surface: tools.skills_tool, tools.skills_tool_plugin, agent.skill_utils.

Skills are folders holding SKILL.md (front matter between "---" lines with
name and description), directly under a search directory or one category
folder deeper. Search directories, in order:
  project:  <cwd>/.tovrin/skills when it exists
  active:   $TOVRIN_HOME/skills (the profile's own)
  external: the entries of `skills.external_dirs` in $TOVRIN_HOME/config.yaml
Plugin skills sit at $TOVRIN_HOME/plugins/<plugin>/skills/<name>/SKILL.md and
are listed as "<plugin>:<name>" with category "plugin"; they are not in the
local index. A name found in two category folders of one search directory is
listed without a category and locating it without one is ambiguous.
provenance() reads "<skill>/.provenance" (default "agent").
Internal calls go through the modules' current attributes, so a caller that
replaces them (the skill-surface script's caches) is used.
"""
import json
import os
import sys

from . import base


def _module(name):
    return sys.modules[name]


def _home():
    return os.environ.get("TOVRIN_HOME", "") or base.agent_root()


def parse_frontmatter(content, *args, **kwargs):
    if isinstance(content, bytes):
        content = content.decode("utf-8", "replace")
    if not content.startswith("---\n"):
        return {}, content
    end = content.find("\n---", 4)
    if end < 0:
        return {}, content
    try:
        meta = base.load_yaml_module().safe_load(content[4:end])
    except Exception:
        meta = None
    return (meta if isinstance(meta, dict) else {}), content[end + 4:].lstrip("\n")


def iter_skill_index_files(root, name, *args, **kwargs):
    for folder, dirs, files in os.walk(str(root)):
        dirs.sort()
        if name in files:
            yield os.path.join(folder, name)


def _read_skill_text(path, *args, **kwargs):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def _skill_search_dirs(*args, **kwargs):
    project = os.path.join(os.getcwd(), ".tovrin", "skills")
    project_dirs = [project] if os.path.isdir(project) else []
    active = os.path.join(_home(), "skills")
    external = []
    try:
        with open(os.path.join(_home(), "config.yaml")) as f:
            config = base.load_yaml_module().safe_load(f) or {}
        external = [str(d) for d in (config.get("skills") or {}).get("external_dirs") or []]
    except (OSError, AttributeError, Exception):
        external = []
    return project_dirs, project_dirs + [active] + external, active


def _skills_under(root):
    """[(name, category, description, path)] of one search directory."""
    utils = _module("agent.skill_utils")
    plugin = _module("tools.skills_tool_plugin")
    found = []
    prefix = str(root).rstrip("/") + "/"
    for path in utils.iter_skill_index_files(root, "SKILL.md"):
        relative = path[len(prefix):].split("/")[:-1]
        if len(relative) > 2:
            continue
        meta, _body = utils.parse_frontmatter(plugin._read_skill_text(path))
        name = str(meta.get("name") or relative[-1])
        category = relative[0] if len(relative) == 2 else None
        found.append((name, category, str(meta.get("description") or ""), path))
    return found


def _find_all_skills(*args, **kwargs):
    _project, all_dirs, _active = _module("tools.skills_tool")._skill_search_dirs()
    seen = set()
    out = []
    for root in all_dirs:
        for name, category, description, path in _skills_under(root):
            if name not in seen:
                seen.add(name)
                out.append({"name": name, "category": category, "description": description, "path": path})
    return out


def _plugin_skills():
    plugins = os.path.join(_home(), "plugins")
    out = []
    try:
        names = sorted(os.listdir(plugins))
    except OSError:
        return out
    for plugin in names:
        for name, _category, description, _path in _skills_under(os.path.join(plugins, plugin, "skills")):
            out.append({"name": "%s:%s" % (plugin, name), "category": "plugin", "description": description})
    return out


def skills_list(*args, **kwargs):
    tool = _module("tools.skills_tool")
    _project, all_dirs, _active = tool._skill_search_dirs()
    skills = []
    for entry in tool._find_all_skills():
        item = {"name": entry["name"], "description": entry["description"]}
        if entry["category"]:
            item["category"] = entry["category"]
        skills.append(item)
    for root in all_dirs:
        per_root = {}
        for name, _category, _description, _path in _skills_under(root):
            per_root[name] = per_root.get(name, 0) + 1
        for item in skills:
            if per_root.get(item["name"], 0) > 1:
                item.pop("category", None)
    return json.dumps({"success": True, "skills": skills + _plugin_skills()})


def _locate_skill(name, category, project_dirs, all_dirs, *args, **kwargs):
    for root in all_dirs:
        matches = [path for n, c, _d, path in _skills_under(root) if n == name and (category is None or c == category)]
        if len(matches) > 1:
            return "Ambiguous skill name %r in %s" % (name, root), None, None
        if matches:
            return None, os.path.dirname(matches[0]), matches[0]
    return "Skill %r not found" % name, None, None


_provenance_labels = {}


def provenance(name, *args, **kwargs):
    """The label in <skill>/.provenance under the active directory (default "agent"), read once per process."""
    active = os.path.join(_home(), "skills")
    if active not in _provenance_labels:
        labels = {}
        for folder, dirs, files in os.walk(active):
            dirs.sort()
            if ".provenance" in files:
                with open(os.path.join(folder, ".provenance")) as f:
                    labels.setdefault(os.path.basename(folder), f.read().strip())
        _provenance_labels[active] = labels
    return _provenance_labels[active].get(name, "agent")


DEFAULTS = {
    "agent.skill_utils": {"parse_frontmatter": parse_frontmatter, "iter_skill_index_files": iter_skill_index_files},
    "tools.skills_tool_plugin": {"_read_skill_text": _read_skill_text},
    "tools.skills_tool": {"skills_list": skills_list, "_skill_search_dirs": _skill_search_dirs,
                          "_find_all_skills": _find_all_skills, "_locate_skill": _locate_skill,
                          "provenance": provenance},
}
