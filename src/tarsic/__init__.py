"""tarsic: develop and validate supervised models on tabular data."""

import importlib as _importlib

from tarsic import _toolkit

__version__ = "0.1.0"
__all__ = ["DataSet", "TestSuite", "__version__"]


def _provider(module, name):
    """A callable loading `name` from `module` when first asked, None where the module is
    not installed (a module it needs that is missing still raises)."""

    def provide():
        try:
            found = _importlib.import_module(module)
        except ModuleNotFoundError as e:
            if e.name and (module == e.name or module.startswith(e.name + ".")):
                return None
            raise
        return getattr(found, name)

    return provide


# Pieces of the upper floors that lower ones use at call time, loaded on first need: the
# suite's and the dashboard's modules load the tracking library, which takes seconds.
for _piece, _module, _name in [
    ("report page", "tarsic.dashboard.report_layout", "ReportLayout"),
    ("fanova interpreter", "tarsic.testsuite.interpret.fanova.base", "InterpretFANOVA"),
    ("tree ensemble interpreter", "tarsic.testsuite.interpret.fanova.tree_ensemble", "InterpretEnsembleTree"),
    ("linear fit interpreter", "tarsic.testsuite.interpret.linear_fit.base", "InterpretLinearFit"),
]:
    _toolkit.handed_providers[_piece] = _provider(_module, _name)
del _piece, _module, _name


def __getattr__(name):
    # TestSuite = StudioTestSuite, bound on first use, for the same reason
    if name == "TestSuite":
        from tarsic.testsuite.studio_test_suite import StudioTestSuite

        globals()["TestSuite"] = StudioTestSuite
        return StudioTestSuite
    if name == "DataSet":
        from tarsic.data.studio_data_set import StudioDataSet

        globals()["DataSet"] = StudioDataSet
        return StudioDataSet
    raise AttributeError("module 'tarsic' has no attribute %r" % name)


def __dir__():
    return sorted(set(globals()) | {"DataSet", "TestSuite"})
