"""Stand-in for the Tovrin agent platform, used only by Ombrel's tests.

Everything here is written from what Ombrel sends to the platform and relies
on getting back; see ../README.md for the calling forms and the control file.
"""
import os

FAKES_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SYSTEM_PYTHON = "/usr/bin/python3"
DEFAULT_LIFETIME = 120.0
