"""Metric signs, score functions and the predictions they score.

The module lives in ``tarsic.utils.metric_utils``, below the models and the tests
that both score with it. This path names the same module object, so code that
imports (or patches) it here reaches the one the package uses.
"""

import sys

from tarsic.utils import metric_utils as _module
from tarsic.utils.metric_utils import *  # noqa: F401,F403  (the names, for readers and type checkers)

sys.modules[__name__] = _module
