"""The skills hub scripts (src/embedded/skills_hub_search.py, skills_hub_browse.py), run in this
process against the stand-in's tools.skills_hub module.

Run by CTest (skills_hub_scripts_py) with the system interpreter. Hubs other than the default
are built by a module rule on create_source_router, as the route tests script them.
"""
import contextlib
import importlib.util
import io
import json
import os
import shutil
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EMBEDDED = os.path.join(ROOT, "src", "embedded")
FAKES = os.path.join(ROOT, "tests", "fakes", "tovrin")
if FAKES not in sys.path:
    sys.path.insert(0, FAKES)

from tovrin_fake import base, control, fixture  # noqa: E402

HUB = "tools.skills_hub"
ENV_NAMES = ("HOME", "TOVRIN_HOME", "TOVRIN_FAKE_INSTALL")
_home = {}


def setUpModule():
    tmp = tempfile.mkdtemp(prefix="ombrel-hub-scripts-")
    built = fixture.build(os.path.join(tmp, "home"), {"tovrin_home": True})
    _home.update(tmp=tmp, paths=built["paths"], saved={n: os.environ.get(n) for n in ENV_NAMES})
    for name in ENV_NAMES:
        os.environ[name] = built["env"][name]
    sys.path.insert(0, built["paths"]["install"])
    from tools import skills_hub  # the stand-in's stub: calls are logged and scripted
    _home["hub"] = skills_hub


def tearDownModule():
    sys.path.remove(_home["paths"]["install"])
    for name in [n for n in sys.modules if n.split(".")[0] == "tools"]:
        del sys.modules[name]
    for name, value in _home["saved"].items():
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value
    shutil.rmtree(_home["tmp"], ignore_errors=True)


