"""Helpers of the tests: bin tables and the segment test base."""
