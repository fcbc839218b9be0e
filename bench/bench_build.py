"""What a build costs: CPU seconds (user + sys of every compiler, linker and script the build
runs) and wall time, for a clean build in a fresh folder and for a rebuild after an edit to
one widely-included header. No compiler cache (CCACHE_DISABLE=1 and the build's own cache
switched off), so the figure is what a fresh machine or a header edit really pays.

    python bench/bench_build.py                    # -j 4, clean build, then each header edit
    python bench/bench_build.py -j 8 --keep        # keep the build folder afterwards
    python bench/bench_build.py --touch src/tarsic/testsuite/compare/frame.hpp

CPU seconds is the figure to compare between runs (the machine may be shared: the load average
is printed beside it); wall time depends on what else runs. The slowest steps of the clean
build follow, from ninja's log, so a regression can be traced to its module.
"""
import argparse
import os
import pathlib
import resource
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
# headers many modules include, present before and after the build was reorganised
DEFAULT_TOUCH = [
    "src/tarsic/testsuite/diagnose/held.hpp",
    "src/tarsic/data/outlier_detection/frame.hpp",
    "src/tarsic/testsuite/compare/frame.hpp",
]


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def load():
    return "/".join("%.1f" % x for x in os.getloadavg())


def timed(cmd, env, log):
    """Run cmd; its CPU seconds (children that were waited for) and wall seconds."""
    cpu0, t0 = children_cpu(), time.perf_counter()
    with open(log, "a") as out:
        out.write("\n$ %s\n" % " ".join(map(str, cmd)))
        out.flush()
        proc = subprocess.run(cmd, env=env, stdout=out, stderr=subprocess.STDOUT)
    wall, cpu = time.perf_counter() - t0, children_cpu() - cpu0
    if proc.returncode:
        sys.exit("bench_build: %s failed (status %d); see %s" % (cmd[0], proc.returncode, log))
    return cpu, wall


def compiled_units(log, since):
    """Translation units the last build step compiled (ninja prints one line per object)."""
    text = pathlib.Path(log).read_text()[since:]
    return sum(1 for line in text.splitlines() if "Building CXX object" in line)


def slowest(build, n):
    """The n longest steps of the build, from .ninja_log (start, end in ms, target)."""
    rows = []
    for line in (build / ".ninja_log").read_text().splitlines()[1:]:
        parts = line.split("\t")
        if len(parts) >= 4:
            rows.append((int(parts[1]) - int(parts[0]), parts[3]))
    rows.sort(reverse=True)
    return rows[:n]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("-j", "--jobs", type=int, default=4)
    ap.add_argument("--touch", action="append", help="header to edit (repeatable)")
    ap.add_argument("--build-type", default="Release")
    ap.add_argument("--keep", action="store_true", help="keep the build folder")
    ap.add_argument("--slowest", type=int, default=12)
    args = ap.parse_args()
    touch = args.touch or DEFAULT_TOUCH

    import pybind11

    env = dict(os.environ, CCACHE_DISABLE="1")
    (ROOT / "build").mkdir(exist_ok=True)
    build = pathlib.Path(tempfile.mkdtemp(prefix="bench-", dir=ROOT / "build"))
    log = build.with_suffix(".log")
    head = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"],
                          capture_output=True, text=True).stdout.strip()
    print("bench_build: %s, -j %d, %s, %d cores, load %s; log %s"
          % (head, args.jobs, args.build_type, os.cpu_count(), load(), log))
    try:
        cpu, wall = timed(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja",
                           "-DCMAKE_BUILD_TYPE=" + args.build_type, "-DTARSIC_COMPILER_CACHE=OFF",
                           "-Dpybind11_DIR=" + pybind11.get_cmake_dir()], env, log)
        print("bench build-configure: cpu %.1f s, wall %.1f s" % (cpu, wall))
        mark = log.stat().st_size
        cpu, wall = timed(["cmake", "--build", str(build), "-j", str(args.jobs)], env, log)
        print("bench build-clean: cpu %.1f s, wall %.1f s, %d units, load %s"
              % (cpu, wall, compiled_units(log, mark), load()))
        for ms, target in slowest(build, args.slowest):
            print("    %7.1f s  %s" % (ms / 1000, target))
        for header in touch:
            path = ROOT / header
            if not path.exists():
                print("bench build-touch %s: no such header; skipped" % header)
                continue
            os.utime(path)
            mark = log.stat().st_size
            cpu, wall = timed(["cmake", "--build", str(build), "-j", str(args.jobs)], env, log)
            print("bench build-touch %s: cpu %.1f s, wall %.1f s, %d units rebuilt, load %s"
                  % (header, cpu, wall, compiled_units(log, mark), load()))
    finally:
        if not args.keep:
            shutil.rmtree(build, ignore_errors=True)


if __name__ == "__main__":
    main()
