"""Kernel side of the click events of drawn charts."""
from . import utils
from .utils import add_share_data, dispatch_event, get_resource

__all__ = ["utils", "add_share_data", "dispatch_event", "get_resource"]
