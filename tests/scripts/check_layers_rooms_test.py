"""scripts/check-layers on small source trees: the ranks of chat's, brokers',
mcp's and tovrin's rooms, the top chat service kept out of the rooms (which
take its view, chat/chat_state.hpp), and chat's rooms
reached from outside through their public headers only."""

import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECK = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-layers"


def run_check(files: dict[str, str]) -> list[str]:
    """The check's fault lines for a tree holding `files` (path under src/ to
    text)."""
    with tempfile.TemporaryDirectory() as folder:
        root = pathlib.Path(folder) / "src"
        for relative, text in files.items():
            path = root / relative
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text, encoding="utf-8")
        done = subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True, text=True, timeout=60)
        return done.stderr.splitlines()


def include(target: str) -> str:
    return f'#pragma once\n#include "{target}"\n'


class RoomRanks(unittest.TestCase):
    # (file, what it includes, the fault expected on that file or None)
    CASES = [
        # chat's rooms in their order, lowest first
        ("chat/finish/a.cpp", "chat/supervise/b.hpp", None),
        ("chat/supervise/a.cpp", "chat/finish/b.hpp", "comes after it"),
        ("chat/recovery/a.cpp", "chat/drive/b.hpp", "comes after it"),
        ("chat/drive/a.cpp", "chat/routes/b.hpp", None),
        # the shared settings and the view of the service below the rooms,
        # the service above them
        ("chat/supervise/a.cpp", "chat/chat_config.hpp", None),
        ("chat/supervise/a.cpp", "chat/chat_state.hpp", None),
        ("chat/chat_state.hpp", "chat/chat_config.hpp", None),
        ("chat/chat_config.hpp", "chat/chat_state.hpp", "comes after it"),
        ("chat/chat_state.hpp", "chat/supervise/b.hpp", "comes after it"),
        ("chat/send/a.cpp", "chat/service.hpp", "comes after it"),
        ("chat/recovery/launch_retry.cpp", "chat/service.hpp", "comes after it"),
        ("chat/service.cpp", "chat/drive/b.hpp", None),
        # brokers: account and owner above the rest, not into each other
        ("brokers/account/a.cpp", "brokers/b.hpp", None),
        ("brokers/b.cpp", "brokers/owner/a.hpp", "comes after it"),
        ("brokers/account/a.cpp", "brokers/owner/b.hpp", "shares its rank"),
        # mcp: oauth between the rest and the routes
        ("mcp/oauth/a.cpp", "mcp/inventory.hpp", None),
        ("mcp/inventory.cpp", "mcp/oauth/a.hpp", "comes after it"),
        ("mcp/routes.cpp", "mcp/oauth/a.hpp", None),
        ("mcp/oauth/a.cpp", "mcp/routes.hpp", "comes after it"),
        # tovrin: native, agent_service and gateways above the rest, not into
        # each other; the folder's service and the joining readers above them
        ("tovrin/native/a.cpp", "tovrin/layout.hpp", None),
        ("tovrin/layout.cpp", "tovrin/gateways/a.hpp", "comes after it"),
        ("tovrin/gateways/a.cpp", "tovrin/agent_service/b.hpp", "shares its rank"),
        ("tovrin/service.hpp", "tovrin/gateways/a.hpp", None),
        ("tovrin/final_answer.cpp", "tovrin/native/a.hpp", None),
        ("tovrin/native/a.cpp", "tovrin/service.hpp", "comes after it"),
        ("runs/a.cpp", "tovrin/service.hpp", None),
        # from outside chat, a room's public header only
        ("agents/a.cpp", "chat/send/send.hpp", None),
        ("agents/a.cpp", "chat/send/send_checks.hpp", "include its public header chat/send/send.hpp"),
        ("voice/calls/a.cpp", "chat/routes/steer_route.hpp", "include its public header chat/routes/routes.hpp"),
        ("api/a.cpp", "chat/service.hpp", None),
    ]

    def test_includes_between_rooms(self):
        for own, target, fault in self.CASES:
            with self.subTest(own=own, target=target):
                lines = [line for line in run_check({own: include(target), target: "#pragma once\n"})
                         if line.startswith(f"src/{own}:")]
                if fault is None:
                    self.assertEqual(lines, [])
                else:
                    self.assertEqual(len(lines), 1, lines)
                    self.assertIn(fault, lines[0])

    def test_a_subfolder_that_is_no_room_fails(self):
        for folder in ("chat/stray", "brokers/stray", "mcp/stray", "tovrin/stray"):
            with self.subTest(folder=folder):
                lines = run_check({f"{folder}/a.hpp": "#pragma once\n"})
                self.assertTrue(any(line.startswith(f"src/{folder}/ is not one of") for line in lines), lines)


if __name__ == "__main__":
    unittest.main()
