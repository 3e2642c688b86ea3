"""The fake `tovrin` executable: `tovrin [--profile P] <command> ...`.

Started by <install>/bin/tovrin, a sh file that names its install.
"""
import os
import sys

from . import base, control, plays

USAGE = "usage: tovrin [--profile NAME] {profile,gateway,serve} ...\n"


def parse(args):
    profile = None
    i = 0
    while i < len(args) and args[i].startswith("-"):
        arg = args[i]
        if arg in ("--profile", "-p") and i + 1 < len(args):
            profile = args[i + 1]
            i += 2
            continue
        if arg.startswith("--profile="):
            profile = arg.split("=", 1)[1]
        i += 1
    return profile, args[i:]


def main(install, argv0):
    fds = base.describe_fds()
    stdin = base.describe_stdin()
    base.set_install(install)
    ctl = control.Control()
    base.arm_lifetime(ctl.lifetime())
    args = sys.argv[1:]
    from . import chat
    if chat.is_chat(args) and "--tui" in chat.parse_globals(args)[1]:
        from . import tui_child
        tui_child.main(ctl, args, argv0, fds)  # does not return
    if chat.is_chat(args):
        chat.main(ctl, args, argv0, fds, stdin)  # does not return
    profile, words = parse(args)
    ctx = {"argv": args, "command": words, "profile": profile}
    rule = ctl.take("cli", ctx)
    record = {"kind": "call", "surface": "cli"}
    record.update(base.process_facts([argv0] + args, fds))
    record.update({"stdin": stdin, "rule": rule.get("id") if rule else None,
                   "details": {"profile": profile, "command": words[:2]}})
    base.log(record)
    code = 0
    try:
        rest = plays.run(rule.get("do")) if rule else {}
        if words[:1] == ["serve"]:
            from . import platform_server
            code = platform_server.serve_command(words[1:], rest, rule)
        elif rule is None or rest.get("default"):
            code = dispatch(profile, words)
    except plays.Exit as e:
        code = e.code
    sys.stdout.flush()
    sys.stderr.flush()
    base.log({"kind": "exiting", "surface": "cli", "code": code, "rule": rule.get("id") if rule else None})
    os._exit(code)


def dispatch(profile, words):
    from . import profiles
    out = sys.stdout.write
    err = sys.stderr.write
    if words[:2] == ["profile", "list"]:
        current = profiles.current_profile(profile)
        out("Profile              Gateway\n")
        for name in profiles.names():
            mark = "\u25c6" if name == current else " "
            running = profiles.gateway_state(name).get("running")
            out("%s %-20s %s\n" % (mark, name, "running" if running else "stopped"))
        return 0
    if words[:2] == ["profile", "create"] and len(words) >= 3:
        rest = words[3:]
        clone = None
        if "--clone-from" in rest:
            at = rest.index("--clone-from")
            if at + 1 >= len(rest):
                err("tovrin profile create: --clone-from needs a profile\n")
                return 2
            clone = rest[at + 1]
        try:
            profiles.create(words[2], clone)
        except profiles.ProfileError as e:
            err("Error: %s\n" % e)
            return 1
        out("Created profile %s\n" % words[2])
        return 0
    if words[:2] == ["profile", "delete"] and len(words) >= 3:
        if "--yes" not in words[3:]:
            err("Error: deleting profile %s needs --yes\n" % words[2])
            return 1
        try:
            profiles.delete(words[2])
        except profiles.ProfileError as e:
            err("Error: %s\n" % e)
            return 1
        out("Deleted profile %s\n" % words[2])
        return 0
    if words[:1] == ["kanban"]:
        from . import kanban_cli
        return kanban_cli.run(words[1:])
    if words[:2] == ["gateway", "list"]:
        current = profiles.current_profile(profile)
        out("Messaging gateways:\n")
        for name in profiles.names():
            state = profiles.gateway_state(name)
            label = name + (" (current)" if name == current else "")
            if state.get("running"):
                detail = "PID %s" % state["pid"] if state.get("pid") is not None else "running"
                out("  \u2713 %s \u2014 %s\n" % (label, detail))
            else:
                out("  \u2717 %s \u2014 %s\n" % (label, state.get("state") or "stopped"))
        return 0
    if words[:2] == ["pairing", "list"]:
        from . import pairing_list
        return pairing_list.run(out)
    if words[:2] == ["gateway", "status"]:
        name = profiles.current_profile(profile)
        state = profiles.gateway_state(name)
        if state.get("running"):
            out("Gateway for %s: running (PID %s)\n" % (name, state.get("pid", "?")))
        else:
            out("Gateway for %s: %s\n" % (name, state.get("state") or "stopped"))
        return 0
    from . import gateway_cli
    code = gateway_cli.dispatch(profile, words, out, err)
    if code is not None:
        return code
    from . import admin_cli
    code = admin_cli.dispatch(profile, words, out, err)
    if code is not None:
        return code
    err("tovrin: unknown command: %s\n" % " ".join(words) if words else USAGE)
    return 2
