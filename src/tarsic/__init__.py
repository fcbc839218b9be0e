"""tarsic: develop and validate supervised models on tabular data."""

__version__ = "0.1.0"
__all__ = ["DataSet", "TestSuite", "__version__"]


def __getattr__(name):
    # TestSuite = StudioTestSuite, bound on first use: the suite's module loads the
    # tracking library, which takes seconds, and every tarsic import would pay for it.
    if name == "TestSuite":
        import tarsic.dashboard  # noqa: F401  (its report page, for display_test_results)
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
