"""Helpers shared by the chart builders and by callers that lay charts out."""
import math
import re

import numpy as np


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


# ---------------------------------------------------------------- array helpers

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
    """A new float array; items that are no numbers become NaN."""
    items = to_list(values)
    out = np.empty(len(items), dtype=float)
    for i, v in enumerate(items):
        try:
            out[i] = float(v)
        except (TypeError, ValueError):
            out[i] = np.nan
    return out


def is_numeric(values):
    """True when every non-missing item reads as a number (texts are categories)."""
    items = to_list(values)
    seen = False
    for v in items:
        if v is None:
            continue
        if isinstance(v, (str, bytes, np.str_)):
            return False
        if isinstance(v, (bool, np.bool_)):
            return False
        try:
            f = float(v)
        except (TypeError, ValueError):
            return False
        if f == f:
            seen = True
    return seen or not items


def text(value):
    """The label text of a category value."""
    if isinstance(value, np.generic):
        value = value.item()
    return str(value)


def ordered_unique(items, order=None):
    """Distinct label texts in first-appearance order, or in `order` (extra labels last)."""
    seen = {}
    for v in items:
        seen.setdefault(text(v), None)
    if order is None:
        return list(seen)
    first = [text(v) for v in to_list(order)]
    return [t for t in first if t in seen] + [t for t in seen if t not in set(first)]


_IDENT = re.compile(r"^\s*[A-Za-z_$][\w$]*\s*(,\s*[A-Za-z_$][\w$]*\s*)*$")


def valid_arguments(arguments):
    """True for a JavaScript parameter list such as "value,index"."""
    return isinstance(arguments, str) and bool(_IDENT.match(arguments))
