"""Fixture builder: a HOME with the platform's files, and the environment that points at the fake.

  python3 -m tovrin_fake.fixture build --home DIR --spec JSON|@FILE [--preset NAME]
  python3 -m tovrin_fake.fixture read-yaml FILE
  python3 -m tovrin_fake.fixture read-db FILE
  python3 -m tovrin_fake.fixture state-db-dump FILE
`build` prints {"paths": {...}, "env": {...}} as one JSON line.
"""
import argparse
import base64
import copy
import json
import os
import sys

from . import base, install as install_mod, statedb, statedb_presets, transcripts

FALLBACK_EXECUTABLES = ("/usr/local/bin/tovrin", "/usr/bin/tovrin", "{home}/.local/bin/tovrin",
                        "{home}/.cargo/bin/tovrin")

PRESETS = {
    "minimal": {},
    "two_profiles": {"root": {"config": {"model": {"default": "fake-model", "provider": "fake"}},
                              "soul": "# Kivo\nThe default agent.\n"},
                     "profiles": {"alpha": {"config": {"model": {"default": "alpha-model"}}},
                                  "beta": {"profile": {"display_name": "Beta", "description": "Second"}}}},
    # The awkward directory names of the profile listing rules.
    "awkward": {"profiles": {"alpha": {}, "beta": {}, "default": {}, "Upper": {}, "with space": {},
                             "dot.name": {}, "x" * 65: {}},
                "files": {".tovrin/profiles/notes.txt": "not a profile\n"},
                "dirs": [".tovrin/profiles/.cache"]},
    # Every kind of entry the agent list meets under profiles/, with avatars
    # listed in agent_avatars.json and as files in the data folder DIR/data.
    "agents": {"profiles": {"alpha": {"soul": "# Alpha\nYou are **Alpha**, a research helper.\n",
                                      "config": {"model": {"default": "alpha-model", "provider": "alpha-provider"},
                                                 "fallback_providers": [{"provider": "backup", "model": "backup-model"}],
                                                 "toolsets": ["web", "terminal"]}},
                            "Beta": {"soul": "You are **Beta**.\n",
                                     "config": {"model": {"default": "beta-model", "provider": "beta-provider"}}},
                            "main": {}, "kivo": {}, "bare": {"state_db": False},
                            "nomodel": {"config_text": "toolsets:\n  - chat\n  - web\n"}},
               "avatars": {"alpha": "listed-alpha", "Beta": "listed-beta", "nomodel": 7},
               "files": {".tovrin/profiles/notes.txt": "not a profile\n"},
               "dirs": ["elsewhere/linked"],
               "links": {".tovrin/profiles/linked": "elsewhere/linked"},
               "dirs_b64": [base64.b64encode(b".tovrin/profiles/caf\xe9").decode("ascii")],
               "files_b64": {"data/agent-avatars/alpha.png":
                             base64.b64encode(b"\x89PNG\r\n\x1a\nalpha").decode("ascii")}},
    # The demonstration platform `make run` starts on when no platform is
    # installed: a few agents, an answer to every chat turn, a terminal, and
    # no lifetime cap, since a person tries it for as long as they like.
    "demo": {"root": {"config": {"model": {"default": "demo-model", "provider": "fake"}},
                      "soul": "# Kivo\nYou are **Kivo**, the demonstration platform's default agent.\n",
                      "profile": {"display_name": "Kivo", "description": "The default agent"}},
             "profiles": {"researcher": {"config": {"model": {"default": "demo-model", "provider": "fake"},
                                                    "toolsets": ["web", "terminal"]},
                                         "soul": "# Researcher\nYou look things up and say where you found them.\n",
                                         "profile": {"display_name": "Researcher",
                                                     "description": "Looks things up"}},
                          "writer": {"config": {"model": {"default": "demo-model", "provider": "fake"}},
                                     "soul": "# Writer\nYou draft and tidy texts.\n",
                                     "profile": {"display_name": "Writer", "description": "Drafts and tidies texts"}},
                          "ops": {"config": {"model": {"default": "demo-model", "provider": "fake"},
                                             "toolsets": ["terminal"]},
                                  "soul": "# Ops\nYou look after the machine.\n",
                                  "profile": {"display_name": "Ops", "description": "Looks after the machine"}}},
             "lifetime": "none",
             "answer": "This is Ombrel's demonstration platform: every agent gives this same answer. "
                       "Install Tovrin for real agents (see README.md)."},
}


class FixtureError(Exception):
    pass


def check_no_real_tovrin(home):
    """Refuses to build when a real `tovrin` sits where Ombrel looks before PATH."""
    for pattern in FALLBACK_EXECUTABLES:
        path = pattern.format(home=home)
        if os.path.lexists(path):
            raise FixtureError("a tovrin executable exists at %s; the tests would reach it instead of the fake" % path)


def _merge(preset, spec):
    out = copy.deepcopy(preset)
    for key, value in spec.items():
        if key == "profiles" and isinstance(value, dict):
            out.setdefault("profiles", {}).update(value)
        else:
            out[key] = value
    return out


def _write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("utf-8"))


