"""Generates the fake install at HOME/.tovrin/tovrin-agent.

Variants: "full" (default), "venv_only" (venv/bin/python only), "dot_venv_only"
(.venv/bin/python only), "no_interpreter", "markers_missing" (no
tovrin_cli/models.py, tovrin_cli/__init__.py or tools/__init__.py). "omit"
removes further relative paths afterwards.
"""
import os
import stat

from . import FAKES_DIR, SYSTEM_PYTHON, modules

VARIANTS = ("full", "venv_only", "dot_venv_only", "no_interpreter", "markers_missing")
MARKERS = ("tovrin_cli/models.py", "tovrin_cli/__init__.py", "tools/__init__.py")


def _launcher(entry, install):
    """A regular file run by the system interpreter through its first line.

    No shell in between: a shell would add PWD to the environment the caller chose.
    """
    flags = " -S" if entry == "cli" else ""
    return ("#!%s%s\n"
            "import sys\n"
            "sys.path.insert(0, %r)\n"
            "from tovrin_fake.%s import main\n"
            "main(%r, sys.argv[0])\n" % (SYSTEM_PYTHON, flags, FAKES_DIR, entry, install))


def _write(path, content, executable=False):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(content)
    if executable:
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


def stub(module_name):
    text = ("import sys as _sys\n"
            "if %r not in _sys.path: _sys.path.append(%r)\n"
            "from tovrin_fake import modules as _fake\n" % (FAKES_DIR, FAKES_DIR))
    if module_name not in modules.MAIN_MODULES:
        return text + "_fake.bind(__name__, globals(), __file__)\n"
    # Run with -m its __name__ is "__main__": it binds under its own name, then runs.
    return text + ("_fake.bind(%r, globals(), __file__)\n"
                   "if __name__ == '__main__': _sys.exit(main())\n" % module_name)


def generate(install, variant="full", omit=()):
    if variant not in VARIANTS:
        raise ValueError("unknown install variant %r" % variant)
    install = os.path.abspath(install)
    os.makedirs(os.path.join(install, ".fake"), exist_ok=True)
    _write(os.path.join(install, "bin", "tovrin"), _launcher("cli", install), executable=True)
    interpreters = {"full": ("venv", ".venv"), "venv_only": ("venv",), "dot_venv_only": (".venv",),
                    "no_interpreter": (), "markers_missing": ("venv", ".venv")}[variant]
    for folder in interpreters:
        _write(os.path.join(install, folder, "bin", "python"), _launcher("interp", install), executable=True)
    # Host tools the service runs (df) sit in their own folder after bin on PATH, so a test can drop them.
    _write(os.path.join(install, "host-bin", "df"), _launcher("hostdf", install), executable=True)
    for relative, module_name in modules.module_files().items():
        _write(os.path.join(install, relative), stub(module_name))
    removed = list(omit)
    if variant == "markers_missing":
        removed += MARKERS
    for relative in removed:
        path = os.path.join(install, relative)
        if os.path.lexists(path):
            os.unlink(path)
    control = os.path.join(install, ".fake", "control.json")
    if not os.path.exists(control):
        _write(control, '{"rules": []}\n')
    return {"install": install, "tovrin": os.path.join(install, "bin", "tovrin"),
            "python": [os.path.join(install, f, "bin", "python") for f in interpreters],
            "host_bin": os.path.join(install, "host-bin"), "control": control, "call_log": os.path.join(install, ".fake", "calls.jsonl")}
