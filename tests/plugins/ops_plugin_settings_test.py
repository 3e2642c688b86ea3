"""The ops bridge's plugin settings operations (src/embedded/ops_bridge.py), each run as the service
runs it: the script text through "-c", one JSON request on standard input, one answer line out,
against the stand-in's platform modules (scripted through its control file) and plugin folders
written here.

Run by CTest (ops_plugin_settings_py) with the system interpreter.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "src", "embedded", "ops_bridge.py")
FAKES = os.path.join(ROOT, "tests", "fakes", "tovrin")
if FAKES not in sys.path:
    sys.path.insert(0, FAKES)

from tovrin_fake import control, fixture  # noqa: E402

PLUGINS = "tovrin_cli.plugins_cmd"
STATE = "tovrin_cli.plugins_state"
CONFIG = "tovrin_cli.config"

WEATHER = """name: weather
config_schema:
  endpoint: {type: str, label: Endpoint, default: 'http://x'}
  retries: {type: integer, title: Retries, required: yes}
  mode: {type: STRING, choices: [fast, 2]}
  level: {type: str, enum: [1, 2]}
  token: {type: str, secret: true, env: ' WEATHER_TOKEN '}
  api.key: {secret: true}
  Model.name: {type: str}
  SETTINGS: {type: str}
  plugins.x: {type: str}
  _x: {type: str}
  a/b: {type: str}
  extra: {type: list}
  notamap: 5