def _yaml_text(value):
    return base.load_yaml_module().safe_dump(value, sort_keys=False, allow_unicode=True)


def write_profile(home_dir, spec):
    os.makedirs(home_dir, exist_ok=True)
    for sub in ("sessions", "logs"):
        os.makedirs(os.path.join(home_dir, sub), exist_ok=True)
    if "profile_routes" in spec:
        _write(os.path.join(home_dir, "config.yaml"), transcripts.config_with_routes(spec, _yaml_text))
    elif "config_text" in spec:
        _write(os.path.join(home_dir, "config.yaml"), spec["config_text"])
    elif "config" in spec:
        _write(os.path.join(home_dir, "config.yaml"), _yaml_text(spec["config"]))
    if "soul" in spec:
        _write(os.path.join(home_dir, "SOUL.md"), spec["soul"])
    if "profile_text" in spec:
        _write(os.path.join(home_dir, "profile.yaml"), spec["profile_text"])
    elif "profile" in spec:
        _write(os.path.join(home_dir, "profile.yaml"), _yaml_text(spec["profile"]))
    if "env_text" in spec:
        _write(os.path.join(home_dir, ".env"), spec["env_text"])
    elif "env" in spec:
        _write(os.path.join(home_dir, ".env"), "".join("%s=%s\n" % kv for kv in spec["env"].items()))
    for name, plugin in spec.get("plugins", {}).items():
        folder = os.path.join(home_dir, "plugins", name)
        os.makedirs(folder, exist_ok=True)
        if "manifest_text" in plugin:
            _write(os.path.join(folder, "plugin.yaml"), plugin["manifest_text"])
        elif "manifest" in plugin:
            _write(os.path.join(folder, "plugin.yaml"), _yaml_text(plugin["manifest"]))
        for relative, content in plugin.get("files", {}).items():
            _write(os.path.join(folder, relative), content)
    if "gateway" in spec:
        _write(os.path.join(home_dir, "gateway.json"), json.dumps(spec["gateway"]))
    if "projects" in spec:
        _write(os.path.join(home_dir, "projects.json"), json.dumps(spec["projects"]))
    db = spec.get("state_db", {})
    if db is not False:
        statedb_presets.build(os.path.join(home_dir, "state.db"), db)
    transcripts.write_transcripts(home_dir, spec.get("transcripts", ()))
    for relative, content in spec.get("files", {}).items():
        _write(os.path.join(home_dir, relative), content)


def environment(home, paths, spec):
    env = {
        "HOME": home,
        "PATH": os.path.join(paths["install"], "bin") + ":" + paths["host_bin"] + ":/usr/bin:/bin",
        "LANG": "C.UTF-8",
        "OMBREL_TOVRIN_EXECUTABLE": paths["tovrin"],
        "TOVRIN_CLI": paths["tovrin"],
        "TOVRIN_BIN": paths["tovrin"],
        "TOVRIN_DESKTOP_USER_DATA_DIR": paths["desktop"],
        "TOVRIN_FAKE_INSTALL": paths["install"],
        "no_proxy": "127.0.0.1,localhost",
        "NO_PROXY": "127.0.0.1,localhost",
    }
    if spec.get("tovrin_home"):
        env["TOVRIN_HOME"] = spec["tovrin_home"] if isinstance(spec["tovrin_home"], str) else paths["tovrin_home"]
    if spec.get("dashboard_url"):
        for name in ("TOVRIN_DASHBOARD_URL", "TOVRIN_PROFILE_API_URL", "OMBREL_TOVRIN_DASHBOARD_URL"):
            env[name] = spec["dashboard_url"]
    return env


