# The API key of the platform's xAI sign-in, as the platform's own code
# resolves it (refreshing the sign-in when it must). One JSON object on
# standard output; a failure ends with the platform's exception, whose class
# the service names.
import json

from tovrin_cli.auth_xai import resolve_xai_oauth_runtime_credentials

credentials = resolve_xai_oauth_runtime_credentials()
key = credentials.get("api_key") if isinstance(credentials, dict) else None
print(json.dumps({"api_key": key if key else ""}))
