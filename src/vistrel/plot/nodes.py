"""Option nodes: dicts whose keys read and write as attributes, and the
conversion of a chart tree into plain JSON data."""
import math
import numbers

import numpy as np


class Node(dict):
    """A dict whose keys are also attributes (`axis.show = False` is `axis["show"] = False`)."""

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None

    def __setattr__(self, name, value):
        self[name] = value

    def __delattr__(self, name):
        try:
            del self[name]
        except KeyError:
            raise AttributeError(name) from None


def plain(obj):
    """A fresh copy of `obj` made of dict, list, str, int, float, bool and None only.

    NaN and infinities become None so the JSON stays standard; numpy values become
    Python values; tuples and arrays become lists.
    """
    if obj is None or isinstance(obj, (bool, str)):
        return obj
    if isinstance(obj, dict):
        return {(k if isinstance(k, str) else str(k)): plain(v) for k, v in obj.items()}
    if isinstance(obj, (list, tuple)):
        return [plain(v) for v in obj]
    if isinstance(obj, np.ndarray):
        return [plain(v) for v in obj.tolist()]
    if isinstance(obj, np.bool_):
        return bool(obj)
    if isinstance(obj, numbers.Integral):
        return int(obj)
    if isinstance(obj, numbers.Real):
        v = float(obj)
        return v if math.isfinite(v) else None
    if isinstance(obj, np.generic):
        return plain(obj.item())
    return str(obj)
