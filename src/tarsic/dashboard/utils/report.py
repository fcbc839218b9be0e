"""The HTML report of registered test results.

The module lives in ``tarsic.testsuite.utils.report``, beside the suite that writes
the report. This path names the same module object, so code that imports (or
patches) it here reaches the one the suite uses.
"""

import sys

from tarsic.testsuite.utils import report as _module
from tarsic.testsuite.utils.report import *  # noqa: F401,F403  (the names, for readers and type checkers)

sys.modules[__name__] = _module
