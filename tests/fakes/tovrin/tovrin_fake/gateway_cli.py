"""`tovrin gateway restart` and `tovrin pairing approve|revoke|clear-pending`:
the commands of the service's gateway command routes.

Every call is in the call log already (argv, environment, standard input,
process group and session); these print what the platform would and exit 0.
A `cli` rule (match `{"command_prefix": ["gateway", "restart"]}`) gives other
output, an exit status, a hang or a grandchild left in the group instead.
"""
import os

from . import base, plays, profiles


def restart(profile, out):
    """Restarts the profile's gateway: the new gateway leaves the command's
    session and process group, as a daemon does, so it outlives the command."""
    name = profiles.current_profile(profile)
    pid = plays.detach({"surface": "gateway", "profile": name})
    state_path = os.path.join(profiles.home(name), "gateway.json")
    try:
        with open(state_path, "w") as f:
            f.write('{"running": true, "pid": %d}\n' % pid)
    except OSError:
        pass
    out("Gateway for %s restarted (PID %d)\n" % (name, pid))
    return 0


def pairing(words, out, err):
    if words[:1] == ["approve"] and len(words) == 3:
        out("Approved pairing code %s on %s\n" % (words[2], words[1]))
        return 0
    if words[:1] == ["revoke"] and len(words) == 3:
        out("Revoked pairing of %s on %s\n" % (words[2], words[1]))
        return 0
    if words == ["clear-pending"]:
        out("Cleared pending pairing requests\n")
        return 0
    err("usage: tovrin pairing {approve PLATFORM CODE|revoke PLATFORM USER_ID|clear-pending}\n")
    return 2


def dispatch(profile, words, out, err):
    """The exit code, or None for a command that is not one of these."""
    if words == ["gateway", "restart"]:
        return restart(profile, out)
    if words[:1] == ["pairing"] and words[1:2] != ["list"]:
        return pairing(words[1:], out, err)
    return None
