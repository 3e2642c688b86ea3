"""scripts/check-layers' rules on the platform's paths, on the module list, on
ApiError below the routes, on paths joined with a literal and on the service
context (the fallbacks, clocks of one's own), over fixture trees."""

import importlib.machinery
import importlib.util
import pathlib
import shutil
import tempfile
import unittest
from unittest import mock

HERE = pathlib.Path(__file__).resolve().parent
SCRIPTS = HERE.parent.parent / "scripts"


def load_check_layers():
    loader = importlib.machinery.SourceFileLoader("check_layers", str(SCRIPTS / "check-layers"))
    spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


layers = load_check_layers()


class PlatformPaths(unittest.TestCase):
    def test_fixture_tree(self):
        faults = layers.platform_path_faults(HERE / "fixtures" / "platform_paths")
        # Only admin's literals that name or build a path: comments, the
        # preprocessor, messages, "~/" labels and masks, src/tovrin and
        # src/embedded pass.
        self.assertEqual(faults, [
            'src/admin/joins.hpp:5: builds a platform path outside src/tovrin: "/.tovrin"',
            'src/admin/joins.hpp:6: builds a platform path outside src/tovrin: "config.yaml"',
            'src/admin/joins.hpp:7: builds a platform path outside src/tovrin: "venv/bin/python"',
            'src/admin/joins.hpp:8: builds a platform path outside src/tovrin: "profiles/x/state.db"',
            'src/admin/joins.hpp:12: builds a platform path outside src/tovrin: "tovrin-agent"',
            'src/admin/joins.hpp:14: builds a platform path outside src/tovrin: "escaped\\".tovrin"',
        ])

    def test_literal_rule(self):
        cases = {
            ".tovrin": True,
            "/home/u/.tovrin/profiles/a/config.yaml": True,
            ".venv/bin/python": True,
            "state.db-wal": True,
            "Missing config.yaml; dispatch": False,
            "~/.tovrin/config.yaml": False,
            "native-tovrin": False,
            "profiles": False,
        }
        for literal, expected in cases.items():
            with self.subTest(literal=literal):
                self.assertEqual(layers.is_platform_path(literal), expected)


# A module list (written at run time: a .cpp under tests/ would be built).
MODULE_LIST_FIXTURE = {
    "api/modules.cpp": """#include "api/modules.hpp"

// A comment naming reviews::review_module( is not a call.
void build() {
  auto tasks = tasks::tasks_module(context);
  auto kanban = kanban::kanban_module(context);
  auto calls = calls::calls_module(kanban.service);
  auto reviews = reviews::reviews_module(context);
  const char* text = "cron::cron_module(";
  table.add(api::web_module(context));
}
""",
    "kanban/module.hpp": "#pragma once\n",
    "tasks/module.hpp": "#pragma once\n",
    "skills/module.hpp": "#pragma once\n",
    "calls/module.hpp": "#pragma once\n",
    "http/module.hpp": "#pragma once\n",
}


class ModuleList(unittest.TestCase):
    def test_fixture_tree(self):
        with tempfile.TemporaryDirectory() as folder:
            root = pathlib.Path(folder)
            for name, text in MODULE_LIST_FIXTURE.items():
                (root / name).parent.mkdir(parents=True, exist_ok=True)
                (root / name).write_text(text)
            faults = layers.module_list_faults(root)
        # kanban ranks below tasks; reviews has no module header; skills'
        # module is never called. Comments and strings are not calls, the
        # assembly's own module ranks last and the module type's header is no
        # module.
        self.assertEqual(faults, [
            "src/api/modules.cpp:6: kanban's module comes after tasks's, which ranks above it: list the modules "
            "in the layer order",
            "src/api/modules.cpp:8: calls reviews::reviews_module, but there is no src/reviews/module.hpp",
            "src/skills/module.hpp: its module function is not called in src/api/modules.cpp",
        ])

    def test_the_service_list_is_in_order(self):
        self.assertEqual(layers.module_list_faults(HERE.parent.parent / "src"), [])

