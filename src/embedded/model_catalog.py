# The model catalogue of one profile: the platform's inventory rows, each
# provider's models kept only where they can be verified for this profile
# (the Codex account catalogue for openai-codex, the effective route for the
# others), printed as one JSON line.
import json
import os
import sys

CODEX = "openai-codex"
ENDPOINT_WARNING = ("Codex account models cannot be verified on this profile's configured endpoint. "
                    "Check model.base_url before selecting a model.")
RELOGIN_WARNING = ("Reconnect Codex: the saved ChatGPT authorization could not be renewed. "
                   "Sign in again with the built-in Tovrin Codex method.")
NO_MODELS_WARNING = ("Codex returned no verified models for this account. "
                     "Check the account or workspace access and retry.")
HTTP_WARNING = "Could not verify Codex models (HTTP {}). Check provider access or retry shortly."
ACCESS_WARNING = ("Could not refresh or verify Codex access. Check the connection and retry; "
                  "a temporary failure does not require a new sign-in.")
ROUTE_WARNING = ("Profile effective endpoint is not the provider account catalog endpoint. "
                 "An endpoint-scoped model catalog is unavailable; review the route before selecting this model.")
ROUTE_ERROR = "Could not verify the profile effective route: {}. Check provider credentials and endpoint."


def text(value):
    if value is None:
        return ""
    return str(value).strip()


def member(value, name):
    if isinstance(value, dict):
        return value.get(name)
    return getattr(value, name, None)


def unslashed(url):
    return text(url).rstrip("/")


class CodexCheckFailed(Exception):
    def __init__(self, relogin=False):
        Exception.__init__(self, "codex check failed")
        self.relogin = relogin


class CodexCheck:
    """The account check of openai-codex; `status` is that of the last fetch
    that returned (none before the first and while the retry runs)."""

    def __init__(self, models):
        self.models = models
        self.status = None

    def fetch_live(self, token):
        from agent.codex_headers import codex_account_headers
        from agent.model_metadata import fetch_codex_catalog_entries
        from tovrin_cli.codex_models import _ranked_slugs
        import httpx

        seen = []

        def fetch(url, *args, **kwargs):
            headers = {"Authorization": "Bearer " + token}
            headers.update(codex_account_headers(token) or {})
            response = httpx.get(url, headers=headers, timeout=8)
            seen.append(response.status_code)
            return response

        try:
            entries = fetch_codex_catalog_entries(fetch)
        except Exception as exc:
            if 401 in seen:
                return [], 401
            if seen:
                self.status = seen[-1]
            raise CodexCheckFailed(getattr(exc, "relogin_required", False) is True)
        names = [text(n) for n in _ranked_slugs(entries) or [] if text(n)]
        if names:
            return names, 200
        if 401 in seen:
            return names, 401
        others = [s for s in seen if s != 200]
        if others:
            return names, others[-1]
        return names, seen[-1] if seen else None

    def run(self):
        from tovrin_cli.auth import resolve_codex_runtime_credentials
        from tovrin_cli.auth_constants import DEFAULT_CODEX_BASE_URL
        from tovrin_cli.runtime_provider import resolve_runtime_provider

        if not resolve_codex_runtime_credentials(read_only=True):
            raise CodexCheckFailed()
        route = resolve_runtime_provider(CODEX, target_model=self.models[0] if self.models else None)
        if unslashed(member(route, "base_url")) != unslashed(DEFAULT_CODEX_BASE_URL):
            return [], ENDPOINT_WARNING
        token = text(member(resolve_codex_runtime_credentials(), "api_key"))
        live, self.status = self.fetch_live(token)
        if self.status == 401:
            self.status = None
            token = text(member(resolve_codex_runtime_credentials(force_refresh=True), "api_key"))
            live, self.status = self.fetch_live(token)
        if not live:
            raise CodexCheckFailed()
        kept = [m for m in self.models if m in live or (m.endswith("-900k") and m[:-len("-900k")] in live)]
        return kept, None


def check_codex(models, warning):
    check = CodexCheck(models)
    try:
        return check.run()
    except Exception as exc:
        if getattr(exc, "relogin", False) or getattr(exc, "relogin_required", False) is True or check.status == 401:
            return [], RELOGIN_WARNING
        if check.status == 200:
            return [], NO_MODELS_WARNING
        if check.status is not None:
            return [], HTTP_WARNING.format(check.status)
        return [], ACCESS_WARNING


def check_route(provider, models, warning):
    try:
        from tovrin_cli.runtime_provider import PROVIDER_REGISTRY, resolve_runtime_provider

        if provider == "openrouter":
            from tovrin_constants import OPENROUTER_BASE_URL
            canonical = unslashed(OPENROUTER_BASE_URL)
        else:
            entry = PROVIDER_REGISTRY.get(provider) if hasattr(PROVIDER_REGISTRY, "get") else None
            canonical = unslashed(member(entry, "inference_base_url")) if entry is not None else ""
        verified = []
        for model in models:
            route = resolve_runtime_provider(provider, target_model=model)
            if (canonical and text(member(route, "provider")) == provider
                    and unslashed(member(route, "base_url")) == canonical):
                verified.append(model)
        if len(verified) != len(models):
            warning = ROUTE_WARNING
        return verified, warning
    except Exception as exc:
        return [], ROUTE_ERROR.format(type(exc).__name__)


def main():
    from tovrin_cli.inventory import build_models_payload, load_picker_context

    payload = build_models_payload(load_picker_context(), include_unconfigured=True, picker_hints=True,
                                   canonical_order=True)
    route_check = os.environ.get("OM_PROFILE_ROUTE_CHECK") == "1"
    providers = []
    models_by_provider = {}
    for row in member(payload, "providers") or []:
        provider = text(member(row, "slug")) or text(member(row, "id"))
        if not provider:
            continue
        models = [text(m) for m in member(row, "models") or [] if text(m)]
        authenticated = member(row, "authenticated") is True
        warning = member(row, "warning")
        if authenticated and provider == CODEX:
            models, warning = check_codex(models, warning)
        elif authenticated and route_check:
            models, warning = check_route(provider, models, warning)
        entry = {
            "id": provider,
            "label": text(member(row, "name")) or text(member(row, "label")) or provider,
            "authenticated": authenticated,
            "configured": authenticated,
            "usable": authenticated and bool(models),
        }
        aliases = member(row, "aliases")
        if aliases:
            entry["aliases"] = aliases
        if warning:
            entry["warning"] = warning
        models_by_provider[provider] = models
        providers.append(entry)
    sys.stdout.write(json.dumps({"providers": providers, "models": models_by_provider,
                                 "source": "tovrin_cli.inventory"}) + "\n")


if __name__ == "__main__":
    try:
        main()
    except Exception as exc:
        sys.stderr.write("{}: {}\n".format(type(exc).__name__, exc))
        sys.exit(1)
