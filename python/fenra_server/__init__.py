"""The fenra node: the native extension's names at the package's top level."""

from fenra_server._native import *  # noqa: F401,F403
from fenra_server._native import __version__  # noqa: F401
