"""The notebook dashboard."""
# loaded with any part of the dashboard, the report page hands itself to the test suite
from tarsic.dashboard import report_layout as _report_layout  # noqa: F401
