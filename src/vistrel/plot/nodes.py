"""Option nodes: dicts whose keys read and write as attributes, and the
conversion of a chart tree into plain JSON data."""
import copy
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


def _plain_column(col):
    """A column as an object array of plain values (None for non-finite numbers)."""
    kind = col.dtype.kind
    out = col.astype(object)
    if kind in "fc":
        finite = np.isfinite(col)
        if not finite.all():
            out[~finite] = None
    return out


class Rows:
    """Chart data points held as columns: one array per coordinate, turned into the list
    of points [[c0, c1, ...], ...] once, when the chart is rendered. Numbers are floats
    (None where not finite) or integers; text columns are object arrays of str."""

    def __init__(self, *columns):
        self.columns = [np.asarray(c).reshape(-1) for c in columns]
        n = {len(c) for c in self.columns}
        if len(n) > 1:
            raise ValueError("every coordinate needs one entry per point")

    def __len__(self):
        return len(self.columns[0]) if self.columns else 0

    def tolist(self):
        if not self.columns or not len(self):
            return []
        if all(c.dtype.kind == "f" for c in self.columns):
            block = np.column_stack(self.columns).astype(np.float64, copy=False)
            if np.isfinite(block).all():
                return block.tolist()
            out = block.astype(object)
            out[~np.isfinite(block)] = None
            return out.tolist()
        out = np.empty((len(self), len(self.columns)), dtype=object)
        for j, c in enumerate(self.columns):
            out[:, j] = _plain_column(c) if c.dtype.kind != "O" else c
        return out.tolist()

    def __iter__(self):
        return iter(self.tolist())

    def __getitem__(self, i):
        return self.tolist()[i]

    def __eq__(self, other):
        return self.tolist() == (other.tolist() if isinstance(other, Rows) else other)

    def __repr__(self):
        return "Rows(%d points)" % len(self)


def _plain_array(arr):
    kind = arr.dtype.kind
    if kind in "iub":
        return arr.tolist()
    if kind == "f":
        if np.isfinite(arr).all():
            return arr.astype(np.float64, copy=False).tolist()
        return _plain_column(arr.reshape(-1)).reshape(arr.shape).tolist()
    if kind == "U":
        return arr.tolist()
    return [plain(v) for v in arr.tolist()]


def plain(obj):
    """A fresh copy of `obj` made of dict, list, str, int, float, bool and None only.

    NaN and infinities become None so the JSON stays standard; numpy values become
    Python values; tuples and arrays become lists.
    """
    # the exact built-in types first: charts hold thousands of them
    kind = type(obj)
    if kind is float:
        return obj if math.isfinite(obj) else None
    if kind is int or kind is str or kind is bool or obj is None:
        return obj
    if kind is list:
        return [plain(v) for v in obj]
    if obj is None or isinstance(obj, (bool, str)):
        return obj
    if isinstance(obj, dict):
        return {(k if isinstance(k, str) else str(k)): plain(v) for k, v in obj.items()}
    if isinstance(obj, (list, tuple)):
        return [plain(v) for v in obj]
    if isinstance(obj, np.ndarray):
        return _plain_array(obj)
    if isinstance(obj, Rows):
        return obj.tolist()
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


def copy_tree(obj):
    """A copy of an option tree whose dicts and lists are new; point columns (`Rows`,
    arrays) are shared, as nothing in the package changes them in place."""
    if isinstance(obj, (Rows, np.ndarray)):
        return obj
    if isinstance(obj, dict):
        out = copy.copy(obj)
        for k, v in obj.items():
            out[k] = copy_tree(v)
        return out
    if type(obj) is list:
        return [copy_tree(v) for v in obj]
    return copy.deepcopy(obj)
