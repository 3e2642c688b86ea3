"""Profile directories as the platform keeps them: the root is "default", others live in profiles/<name>."""
import json
import os
import re

from . import base

NAME_RULE = re.compile(r"^[a-z0-9][a-z0-9_-]{0,63}$")
INVALID_NAME = ("Profile name must be 1-64 characters of lower-case letters, digits, '-' or '_', "
                "starting with a letter or digit")


class ProfileError(Exception):
    def __init__(self, message, status):
        super().__init__(message)
        self.status = status


def root():
    return base.agent_root()


def home(name, agent_root=None):
    agent_root = agent_root or root()
    return agent_root if name == "default" else os.path.join(agent_root, "profiles", name)


def names(agent_root=None):
    agent_root = agent_root or root()
    found = ["default"]
    try:
        entries = sorted(os.listdir(os.path.join(agent_root, "profiles")))
    except OSError:
        entries = []
    for entry in entries:
        if entry.startswith(".") or entry in found:
            continue
        if os.path.isdir(os.path.join(agent_root, "profiles", entry)):
            found.append(entry)
    return found


def current_profile(explicit=None):
    """--profile, else TOVRIN_PROFILE, else a TOVRIN_HOME of the form .../profiles/<name>, else "default"."""
    if explicit:
        return explicit
    env = os.environ.get("TOVRIN_PROFILE", "").strip()
    if env:
        return env
    tovrin_home = os.environ.get("TOVRIN_HOME", "").strip().rstrip("/")
    if os.path.basename(os.path.dirname(tovrin_home)) == "profiles":
        return os.path.basename(tovrin_home)
    return "default"


def gateway_state(name, agent_root=None):
    """A profile's messaging gateway: gateway.json in its home ({"running", "pid", "state"}); stopped when absent."""
    try:
        with open(os.path.join(home(name, agent_root), "gateway.json")) as f:
            value = json.load(f)
        return value if isinstance(value, dict) else {}
    except (OSError, ValueError):
        return {}


def populate(path):
    for sub in ("sessions", "logs"):
        os.makedirs(os.path.join(path, sub), exist_ok=True)
    from . import statedb
    statedb.create(os.path.join(path, "state.db"))


def create(name, clone_from=None, agent_root=None):
    agent_root = agent_root or root()
    if not NAME_RULE.match(name or "") or name == "default":
        raise ProfileError(INVALID_NAME if name != "default" else "Profile 'default' already exists",
                           400 if name != "default" else 409)
    target = home(name, agent_root)
    if os.path.exists(target):
        raise ProfileError("Profile '%s' already exists" % name, 409)
    source = None
    if clone_from:
        source = home(clone_from, agent_root)
        if clone_from != "default" and not os.path.isdir(source):
            raise ProfileError("Source profile '%s' does not exist" % clone_from, 404)
    import shutil
    os.makedirs(target)
    if source:
        for file_name in ("config.yaml", "SOUL.md", ".env"):
            if os.path.isfile(os.path.join(source, file_name)):
                shutil.copyfile(os.path.join(source, file_name), os.path.join(target, file_name))
    populate(target)
    return target


def delete(name, agent_root=None):
    agent_root = agent_root or root()
    if name == "default":
        raise ProfileError("The default profile cannot be deleted", 400)
    target = home(name, agent_root)
    if not NAME_RULE.match(name or "") or not os.path.isdir(target):
        raise ProfileError("Profile '%s' does not exist" % name, 404)
    import shutil
    shutil.rmtree(target)
