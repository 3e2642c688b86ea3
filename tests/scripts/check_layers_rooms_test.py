"""scripts/check-layers on small source trees: the ranks of chat's, brokers',
mcp's, tovrin's, records', skills' and calls' rooms, the top chat service
kept out of the rooms (which take its view, chat/chat_state.hpp), chat's
rooms reached from outside through their public headers only, and the size
and shape of every folder and room."""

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
        ("calls/a.cpp", "chat/routes/steer_route.hpp", "include its public header chat/routes/routes.hpp"),
        ("api/a.cpp", "chat/service.hpp", None),
        # chat's texts below supervise, its intake below send
        ("chat/supervise/a.cpp", "chat/texts/b.hpp", None),
        ("chat/texts/a.cpp", "chat/supervise/b.hpp", "comes after it"),
        ("chat/texts/a.cpp", "chat/chat_state.hpp", None),
        ("chat/send/a.cpp", "chat/intake/b.hpp", None),
        ("chat/intake/a.cpp", "chat/send/b.hpp", "comes after it"),
        ("chat/finish/a.cpp", "chat/intake/b.hpp", "comes after it"),
        # records: work below platform below the rest
        ("records/platform/a.cpp", "records/work/b.hpp", None),
        ("records/b.cpp", "records/platform/a.hpp", None),
        ("records/work/a.cpp", "records/b.hpp", "comes after it"),
        ("records/work/a.cpp", "records/platform/b.hpp", "comes after it"),
        ("skills/b.cpp", "skills/files/a.hpp", None),
        ("skills/files/a.cpp", "skills/b.hpp", "comes after it"),
        # calls: its own folder above chat, voice below it
        ("calls/direct/a.cpp", "chat/service.hpp", None),
        ("calls/a.cpp", "voice/session/b.hpp", None),
        ("voice/a.cpp", "calls/b.hpp", "comes after it"),
        ("chat/a.cpp", "calls/tools/b.hpp", "comes after it"),
        # rooms of their folder's rank include the rest and each other
        ("fleet/peers/a.cpp", "fleet/b.hpp", None),
        ("fleet/b.cpp", "fleet/peers/a.hpp", None),
        ("core/async/a.cpp", "core/time/b.hpp", None),
        ("core/time/a.cpp", "core/async/b.hpp", None),
        ("core/time/a.cpp", "json/b.hpp", "comes after it"),
        ("http/server/a.cpp", "records/b.hpp", "comes after it"),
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
        for folder in ("chat/stray", "brokers/stray", "mcp/stray", "tovrin/stray", "json/stray", "voice/calls"):
            with self.subTest(folder=folder):
                lines = run_check({f"{folder}/a.hpp": "#pragma once\n"})
                self.assertTrue(any(line.startswith(f"src/{folder}/ is not one of") for line in lines), lines)


def flat_files(folder: str, count: int) -> dict[str, str]:
    return {f"{folder}/f{index}.hpp": "#pragma once\n" for index in range(count)}


class RoomShapes(unittest.TestCase):
    LIMIT_CASES = [
        # (folder or room, files in it flat, over the limit)
        ("kanban", 16, False),
        ("kanban", 17, True),
        ("core/async", 16, False),
        ("core/async", 17, True),
        ("chat/send", 17, True),
    ]

    def test_files_flat_in_a_folder_or_room(self):
        for folder, count, over in self.LIMIT_CASES:
            with self.subTest(folder=folder, count=count):
                lines = run_check(flat_files(folder, count))
                faults = [line for line in lines if line.startswith(f"src/{folder}/ holds")]
                self.assertEqual(faults, [f"src/{folder}/ holds {count} files flat, more than 16: cut a room of "
                                          f"it by what its files hold"] if over else [], lines)

    def test_files_in_rooms_count_apart_from_their_folder(self):
        tree = flat_files("fleet", 10) | flat_files("fleet/peers", 10) | flat_files("fleet/updates", 10)
        self.assertEqual([line for line in run_check(tree) if " holds " in line], [])

    def test_a_folder_inside_a_room_fails(self):
        lines = run_check({"core/async/deeper/a.hpp": "#pragma once\n"})
        self.assertIn("src/core/async/deeper/ is a folder inside a room: a room holds its files flat, one level "
                      "below its folder", lines)


if __name__ == "__main__":
    unittest.main()