def build(home, spec, preset=None):
    home = os.path.abspath(home)
    check_no_real_tovrin(home)
    if preset:
        if preset not in PRESETS:
            raise FixtureError("unknown preset %r" % preset)
        spec = _merge(PRESETS[preset], spec)
    root = os.path.join(home, ".tovrin")
    os.makedirs(root, exist_ok=True)
    install_spec = spec.get("install", "full")
    if isinstance(install_spec, str):
        install_spec = {"variant": install_spec}
    paths = {"home": home, "tovrin_home": root, "desktop": os.path.join(home, "desktop-app"),
             "registry": os.path.join(home, "desktop-app", "connections.json")}
    paths.update(install_mod.generate(os.path.join(root, "tovrin-agent"), install_spec.get("variant", "full"),
                                      install_spec.get("omit", ())))
    write_profile(root, spec.get("root", {}))
    paths["profiles"] = {"default": root}
    for name, profile in spec.get("profiles", {}).items():
        folder = os.path.join(root, "profiles", name)
        write_profile(folder, profile or {})
        paths["profiles"][name] = folder
    os.makedirs(paths["desktop"], exist_ok=True)
    if "registry_text" in spec:
        _write(paths["registry"], spec["registry_text"])
    elif "registry" in spec:
        _write(paths["registry"], json.dumps(spec["registry"]))
    if "avatars_text" in spec:
        _write(os.path.join(root, "agent_avatars.json"), spec["avatars_text"])
    elif "avatars" in spec:
        _write(os.path.join(root, "agent_avatars.json"), json.dumps(spec["avatars"]))
    for relative in spec.get("dirs", []):
        os.makedirs(os.path.join(home, relative), exist_ok=True)
    for relative, content in spec.get("files", {}).items():
        _write(os.path.join(home, relative), content)
    for encoded in spec.get("dirs_b64", []):
        os.makedirs(os.path.join(os.fsencode(home), base64.b64decode(encoded)), exist_ok=True)
    for relative, encoded in spec.get("files_b64", {}).items():
        _write(os.path.join(home, relative), base64.b64decode(encoded))
    for relative, target in spec.get("links", {}).items():
        path = os.path.join(home, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.symlink(target if os.path.isabs(target) else os.path.join(home, target), path)
    if "managed_runtime" in spec:
        paths.update(managed_runtime(root, paths, spec["managed_runtime"] or {}))
    if "optional_mcps" in spec:
        from . import optional_mcps
        paths.update(optional_mcps.build(paths["install"], spec["optional_mcps"] or {}))
    if "skills" in spec:
        from . import skills_tree
        paths.update(skills_tree.build(home, spec["skills"]))
    if "kanban" in spec:
        from . import kanban_store
        paths.update(kanban_store.build_fixture(root, spec["kanban"] or {}))
    if "rules" in spec or "lifetime" in spec or "answer" in spec:
        from . import control
        data = {"rules": spec.get("rules", [])}
        for key in ("lifetime", "answer"):
            if key in spec:
                data[key] = spec[key]
        control.write_control(paths["control"], data)
    return {"paths": paths, "env": environment(home, paths, spec)}


DEFAULT_GENERATION = "0123456789abcdef0123456789abcdef"


def install_key(install):
    import hashlib
    canonical = os.path.realpath(install)
    return hashlib.sha256(canonical.encode("utf-8", "surrogateescape")).hexdigest()[:16]


def managed_runtime(root, paths, spec):
    """The platform's managed runtime of the install: <root>/installs/<key>/pm-runtime with
    selected.json and generations/<name>/bin/python (the fake interpreter)."""
    runtime = os.path.join(root, "installs", install_key(paths["install"]), "pm-runtime")
    generation = spec.get("generation", DEFAULT_GENERATION)
    gen_dir = os.path.join(runtime, "generations", generation)
    python = os.path.join(gen_dir, "bin", "python")
    if spec.get("interpreter", True):
        install_mod._write(python, install_mod._launcher("interp", paths["install"]), executable=True)
    else:
        os.makedirs(gen_dir, exist_ok=True)
    selected = os.path.join(runtime, "selected.json")
    if "selected_text" in spec:
        _write(selected, spec["selected_text"])
    elif "selected" in spec:
        if spec["selected"] is not None:
            _write(selected, json.dumps(spec["selected"]))
    else:
        _write(selected, json.dumps({"generation": "generations/" + generation}))
    for relative, target in spec.get("links", {}).items():
        path = os.path.join(runtime, relative)
        if os.path.lexists(path):
            if os.path.isdir(path) and not os.path.islink(path):
                import shutil
                shutil.rmtree(path)
            else:
                os.unlink(path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if target.startswith("~/"):
            target = os.path.join(os.path.dirname(root), target[2:])
        os.symlink(target, path)
    for relative, mode in spec.get("modes", {}).items():
        os.chmod(os.path.join(runtime, relative), int(mode, 8) if isinstance(mode, str) else mode)
    for relative, uid in spec.get("owners", {}).items():
        # Needs root; a link itself is changed, not what it leads to.
        os.lchown(os.path.join(runtime, relative) if relative else runtime, int(uid), -1)
    return {"runtime": runtime, "runtime_python": python, "install_key": install_key(paths["install"])}


def _load_spec(value):
    if value is None:
        return {}
    if value.startswith("@"):
        with open(value[1:]) as f:
            return json.load(f)
    return json.loads(value)


def sqlite3_error():
    import sqlite3
    return sqlite3.Error


def main(argv=None):
    parser = argparse.ArgumentParser(prog="tovrin_fake.fixture")
    sub = parser.add_subparsers(dest="command", required=True)
    b = sub.add_parser("build")
    b.add_argument("--home", required=True)
    b.add_argument("--spec")
    b.add_argument("--preset")
    sub.add_parser("read-yaml").add_argument("file")
    sub.add_parser("read-db").add_argument("file")
    sub.add_parser("state-db-dump").add_argument("file")
    args = parser.parse_args(argv)
    try:
        if args.command == "build":
            result = build(args.home, _load_spec(args.spec), args.preset)
        elif args.command == "read-yaml":
            with open(args.file) as f:
                result = base.load_yaml_module().safe_load(f)
        elif args.command == "state-db-dump":
            result = statedb_presets.dump_typed(args.file)
        else:
            result = statedb.dump(args.file)
    except (FixtureError, OSError, ValueError, sqlite3_error()) as e:
        sys.stderr.write("fixture: %s\n" % e)
        return 1
    sys.stdout.write(json.dumps(result, default=str) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