"""


def import_rule(module, effect):
    return {"id": "import-" + module, "surface": "module", "match": {"module": module, "event": "import"},
            "do": effect}


def call_rule(module, function, effect):
    return {"id": "call-" + function, "surface": "module",
            "match": {"module": module, "function": function, "event": "call"}, "do": effect}


class PluginSettings(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(SCRIPT, encoding="utf-8") as f:
            cls.script = f.read()
        cls.tmp = tempfile.mkdtemp(prefix="ombrel-plugin-settings-")
        built = fixture.build(os.path.join(cls.tmp, "home"), {"tovrin_home": True})
        cls.paths = built["paths"]
        cls.env = dict(built["env"], PYTHONPATH=cls.paths["install"], PYTHONDONTWRITEBYTECODE="1")
        cls.agent = cls.paths["tovrin_home"]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.rules()
        for name in ("plugins", "outside", "profiles"):
            shutil.rmtree(os.path.join(self.agent, name), ignore_errors=True)
        for name in ("config.yaml", ".env"):
            if os.path.exists(os.path.join(self.agent, name)):
                os.unlink(os.path.join(self.agent, name))
        self.write("plugins/weather/plugin.yaml", WEATHER)
        self.write("plugins/my-plugin/plugin.yml", "config_schema:\n  api.key: {secret: true}\n")
        self.write("plugins/group/jsonplug/plugin.json", json.dumps(
            {"name": "jsonplug", "config_schema": {"flag": {"type": "bool", "default": False}}}))

    def write(self, relative, text):
        path = os.path.join(self.agent, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def rules(self, *rules):
        control.write_control(self.paths["control"], {"rules": list(rules)})

    def run_bridge(self, request):
        done = subprocess.run([sys.executable, "-c", self.script], input=json.dumps(request).encode(),
                              capture_output=True, env=self.env, cwd=self.tmp, timeout=60)
        return done.stdout.decode()

    def answer(self, request):
        out = self.run_bridge(request)
        self.assertTrue(out.endswith("\n"), out)
        return json.loads(out)

    def fields(self, plugin_id):
        answer = self.answer({"op": "plugin_settings.list", "plugin_ids": [plugin_id]})
        self.assertTrue(answer["ok"], answer)
        return answer["value"]["plugins"][plugin_id]

    def save(self, key, value, plugin_id="weather"):
        return self.answer({"op": "plugin_settings.save", "plugin_id": plugin_id, "key": key, "value": value})

    def config(self):
        with open(os.path.join(self.agent, "config.yaml"), encoding="utf-8") as f:
            import yaml
            return yaml.safe_load(f)

    def test_list_kinds_and_skipped_keys(self):
        self.write("config.yaml", "plugins:\n  entries:\n    weather:\n      settings:\n        retries: 3\n")
        for scan in (False, True):
            with self.subTest(scan=scan):
                self.rules(*([import_rule(PLUGINS, {"missing": True})] if scan else []))
                fields = self.fields("weather")
                by_key = {f["key"]: f for f in fields}
                self.assertEqual([f["key"] for f in fields], ["endpoint", "retries", "mode", "level", "token",
                                                              "api.key", "extra"])
                self.assertEqual(by_key["endpoint"], {"key": "endpoint", "type": "string", "label": "Endpoint",
                                                      "description": "", "required": False,
                                                      "default": "http://x", "value": "http://x"})
                self.assertEqual((by_key["retries"]["type"], by_key["retries"]["label"],
                                  by_key["retries"]["required"], by_key["retries"]["value"]), ("number", "Retries",
                                                                                               True, 3))
                self.assertEqual((by_key["mode"]["type"], by_key["mode"]["choices"]), ("enum", ["fast", "2"]))
                self.assertIsNone(by_key["mode"]["value"])
                self.assertEqual((by_key["level"]["type"], by_key["level"]["choices"]), ("enum", ["1", "2"]))
                self.assertEqual(by_key["token"], {"key": "token", "type": "secret", "label": "token",
                                                   "description": "", "required": False, "env": "WEATHER_TOKEN",
                                                   "has_value": False})
                self.assertEqual(by_key["api.key"]["env"], "WEATHER_API_KEY")
                self.assertEqual(by_key["extra"]["type"], "json")

    def test_list_shapes(self):
        answer = self.answer({"op": "plugin_settings.list",
                              "plugin_ids": ["jsonplug", "group/jsonplug", "missing", "jsonplug", 7]})
        self.assertTrue(answer["ok"], answer)
        plugins = answer["value"]["plugins"]
        self.assertEqual(sorted(plugins), ["7", "group/jsonplug", "jsonplug", "missing"])
        self.assertEqual(plugins["jsonplug"], plugins["group/jsonplug"])
        self.assertEqual(plugins["jsonplug"][0]["type"], "boolean")
        self.assertEqual(plugins["missing"], [])
        self.assertEqual(self.answer({"op": "plugin_settings.list"}),
                         {"ok": False, "error": "plugin_ids must be a list", "code": "bad_request"})

    def test_secret_variable_has_value(self):
        # An empty value is a value: the platform knows the variable.
        self.write(".env", "OTHER=1\nMY_PLUGIN_API_KEY=\n")
        cases = [("platform", [], True),
                 ("platform says none", [call_rule(CONFIG, "get_env_value", {"return": None})], False),
                 ("platform raises", [call_rule(CONFIG, "get_env_value", {"raise": {"type": "OSError"}})], False),
                 ("module missing, .env read", [import_rule(CONFIG, {"missing": True})], True)]
        for name, rules, expected in cases:
            with self.subTest(name):
                self.rules(*rules)
                [field] = self.fields("my-plugin")
                self.assertEqual((field["env"], field["has_value"]), ("MY_PLUGIN_API_KEY", expected))
        os.unlink(os.path.join(self.agent, ".env"))
        self.rules(import_rule(CONFIG, {"missing": True}))
        self.assertFalse(self.fields("my-plugin")[0]["has_value"])

    def test_save_refusals(self):
        quoted = 'key must be a plugin-relative setting key such as "endpoint" or "retry.policy"'
        cases = [
            ({"plugin_id": 5, "key": "endpoint", "value": "x"}, "plugin_id must be safe text"),
            ({"plugin_id": "   ", "key": "endpoint", "value": "x"}, "plugin_id must be safe text"),
            ({"plugin_id": "w" * 121, "key": "endpoint", "value": "x"}, "plugin_id must be safe text"),
            ({"key": "Model.name", "value": "x"}, quoted),
            ({"key": "SETTINGS", "value": "x"}, quoted),
            ({"key": "security", "value": "x"}, quoted),
            ({"key": "_x", "value": "x"}, quoted),
            ({"key": "a/b", "value": "x"}, quoted),
            ({"key": "", "value": "x"}, quoted),
            ({"key": "a..b", "value": "x"}, quoted),
            ({"key": "undeclared", "value": "x"}, "'undeclared' is not declared in the plugin config_schema"),
            ({"key": "token", "value": "x"}, "'token' is a secret; it is stored in .env, not config.yaml"),
            ({"key": "retries", "value": True}, "'retries' should be number (got bool)"),
            ({"key": "endpoint", "value": 3}, "'endpoint' should be string (got int)"),
            ({"key": "endpoint", "value": None}, "'endpoint' should be string (got NoneType)"),
            ({"key": "mode", "value": 2}, "'mode' should be enum (got int)"),
            ({"key": "mode", "value": "medium"}, "'mode' must be one of the declared choices"),
            ({"key": "extra", "value": "x"}, "'extra' should be json (got str)"),
        ]
        for request, message in cases:
            with self.subTest(request=request):
                request = dict({"op": "plugin_settings.save", "plugin_id": " weather "}, **request)
                self.assertEqual(self.answer(request), {"ok": False, "error": message, "code": "bad_request"})

    def test_save_through_the_platform_writer(self):
        self.assertEqual(self.save("mode", "2", plugin_id=" weather "),
                         {"ok": True, "value": {"plugin_id": "weather", "key": "mode", "saved": True}})
        self.assertEqual(self.save("retries", 4.5)["ok"], True)
        self.assertEqual(self.save("extra", [1, {"a": None}])["ok"], True)
        settings = self.config()["plugins"]["entries"]["weather"]["settings"]
        self.assertEqual(settings, {"mode": "2", "retries": 4.5, "extra": [1, {"a": None}]})
        self.assertEqual(self.fields("weather")[2]["value"], "2")

    def test_save_failures_of_the_platform(self):
        unsupported = {"ok": False, "code": "unsupported", "error":
                       "the installed Tovrin Agent does not expose the plugin settings writer "
                       "(tovrin_cli.plugins_state.save_plugin_setting)"}
        cases = [
            ("module missing", [import_rule(STATE, {"missing": True})], unsupported),
            ("writer missing", [import_rule(STATE, {"missing_attrs": ["save_plugin_setting"]})], unsupported),
            ("refused", [call_rule(STATE, "save_plugin_setting",
                                   {"raise": {"type": "PermissionError", "message": "config.yaml is read-only"}})],
             {"ok": False, "error": "config.yaml is read-only", "code": "refused"}),
            ("rejected", [call_rule(STATE, "save_plugin_setting",
                                    {"raise": {"type": "ValueError", "message": "bad segment"}})],
             {"ok": False, "error": "bad segment", "code": "bad_request"}),
        ]
        for name, rules, expected in cases:
            with self.subTest(name):
                self.rules(*rules)
                self.assertEqual(self.save("endpoint", "http://y"), expected)
        # Any other failure ends the script without an answer line.
        self.rules(call_rule(STATE, "save_plugin_setting", {"raise": {"type": "RuntimeError", "message": "boom"}}))
        self.assertEqual(self.run_bridge({"op": "plugin_settings.save", "plugin_id": "weather", "key": "endpoint",
                                          "value": "http://y"}), "")
        self.assertFalse(os.path.exists(os.path.join(self.agent, "config.yaml")))

    def test_links_and_large_manifests_are_not_followed(self):
        schema = "config_schema:\n  secret_path: {type: str}\n"
        self.write("outside/linked/plugin.yaml", "name: linked\n" + schema)
        self.write("outside/plugin.yaml", "name: linkedfile\n" + schema)
        os.symlink(os.path.join(self.agent, "outside", "linked"), os.path.join(self.agent, "plugins", "linked"))
        os.makedirs(os.path.join(self.agent, "plugins", "linkedfile"))
        os.symlink(os.path.join(self.agent, "outside", "plugin.yaml"),
                   os.path.join(self.agent, "plugins", "linkedfile", "plugin.yaml"))
        os.makedirs(os.path.join(self.agent, "outside", "deep", "inner"))
        self.write("outside/deep/inner/plugin.yaml", "name: deep\n" + schema)
        os.symlink(os.path.join(self.agent, "outside", "deep"), os.path.join(self.agent, "plugins", "group", "deep"))
        padding = "# " + "x" * 1024 + "\n"
        self.write("plugins/big/plugin.yaml", "name: big\n" + schema + padding * 2048)
        self.write("plugins/edge/plugin.yaml", ("name: edge\n" + schema).ljust(1024 * 1024, "#"))
        # A profile that is a link to a folder of plugins.
        os.makedirs(os.path.join(self.agent, "profiles"))
        os.symlink(os.path.join(self.agent, "outside"), os.path.join(self.agent, "profiles", "linkedprofile"))
        self.write("outside/plugins/viaprofile/plugin.yaml", "name: viaprofile\n" + schema)
        self.rules(import_rule(PLUGINS, {"missing": True}))
        answer = self.answer({"op": "plugin_settings.list",
                              "plugin_ids": ["linked", "linkedfile", "inner", "deep/inner", "big", "edge",
                                             "viaprofile"]})
        self.assertTrue(answer["ok"], answer)
        plugins = answer["value"]["plugins"]
        for plugin_id in ("linked", "linkedfile", "inner", "deep/inner", "big", "viaprofile"):
            self.assertEqual(plugins[plugin_id], [], plugin_id)
        self.assertEqual([f["key"] for f in plugins["edge"]], ["secret_path"])


if __name__ == "__main__":
    unittest.main()