class ServiceContext(unittest.TestCase):
    TREE = HERE / "fixtures" / "service_context"
    SESSIONS = [
        "src/sessions/listing.hpp:2: reaches a process-wide fallback instead of the service context: "
        "core::file_system()",
        "src/sessions/listing.hpp:3: reaches a process-wide fallback instead of the service context: "
        "core::blocking( [",
        "src/sessions/listing.hpp:6: reaches a process-wide fallback instead of the service context: "
        "core::write_diag_line",
        "src/sessions/listing.hpp:7: reaches a process-wide fallback instead of the service context: core::diag",
        "src/sessions/listing.hpp:8: reaches a process-wide fallback instead of the service context: .emit()",
        "src/sessions/listing.hpp:13: reaches a process-wide fallback instead of the service context: "
        "core::default_blocking_pool()",
    ]
    ALIASES = [
        "src/http/connection.hpp:1: names a clock of its own instead of the service context's: "
        "using Clock = std::chrono::steady_clock;",
        "src/http/connection.hpp:2: names a clock of its own instead of the service context's: "
        "typedef std::chrono::system_clock Wall;",
        "src/http/connection.hpp:3: names a clock of its own instead of the service context's: "
        "using Fine = high_resolution_clock;",
    ]

    # Start-up builds the context from the real ones. Written into a copy of
    # the tree: a .cpp under tests/ would be compiled into a test binary.
    STARTUP = {
        "api/run_server.cpp": "auto context = core::real_service_context(children, workers);\n"
                              "void refuse() { core::diag_fatal(\"x\"); }\n",
        "main.cpp": "int main() { ombrel::core::write_diag_line(\"x\"); }\n",
    }

    def faults(self) -> list[str]:
        with tempfile.TemporaryDirectory() as folder:
            root = pathlib.Path(folder) / "src"
            shutil.copytree(self.TREE, root)
            for relative, text in self.STARTUP.items():
                (root / relative).write_text(text, encoding="utf-8")
            return layers.context_faults(root)

    def test_fixture_tree(self):
        # src/core, start-up, the context's own uses (its pool, files and
        # output, a line emitted on it), a time point's alias, comments and
        # strings pass; every other folder and room is held to the rule.
        fallback = "reaches a process-wide fallback instead of the service context: core::write_diag_line"
        alias = "names a clock of its own instead of the service context's: using Clock = std::chrono::steady_clock;"
        self.assertEqual(self.faults(), [
            f"src/api/routes.hpp:1: {fallback}",
            f"src/calls/calls.hpp:3: {fallback}",
            f"src/chat/send/context.hpp:3: {fallback}",
        ] + self.SESSIONS + [
            f"src/calls/calls.hpp:2: {alias}",
            f"src/chat/send/context.hpp:2: {alias}",
        ] + self.ALIASES)


class ApiErrorsBelowRoutes(unittest.TestCase):
    def test_fixture_tree(self):
        faults = layers.api_error_faults(HERE / "fixtures" / "api_errors")
        # src/http, src/api and route files (attachment_routes.hpp,
        # route_errors.hpp) pass; comments, strings and longer names are no
        # use; a bare ApiError in namespace http is one.
        self.assertEqual([fault.split(": answers")[0] for fault in faults], [
            "src/kanban/attachments.hpp:5",
            "src/runs/launch_records.hpp:1",
            "src/runs/request_actor.hpp:1",
            "src/skills/service.hpp:1",
            "src/tovrin/gateway.hpp:2",
        ])
        self.assertTrue(all("core::Error" in fault for fault in faults))


def joined(line: int, literal: str) -> str:
    return (f'src/admin/joins.hpp:{line}: joins a path with "{literal}" outside src/tovrin, src/store and '
            f'src/core: take the place from the module that names it')


class LiteralJoins(unittest.TestCase):
    ROOT = HERE / "fixtures" / "literal_joins"

    def test_fixture_tree(self):
        # A literal after path `/` or `/=`, handed to a join helper, or after
        # `+` when it starts with "/" and names something or is a file name;
        # comments, separators, messages, format strings, other functions'
        # arguments, "~/" labels, numbers and the owning folders pass.
        self.assertEqual(layers.literal_join_faults(self.ROOT), [
            joined(3, "auth.json"),
            joined(4, "profiles"),
            joined(5, "cron"),
            joined(6, "/profiles/"),
            joined(6, "/.env"),
            joined(7, "jobs.json"),
            joined(8, "logs"),
            joined(11, "/api/health"),
        ])

    def test_exemption_names_file_and_literal(self):
        exempt = {("admin/joins.hpp", "/api/health"): "a URL's path", ("admin/other.hpp", "auth.json"): "elsewhere"}
        with mock.patch.dict(layers.LITERAL_JOINS_ELSEWHERE, exempt):
            faults = layers.literal_join_faults(self.ROOT)
        self.assertNotIn(joined(11, "/api/health"), faults)
        self.assertIn(joined(3, "auth.json"), faults, "an exemption holds for its own file only")

    def test_every_exemption_is_still_used(self):
        # An entry whose join has gone would let a new one of that literal in
        # unseen.
        src = SCRIPTS.parent / "src"
        for (name, literal), reason in layers.LITERAL_JOINS_ELSEWHERE.items():
            with self.subTest(file=name, literal=literal):
                self.assertTrue(reason)
                text = (src / name).read_text(encoding="utf-8")
                literals: list = []
                code = layers.blank_code(text, literals)
                self.assertTrue(any(text[a:b] == literal and layers.literal_join(code, a - 1, literal)
                                    for a, b in literals))


if __name__ == "__main__":
    unittest.main()
