import pytest

from tarsic.dashboard.custom_widgets import inputs

COMMON_TAIL = ["class_", "style_", "disabled"]
ORDER = {
    "TarsicNumberField": ["label", "v_model", "min", "max", "step", "outlined", "dense", "hide_details"],
    "TarsicRangeSlider": ["label", "v_model", "min", "max", "step", "hide_details", "dense"],
    "TarsicChipSelect": ["label", "v_model", "items", "max_display", "hide_details", "dense", "outlined"],
    "TarsicMultiSelect": ["label", "v_models", "items", "max_display", "hide_details", "max_text_length", "dense",
                          "outlined", "clearable"],
}
DEFAULTS = {
    "TarsicNumberField": {"label": "", "v_model": "", "min": None, "max": None, "step": 0.1, "outlined": True},
    "TarsicRangeSlider": {"v_model": [], "min": 0.0, "max": 1.0, "step": 0.1},
    "TarsicChipSelect": {"v_model": None, "items": [], "max_display": 6},
    "TarsicMultiSelect": {"v_models": None, "max_display": 6, "max_text_length": 8, "clearable": True},
}
NAMES = list(ORDER)


def own_synced(cls):
    base = set(cls.__mro__[1].class_trait_names())
    return [n for n in cls.__dict__ if n in cls.class_trait_names() and n not in base and n != "template"]


@pytest.mark.parametrize("name", NAMES)
def test_traits_in_order_with_their_defaults(name):
    cls = getattr(inputs, name)
    assert own_synced(cls) == ORDER[name] + COMMON_TAIL
    w = cls()
    for trait in ORDER[name] + COMMON_TAIL:
        assert w.trait_metadata(trait, "sync") is True
    expected = dict(DEFAULTS[name], class_="", style_="", disabled=False, hide_details=True, dense=True)
    assert {k: getattr(w, k) for k in expected} == expected
    assert w.template == w._template() and w.template.startswith("<template>")


def test_keyword_construction_and_own_template():
    w = inputs.TarsicMultiSelect(items=["a", "b"], v_models=["a"], label="Models")
    assert (w.items, w.v_models, w.label) == (["a", "b"], ["a"], "Models")
    assert inputs.TarsicNumberField(template="<template><p/></template>").template == "<template><p/></template>"


@pytest.mark.parametrize("name", NAMES)
def test_change_protocol(name):
    w = getattr(inputs, name)()
    w.vue_change_func([1])  # silent on the class
    first, second = [], []
    w.on_event("change", lambda *a: first.append(a))
    w.on_event("change", lambda *a: second.append(a))
    w.vue_change_func(["x"])
    assert first == [] and second == [(w, "change", ["x"])]
    with pytest.raises(ValueError, match="click"):
        w.on_event("click", lambda *a: first.append(a))
    w.vue_change_func(["y"])
    assert first == [] and second[-1] == (w, "change", ["y"])
    w.clean_event()
    w.vue_change_func(["z"])
    assert len(second) == 2
    w.on_event("change", lambda *a: first.append(a))
    w.vue_change_func(["again"])
    assert first == [(w, "change", ["again"])]


@pytest.mark.parametrize("start, steps, results", [
    ("", ["hide", "show"], [" d-none", ""]),
    ("", ["hide", "hide"], [" d-none", " d-none"]),
    ("pa-2", ["show"], ["pa-2"]),
    ("a d-none b d-none", ["show"], ["a b"]),
    (" d-nonex", ["hide", "show"], [" d-nonex", "x"]),
    ("d-none", ["hide", "show"], ["d-none d-none", "d-none"]),
])
def test_hide_and_show_are_text_operations(start, steps, results):
    w = inputs.TarsicRangeSlider(class_=start)
    for step, result in zip(steps, results):
        getattr(w, step)()
        assert w.class_ == result


def test_closing_a_chip_removes_it_and_reports_one_change():
    w = inputs.TarsicChipSelect(items=["a", "b", "c"], v_model=["a", "b", "c"])
    got = []
    w.on_event("change", lambda *a: got.append(a[2]))
    w.vue_remove("b")
    assert w.v_model == ["a", "c"] and got == [["a", "c"]]


def test_templates_show_entries_as_text_nodes():
    chip, multi = inputs.TarsicChipSelect().template, inputs.TarsicMultiSelect().template
    assert "v-html" not in chip + multi
    assert "{{ item }}" in chip and "others)" in chip
    assert "max_text_length) + '...'" in multi
    assert "remove(item)" in chip


@pytest.mark.parametrize("cls, kwargs, message", [
    ("TarsicNumberField", dict(min=5, max=1), "^TarsicNumberField: min 5 is above max 1.$"),
    ("TarsicNumberField", dict(v_model="abc"), "^TarsicNumberField: v_model must be a number \\(or empty\\), got 'abc'.$"),
    ("TarsicNumberField", dict(min="low"), "^TarsicNumberField: min must be a number, got 'low'.$"),
    ("TarsicRangeSlider", dict(min=1, max=0), "^TarsicRangeSlider: min 1 is above max 0.$"),
    ("TarsicRangeSlider", dict(v_model=[5, -5, 9]), "^TarsicRangeSlider: v_model must be two numbers \\[low, high\\]"),
    ("TarsicRangeSlider", dict(v_model=[5, -5]), "^TarsicRangeSlider: v_model \\[5, -5\\] has its low above its high.$"),
    ("TarsicRangeSlider", dict(v_model=["a", "b"]), "^TarsicRangeSlider: v_model must be two numbers"),
    ("TarsicRangeSlider", dict(v_model=3), "^TarsicRangeSlider: v_model must be a list \\[low, high\\], got 3.$"),
])
def test_settings_no_value_can_satisfy_are_refused(cls, kwargs, message):
    import tarsic.dashboard.custom_widgets.inputs as inputs
    with pytest.raises(ValueError, match=message):
        getattr(inputs, cls)(**kwargs)


def test_sound_settings_still_build():
    import tarsic.dashboard.custom_widgets.inputs as inputs
    f = inputs.TarsicNumberField(min=1, max=5, v_model="2.5", label="n")
    assert (f.min, f.max, f.v_model, f.label) == (1, 5, "2.5", "n")
    assert inputs.TarsicNumberField(v_model="").v_model == ""
    s = inputs.TarsicRangeSlider(min=0, max=10, v_model=[2, 8])
    assert (s.min, s.max, s.v_model) == (0.0, 10.0, [2, 8])
    assert inputs.TarsicRangeSlider().v_model == []
