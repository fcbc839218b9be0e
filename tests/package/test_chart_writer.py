"""The compiled writer of the charts' page text reaches every chart the package draws."""
import subprocess
import sys

SCRIPT = r"""
import sys
import numpy as np
import tarsic
import tarsic.exceptions  # a compiled module: the toolkit starts, the charting package stays unloaded
assert "vistrel" not in sys.modules, "charting package loaded at start"
from tarsic.data.feature_selection import cit_fourier  # draws charts; not the distance module
from vistrel.render import utils as ru
assert "tarsic.testsuite.utils.gap_metrics" not in sys.modules
writer = ru._json_writer
assert writer is not None and writer is tarsic._toolkit._chart_json_writer
option = {"series": [{"data": np.array([0.1, np.nan, 1e16]), "name": "a<b"}], "n": np.int64(3)}
text = ru._script_text(option)
ru.set_json_writer(None)
assert ru._script_text(option) == text
print(text)
"""


def test_charts_drawn_by_any_module_get_the_compiled_writer_without_loading_charts_at_start():
    done = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == '{"series": [{"data": [0.1, null, 1e+16], "name": "a\\u003cb"}], "n": 3}'


import json  # noqa: E402
import math  # noqa: E402

import numpy as np  # noqa: E402
import pytest  # noqa: E402

EDGE_FLOATS = [0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 2.225073858507201e-308, 1e-7, 1.5e-7,
               1e-5, 9.999999999999999e-05, 1e-4, 0.1, 0.1 + 0.2, 1.0, -3.0, 100.0, 123.456, 2.0 ** 52,
               9007199254740993.0, 1e15, 1e16, 12345678901234567.0, 1e21, 1e22, 2.0 ** 70, 1.7976931348623157e308,
               -1.7976931348623157e308, 123456789.0, 0.000123456789, 1.0 / 3.0]


@pytest.mark.parametrize("as_array", [False, True])
def test_chart_numbers_read_as_python_writes_them_and_back_to_the_bit(as_array):
    # the page text of a chart's numbers is the json module's, digit for digit, and each
    # reads back as the very float it came from
    from tarsic.testsuite.utils import gap_metrics  # noqa: F401  (hands the writer over)
    from vistrel.plot.nodes import plain
    from vistrel.render import utils as ru

    rng = np.random.default_rng(5)
    drawn = np.r_[rng.normal(size=3000) * 10.0 ** rng.integers(-30, 30, 3000),
                  rng.integers(-10 ** 15, 10 ** 15, 500).astype(float),
                  rng.random(500).view(np.uint64).astype(np.uint64).view(float)]  # any bit pattern
    values = np.r_[EDGE_FLOATS, drawn]
    values = values[np.isfinite(values)]
    shown = values if as_array else values.tolist()
    text = ru._json_writer([shown], plain)
    assert text == "[%s]" % json.dumps(values.tolist())
    read = np.array(json.loads(text)[0])
    assert read.tobytes() == values.tobytes()
    gaps = ru._json_writer([np.array([np.nan, np.inf, -np.inf, 1.5]), [math.nan, math.inf, 2.0]], plain)
    assert gaps == "[[null, null, null, 1.5], [null, null, 2.0]]"
