"""Helpers shared by the chart builders and by callers that lay charts out."""
import math
import re

import numpy as np
import pandas as pd


def auto_round_num(values):
    """Number of decimals that shows the spread of `values` (NaN and inf ignored)."""
    arr = to_float(values)
    arr = arr[np.isfinite(arr)]
    if arr.size == 0 or np.all(arr == np.round(arr)):
        return 0
    span = float(arr.max() - arr.min())
    if span <= 0:
        span = float(np.abs(arr).max())
    if span <= 0:
        return 0
    return int(min(max(2 - math.floor(math.log10(span)), 0), 6))


def _pixels(value, height):
    if value is None:
        return 0.0
    if isinstance(value, str):
        text = value.strip()
        if text.endswith("%"):
            return float(text[:-1]) * height / 100.0
        if text.endswith("px"):
            text = text[:-2]
        return float(text)
    return float(value)


# room kept for the title and for the scale's own end labels, in pixels
_TITLE_ALLOWANCE = 30
_SCALE_LABELS = 40


def get_itemheight(top="10%", bottom="20%", height=400, with_title=True):
    """Height in pixels of a colour scale that fits between `top` and `bottom` of a chart
    `height` pixels tall; `top`/`bottom` are pixels or percent texts such as "15%"."""
    h = float(height)
    room = h - _pixels(top, h) - _pixels(bottom, h) - _SCALE_LABELS
    if with_title:
        room -= _TITLE_ALLOWANCE
    return max(20.0, round(room, 1))


# room for one bar's label on a category axis, in pixels (12 px text and its spacing)
BAR_ITEM_HEIGHT = 20


def bars_height(option, height):
    """The height in pixels to draw `option` at, at least `height`: a chart of horizontal bars
    grows so that every bar's label has BAR_ITEM_HEIGHT pixels (a 30-feature ranking does not
    cram 30 labels into 400 pixels)."""
    if not isinstance(option, dict) or not isinstance(height, (int, float)) or isinstance(height, bool):
        return height
    grid = option.get("grid")
    axes = option.get("yAxis")
    if not isinstance(grid, dict) or not isinstance(axes, list) or not axes or not isinstance(axes[0], dict):
        return height
    axis = axes[0]
    if axis.get("type") != "category" or not isinstance(axis.get("data"), list):
        return height
    if not any(isinstance(s, dict) and s.get("type") == "bar" for s in option.get("series") or []):
        return height
    n = len(axis["data"])
    share, fixed = 1.0, 30.0  # 30: the value axis labels below the bars
    for margin in (grid.get("top", "10%"), grid.get("bottom", "8%")):
        try:
            if isinstance(margin, str) and margin.strip().endswith("%"):
                share -= _pixels(margin, 1.0)
            else:
                fixed += _pixels(margin, 1.0)
        except ValueError:
            return height
    if not share > 0.2:
        return height
    return max(height, int(math.ceil((n * BAR_ITEM_HEIGHT + fixed) / share)))


# ---------------------------------------------------------------- array helpers
#
# Chart data are prepared over whole columns: one conversion of a column, one
# factorize of its labels; nothing here walks the points in Python.

_NARROW = {"integer": np.int64, "floating": np.float64, "boolean": np.bool_}


def to_array(values):
    """A flat numpy array of the items of a list, tuple, array or pandas column; object
    columns whose items are all integers, all floats or all booleans get that type."""
    if values is None:
        return np.empty(0, dtype=object)
    if hasattr(values, "to_numpy"):
        values = values.to_numpy()
    if isinstance(values, np.ndarray):
        arr = values.reshape(-1)
    elif isinstance(values, (list, tuple)):
        # items kept as given (no broadcasting of nested sequences)
        arr = np.fromiter(values, dtype=object, count=len(values))
    else:
        arr = np.empty(1, dtype=object)
        arr[0] = values
    if arr.dtype.kind == "O" and arr.size:
        kind = _NARROW.get(pd.api.types.infer_dtype(arr, skipna=False))
        if kind is not None:
            try:
                arr = arr.astype(kind)
            except (OverflowError, TypeError, ValueError):
                pass
    return arr


def to_list(values):
    """A flat Python list of the items of a list, tuple, array or pandas column."""
    if values is None:
        return []
    if hasattr(values, "to_numpy"):
        values = values.to_numpy()
    if isinstance(values, np.ndarray):
        return list(values.reshape(-1)) if values.ndim != 1 else list(values)
    if isinstance(values, (list, tuple)):
        return list(values)
    return [values]


def to_float(values):
    """A float array (the input itself when it already is one: never write into it);
    items that are no numbers become NaN."""
    arr = to_array(values)
    kind = arr.dtype.kind
    if kind in "biuf":
        return np.asarray(arr, dtype=np.float64)
    if kind in "OUS":
        try:
            return arr.astype(np.float64)
        except (TypeError, ValueError, OverflowError):
            pass
        try:
            return np.asarray(pd.to_numeric(arr.astype(object), errors="coerce"), dtype=np.float64)
        except (TypeError, ValueError, OverflowError):
            pass
    return np.full(arr.size, np.nan)


