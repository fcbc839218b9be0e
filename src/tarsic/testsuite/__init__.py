"""The test suite: the front object, the test base and the analysis engines."""
