#!/usr/bin/env python3
"""Runs the rdisclm binary once, as a user would, and prints what it costs:
CPU seconds of the whole run, the length of the pause in hundredths (from the
last byte of the notice to the first byte after it, seen from outside), peak
resident memory, and the time from start to the first byte on standard output.
Each figure is set beside the same figure for a baseline program of the same
build (bench/baseline.cpp) that only writes the same bytes, record by record,
as a difference and a ratio: what the program costs beyond its output.

    python3 bench/bench.py                  the Linux build, build/default/rdisclm
    python3 bench/bench.py --windows        the Windows build, build/windows, under wine

COMSPEC names the cheapest interpreter at hand (/bin/true, or under wine the
tests' stand-in), so that clearing the screen costs as little as starting a
program can. Each program is started through bench/measure.cpp (built in
build/default, for --windows too), which reports what the system counted for
it once it was reaped: its CPU and its peak resident memory (ru_maxrss), the
interpreters it ran and reaped included. Started straight from this script, a
program would be charged this script's own peak. Under wine a wine server is
kept running for the run, as the tests do, and its own CPU is not counted.

Seen from outside, the pause includes starting the interpreter for the second
clearing, which under wine takes tens of milliseconds. Where strace is
installed, a second run under it (traced: writes and process creation, no
more) gives the pause itself: from the program's write of the last notice
line to its start of the interpreter."""

import os
import shutil
import subprocess
import sys
import tempfile
import time

# The screen of a normal run, as the tests expect it: its bytes, what comes
# before the pause, and the number of the hand-over that ends the notice.
# Nothing of it cached in the source tree (tests/process/__pycache__).
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests", "process"))
from expected_screen import BEFORE_PAUSE, NORMAL_RUN, UP_TO_PAUSE  # noqa: E402

NOTICE_END_WRITE = len(BEFORE_PAUSE)


