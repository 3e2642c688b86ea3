"""The quick worker script (src/embedded/quick_worker.py): its checks, answer steps, evidence, cards and
weather lookup with scripted platform functions, and its start-up through the stand-in's interpreter.

Run by CTest (quick_worker_script_py) with the system interpreter.
"""
import copy
import importlib.util
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "src" / "embedded" / "quick_worker.py"
FAKES = ROOT / "tests" / "fakes"
sys.path.insert(0, str(FAKES / "providers"))
import weather as weather_fake  # noqa: E402


def load_script():
    spec = importlib.util.spec_from_file_location("quick_worker_under_test", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def reply(*calls, content=None):
    """A chat-completion response in dict form with the given (name, arguments) tool calls."""
    return {"choices": [{"message": {"content": content, "tool_calls": [
        {"id": "c%d" % i, "function": {"name": name, "arguments": json.dumps(args)}}
        for i, (name, args) in enumerate(calls)]}}]}


SEARCH = json.dumps({"success": True, "data": {"web": [
    {"title": "Tower facts", "url": "https://example.com/tower", "snippet": "The tower is 330 m tall."},
    {"title": "", "url": "https://other.example/x", "description": "Another page."}]}})


class Scripted:
    """The platform's model and search functions, answering from lists and recording their calls."""

    def __init__(self, q, replies, searches=(SEARCH,)):
        self.replies, self.searches, self.calls, self.extracts = list(replies), list(searches), [], []
        q.call_llm, q.web_search_tool, q.web_extract_tool = self.llm, self.search, self.extract

    def llm(self, **kwargs):
        self.calls.append(copy.deepcopy(kwargs))
        value = self.replies.pop(0)
        if isinstance(value, BaseException):
            raise value
        if callable(value):
            return value()
        return value

    def search(self, query, limit):
        return self.searches.pop(0) if self.searches else SEARCH

    def extract(self, urls, char_limit=None):
        self.extracts.append((urls, char_limit))

        async def text():
            return "x" * 7000
        return text()


def request(text="how tall is the eiffel tower", **extra):
    value = {"op": "answer", "text": text, "now": "Wednesday, December 16, 2026, 9:00 AM (UTC+01:00)"}
    value.update(extra)
    return value


class QuickPathCheck(unittest.TestCase):
    def test_cases(self):
        q = load_script()
        cases = [
            ("how tall is the eiffel tower", {}, True),
            ("can you send the report to Ann", {}, False),
            ("  please, could you book a table", {}, False),
            ("ok", {}, False),
            ("what is my balance", {}, False),
            ("what is the weather near me tomorrow", {}, True),
            ("is it raining where I am", {}, True),
            ("what did I say", {}, False),
            ("who won the game, did we", {}, False),
            ("show the kanban board", {}, False),
            ("what happens if I text her", {}, False),
            ("a" * 300, {}, True),
            ("a" * 301, {}, False),
            ("wie spät ist es", {}, False),
            ("   ", {}, False),
            ("what is this", {"image": "data:image/png;base64,AAAA"}, False),
            ("what is this", {"history": [{"role": "user", "text": "hi"}] * 12}, True),
            ("what is this", {"history": [{"role": "user", "text": "hi"}] * 13}, False),
            ("what is this", {"history": [{"role": "tool", "text": "hi"}]}, False),
            ("what is 5% of $20 (roughly)?", {}, True),
        ]
        for text, extra, expected in cases:
            with self.subTest(text=text[:40], extra=extra):
                self.assertEqual(q.quick_path_ok(dict(request(text), **extra)), expected)
        self.assertFalse(q.quick_path_ok(["not", "an", "object"]))

    def test_a_failed_check_calls_no_model(self):
        q = load_script()
        scripted = Scripted(q, [])
        self.assertEqual(q.answer(request("can you send it")), {"kind": "hand_off", "trace": ""})
        self.assertEqual(scripted.calls, [])


class AnswerSteps(unittest.TestCase):
    def run_answer(self, replies, **extra):
        q = load_script()
        scripted = Scripted(q, replies)
        return q.answer(request(**extra)), scripted, q

    def test_answer_after_a_lookup(self):
        result, scripted, _ = self.run_answer([
            reply(("web_search", {"query": "eiffel tower height"})),
            reply(("answer", {"speech": " It is 330 metres tall. ", "card": {
                "kind": "facts", "title": "Eiffel Tower",
                "sources": [{"url": "https://example.com/tower"}, {"url": "https://evil.example/"}]}})),
        ])
        self.assertEqual(result["kind"], "answer")
        self.assertEqual(result["speech"], "It is 330 metres tall.")
        self.assertEqual(result["steps"], 2)
        self.assertEqual(result["card"]["sources"], [{"title": "Tower facts", "url": "https://example.com/tower"}])
        self.assertRegex(result["trace"], r"^model \d+\.\ds web_search \d+\.\ds model \d+\.\ds$")
        self.assertEqual(scripted.calls[0]["max_tokens"], 1400)
        self.assertEqual(scripted.calls[0]["reasoning_config"], None)
        tool_message = scripted.calls[1]["messages"][-1]
        self.assertEqual(tool_message["role"], "tool")
        self.assertEqual(json.loads(tool_message["content"])["data"]["web"][1]["title"], "other.example")

    def test_step_rules(self):
        cases = [
            ("answer in the lookup's turn", [reply(("web_search", {"query": "q"}), ("answer", {"speech": "x"}))],
             {"kind": "hand_off"}),
            ("answer before any lookup", [reply(("answer", {"speech": "It is 330 m."}))], {"kind": "hand_off"}),
            ("blank speech", [reply(("web_search", {"query": "q"})), reply(("answer", {"speech": "  "}))],
             {"kind": "hand_off"}),
            ("no tool calls", [reply(content="It is tall.")], {"kind": "hand_off"}),
            ("model hands off", [reply(("hand_off", {"reason": "r" * 300}))],
             {"kind": "hand_off", "reason": "r" * 200}),
            ("ask_place alone", [reply(("web_search", {"query": "q"})), reply(("ask_place", {}))],
             {"kind": "answer", "card": None, "steps": 2,
              "speech": "Which city should I check? You can also turn on location sharing in Live voice settings."}),
            ("unknown tool", [reply(("teleport", {})), reply(("hand_off", {}))], {"kind": "hand_off", "reason": ""}),
        ]
        for name, replies, expected in cases:
            with self.subTest(name):
                result, _, _ = self.run_answer(replies)
                result.pop("trace")
                self.assertEqual(result, expected)

    def test_offers_per_step(self):
        result, scripted, _ = self.run_answer([reply(("web_search", {"query": "q"}))] * 5)
        self.assertEqual(result["kind"], "hand_off")
        offered = [[t["function"]["name"] for t in call["tools"]] for call in scripted.calls]
        self.assertEqual(len(offered), 5)
        self.assertIn("ask_place", offered[0])
        self.assertEqual(offered[4], ["answer", "hand_off"])
        located, scripted, _ = self.run_answer([reply(("hand_off", {}))],
                                               location={"lat": 48.8, "lon": 2.3, "place": "Paris", "note": "In Paris"})
        self.assertNotIn("ask_place", [t["function"]["name"] for t in scripted.calls[0]["tools"]])
        self.assertIn("In Paris", scripted.calls[0]["messages"][0]["content"])

    def test_card_ref_once_and_expiry(self):
        result, _, q = self.run_answer([reply(("web_search", {"query": "q"})),
                                        reply(("answer", {"speech": "It is tall.", "show_card": True}))])
        key = result["card_ref"]
        self.assertRegex(key, r"^[0-9a-f]{24}$")
        Scripted(q, [reply(("card", {"card": {"kind": "facts", "title": "T", "sources": [
            {"url": "https://example.com/tower", "title": "Mine"}, {"url": "https://example.com/tower"}]}}))])
        card = q.make_card_ref({"op": "card_ref", "ref": key})
        self.assertEqual(card["card"]["sources"], [{"title": "Mine", "url": "https://example.com/tower"}])
        self.assertEqual(q.make_card_ref({"op": "card_ref", "ref": key}), {"kind": "none"})

        result2, _, _ = result, None, None
        key2 = q.keep_evidence("q", "s", ["e"], {}, None)
        with mock.patch.object(q.time, "monotonic", return_value=time.monotonic() + 301):
            self.assertEqual(q.make_card_ref({"op": "card_ref", "ref": key2}), {"kind": "none"})

    def test_kept_evidence_is_bounded(self):
        q = load_script()
        keys = [q.keep_evidence("q", "s", ["e" * 10000], {}, None) for _ in range(70)]
        self.assertEqual(len(q._evidence), 64)
        self.assertNotIn(keys[0], q._evidence)
        self.assertEqual(len(q._evidence[keys[-1]]["evidence"]), 9000)


class HedgedCall(unittest.TestCase):
    def test_a_slow_first_call_gets_a_second(self):
        q = load_script()
        q.HEDGE_DELAY = 0.2
        release = __import__("threading").Event()

        def slow():
            release.wait(10)
            return "first"
        scripted = Scripted(q, [slow, "second"])
        try:
            self.assertEqual(q.hedged_call({}, [], [], time.monotonic() + 20, 10), "second")
        finally:
            release.set()
        self.assertEqual(len(scripted.calls), 2)

    def test_both_failing_raise_the_last(self):
        q = load_script()
        q.HEDGE_DELAY = 0.05

        def slow_failure():
            time.sleep(0.3)
            raise ValueError("first")
        Scripted(q, [slow_failure, RuntimeError("second")])
        with self.assertRaises((ValueError, RuntimeError)):
            q.hedged_call({}, [], [], time.monotonic() + 20, 10)

    def test_reasoning_configuration(self):
        q = load_script()
        for value, expected in [(None, None), ("", None), ("profile", None), ("none", {"enabled": False}),
                                ("high", {"enabled": True, "effort": "high"})]:
            self.assertEqual(q.reasoning_config(value), expected)


class Evidence(unittest.TestCase):
    def test_error_markers_at_any_depth(self):
        q = load_script()
        for value in [{"success": False}, {"data": {"web": [{"ok": False}]}}, {"a": [{"b": {"error": "x"}}]},
                      {"errors": ["x"]}, {"x": {"status": "FAILED"}}, {"exception": {"type": "E"}}]:
            with self.subTest(value=value):
                self.assertTrue(q.has_error_marker(value))
                self.assertEqual(q.search_evidence(json.dumps(value))[1], [])
        for value in [{"error": None}, {"error": ""}, {"errors": []}, {"status": "ok"}, {"success": True}]:
            self.assertFalse(q.has_error_marker(value), value)

    def test_rows_and_budget(self):
        q = load_script()
        rows = [{"title": "big", "url": "https://a.example/1", "snippet": "b" * 1200} for _ in range(4)]
        rows += [{"title": "bad", "url": "ftp://a.example/", "snippet": "x"},
                 {"title": "nohost", "url": "https://", "snippet": "x"},
                 {"title": "long", "url": "https://a.example/" + "x" * 2100, "snippet": "x"},
                 {"title": "blank", "url": "https://a.example/2", "snippet": " ", "body": "from body"},
                 "not a row",
                 {"title": "small", "url": "https://a.example/3", "snippet": "x"}]
        message, taken = q.search_evidence(json.dumps({"data": {"web": rows}}))
        self.assertLessEqual(len(message), 6000)
        titles = [r["title"] for r in taken]
        # The fifth big row would pass the budget; later small rows still fit.
        self.assertEqual(titles.count("big"), 4)
        self.assertEqual(titles[4:], ["blank", "small"])
        self.assertEqual(taken[4]["description"], "from body")
        self.assertEqual(q.search_evidence("not json"), ('{"error":"The search returned no usable evidence."}', []))

    def test_sources_check(self):
        q = load_script()
        known = {"https://a.example/%d" % i: "T%d" % i for i in range(6)}
        card = q.check_sources({"sources": [{"url": "https://evil.example/"}]}, known)
        self.assertEqual([s["url"] for s in card["sources"]], ["https://a.example/%d" % i for i in range(3)])
        card = q.check_sources({"sources": [{"url": u} for u in known] * 2}, known)
        self.assertEqual(len(card["sources"]), 4)
        self.assertEqual(q.check_sources({"sources": []}, {})["sources"], [])

    def test_read_page_only_reads_search_urls(self):
        q = load_script()
        scripted = Scripted(q, [])
        known = {"https://example.com/tower", "http://127.0.0.1/x", "http://localhost/y", "http://10.0.0.1/",
                 "http://[::1]/", "http://169.254.169.254/latest", "http://0.0.0.0/"}
        refusal = '{"error":"read_page needs an http(s) URL from the search results"}'
        for url in ["https://elsewhere.example/", "file:///etc/passwd", "", "http://127.0.0.1/x",
                    "http://localhost/y", "http://10.0.0.1/", "http://[::1]/", "http://169.254.169.254/latest",
                    "http://0.0.0.0/"]:
            with self.subTest(url=url):
                self.assertEqual(q.read_page(url, known), refusal)
        self.assertEqual(scripted.extracts, [])
        self.assertEqual(q.read_page(" https://example.com/tower ", known), "x" * 6500)
        self.assertEqual(scripted.extracts, [(["https://example.com/tower"], 6000)])


class Weather(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.control = os.path.join(self.dir.name, "control.json")
        self.log = os.path.join(self.dir.name, "calls.jsonl")
        self.set_control({"places": {"Springfield": [
            {"name": "Springfield", "admin1": "Illinois", "country": "United States", "country_code": "US",
             "latitude": 39.8, "longitude": -89.6},
            {"name": "Springfield", "admin1": "Missouri", "country": "United States", "country_code": "US",
             "latitude": 37.2, "longitude": -93.3}]}})
        self.server = weather_fake.start(self.control, self.log)
        self.q = load_script()
        self.q.GEOCODING_URL = self.server.url + "/v1/search"
        self.q.FORECAST_URL = self.server.url + "/v1/forecast"

    def tearDown(self):
        self.server.shutdown()
        self.server.server_close()
        self.dir.cleanup()

    def set_control(self, value):
        with open(self.control, "w") as f:
            json.dump(value, f)

    def calls(self):
        with open(self.log) as f:
            return [json.loads(line) for line in f]

    def test_forecast_card(self):
        summary, card = self.q.weather_lookup("Springfield, missouri", "C", None)
        search, forecast = self.calls()
        self.assertEqual(search["query"], {"name": "Springfield", "count": "10", "format": "json"})
        self.assertEqual(search["headers"]["user-agent"], "Tovrin-Ombrel-voice")
        self.assertEqual((forecast["query"]["latitude"], forecast["query"]["temperature_unit"],
                          forecast["query"]["wind_speed_unit"], forecast["query"]["forecast_days"]),
                         ("37.2", "celsius", "kmh", "5"))
        self.assertEqual(card["title"], "Springfield, Missouri")
        weather = card["weather"]
        self.assertEqual(weather["now"], {"temp": 12, "condition": "Mostly clear", "icon": "partly"})
        self.assertEqual([d["label"] for d in weather["days"]], ["Today", "Tomorrow", "Fri", "Sat", "Sun"])
        self.assertEqual([d["high"] for d in weather["days"]], [14, 16, 11, 10, 10])
        self.assertEqual(weather["days"][1]["condition"], "Rain, 80% chance of rain")
        self.assertEqual(weather["days"][0]["condition"], "Mostly clear")
        self.assertEqual((weather["high"], weather["low"], weather["unit"]), (14, 6, "C"))
        self.assertEqual(card["sources"][0]["title"], "Open-Meteo")
        self.assertNotIn("date", weather["days"][0])
        self.assertEqual(summary["days"][0]["date"], "2026-12-16")
        self.assertEqual(summary["now"]["wind"], 7.2)
        self.assertTrue(self.q.real_observation(summary))

    def test_places_and_codes(self):
        summary, card = self.q.weather_lookup("here", "F", None)
        self.assertEqual((summary, card), ({"error": "No place was named and the person's location is not shared; "
                                                     "ask where."}, None))
        self.assertEqual(self.calls() if os.path.exists(self.log) else [], [])
        summary, card = self.q.weather_lookup("Nowhere & Co", "F", None)
        self.assertEqual(summary, {"error": "No place called Nowhere & Co was found."})
        self.assertEqual(self.calls()[-1]["query"]["name"], "Nowhere & Co")
        self.set_control({"forecast": {"current": {"temperature_2m": None, "weather_code": 0, "is_day": 0},
                                       "daily": {"time": ["2026-12-16"], "weather_code": [None]}}})
        summary, card = self.q.weather_lookup(" My Location ", "X", {"lat": 1.5, "lon": 2.5, "place": None})
        self.assertEqual(card["title"], "Your location")
        self.assertEqual(card["weather"]["unit"], "F")
        self.assertEqual(card["weather"]["now"], {"temp": None, "condition": "Clear", "icon": "night"})
        self.assertEqual(card["weather"]["days"][0], {"label": "Today", "high": None, "low": None,
                                                      "condition": "Mixed", "icon": "cloud"})
        self.assertFalse(self.q.real_observation(summary))
        for code, expected in [(48, ("fog", "Fog")), (57, ("rain", "Drizzle")), (82, ("rain", "Rain")),
                               (86, ("snow", "Snow")), (99, ("storm", "Thunderstorms")), (4, ("cloud", "Mixed"))]:
            self.assertEqual(self.q.weather_code(code), expected)
        self.assertEqual([self.q.whole(v) for v in (0.5, 1.5, 2.5, -0.5, float("nan"), "3")],
                         [0, 2, 2, 0, None, None])

    def test_a_weather_answer_carries_the_forecast_card(self):
        Scripted(self.q, [reply(("weather", {"place": "Springfield"})),
                          reply(("answer", {"speech": "Mild today.", "card": {"kind": "summary", "title": "x"}}))])
        result = self.q.answer(request("what is the weather in springfield"))
        self.assertEqual(result["card"]["kind"], "weather")
        self.assertEqual(result["card"]["title"], "Springfield, Illinois")

    def test_a_failed_forecast_goes_to_the_model(self):
        self.set_control({"status": 500})
        scripted = Scripted(self.q, [reply(("weather", {"place": "Springfield"})), reply(("hand_off", {}))])
        result = self.q.answer(request("what is the weather in springfield"))
        self.assertEqual(result["kind"], "hand_off")
        self.assertEqual(json.loads(scripted.calls[1]["messages"][-1]["content"]),
                         {"error": "The forecast is unavailable (HTTPError)."})


class RequestLoop(unittest.TestCase):
    def test_replies(self):
        q = load_script()
        written = []
        q.write_reply = written.append
        q.handle('{"op": "teleport", "id": "r1"}')
        q.handle('{"op": "card", "id": 7}')  # the model is not bound: an error reply
        q.handle("not json")
        q.handle('["op"]')
        self.assertEqual(written[0]["kind"], "error")
        self.assertEqual((written[0]["error"], written[0]["id"]), ("unknown op", "r1"))
        self.assertIsInstance(written[0]["ms"], int)
        self.assertEqual(written[1]["error"], "TypeError: 'NoneType' object is not callable")
        self.assertEqual(written[1]["id"], 7)
        self.assertEqual(written[2], {"kind": "error", "error": "unknown op", "id": None, "ms": written[2]["ms"]})
        self.assertEqual(len(written), 3)


class StartUp(unittest.TestCase):
    """The script under the stand-in's interpreter: the reply channel survives the bootstrap's restart."""

    def test_reply_channel_through_a_restart(self):
        with tempfile.TemporaryDirectory() as home:
            built = subprocess.run([sys.executable, "-m", "tovrin_fake.fixture", "build", "--home", home,
                                    "--spec", json.dumps({"rules": [
                                        {"id": "boot", "surface": "module",
                                         "match": {"module": "tovrin_bootstrap", "event": "import"},
                                         "do": {"reexec": True}}]})],
                                   cwd=FAKES / "tovrin", check=True, capture_output=True, text=True)
            info = json.loads(built.stdout.strip().splitlines()[-1])
            env = dict(info["env"])
            env.pop("OM_QUICK_FD", None)
            python = os.path.join(home, ".tovrin", "tovrin-agent", "venv", "bin", "python")
            child = subprocess.Popen([python, str(SCRIPT)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, text=True)
            try:
                child.stdin.write('{"op": "sees_images", "id": "v", "provider": "fake", "model": "m"}\n')
                child.stdin.flush()
                lines = [json.loads(child.stdout.readline()) for _ in range(2)]
                child.stdin.close()
                # Its input closed, the worker ends by itself.
                self.assertEqual(child.wait(timeout=60), 0)
            finally:
                child.kill()
                child.stdout.close()
                child.stderr.close()
            self.assertEqual(lines[0], {"ready": True})
            self.assertEqual(lines[1]["kind"], "sees")
            self.assertEqual(lines[1]["sees"], True)
            calls = [json.loads(line) for line in open(info["paths"]["call_log"])]
            starts = [c for c in calls if c.get("surface") == "interp" and c.get("kind") == "call"]
            self.assertEqual(len(starts), 2)
            self.assertIn("OM_QUICK_FD", starts[1]["env"])


if __name__ == "__main__":
    unittest.main()
