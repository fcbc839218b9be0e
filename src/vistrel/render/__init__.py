"""Drawing chart options in notebooks and pages, image export, and click events."""
from . import assets, local_server, save, utils
from .save import vistrel_save
from .utils import vistrel_plot

__all__ = ["assets", "local_server", "save", "utils", "vistrel_plot", "vistrel_save"]
