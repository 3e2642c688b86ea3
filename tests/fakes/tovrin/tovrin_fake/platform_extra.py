"""Platform modules behind the model catalogue and the vision probe, and a loopback-only `httpx`.

Their defaults join modules.DEFAULTS (same stubs, same `module` rules, same
call log). Catalogue variants are played on
tovrin_cli.inventory.build_models_payload ({"variant": name}); match
{"profile": P} to script one profile (TOVRIN_PROFILE of the script's run):

  default            fake (authenticated), openai-codex and openrouter (not authenticated)
  empty              no provider rows
  codex              openai-codex authenticated with gpt-5.1-codex, gpt-5.1-codex-900k, gpt-retired;
                     its account catalogue is GET <TOVRIN_FAKE_CODEX_BASE_URL>/models on a
                     platform_server (script its status with `http` rules: 401 then 200, 500, ...)
  endpoint_mismatch  as codex, but every runtime route names another base_url

A raise outside the per-provider checks is a `raise` rule on build_models_payload;
empty stdout, non-JSON and a hang are `interp` rules on the script.
"""
import copy
import json
import os

CODEX = "openai-codex"
_state = {"variant": "default"}


def _codex_base():
    return os.environ.get("TOVRIN_FAKE_CODEX_BASE_URL", "http://127.0.0.1:9/codex").rstrip("/")


OPENROUTER_BASE_URL = "http://127.0.0.1:9/openrouter/api/v1"
DEFAULT_CODEX_BASE_URL = _codex_base()
MISMATCH_BASE_URL = "http://127.0.0.1:9/proxy/v1"
CODEX_LIVE_MODELS = [{"slug": "gpt-5.1-codex", "priority": 1}, {"slug": "gpt-5.1", "priority": 2}]


class ProviderConfig:
    """A PROVIDER_REGISTRY entry; read as attributes or as a mapping."""

    def __init__(self, provider_id, inference_base_url):
        self.id = provider_id
        self.inference_base_url = inference_base_url

    def __getitem__(self, key):
        return getattr(self, key)

    def get(self, key, default=None):
        return getattr(self, key, default)


PROVIDER_REGISTRY = {"fake": ProviderConfig("fake", "http://127.0.0.1:9/fake/v1"),
                     CODEX: ProviderConfig(CODEX, DEFAULT_CODEX_BASE_URL),
                     "openrouter": ProviderConfig("openrouter", OPENROUTER_BASE_URL)}

ROWS = [
    {"slug": "fake", "name": "Fake Provider", "authenticated": True, "models": ["fake-model", "fake-model-2"]},
    {"slug": CODEX, "name": "OpenAI Codex", "authenticated": False, "models": ["gpt-5.1-codex"]},
    {"slug": "openrouter", "name": "OpenRouter", "authenticated": False, "models": ["vendor/model"],
     "aliases": ["or"]},
]


def load_picker_context(*args, **kwargs):
    return {"home": os.environ.get("TOVRIN_HOME", ""), "profile": os.environ.get("TOVRIN_PROFILE")}


def build_models_payload(context=None, *args, **kwargs):
    return {"providers": copy.deepcopy(ROWS)}


def _payload_variant(name):
    _state["variant"] = name
    if name == "empty":
        return {"providers": []}
    rows = copy.deepcopy(ROWS)
    if name in ("codex", "endpoint_mismatch"):
        rows[1] = {"slug": CODEX, "name": "OpenAI Codex", "authenticated": True,
                   "models": ["gpt-5.1-codex", "gpt-5.1-codex-900k", "gpt-retired"]}
        return {"providers": rows}
    if name == "default":
        return {"providers": rows}
    raise ValueError("unknown catalogue variant %r" % name)


def resolve_runtime_provider(requested=None, target_model=None, *args, **kwargs):
    provider = requested or kwargs.get("provider") or "fake"
    if _state["variant"] == "endpoint_mismatch":
        base_url = MISMATCH_BASE_URL
    elif provider == "openrouter":
        base_url = OPENROUTER_BASE_URL
    else:
        entry = PROVIDER_REGISTRY.get(provider)
        base_url = entry.inference_base_url if entry else ""
    return {"provider": provider, "model": target_model or kwargs.get("model"), "base_url": base_url,
            "api_key": "dummy-runtime-key", "source": "fake"}


_refreshes = [0]


def resolve_codex_runtime_credentials(*args, read_only=False, force_refresh=False, **kwargs):
    if force_refresh:
        _refreshes[0] += 1
    return {"api_key": "dummy-codex-token-%d" % _refreshes[0], "base_url": DEFAULT_CODEX_BASE_URL,
            "read_only": bool(read_only)}


def codex_account_headers(token=None, *args, **kwargs):
    return {"ChatGPT-Account-Id": "dummy-account"}


class CodexCatalogError(RuntimeError):
    def __init__(self, status_code):
        super().__init__("codex catalogue answered HTTP %s" % status_code)
        self.status_code = status_code


last_status = [None]


def fetch_codex_catalog_entries(fetch, *args, base_url=None, **kwargs):
    """Calls fetch(url) once for <base_url>/models; the response needs .status_code and .json().

    Returns the entries ({"slug", "priority"}); any other status raises CodexCatalogError.
    """
    response = fetch((base_url or DEFAULT_CODEX_BASE_URL).rstrip("/") + "/models")
    last_status[0] = response.status_code
    if response.status_code != 200:
        raise CodexCatalogError(response.status_code)
    body = response.json()
    entries = body.get("models") if isinstance(body, dict) else body
    return entries if isinstance(entries, list) else []


