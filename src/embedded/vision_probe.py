import os

from tovrin_cli.config import load_config
from agent.image_routing import _lookup_supports_vision

# Only True itself counts: another truthy answer is not a promise.
supported = _lookup_supports_vision(os.environ["OM_VISION_PROVIDER"], os.environ["OM_VISION_MODEL"], load_config())
print("yes" if supported is True else "no")
