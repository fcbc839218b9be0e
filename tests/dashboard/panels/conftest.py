"""What the panel tests share: a front end's event, a choice and a typed setting, the alerts told,
an experiment without a store, a thread cap.

The tests run with `--import-mode=importlib`, so these come as fixtures:
`def test_x(fire, FakeExperiment): ...`.
"""
import pytest
from threadpoolctl import threadpool_limits


def _fire(widget, data, event="change"):
    """What the front end's message does for an on_event handler."""
    if hasattr(widget, "vue_change_func"):
        # template inputs send their change through their own hook
        widget.v_models = data
        widget.vue_change_func(data)
        return
    widget._handle_event(None, {"event": event, "data": data}, [])


class _FakeExperiment:
    """An experiment whose datasets are loaded without a store.

    `raw` and `md` are its "raw_dataset" and "md_datasets" tags; its dataset information
    is that of `task_type`, `features` and `target`. It records registrations
    (`registered`), links and unlinks (`calls`) and reads of its dataset information
    (`info_calls`)."""

    name = "exp"

    def __init__(self, *, raw="", md="{}", task_type="Regression", features=("a", "b"), target="y"):
        self.tags = {"raw_dataset": raw, "md_datasets": md}
        self.task_type = task_type
        self.features = list(features)
        self.target = target
        self.registered = []
        self.calls = []
        self.info_calls = 0

    def get_mlflow_experiment(self):
        return type("E", (), {"tags": self.tags})()

    def get_dataset_info(self):
        self.info_calls += 1
        return {"all_feature_names": self.features + [self.target], "task_type": self.task_type,
                "feature_names": list(self.features), "target_name": self.target}

    def register_testsuite(self, name, result):
        self.registered.append((name, result))

    def link_dataset(self, name, md=False):
        self.calls.append(("link", name, md))

    def unlink_dataset(self, name, md=False):
        self.calls.append(("unlink", name, md))


@pytest.fixture
def fire():
    """fire(widget, data, event="change"): a front end's event on a widget."""
    return _fire


def _choose(widget, value):
    """A choice in a selector or the tab bar: the value synchronised, then its change event."""
    widget.v_model = value
    _fire(widget, value)


def _set_setting(panel, tab, key, value):
    """A value typed or chosen in the settings row `key` of the tab in view, as the user does."""
    assert panel.shown_tab == tab
    widget = panel._setting_widgets[tab][key]
    if hasattr(widget, "vue_change_func"):
        # a template field: its value and its change arrive together from the browser
        widget.v_model = value
        widget.vue_change_func(value)
    else:
        _choose(widget, value)


@pytest.fixture
def choose():
    """choose(widget, value): a choice in a selector, its value synchronised before its change."""
    return _choose


@pytest.fixture
def set_setting():
    """set_setting(panel, tab, key, value): a settings row changed through its widget; the tab in view."""
    return _set_setting


def _alert_texts(panel):
    return [a.children[0] for a in panel.message_slot.children if getattr(a, "type", None) == "error"]


@pytest.fixture
def alert_texts():
    """alert_texts(panel): the texts of the error alerts in the panel's message area, in order."""
    return _alert_texts


@pytest.fixture
def FakeExperiment():  # noqa: N802 (a class, named as one)
    """The class of an experiment without a store (keywords: raw, md, task_type, features, target)."""
    return _FakeExperiment


@pytest.fixture
def few_threads():
    """The boosting and BLAS pools held to two threads: the machine is shared."""
    with threadpool_limits(2):
        yield
