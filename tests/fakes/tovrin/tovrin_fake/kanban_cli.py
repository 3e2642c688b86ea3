"""`tovrin kanban <command> ...`: the platform's kanban commands.

The call itself is logged by cli.py (argv, environment, process group); a rule of
surface "cli" (match e.g. {"command.1": "watch"}) replaces the default with its
steps: "stdout"/"stderr" output, "sleep", "grandchild", "exit" with a status.
By default every known command prints one line naming itself and its arguments
and exits 0; an unknown command exits 2.
"""
import sys

COMMANDS = {"dispatch", "swarm", "decompose", "schedule", "promote", "notify-subscribe", "notify-list",
            "notify-unsubscribe", "watch", "tail", "context", "gc", "show"}


def run(words):
    if not words or words[0] not in COMMANDS:
        sys.stderr.write("tovrin kanban: unknown command: %s\n" % " ".join(words))
        return 2
    sys.stdout.write("kanban %s: %s\n" % (words[0], " ".join(words[1:])))
    return 0