_NUMBER_KINDS = ("integer", "floating", "mixed-integer-float", "decimal")


def is_numeric(values):
    """True when every non-missing item reads as a number (texts and booleans are categories)."""
    arr = to_array(values)
    if arr.size == 0:
        return True
    kind = arr.dtype.kind
    if kind in "iu":
        return True
    if kind == "f":
        return bool((~np.isnan(arr)).any())
    if kind != "O" or pd.api.types.infer_dtype(arr, skipna=True) not in _NUMBER_KINDS:
        return False
    return bool((~np.isnan(to_float(arr))).any())


def text(value):
    """The label text of a category value."""
    if isinstance(value, np.generic):
        value = value.item()
    return str(value)


def _signed_zeros(arr):
    zeros = arr == 0
    return bool(zeros.any()) and 0 < int(np.signbit(arr[zeros]).sum()) < int(zeros.sum())


def _category_codes(values):
    """Codes of a pandas categorical, renumbered in first-appearance order (missing
    values read "nan"), without hashing its values."""
    cat = values if isinstance(values, pd.Categorical) else pd.Categorical(values)
    raw = np.asarray(cat.codes)
    labels = [text(v) for v in cat.categories.tolist()]
    if raw.size and bool((raw[1:] >= raw[:-1]).all()):
        # codes in blocks (pooled samples): each block's start is its first appearance
        wanted = np.arange(-1, len(labels) + 1)
        ends = np.searchsorted(raw, wanted.astype(raw.dtype) if len(labels) < np.iinfo(raw.dtype).max
                               else wanted)
        seen = wanted[:-1][np.diff(ends) > 0]
        names = [labels[k] if k >= 0 else "nan" for k in seen.tolist()]
        if seen.size and seen[0] == 0 and np.all(np.diff(seen) == 1):
            return raw, names
        renumber = np.zeros(len(labels) + 1, dtype=np.intp)
        renumber[seen] = np.arange(len(seen))
        return renumber[raw], names
    counts = np.bincount(raw.astype(np.intp) + 1, minlength=len(labels) + 1) if raw.size else np.zeros(1, int)
    present = np.flatnonzero(counts) - 1  # -1: missing
    if len(present) <= 16:
        first = np.array([int(np.argmax(raw == k)) for k in present.tolist()], dtype=np.intp)
    else:
        present, first = np.unique(raw, return_index=True)
    seen = present[np.argsort(first, kind="stable")]
    names = [labels[k] if k >= 0 else "nan" for k in seen.tolist()]
    if seen.size and seen[0] == 0 and np.all(np.diff(seen) == 1):
        return raw, names  # already numbered in order of appearance
    renumber = np.zeros(len(labels) + 1, dtype=np.intp)
    renumber[seen] = np.arange(len(seen))  # index -1 is the last entry: missing
    return renumber[raw], names


def _value_codes(arr):
    if arr.size == 0:
        return np.zeros(0, dtype=np.intp), []
    kind = arr.dtype.kind
    if (kind in "biu" or (kind == "f" and not _signed_zeros(arr)) or
            (kind == "O" and pd.api.types.infer_dtype(arr, skipna=False) == "string")):
        # distinct values have distinct texts: code the values, name the distinct ones
        codes, uniq = pd.factorize(arr, use_na_sentinel=False)
        names = [text(v) for v in uniq.tolist()]
    else:
        # values that compare equal may read differently (1 and 1.0, None and nan)
        codes, uniq = pd.factorize(arr.astype(str), use_na_sentinel=False)
        names = [str(v) for v in uniq.tolist()]
    return np.asarray(codes, dtype=np.intp), names


def label_codes(values, order=None):
    """Integer codes of label values and the label texts they stand for: texts in
    first-appearance order, or in `order` (extra labels last)."""
    if isinstance(getattr(values, "dtype", None), pd.CategoricalDtype):
        codes, names = _category_codes(values)
    else:
        codes, names = _value_codes(to_array(values))
    if order is not None:
        first = [text(v) for v in to_list(order)]
        have = set(names)
        wanted = set(first)
        ranked = [t for t in dict.fromkeys(first) if t in have] + [t for t in names if t not in wanted]
        rank = {t: k for k, t in enumerate(ranked)}
        perm = np.asarray([rank[t] for t in names], dtype=np.intp)
        if not np.array_equal(perm, np.arange(len(names))):
            codes = perm[codes]
        names = ranked
    return codes, names


def ordered_unique(items, order=None):
    """Distinct label texts in first-appearance order, or in `order` (extra labels last)."""
    return label_codes(items, order)[1]


_IDENT = re.compile(r"^\s*[A-Za-z_$][\w$]*\s*(,\s*[A-Za-z_$][\w$]*\s*)*$")


def valid_arguments(arguments):
    """True for a JavaScript parameter list such as "value,index"."""
    return isinstance(arguments, str) and bool(_IDENT.match(arguments))