def load(name):
    spec = importlib.util.spec_from_file_location(name + "_under_test", os.path.join(EMBEDDED, name + ".py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def hub_rule(variant):
    return {"id": "hub", "surface": "module", "match": {"module": HUB, "function": "create_source_router"},
            "do": {"variant": variant}}


class HubCase(unittest.TestCase):
    def setUp(self):
        self.set_rules()
        self.log_start = len(base.read_log(_home["paths"]["call_log"]))
        self.browse_script = load("skills_hub_browse")
        self.search_script = load("skills_hub_search")

    def tearDown(self):
        self.set_rules()

    def set_rules(self, *rules):
        control.write_control(_home["paths"]["control"], {"rules": list(rules)})

    def browse(self, page=1, size=20, source="all", variant=None):
        if variant is not None:
            self.set_rules(hub_rule(variant))
        return self.browse_script.browse(page, size, source, _home["hub"])

    def calls(self, function):
        return [r["details"] for r in base.read_log(_home["paths"]["call_log"])[self.log_start:]
                if r.get("surface") == "module" and r["details"].get("module") == HUB
                and r["details"].get("function") == function]


def names(reply):
    return [item["name"] for item in reply["items"]]


class Browse(HubCase):
    def test_merge_keeps_the_most_trusted_and_sorts_by_trust_then_official_then_name(self):
        reply = self.browse()
        self.assertEqual(names(reply), ["docker", "git", "pdf-tools", "kanban-helper", "release-notes", "notes",
                                        "weather"])
        git = reply["items"][1]
        self.assertEqual((git["source"], git["trust_level"]), ("official", "builtin"))
        self.assertEqual(list(reply), ["page", "size", "total", "total_pages", "items"])
        self.assertEqual(list(git), ["name", "description", "source", "identifier", "trust_level", "repo", "path",
                                     "tags", "extra"])
        self.assertIsNone(git["repo"])  # an attribute the result lacks
        self.assertEqual((reply["total"], reply["total_pages"]), (7, 1))

    def test_a_later_more_trusted_duplicate_wins_and_equal_trust_keeps_the_first(self):
        hub = {"sources": [
            {"id": "community", "trust": "community", "results": [{"name": "git", "description": "first"},
                                                                   {"name": "Zeta"}, {"name": "alpha"}]},
            {"id": "official", "trust": "builtin", "results": [{"name": "git", "description": "builtin"}]},
            {"id": "mirror", "trust": "community", "results": [{"name": "alpha", "description": "second"},
                                                               {"name": "beta", "trust_level": ["odd"]}]},
            {"id": "extra", "trust": "trusted", "results": [{"name": "Zeta", "source": "official"},
                                                            {"name": "omega"}]},
        ]}
        reply = self.browse(variant=hub)
        self.assertEqual(names(reply), ["git", "Zeta", "omega", "alpha", "beta"])
        self.assertEqual(reply["items"][0]["description"], "builtin")
        self.assertIsNone(reply["items"][3]["description"])  # the first "alpha" stayed
        self.assertEqual(reply["items"][4]["trust_level"], ["odd"])  # ranked 0, passed on as given

    def test_paging(self):
        cases = [
            # (page, size, page returned, items, first name)
            (1, 20, 1, 20, "official-00"),
            (3, 20, 3, 5, "community-15"),
            (9, 20, 3, 5, "community-15"),
            (0, 20, 1, 20, "official-00"),
            (2, 100, 1, 45, "official-00"),
        ]
        for page, size, returned, count, first in cases:
            with self.subTest(page=page, size=size):
                reply = self.browse(page, size, variant="many")
                self.assertEqual((reply["page"], reply["size"], reply["total"], reply["total_pages"]),
                                 (returned, size, 45, -(-45 // size)))
                self.assertEqual(len(reply["items"]), count)
                self.assertEqual(reply["items"][0]["name"], first)
        empty = self.browse(4, 20, variant="empty")
        self.assertEqual(empty, {"page": 1, "size": 20, "total": 0, "total_pages": 1, "items": []})

    def test_the_filter_picks_one_source_beside_the_official_one(self):
        self.assertEqual({i["source"] for i in self.browse(source="github")["items"]}, {"official", "github"})
        self.assertEqual({i["source"] for i in self.browse(source="no-such-source")["items"]}, {"official"})

    def test_per_source_limits(self):
        reply = self.browse(1, 100, variant={"sources": [
            {"id": "well-known", "trust": "trusted", "count": 40},
            {"id": "clawhub", "trust": "community", "count": 70},
            {"id": "someday", "trust": "community", "count": 70, "callable_id": True}],
            "callable_sources": True})
        self.assertEqual(reply["total"], 25 + 50 + 50)

    def test_a_failing_source_is_skipped(self):
        reply = self.browse(variant="raising")
        self.assertEqual({i["source"] for i in reply["items"]}, {"official", "github"})
        self.assertEqual(reply["total"], 4)

    def test_main_prints_one_line(self):
        self.set_rules(hub_rule("many"))
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            self.browse_script.main(["-c", "2", "20", "all"])
        lines = out.getvalue().split("\n")
        self.assertEqual(lines[1:], [""])
        self.assertEqual(json.loads(lines[0])["page"], 2)


class Search(HubCase):
    def test_the_unified_search_over_all_sources_with_twenty_results(self):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            self.search_script.main(["-c", "GIT"])
        lines = out.getvalue().split("\n")
        self.assertEqual(lines[1:], [""])
        found = json.loads(lines[0])
        self.assertEqual([(e["name"], e["source"]) for e in found], [("git", "official"), ("git", "community")])
        self.assertEqual(list(found[0]), list(self.search_script.ENTRY_KEYS))
        call = self.calls("unified_search")[-1]
        self.assertEqual((call["args"][0], call["args"][2:]), ("GIT", ["all", 20]))
        self.assertEqual(len(self.calls("create_source_router")), 1)

    def test_results_in_the_order_returned(self):
        self.set_rules(hub_rule("many"))
        found = self.search_script.search("", _home["hub"])
        self.assertEqual(len(found), 20)
        self.assertEqual([e["name"] for e in found[:2]], ["official-00", "official-01"])


if __name__ == "__main__":
    unittest.main()