def _ranked_slugs(entries, *args, **kwargs):
    ranked = sorted((e for e in entries or [] if isinstance(e, dict) and e.get("slug")),
                    key=lambda e: e.get("priority", 0))
    return [e["slug"] for e in ranked]


def _lookup_supports_vision(provider=None, model=None, config=None, *args, **kwargs):
    return True


# ---- httpx: the few calls the platform's scripts make, to loopback hosts only --------------------

class HTTPError(Exception):
    pass


class RequestError(HTTPError):
    pass


class ConnectError(RequestError):
    pass


class TimeoutException(RequestError):
    pass


class HTTPStatusError(HTTPError):
    def __init__(self, message, response=None, request=None):
        super().__init__(message)
        self.response = response
        self.request = request


LOOPBACK = ("127.0.0.1", "localhost", "::1")


class Response:
    def __init__(self, status_code, headers, content, url):
        self.status_code = status_code
        self.headers = headers
        self.content = content
        self.url = url

    @property
    def text(self):
        return self.content.decode("utf-8", "replace")

    def json(self):
        return json.loads(self.content)

    @property
    def is_success(self):
        return 200 <= self.status_code < 300

    def raise_for_status(self):
        if not self.is_success:
            raise HTTPStatusError("HTTP %d for %s" % (self.status_code, self.url), response=self)
        return self


def request(method, url, headers=None, timeout=None, params=None, json_body=None, content=None, **kwargs):
    import http.client
    import socket
    import urllib.parse
    if "json" in kwargs:
        json_body = kwargs.pop("json")
    parts = urllib.parse.urlsplit(url)
    if parts.scheme != "http" or parts.hostname not in LOOPBACK:
        raise ConnectError("the stand-in's httpx reaches loopback http only, not %s" % url)
    target = parts.path or "/"
    query = parts.query
    if params:
        query = (query + "&" if query else "") + urllib.parse.urlencode(params)
    if query:
        target += "?" + query
    body = content
    headers = dict(headers or {})
    if json_body is not None:
        body = json.dumps(json_body).encode()
        headers.setdefault("Content-Type", "application/json")
    seconds = timeout if isinstance(timeout, (int, float)) else 30
    conn = http.client.HTTPConnection(parts.hostname, parts.port or 80, timeout=seconds)
    try:
        conn.request(method, target, body=body, headers=headers)
        reply = conn.getresponse()
        data = reply.read()
        return Response(reply.status, dict(reply.getheaders()), data, url)
    except socket.timeout as e:
        raise TimeoutException(str(e))
    except OSError as e:
        raise ConnectError(str(e))
    finally:
        conn.close()


def get(url, *args, **kwargs):
    return request("GET", url, *args, **kwargs)


def post(url, *args, **kwargs):
    return request("POST", url, *args, **kwargs)


class Client:
    def __init__(self, *args, timeout=None, headers=None, **kwargs):
        self.timeout = timeout
        self.headers = dict(headers or {})

    def request(self, method, url, headers=None, **kwargs):
        kwargs.setdefault("timeout", self.timeout)
        return request(method, url, headers=dict(self.headers, **(headers or {})), **kwargs)

    def get(self, url, **kwargs):
        return self.request("GET", url, **kwargs)

    def post(self, url, **kwargs):
        return self.request("POST", url, **kwargs)

    def close(self):
        pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


_httpx = {"HTTPError": HTTPError, "RequestError": RequestError, "ConnectError": ConnectError,
          "TimeoutException": TimeoutException, "HTTPStatusError": HTTPStatusError, "Response": Response,
          "Client": Client, "request": request, "get": get, "post": post}

DEFAULTS = {
    "tovrin_cli.inventory": {"build_models_payload": build_models_payload, "load_picker_context": load_picker_context},
    "tovrin_cli.runtime_provider": {"resolve_runtime_provider": resolve_runtime_provider,
                                    "PROVIDER_REGISTRY": PROVIDER_REGISTRY},
    "tovrin_cli.auth": {"resolve_codex_runtime_credentials": resolve_codex_runtime_credentials},
    "tovrin_cli.auth_constants": {"DEFAULT_CODEX_BASE_URL": DEFAULT_CODEX_BASE_URL},
    "tovrin_cli.codex_models": {"_ranked_slugs": _ranked_slugs},
    "agent": {},
    "agent.codex_headers": {"codex_account_headers": codex_account_headers},
    "agent.model_metadata": {"fetch_codex_catalog_entries": fetch_codex_catalog_entries,
                             "CodexCatalogError": CodexCatalogError},
    "agent.image_routing": {"_lookup_supports_vision": _lookup_supports_vision},
    "tovrin_constants": {"OPENROUTER_BASE_URL": OPENROUTER_BASE_URL},
    "httpx": _httpx,
}

VARIANTS = {("tovrin_cli.inventory", "build_models_payload"): _payload_variant}

CODEX_ROUTE = "/codex/models"


def codex_models_body():
    return {"models": copy.deepcopy(CODEX_LIVE_MODELS)}

