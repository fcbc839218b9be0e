"""Charting package: turns chart option dictionaries into HTML and images."""
import html as _html
import json as _json


def vistrel_plot(option, return_html=False, silent=True):
    text = "<div class='vistrel-chart'>%s</div>" % _html.escape(_json.dumps(option, default=str))
    if not silent:
        from IPython.display import HTML, display
        display(HTML(text))
    return text if return_html else None


def vistrel_save(option, file_name, format="png"):
    raise NotImplementedError("image export")
