"""`tovrin pairing list`: the messaging gateway's paired and pending users.

The stand-in keeps no pairing store: it prints one small fixed table, so a
test can tell the listing passed through whole. Failures, hangs, floods and
token-bearing lines are `cli` rules matching `{"command_prefix": ["pairing", "list"]}`.
"""

TABLE = (
    "Platform  User          Status\n"
    "telegram  1001          approved\n"
    "discord   ops-desk      pending (code 4F7K)\n"
)


def run(out):
    out(TABLE)
    return 0
