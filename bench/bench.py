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
program can. The program is started with posix_spawn, so that none of this
script's own time or memory is counted in; its peak memory is the high-water
mark of its own image (VmHWM), read while it runs. Under wine a wine server
is kept running for the run, as the tests do, and its own CPU is not counted.

Seen from outside, the pause includes starting the interpreter for the second
clearing, which under wine takes tens of milliseconds. Where strace is
installed, a second run under it (traced: writes and process creation, no
more) gives the pause itself: from the program's write of the last notice
line to its start of the interpreter."""

import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

WAITING_LINE_END = b"****** WAITING 10 SEC .... ******" + b"\r\n" + b" " * 79


def high_water_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


NOTICE_END_WRITE = 28  # the hand-over of the notice's last line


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
        if len(program["output"]) != 1926 or program["pause"] is None:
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
        if a is None or b is None:
            continue
        ratio = f"{a / b:.2f}" if b else "-"
        print(f"{label:34} {unit.format(a):>10} {unit.format(b):>10} {unit.format(a - b):>11} {ratio:>7}")
    print(f"{'pause (hundredths, from outside)':34} {program['pause']:10.2f}")


def measure(command, env):
    """One run: its output, CPU seconds, peak RSS, time to the first byte and
    (where there is one) the pause, seen from outside."""
    read_end, write_end = os.pipe()
    started = time.monotonic()
    pid = os.posix_spawn(command[0], command, env,
                         file_actions=[(os.POSIX_SPAWN_DUP2, write_end, 1), (os.POSIX_SPAWN_CLOSE, read_end)])
    os.close(write_end)

    output = b""
    first_byte = notice_done = after_pause = None
    peak_kib = 0
    while True:
        ready, _, _ = select.select([read_end], [], [], 0.1)
        now = time.monotonic()
        peak_kib = max(peak_kib, high_water_kib(pid) or 0)
        if not ready:
            continue
        chunk = os.read(read_end, 65536)
        if not chunk:
            break
        if first_byte is None:
            first_byte = now
        if notice_done is not None and after_pause is None:
            after_pause = now
        output += chunk
        if notice_done is None and output.endswith(WAITING_LINE_END):
            notice_done = now
    os.close(read_end)
    _, status, usage = os.wait4(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{command[-1]}: exit status {status}")
    return {
        "output": output,
        "cpu": usage.ru_utime + usage.ru_stime,
        "peak_mib": peak_kib / 1024 if peak_kib else None,
        "first_byte_ms": (first_byte - started) * 1000,
        "pause": (after_pause - notice_done) * 100 if after_pause is not None and notice_done is not None else None,
    }


if __name__ == "__main__":
    main()
