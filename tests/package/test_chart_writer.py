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
