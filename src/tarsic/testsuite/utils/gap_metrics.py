"""Distances between two samples of a dataset's features, with their report.

The module lives in ``tarsic.utils.gap_metrics``, below the data's drift test and
the suite that both measure with it. This path names the same module object, so
code that imports (or patches) it here reaches the one the package uses.
"""

import sys

from tarsic.utils import gap_metrics as _module
from tarsic.utils.gap_metrics import *  # noqa: F401,F403  (the names, for readers and type checkers)

sys.modules[__name__] = _module
