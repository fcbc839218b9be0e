"""tarsic: develop and validate supervised models on tabular data."""


def __getattr__(name):
    # TestSuite = StudioTestSuite, bound on first use: the suite's module loads the
    # tracking library, which takes seconds, and every tarsic import would pay for it.
    if name == "TestSuite":
        from tarsic.testsuite.studio_test_suite import StudioTestSuite

        globals()["TestSuite"] = StudioTestSuite
        return StudioTestSuite
    if name == "DataSet":
        from tarsic.data.studio_data_set import StudioDataSet

        globals()["DataSet"] = StudioDataSet
        return StudioDataSet
    raise AttributeError("module 'tarsic' has no attribute %r" % name)
