"""The README's quick start runs as written."""
import re

import pytest
from pathlib import Path

README = Path(__file__).resolve().parents[2] / "README.md"


def quick_start():
    text = README.read_text()
    section = text[text.index("## Quick start"):]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def test_quick_start_runs(mlflow_home, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    namespace = {}
    exec(compile(quick_start(), "README quick start", "exec"), namespace)
    assert (tmp_path / "my-credit.html").stat().st_size > 10000
    ts = namespace["ts"]
    assert ts.list_registered_tests()["Name"].tolist() == ["train-test-drift", "region-dependence"]
    # the charts of the categorical region name the regions, not the codes 0 to 2
    regions = ["east", "north", "south"]
    drift = ts.load_registered_test("train-test-drift")["options"]["density"]["region"]
    dependence = ts.load_registered_test("region-dependence")["options"]
    for chart in (drift, dependence):
        assert chart["xAxis"][0]["data"] == regions
        assert all(d["name"] in regions for s in chart["series"] for d in s["data"] if isinstance(d, dict))
    # the models are named, so reports say which model and comparisons tell them apart
    zoo = namespace["zoo"]
    assert [zoo.get_model(n).name for n in ("XGB", "RF")] == ["XGB", "RF"]
    report = (tmp_path / "my-credit.html").read_text()
    assert "<b>Model:</b> XGB" in report and "<b>Model:</b> None" not in report
    import tarsic
    both = tarsic.TestSuite(dataset=namespace["ds"], models=[zoo.get_model("XGB"), zoo.get_model("RF")])
    assert list(both.compare_accuracy_table().value) == ["XGB", "RF"]


@pytest.mark.slow
def test_demo_twice_keeps_one_record_per_name(mlflow_home, tmp_path, monkeypatch, capsys):
    import importlib.util

    monkeypatch.chdir(tmp_path)
    spec = importlib.util.spec_from_file_location("demo", README.parent / "examples" / "demo.py")
    demo = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(demo)
    demo.main("first.html")
    demo.main("second.html")
    lines = [ln for ln in capsys.readouterr().out.splitlines() if ln.startswith("wrote")]
    assert lines == ["wrote first.html (2 registered results)", "wrote second.html (2 registered results)"]
    assert "<b>Model:</b> None" not in (tmp_path / "second.html").read_text()
