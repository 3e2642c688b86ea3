"""scripts/check-layers' rules on the platform's paths and on ApiError below
the routes, over fixture trees."""

import importlib.machinery
import importlib.util
import pathlib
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


class ApiErrorsBelowRoutes(unittest.TestCase):
    def test_fixture_tree(self):
        # The list of places not yet covered is pinned here, so the test
        # does not change as folders leave the script's own list.
        with mock.patch.object(layers, "API_ERROR_NOT_YET_COVERED", ("skills", "runs/launch_records.hpp")):
            faults = layers.api_error_faults(HERE / "fixtures" / "api_errors")
        # src/http, src/api, route files (attachment_routes.hpp,
        # route_errors.hpp) and the places not yet covered pass; comments,
        # strings and longer names are no use; a bare ApiError in
        # namespace http is one.
        self.assertEqual([fault.split(": answers")[0] for fault in faults], [
            "src/kanban/attachments.hpp:5",
            "src/runs/request_actor.hpp:1",
            "src/tovrin/gateway.hpp:2",
        ])
        self.assertTrue(all("core::Error" in fault for fault in faults))


if __name__ == "__main__":
    unittest.main()
