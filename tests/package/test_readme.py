"""The README's quick start runs as written."""
import re

import pytest
from pathlib import Path

README = Path(__file__).resolve().parents[2] / "README.md"


def quick_start():
    text = README.read_text()
    section = text[text.index("## Quick start"):]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def test_quick_start_runs(mlflow_home, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    namespace = {}
    exec(compile(quick_start(), "README quick start", "exec"), namespace)
    # it shows its results: the ranked test scores, a result's one line and its table
    out = capsys.readouterr().out.splitlines()
    assert re.findall(r"test \w+", out[0]) == ["test AUC", "test ACC", "test F1", "test LogLoss", "test Brier"]
    ranked = namespace["zoo"].leaderboard(order_by="test AUC").index.tolist()
    assert [ln.split()[0] for ln in out[1:3]] == ranked and sorted(ranked) == ["RF", "XGB"]
    assert out[3] == "<ValidationResult key='diagnose_accuracy_table' data='my-credit' model='XGB' table=3x5>"
    assert out[4].split() == ["AUC", "ACC", "F1", "LogLoss", "Brier"] and len(out) == 8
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



def dashboard_section():
    text = README.read_text()
    return text[text.index("## The dashboard"):text.index("## Where things are kept")]


def test_dashboard_section_names_calls_that_exist():
    from tarsic.dashboard.experiment import Experiment
    from tarsic.dashboard.panels.catalog_panel import CatalogPanel

    section = dashboard_section()
    calls = re.findall(r"`exp\.(\w+)\(\)`", section)
    assert len(calls) == 13 and all(callable(getattr(Experiment, c, None)) for c in calls)
    assert callable(CatalogPanel.show_panel) and callable(getattr(__import__("tarsic").DataSet,
                                                                   "set_protected_features"))


def test_dashboard_example_opens_a_panel(mlflow_home, tmp_path, monkeypatch):
    import pandas as pd
    import tarsic

    monkeypatch.chdir(tmp_path)
    ds = tarsic.DataSet(name="readme-dash")
    ds.load_dataframe(pd.DataFrame({"x": [float(i) for i in range(40)], "y": [i % 2 for i in range(40)]}))
    code = re.search(r"```python\n(.*?)```", dashboard_section(), re.S).group(1)
    *setup, last = code.strip().splitlines()
    namespace = {"ds": ds}
    exec(compile("\n".join(setup), "README dashboard", "exec"), namespace)
    # the cell's last line gives the widget a notebook shows
    panel = eval(last.split("#")[0], namespace)
    import ipywidgets
    assert isinstance(panel, ipywidgets.Widget) and namespace["exp"].get_dataset().name == "readme-dash"

ROOT = README.parent
CI_RUN = ROOT / ".ci" / "run"


def setup_commands():
    """The two bash lines of the set-up section: the set-up and the tests."""
    text = README.read_text()
    section = text[text.index("## Set-up on a fresh machine"):text.index("## Quick start")]
    return [block.strip() for block in re.findall(r"```bash\n(.*?)```", section, re.S)]


def test_readme_commands_make_and_use_a_virtual_environment_and_ci_runs_them():
    setup, tests = setup_commands()
    # one line each: copied into a shell they run whole, also from a fresh shell
    assert "\n" not in setup and "\n" not in tests
    assert setup.startswith("python3 -m venv .venv && . .venv/bin/activate && ")
    assert 'pip install ".[test]"' in setup and setup.endswith("python examples/demo.py")
    assert tests.startswith(". .venv/bin/activate && ") and tests.endswith("python -m pytest")
    lines = CI_RUN.read_text().splitlines()
    assert [ln for ln in lines if ln.startswith((setup, tests))] == [setup + " || exit", tests + " || exit"]


def test_apt_line_runs_as_root_or_with_sudo():
    text = README.read_text()
    section = text[text.index("## Prerequisites"):text.index("## Supported releases")]
    line = re.search(r"```bash\n(.*?)```", section, re.S).group(1).strip()
    assert line.startswith("apt-get update && apt-get install -y ") and "sudo" not in line
    assert "as root, or with sudo" in section and "Tested on Debian 12" in section


# ---- .ci/run against stand-ins for the system's tools, in a copy of its folder

STUB_PYTHON = r"""#!/bin/bash
echo "python3 $*" >> "$CI_LOG"
[ "$1 $2" = "-m venv" ] || exit 2
case "$3" in */probe) [ -z "$NO_VENV" ] || exit 1;; esac
mkdir -p "$3/bin"
echo "PATH=\"$(cd "$3" && pwd)/bin:\$PATH\"" > "$3/bin/activate"
for tool in pip python; do
  printf '#!/bin/bash\necho "%s $* MLFLOW_HOME=$MLFLOW_HOME" >> "$CI_LOG"\n[ "$FAIL" != "%s $1" ]\n' \
      "$tool" "$tool" > "$3/bin/$tool"
  chmod +x "$3/bin/$tool"
done
"""

STUB_APT = r"""#!/bin/bash
echo "apt-get $*" >> "$CI_LOG"
n=$(cat "$CI_LOG.locks" 2>/dev/null || echo 0)
if [ "$n" -gt 0 ]; then
  echo $((n - 1)) > "$CI_LOG.locks"
  echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
  exit 100
fi
if [ -n "$APT_BROKEN" ]; then echo "E: Unable to locate package chromium" >&2; exit 100; fi
"""


@pytest.fixture
def ci(tmp_path):
    """Runs a copy of .ci/run with only stand-in tools on PATH: (run, log, checkout)."""
    import os
    import shutil
    import subprocess

    checkout, stubs, tmp = tmp_path / "checkout", tmp_path / "bin", tmp_path / "tmp"
    for folder in (checkout / ".ci", stubs, tmp):
        folder.mkdir(parents=True)
    shutil.copy(CI_RUN, checkout / ".ci" / "run")
    for tool in ("mktemp", "grep", "cat", "rm", "dirname", "mkdir", "chmod"):
        (stubs / tool).symlink_to(shutil.which(tool))
    scripts = {
        "python3": STUB_PYTHON,
        "apt-get": STUB_APT,
        "id": '#!/bin/bash\necho "${STUB_UID:-0}"\n',
        "sudo": '#!/bin/bash\necho "sudo $1" >> "$CI_LOG"\nexec "$@"\n',
        "sleep": '#!/bin/bash\necho "sleep $*" >> "$CI_LOG"\n',
    }
    for name, body in scripts.items():
        (stubs / name).write_text(body)
        (stubs / name).chmod(0o755)
    log = tmp_path / "log"

    def run(locks=0, **env):
        log.write_text("")
        (tmp_path / "log.locks").write_text(str(locks))
        full = {"PATH": str(stubs), "CI_LOG": str(log), "TMPDIR": str(tmp), "HOME": str(tmp_path), **env}
        done = subprocess.run(["/bin/bash", str(checkout / ".ci" / "run")], env=full, capture_output=True,
                              text=True, timeout=60)
        return done.returncode, done.stderr, log.read_text().splitlines()

    return run, checkout, tmp


SYSTEM = "g++ cmake ninja-build nodejs npm chromium"


@pytest.mark.parametrize(
    "env, locks, apt_calls",
    [
        ({}, 0, ["apt-get -o DPkg::Lock::Timeout=1800 update -qq",
                 "apt-get -o DPkg::Lock::Timeout=1800 install -y -qq " + SYSTEM]),
        # another install holds the lock twice: two waits, then the same calls go through
        ({}, 2, ["apt-get -o DPkg::Lock::Timeout=1800 update -qq", "sleep 10"] * 2 +
                ["apt-get -o DPkg::Lock::Timeout=1800 update -qq",
                 "apt-get -o DPkg::Lock::Timeout=1800 install -y -qq " + SYSTEM]),
        ({"STUB_UID": "1000", "NO_VENV": "1"}, 0,
         ["sudo apt-get", "apt-get -o DPkg::Lock::Timeout=1800 update -qq",
          "sudo apt-get", "apt-get -o DPkg::Lock::Timeout=1800 install -y -qq " + SYSTEM + " python3-venv"]),
    ],
)
def test_ci_installs_what_is_missing_then_runs_the_readme_lines(ci, env, locks, apt_calls):
    run, checkout, tmp = ci
    status, err, log = run(locks=locks, **env)
    assert status == 0, err
    assert [ln for ln in log if ln.startswith(("apt-get", "sleep", "sudo"))] == apt_calls
    steps = [ln for ln in log if not ln.startswith(("apt-get", "sleep", "sudo", "python3 -m venv /"))]
    assert [s.split(" MLFLOW_HOME=")[0] for s in steps] == [
        "python3 -m venv .venv", "pip install .[test]", "python examples/demo.py", "python -m pytest"]
    # the demo's store is the run's own, not the user's, and is gone afterwards
    assert all(s.split("MLFLOW_HOME=")[1].startswith(str(tmp)) for s in steps[1:])
    assert (checkout / ".venv" / "bin" / "activate").exists() and list(tmp.iterdir()) == []


@pytest.mark.parametrize(
    "env, last",
    [
        ({"FAIL": "pip install"}, "pip install .[test]"),
        ({"FAIL": "python examples/demo.py"}, "python examples/demo.py"),
        ({"FAIL": "python -m"}, "python -m pytest"),
    ],
)
def test_ci_removes_what_it_made_when_a_step_fails(ci, env, last):
    run, checkout, tmp = ci
    status, err, log = run(**env)
    assert status != 0 and log[-1].split(" MLFLOW_HOME=")[0] == last
    assert "removing" in err and not (checkout / ".venv").exists() and list(tmp.iterdir()) == []


def test_ci_keeps_an_environment_it_did_not_make(ci):
    run, checkout, tmp = ci
    (checkout / ".venv").mkdir()
    status, _, _ = run(FAIL="pip install")
    assert status != 0 and (checkout / ".venv").is_dir() and list(tmp.iterdir()) == []


@pytest.mark.parametrize(
    "env, locks, sleeps, message",
    [
        ({"APT_BROKEN": "1"}, 0, 0, "Unable to locate package chromium"),
        # a lock never released: the wait ends after TARSIC_CI_LOCK_WAIT seconds
        ({"TARSIC_CI_LOCK_WAIT": "30"}, 99, 3, "Could not get lock"),
    ],
)
def test_ci_stops_on_a_package_manager_error_that_waiting_does_not_mend(ci, env, locks, sleeps, message):
    run, checkout, tmp = ci
    status, err, log = run(locks=locks, **env)
    assert status != 0 and message in err and log.count("sleep 10") == sleeps
    assert not any(ln.startswith("pip") for ln in log) and list(tmp.iterdir()) == []
