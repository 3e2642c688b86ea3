"""Bounded JSON bridge to the installed Tovrin native skill surface."""
import copy
import json
import os
import pathlib
import re
import sys

_PLAIN_MARKDOWN_NAME = re.compile(r"[^*?\[\]/\\]+\.md")


def install_run_caches():
    """Memoises the platform's skill scanning for this run only.

    Locating one skill walks every skill directory and parses every SKILL.md
    header, and this bridge locates every skill: with hundreds of skills that
    takes minutes. The skill files do not change during this short run, so
    each scan is kept for the run's lifetime; the platform's resolution rules
    themselves stay untouched. Installed before tools.skills_tool is imported,
    so names it imports from these modules are the cached ones.
    """
    from agent import skill_utils
    from tools import skills_tool_plugin

    parse_frontmatter = skill_utils.parse_frontmatter
    parsed = {}

    def cached_parse_frontmatter(content, *args, **kwargs):
        if args or kwargs or not isinstance(content, (str, bytes)):
            return parse_frontmatter(content, *args, **kwargs)
        if content not in parsed:
            parsed[content] = parse_frontmatter(content)
        metadata, body = parsed[content]
        # Callers may change what they get: each gets its own mapping.
        return copy.copy(metadata), body

    iter_skill_index_files = skill_utils.iter_skill_index_files
    listings = {}

    def cached_iter_skill_index_files(root, name, *args, **kwargs):
        if args or kwargs:
            return iter_skill_index_files(root, name, *args, **kwargs)
        key = (str(root), name)
        if key not in listings:
            listings[key] = tuple(iter_skill_index_files(root, name))
        return iter(listings[key])

    read_skill_text = skills_tool_plugin._read_skill_text
    texts = {}

    def cached_read_skill_text(*args, **kwargs):
        try:
            key = (args, tuple(sorted(kwargs.items())))
            hash(key)
        except TypeError:
            return read_skill_text(*args, **kwargs)
        if key not in texts:
            texts[key] = read_skill_text(*args, **kwargs)
        return texts[key]

    rglob = pathlib.Path.rglob
    markdown = {}

    def cached_rglob(self, pattern, *args, **kwargs):
        if args or kwargs or not isinstance(pattern, str) or not _PLAIN_MARKDOWN_NAME.fullmatch(pattern):
            return rglob(self, pattern, *args, **kwargs)
        root = str(self)
        if root not in markdown:
            markdown[root] = tuple(rglob(self, "*.md"))
        return iter([path for path in markdown[root] if path.name == pattern])

    skill_utils.parse_frontmatter = cached_parse_frontmatter
    skill_utils.iter_skill_index_files = cached_iter_skill_index_files
    skills_tool_plugin._read_skill_text = cached_read_skill_text
    pathlib.Path.rglob = cached_rglob


def _contains(directory, path):
    folder = pathlib.Path(directory)
    if path.is_relative_to(folder):
        return True
    try:
        return path.resolve().is_relative_to(folder.resolve())
    except OSError:
        return False


def _same_dir(a, b):
    if a is None or b is None:
        return False
    return pathlib.Path(a) == pathlib.Path(b)


def classify(skills_tool, name, raw_category, category, index, dirs):
    """(source, precedence, availability) of one listed skill."""
    project_dirs, all_dirs, active = dirs
    if category == "plugin" or ":" in name:
        return "plugin", 2, "available"
    if name not in index:
        return "unknown", 3, "unavailable"
    error, _skill_dir, skill_md = skills_tool._locate_skill(name, raw_category, project_dirs, all_dirs)
    if error:
        return "unknown", 3, "ambiguous" if "Ambiguous" in str(error) else "unavailable"
    if not skill_md:
        return "unknown", 3, "unavailable"
    located = pathlib.Path(skill_md)
    owner = next((d for d in all_dirs if _contains(d, located)), None)
    if owner is None:
        return "unknown", 3, "available"
    if any(_same_dir(owner, d) for d in project_dirs):
        return "project", 0, "available"
    if _same_dir(owner, active):
        label = skills_tool.provenance(name)
        return ("local" if label == "agent" else str(label)), 1, "available"
    return "external", 2, "available"


def main():
    install_run_caches()
    from tools import skills_tool

    profile = os.environ["TVO_BROKER_PROFILE"]
    listed = json.loads(skills_tool.skills_list())
    if not isinstance(listed, dict) or not listed.get("success"):
        raise RuntimeError("native skills_list failed")
    dirs = skills_tool._skill_search_dirs()
    index = set()
    for item in skills_tool._find_all_skills():
        index.add(item.get("name") if isinstance(item, dict) else item)
    out = []
    for entry in listed.get("skills") or []:
        name = entry.get("name") or ""
        raw_category = entry.get("category")
        category = raw_category or "uncategorized"
        source, precedence, availability = classify(skills_tool, name, raw_category, category, index, dirs)
        out.append({"name": name, "description": entry.get("description") or "", "category": category,
                    "source": source, "profile": profile, "precedence": precedence,
                    "availability": availability})
    sys.stdout.write(json.dumps(out, separators=(",", ":"), ensure_ascii=True) + "\n")
    sys.stdout.flush()


main()
