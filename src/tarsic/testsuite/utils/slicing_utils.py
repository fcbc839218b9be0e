"""Bin tables for the segment tests, and per-segment means of row values.

The module lives in ``tarsic.utils.slicing_utils``, below the data steps and the
tests that both cut with it. This path names the same module object, so code that
imports (or patches) it here reaches the one the package uses.
"""

import sys

from tarsic.utils import slicing_utils as _module
from tarsic.utils.slicing_utils import *  # noqa: F401,F403  (the names, for readers and type checkers)

sys.modules[__name__] = _module