def traced_pause(command, env):
    """Hundredths from the last notice write to the next process creation,
    as strace sees the program do them; None without strace."""
    strace = shutil.which("strace")
    if strace is None:
        return None
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "trace")
        subprocess.run([strace, "-ttt", "-e", "trace=write,clone,clone3,vfork", "-o", log] + command, env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        with open(log) as f:
            calls = [line.split(None, 1) for line in f if line[:1].isdigit()]
    console_fd = next(call.split("(")[1].split(",")[0] for _, call in calls if call.startswith('write(') and '"\\r\\n' in call)
    writes = [float(t) for t, call in calls if call.startswith(f"write({console_fd},")]
    notice_end = writes[NOTICE_END_WRITE - 1]
    clearing = next(float(t) for t, call in calls if float(t) > notice_end and call.startswith(("clone", "vfork")))
    return (clearing - notice_end) * 100


def main():
    windows = sys.argv[1:] == ["--windows"]
    build = "build/windows" if windows else "build/default"
    subprocess.run(["cmake", "--build", build, "--target", "rdisclm", "rdisclm_baseline"], check=True)
    subprocess.run(["cmake", "--build", "build/default", "--target", "rdisclm_measure"], check=True)
    if windows:
        wine = "build/windows/wine/run"
        command = [wine, "build/windows/rdisclm.exe"]
        baseline = [wine, "build/windows/rdisclm_baseline.exe"]
        standin = os.path.abspath("build/windows/tests/standin_interpreter.exe")
        env = dict(os.environ, COMSPEC=windows_path(standin))
        subprocess.run(["bash", "build/windows/wine/server", "start"], check=True)
        subprocess.run([wine, command[1], "/?"], env=dict(env, COMSPEC="Z:\\none"),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)  # wine's first start, not counted
    else:
        command = ["build/default/rdisclm"]
        baseline = ["build/default/rdisclm_baseline"]
        env = dict(os.environ, COMSPEC="/bin/true")
    try:
        program = measure(command, env)
        if program["output"] != NORMAL_RUN or program["pause"] is None:
            sys.exit(f"unexpected run: {len(program['output'])} bytes")
        with tempfile.TemporaryDirectory() as tmp:
            records = os.path.join(tmp, "records")
            with open(records, "wb") as f:
                f.write(program["output"])
            base = measure(baseline + [windows_path(records) if windows else records], env)
        if base["output"] != program["output"]:
            sys.exit("the baseline wrote other bytes")
        report(program, base)
        pause = traced_pause(command, env)
        if pause is not None:
            print(f"pause (hundredths, traced):        {pause:.2f}")
        if not windows:
            static_comparison(program["output"])
    finally:
        if windows:
            subprocess.run(["bash", "build/windows/wine/server", "stop"])


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def report(program, base):
    print(f"{'figure':34} {'rdisclm':>10} {'baseline':>10} {'difference':>11} {'ratio':>7}")
    for key, label, unit in [("cpu", "cpu seconds (user+sys)", "{:.4f}"), ("peak_mib", "peak RSS (MiB)", "{:.2f}"),
                             ("first_byte_ms", "first byte after start (ms)", "{:.2f}")]:
        a, b = program[key], base[key]
        ratio = f"{a / b:.2f}" if b else "-"
        print(f"{label:34} {unit.format(a):>10} {unit.format(b):>10} {unit.format(a - b):>11} {ratio:>7}")
    print(f"{'pause (hundredths, from outside)':34} {program['pause']:10.2f}")


MEASURE = "build/default/rdisclm_measure"

STATIC_PROGRAM = "build/default/static/rdisclm"  # the binary archive's
STATIC_STANDIN = "build/default/tests/standin_interpreter_static"


def static_comparison(output):
    """The static program of the binary archive beside rdisclm (the .deb's,
    which maps the C library) and the baseline, each run once, all with the
    tests' static stand-in as the interpreter: a dynamic interpreter maps the
    C library itself, and its peak, counted with the program's, would hide
    what the program saves."""
    subprocess.run(["cmake", "--build", "build/default", "--target", "rdisclm_static", "standin_interpreter_static"],
                   check=True)
    env = dict(os.environ, COMSPEC=os.path.abspath(STATIC_STANDIN), STANDIN_LOG=os.devnull)
    runs = {"rdisclm": measure(["build/default/rdisclm"], env), "static": measure([STATIC_PROGRAM], env)}
    with tempfile.TemporaryDirectory() as tmp:
        records = os.path.join(tmp, "records")
        with open(records, "wb") as f:
            f.write(output)
        runs["baseline"] = measure(["build/default/rdisclm_baseline", records], env)
    for name, run in runs.items():
        if run["output"] != output:
            sys.exit(f"{name} wrote other bytes with the static stand-in")
    print("\nwith a static interpreter")
    print(f"{'figure':34} {'rdisclm':>10} {'static':>10} {'baseline':>10} {'static/rdisclm':>15} {'static/baseline':>16}")
    for key, label, unit in [("peak_mib", "peak RSS (MiB)", "{:.2f}"),
                             ("first_byte_ms", "first byte after start (ms)", "{:.2f}"),
                             ("cpu", "cpu seconds (user+sys)", "{:.4f}")]:
        a, b, c = (runs[name][key] for name in ("rdisclm", "static", "baseline"))
        ratios = [f"{b / x:.2f}" if x else "-" for x in (a, c)]
        print(f"{label:34} {unit.format(a):>10} {unit.format(b):>10} {unit.format(c):>10} {ratios[0]:>15} {ratios[1]:>16}")


def measure(command, env):
    """One run: its output, CPU seconds, peak RSS, time to the first byte and
    the pause, seen from outside. Every figure is there, or the run fails."""
    read_end, write_end = os.pipe()
    report_read, report_write = os.pipe()
    os.set_inheritable(report_write, True)
    launcher = [MEASURE, str(report_write)]
    pid = os.posix_spawn(MEASURE, launcher + command, env,
                         file_actions=[(os.POSIX_SPAWN_DUP2, write_end, 1), (os.POSIX_SPAWN_CLOSE, read_end),
                                       (os.POSIX_SPAWN_CLOSE, report_read)])
    os.close(write_end)
    os.close(report_write)

    output = b""
    first_byte = notice_done = after_pause = None
    while True:
        chunk = os.read(read_end, 65536)
        if not chunk:
            break
        now = time.monotonic()
        if first_byte is None:
            first_byte = now
        if notice_done is not None and after_pause is None:
            after_pause = now
        output += chunk
        if notice_done is None and output == UP_TO_PAUSE:
            notice_done = now
    os.close(read_end)
    with os.fdopen(report_read) as f:
        report = f.read().split()
    _, status = os.waitpid(pid, 0)
    if status != 0 or len(report) != 6:
        sys.exit(f"{command[-1]}: the launcher ended with status {status}")
    started, user, system, peak_kib, start_peak_kib, program_status = report
    if os.waitstatus_to_exitcode(int(program_status)) != 0:
        sys.exit(f"{command[-1]}: exit status {program_status}")
    if int(start_peak_kib) < 0 or int(start_peak_kib) * 4 > int(peak_kib):
        sys.exit(f"{command[-1]}: the peak it started with ({start_peak_kib} KiB) hides its own ({peak_kib} KiB)")
    if first_byte is None:
        sys.exit(f"{command[-1]}: no output")
    return {
        "output": output,
        "cpu": float(user) + float(system),
        "peak_mib": int(peak_kib) / 1024,
        "first_byte_ms": (first_byte - float(started)) * 1000,
        "pause": (after_pause - notice_done) * 100 if after_pause is not None and notice_done is not None else None,
    }


if __name__ == "__main__":
    main()
