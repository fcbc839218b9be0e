"""Overhead of a typed, signature-bound call against a plain Python function."""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from harness import best_of, parse, report  # noqa: E402

from tarsic import _probe  # noqa: E402

CALLS = parse(__doc__, small=20_000, full=200_000)


def plain(name, count=2, scale=1.0, pair=(1, 2), tags=None, *, flag=False):
    if type(name) is not str or type(count) is not int or type(pair) is not tuple:
        raise TypeError(name)
    return dict(sorted({"count": count, "flag": flag, "name": name, "pair": pair,
                        "scale": scale, "tags": tags}.items()))


def run(func):
    def loop():
        for i in range(CALLS):
            func("n", count=i, scale=2)
    return loop


ours, _ = best_of(run(_probe.describe))
ref, _ = best_of(run(plain))
report("typed call with recorded inputs (%d calls)" % CALLS, ours, "python function", ref)
