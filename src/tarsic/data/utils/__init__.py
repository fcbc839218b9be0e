"""Column checks, encode-and-scale helpers and the demo tables."""
